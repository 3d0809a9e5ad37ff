// The caustic photons' world-space buffers (`PhotonBuffers`): this frame's
// fixed-point deposits per voxel (binding 33) and the persistent accumulated
// flux the shading pass reads (binding 34), both 3 elements (r, g, b) per
// voxel of the grid in its linear order. Created once by the buffers plugin
// at start-up, zero-filled, never resized (they do not depend on the screen).
// Main thread only.
#pragma once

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

  // Both buffers zero-filled on a one-time command buffer, sized for a grid
  // of `dim` voxels; a grid without voxels is fatal.
  static PhotonBuffers create(const RenderDevice& rd, glm::ivec3 dim);
};

namespace photon {

// 3 * dimX * dimY * dimZ in 64-bit; 0 when any side is not positive.
std::uint64_t channel_count(glm::ivec3 dim);

}  // namespace photon

namespace buffers {

// (33, `buf`), (34, `accum`) as whole-buffer storage writes.
BindingCandidates photon_binding_candidates(const ecs::World& world);

}  // namespace buffers
}  // namespace kelvo_render
