/*
 * Builds the irradiance cache's device state and runs its host-side bookkeeping. GiState::create
 * zero-fills the cache buffers and uploads the surface list and packed solid bits, all recorded
 * into one init command buffer; the surface list it builds is also kept on the host for open-face
 * refreshes and reblur lookups. Each frame, plan turns the ray budget into a touch count and a
 * start slot, and advance moves the sweep cursor once the frame dispatched. record_cache_clear,
 * given the bricks a scene change touched, repacks their solid rows, zeroes cache rows around them
 * and queues the cleared cells for reblurring.
 */
#include "render/passes/gi/gi_state.hpp"

#include <algorithm>

#include <glm/common.hpp>

#include "render/renderer/buffers.hpp"
#include "render/renderer/core_resources.hpp"
#include "render/renderer/frame_params.hpp"

namespace kelvo_render {

GiState GiState::create(const Stager& stager, gpu::CommandBuffer& init, const VoxelGrid& grid,
                        const kelvo_core::GiConfig& config) {
  const std::shared_ptr<gpu::Device>& device = stager.device();
  // Cache size in words is cells times twelve; a 4x4x4 grid gives 64 * 12 = 768 words.
  const std::uint64_t words = static_cast<std::uint64_t>(grid.cell_count()) * kGiWordsPerVoxel;
  GiState s;
  // A grid without cells still gets a one-voxel cache: a bound buffer cannot
  // be empty, and nothing reads it.
  s.cache = buffers::zero_u32(device, init, std::max<std::uint64_t>(words, kGiWordsPerVoxel));
  // The filtered cache is full size only with prefiltering on; otherwise a single word keeps
  // binding 56 bound.
  s.cache_filtered =
      buffers::zero_u32(device, init, config.gi_prefilter ? std::max<std::uint64_t>(words, kGiWordsPerVoxel) : 1);
  s.estimates = buffers::zero_f32(device, init, 4);
  s.open_touches = buffers::zero_u32(device, init, 1);
  std::vector<std::uint32_t> list = gi::build_gi_surface_list(grid);
  s.surf_count = static_cast<std::uint32_t>(list.size());
  // The host copy is taken before the padding below, so it and surf_count keep the real length.
  s.surface = list;
  s.open_faces = gi::open_faces(grid, list);
  // Copied into around changed bricks (the stager adds the transfer target)
  // and read back by tests.
  s.solid = stager.upload_into<std::uint32_t>(init, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                                              gi::solid_bits(grid));
  // The padding 0 goes only into the device list; with an empty list surf_count stays 0, so plan
  // never dispatches and nothing reads that entry.
  if (list.empty()) list.push_back(0);
  s.slots = stager.upload_into<std::uint32_t>(init, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, list);
  return s;
}

namespace gi {

std::vector<std::uint32_t> build_gi_surface_list(const VoxelGrid& grid) {
  std::vector<std::uint32_t> out;
  const glm::ivec3 d = grid.dim;
  if (d.x <= 0 || d.y <= 0 || d.z <= 0) return out;
  // Strides of the linear index: x neighbours are 1 apart, y neighbours dimX, z neighbours dimX *
  // dimY.
  const std::size_t sx = 1, sy = static_cast<std::size_t>(d.x), sz = sy * static_cast<std::size_t>(d.y);
  const std::uint32_t* v = grid.voxels.data();
  std::size_t i = 0;
  for (int z = 0; z < d.z; ++z)
    for (int y = 0; y < d.y; ++y)
      for (int x = 0; x < d.x; ++x, ++i) {
        if (v[i] == 0) continue;
        // A cell on any face of the grid counts as surface without a neighbour test, and the
        // short-circuit then keeps the neighbour reads below from leaving the grid.
        const bool boundary = x == 0 || y == 0 || z == 0 || x == d.x - 1 || y == d.y - 1 || z == d.z - 1;
        // Inside the boundary all six neighbours exist.
        if (boundary || v[i - sx] == 0 || v[i + sx] == 0 || v[i - sy] == 0 || v[i + sy] == 0 || v[i - sz] == 0 ||
            v[i + sz] == 0)
          out.push_back(static_cast<std::uint32_t>(i));
      }
  return out;
}

GiPrepared plan(const kelvo_core::GiConfig& config, std::uint32_t cursor, std::uint32_t surf_count) {
  GiPrepared p;
  if (config.gi_rays != 0) {
    // The rays per touch are taken as at least one, so gi_spp 0 does not divide by zero; 4096 rays
    // at spp 4 give 1024 touches, and 100 surface voxels then cap them at 600.
    std::uint64_t touches = std::max<std::uint32_t>(config.gi_rays / std::max(config.gi_spp, 1u), 1u);
    if (surf_count > 0) touches = std::min<std::uint64_t>(touches, std::uint64_t{kGiFacesPerVoxel} * surf_count);
    p.touches = static_cast<std::uint32_t>(touches);
  }
  p.cursor = cursor;
  p.surf_count = surf_count;
  // With surf_count 0 the touch count is left uncapped but nothing is dispatched.
  p.dispatched = config.gi_rays > 0 && surf_count > 0;
  return p;
}

std::uint32_t advance(std::uint32_t cursor, std::uint32_t touches, std::uint32_t surf_count) {
  if (surf_count == 0) return cursor;
  const std::uint64_t total = std::uint64_t{kGiFacesPerVoxel} * surf_count;
  // The sum is taken in 64 bits so it cannot wrap before the modulo; with 10 surface voxels (60
  // slots), cursor 50 plus 20 touches gives 10.
  return static_cast<std::uint32_t>((std::uint64_t{cursor} + touches) % total);
}

std::vector<WordRange> clear_ranges(glm::ivec3 dim, std::span<const glm::ivec3> bricks) {
  // Sizes in bricks; changed bricks outside it are skipped, and so are neighbours that fall
  // outside.
  const glm::ivec3 d1 = grid::brick_dims(dim);
  auto inside = [&](glm::ivec3 b) {
    return b.x >= 0 && b.y >= 0 && b.z >= 0 && b.x < d1.x && b.y < d1.y && b.z < d1.z;
  };
  static constexpr glm::ivec3 kAround[7] = {{0, 0, 0},  {1, 0, 0},  {-1, 0, 0}, {0, 1, 0},
                                            {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
  // Keeps a brick reached from two changed bricks from adding its rows twice.
  CellSet seen;
  std::vector<WordRange> rows;
  for (const glm::ivec3 b : bricks) {
    if (!inside(b)) continue;
    for (const glm::ivec3 o : kAround) {
      const glm::ivec3 n = b + o;
      if (!inside(n) || !seen.insert(n).second) continue;
      const glm::ivec3 lo = n * kBrickEdge;
      // A brick at the grid's far side is clamped to the cells that exist.
      const glm::ivec3 hi = glm::min(lo + kBrickEdge, dim);
      for (int z = lo.z; z < hi.z; ++z)
        for (int y = lo.y; y < hi.y; ++y) {
          if (hi.x <= lo.x) continue;
          // Each (y, z) row of a brick is contiguous in the cache: it starts at the row's first
          // cell times twelve and spans (hi.x - lo.x) * 12 words.
          const auto first = static_cast<std::uint64_t>(grid::lin_index(dim, lo.x, y, z)) * kGiWordsPerVoxel;
          rows.push_back({first, static_cast<std::uint64_t>(hi.x - lo.x) * kGiWordsPerVoxel});
        }
    }
  }
  std::sort(rows.begin(), rows.end(), [](const WordRange& a, const WordRange& b) { return a.first < b.first; });
  std::vector<WordRange> merged;
  for (const WordRange& r : rows) {
    // Ranges that overlap or just touch are merged, and max keeps a range that lies wholly inside
    // the previous one from shrinking it; {0, 24} and {24, 12} become {0, 36}.
    if (!merged.empty() && merged.back().first + merged.back().count >= r.first) {
      merged.back().count = std::max(merged.back().count, r.first + r.count - merged.back().first);
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

void record_cache_clear(ecs::World& world, gpu::CommandBuffer& cmd, const VoxelGrid& grid,
                        std::span<const glm::ivec3> bricks) {
  // Nothing is recorded without a GiState or when no bricks changed.
  if (!world.get_resource<GiState>() || bricks.empty()) return;
  GiState& state = world.resource_mut<GiState>().write();
  refresh_open_faces(state.open_faces, state.surface, grid, bricks);
  const SolidRows solid = solid_rows(grid, bricks);
  const VkDeviceSize solid_bytes = state.solid.count() * sizeof(std::uint32_t);
  // A packed grid made for another grid is left alone, as the cache is.
  if (!solid.regions.empty() && solid.regions.back().dstOffset + solid.regions.back().size <= solid_bytes)
    world.resource<RenderDevice>().stager.update_regions(cmd, state.solid, solid.words, solid.regions);
  for (const WordRange& r : clear_ranges(grid.dim, bricks)) {
    if (r.first + r.count > state.cache.count()) continue;  // a cache made for another grid
    cmd.fill_buffer(state.cache.slice(static_cast<std::size_t>(r.first), static_cast<std::size_t>(r.count)).bytes(),
                    0);
    // The changed cells lie inside the cleared ones, so the cleared rows
    // cover every blur the change can reach once widened by the radius.
    add_pending(state.reblur_pending,
                {r.first / kGiWordsPerVoxel, (r.first + r.count) / kGiWordsPerVoxel - 1});
  }
}

BindingCandidates gi_binding_candidates(const ecs::World& world) {
  const GiState& s = world.resource<GiState>();
  BindingCandidates out;
  out.emplace_back(48, gpu::DescriptorWrite::storage_buffer(48, s.cache));
  out.emplace_back(49, gpu::DescriptorWrite::storage_buffer(49, s.slots));
  out.emplace_back(56, gpu::DescriptorWrite::storage_buffer(56, s.cache_filtered));
  out.emplace_back(71, gpu::DescriptorWrite::storage_buffer(71, s.estimates));
  out.emplace_back(72, gpu::DescriptorWrite::storage_buffer(72, s.open_touches));
  out.emplace_back(73, gpu::DescriptorWrite::storage_buffer(73, s.solid));
  return out;
}

void sys_prepare_gi(ecs::Sys& s) {
  const GiState& state = s.res<GiState>();
  *s.res_mut<GiPrepared>() = plan(s.res<kelvo_core::GiConfig>(), state.cursor, state.surf_count);
}

void sys_advance_cursor(ecs::Sys& s) {
  const FrameParams& params = s.res<FrameParams>();
  // The touch count comes from FrameParams, so the cursor moves by what the frame actually
  // recorded.
  if (!params.gi_dispatched) return;
  ecs::ResMut<GiState> state = s.res_mut<GiState>();
  state->cursor = advance(state.get().cursor, params.gi_touches, state.get().surf_count);
}

}  // namespace gi
}  // namespace kelvo_render
