// The voxel scene on the GPU: `SceneGpu` holds every scene buffer the passes
// bind (voxels, materials, proxy lights and their power distribution, the
// three occupancy levels and the leap sizes derived from them, with host
// copies, the brick list, the blue noise)
// and the acceleration structures over the occupied bricks. SceneGpuPlugin
// (render/renderer/plugins.hpp) builds it once at start-up through `install`,
// which also registers `scene_binding_candidates` as the scene's set-0
// contributor. Afterwards only the scene synchronisation changes it: it
// copies dirty voxel rows into voxel_buf, flips occupancy words and the leap
// sizes under them (keeping the host copies equal to the device), replaces
// the proxy buffers when the lights change and swaps in new structures when a
// brick's occupancy flips.
// Render-world main-thread resource.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <glm/vec4.hpp>

#include "platform/ecs/world.hpp"
#include "platform/gpu/gpu.hpp"
#include "render/renderer/graph.hpp"
#include "render/renderer/staging.hpp"
#include "render/scene/accel_build.hpp"
#include "render/scene/grid.hpp"
#include "render/scene/light.hpp"
#include "render/scene/scene_pack.hpp"

namespace kelvo_render {

class RenderApp;

struct SceneGpu {
  gpu::Subbuffer<std::uint32_t> voxel_buf;  // binding 1, one handle per cell in linear order
  gpu::Subbuffer<glm::vec4> mat_buf;        // binding 3, three vec4 per material
  gpu::Subbuffer<glm::vec4> proxy_buf;      // binding 2, two vec4 per light
  gpu::Subbuffer<float> proxy_cdf_buf;      // binding 35, running sum of light power
  std::int32_t proxy_count = 0;
  std::vector<scene_pack::ProxyMeta> proxy_meta;
  glm::vec4 caustic_aim{0.0f};
  gpu::Subbuffer<std::uint32_t> occ1, occ2, occ3;  // bindings 23, 24, 25
  std::vector<std::uint32_t> occ1_cpu, occ2_cpu, occ3_cpu;
  // Binding 75: each 4^3 block's leap size (leap_size.hpp), with host copy.
  gpu::Subbuffer<std::uint32_t> leap;
  std::vector<std::uint32_t> leap_cpu;
  std::shared_ptr<gpu::AccelerationStructure> tlas;  // binding 36
  // Referenced by tlas through its device address, so kept beside it.
  std::shared_ptr<gpu::AccelerationStructure> blas;
  gpu::Subbuffer<std::uint32_t> brick_buf;  // binding 37, brick of blas primitive i
  gpu::Subbuffer<float> stbn_buf;           // binding 39, two interleaved 128x128 masks
  bool traversal_rq = false;                // nodes pick their ray-query pipelines

  // Records every upload into `init` (the caller submits it) and builds the
  // acceleration structures, which submit and wait on their own. Prints the
  // "[light]" line and, once per process, the "[accel]" line. Fatal
  // "grid has no occupied bricks" for an empty grid.
  static SceneGpu build(const std::shared_ptr<gpu::Device>& device, const Stager& stager, gpu::CommandBuffer& init,
                        const VoxelGrid& grid, const LightState& lights, std::int32_t nee_det, bool traversal_rq);
};

namespace scene_gpu {

// Side length of each blue-noise mask.
inline constexpr std::uint32_t kStbnSize = 128;

// Whole-buffer writes of bindings 1, 2, 3, 23, 24, 25, 35, 36, 37, 39, 75, in
// this order, from the current SceneGpu (so replaced buffers are bound from
// the next dispatch on).
BindingCandidates scene_binding_candidates(const ecs::World& world);

// The plugin's build: SceneGpu::build on a one-time command buffer that is
// submitted and waited for, the resource inserted, the contributor added.
void install(RenderApp& app, const VoxelGrid& grid, const LightState& lights, std::int32_t nee_det,
             bool traversal_rq);

}  // namespace scene_gpu
}  // namespace kelvo_render
