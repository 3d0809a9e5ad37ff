// The caustic photons' world-space buffers (`PhotonBuffers`): this frame's
// fixed-point deposits per voxel (binding 33) and the persistent accumulated
// flux the shading pass reads (binding 34), both 3 elements (r, g, b) per
// voxel of the grid in its linear order, and the tile states (binding 76)
// that let the resolve visit only the parts of the grid that can hold
// something other than 0. Created once by the buffers plugin
// at start-up, zero-filled, never resized (they do not depend on the screen).
// Main thread only.
#pragma once

#include <array>
#include <cstdint>

#include <glm/vec3.hpp>

#include "platform/ecs/world.hpp"
#include "platform/gpu/gpu.hpp"
#include "render/renderer/core_resources.hpp"
#include "render/renderer/graph.hpp"

namespace kelvo_render {

struct PhotonBuffers {
  gpu::Subbuffer<std::uint32_t> buf;  // 33: this frame's deposits, flux * 128, saturating
  gpu::Subbuffer<float> accum;        // 34: accumulated flux, unscaled; never cleared
  gpu::Subbuffer<std::uint32_t> tiles;  // 76: one state word per tile of 8 x 8 voxels

  // The deposits and the accumulator zero-filled, every tile marked live, on
  // a one-time command buffer, sized for a grid of `dim` voxels; a grid
  // without voxels is fatal.
  static PhotonBuffers create(const RenderDevice& rd, glm::ivec3 dim);
};

namespace photon {

// 3 * dimX * dimY * dimZ in 64-bit; 0 when any side is not positive.
std::uint64_t channel_count(glm::ivec3 dim);

// The tiles of 8 x 8 voxels of the resolve's addressing, dimX x (dimY * dimZ):
// columns and rows, each rounded up; {0, 0} when any side is not positive.
std::array<std::uint64_t, 2> tile_grid(glm::ivec3 dim);

// The tile state a tile starts with: live, so the first resolve visits it.
inline constexpr std::uint32_t kTileLive = 2;

}  // namespace photon

namespace buffers {

// (33, `buf`), (34, `accum`), (76, `tiles`) as whole-buffer storage writes.
BindingCandidates photon_binding_candidates(const ecs::World& world);

}  // namespace buffers
}  // namespace kelvo_render
