/*
 * Sizes and creates the photon grid's three storage buffers and exposes them to the descriptor
 * bindings. `channel_count` and `tile_grid` derive the element counts from the voxel grid's
 * dimensions. `create` zero-fills the deposits and the accumulator and marks every tile live, all
 * on one init command buffer. `photon_binding_candidates` reads the resource back from the world.
 */
#include "render/passes/photon/photon_buffers.hpp"

#include "platform/fatal.hpp"
#include "render/renderer/buffers.hpp"

namespace kelvo_render {

namespace photon {

std::uint64_t channel_count(glm::ivec3 dim) {
  if (dim.x <= 0 || dim.y <= 0 || dim.z <= 0) return 0;
  // Each side is widened to 64 bits before multiplying, so large grids do not overflow int; e.g.
  // dim (16, 8, 4) gives 3 * 16 * 8 * 4 = 1536.
  return 3ull * static_cast<std::uint64_t>(dim.x) * static_cast<std::uint64_t>(dim.y) *
         static_cast<std::uint64_t>(dim.z);
}

std::array<std::uint64_t, 2> tile_grid(glm::ivec3 dim) {
  if (dim.x <= 0 || dim.y <= 0 || dim.z <= 0) return {0, 0};
  const std::uint64_t rows = static_cast<std::uint64_t>(dim.y) * static_cast<std::uint64_t>(dim.z);
  // Example: dim (20, 8, 4) has 32 rows, so (20 + 7) / 8 = 3 columns and (32 + 7) / 8 = 4 rows of
  // tiles, 12 in all.
  return {(static_cast<std::uint64_t>(dim.x) + 7) / 8, (rows + 7) / 8};
}

}  // namespace photon

PhotonBuffers PhotonBuffers::create(const RenderDevice& rd, glm::ivec3 dim) {
  const std::uint64_t n = photon::channel_count(dim);
  if (n == 0) kelvo::fatal("create photon buffers", "the grid has no voxels");
  return buffers::with_init(rd, [&](gpu::CommandBuffer& cmd) {
    PhotonBuffers b;
    b.buf = buffers::zero_u32(rd.device, cmd, n);
    b.accum = buffers::zero_f32(rd.device, cmd, n);
    // Every tile live: the first resolve visits the whole grid and finds out.
    const std::array<std::uint64_t, 2> tiles = photon::tile_grid(dim);
    b.tiles = buffers::zero_u32(rd.device, cmd, tiles[0] * tiles[1]);
    // Recorded after the zero fill on the same command buffer, so every tile word ends as
    // kTileLive.
    cmd.fill_buffer(b.tiles.bytes(), photon::kTileLive);
    return b;
  });
}

namespace buffers {

// Reads the PhotonBuffers resource, so `create`'s result must be in the world before candidates
// are collected.
BindingCandidates photon_binding_candidates(const ecs::World& world) {
  const PhotonBuffers& p = world.resource<PhotonBuffers>();
  BindingCandidates out;
  out.emplace_back(33, gpu::DescriptorWrite::storage_buffer(33, p.buf));
  out.emplace_back(34, gpu::DescriptorWrite::storage_buffer(34, p.accum));
  out.emplace_back(76, gpu::DescriptorWrite::storage_buffer(76, p.tiles));
  return out;
}

}  // namespace buffers
}  // namespace kelvo_render
