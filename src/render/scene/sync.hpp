// Dynamic scene synchronisation: once per frame, in Extract right after the
// frame's command buffer is opened, brings the GPU scene (SceneGpu) up to
// date with the grid and the lights the application handed in. Dirty 4x4x4
// bricks are copied row by row into the voxel buffer, occupancy words and the
// leap sizes under them are flipped on the device and in the host copies
// alike (so the two never differ and nothing is read back), changed lights are re-uploaded, and the
// acceleration structures are rebuilt only when some brick's occupancy flips.
// Replaced structures stay alive two more frames because the GPU may still be
// running the frames that bound them. All buffer work is recorded into the
// frame's command buffer ahead of the passes. `SyncPlugin` (in
// render/renderer/plugins.hpp) inserts `DynamicState` and schedules the
// system. Render-world main-thread code.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <vulkan/vulkan.h>

#include <glm/common.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "platform/ecs/world.hpp"
#include "platform/gpu/gpu.hpp"
#include "render/renderer/graph.hpp"
#include "render/scene/grid.hpp"

namespace kelvo_render {

// A pair of structures replaced in `frame`, held until the GPU is done.
struct RetiredAccel {
  std::uint32_t frame = 0;
  std::shared_ptr<gpu::AccelerationStructure> tlas;
  std::shared_ptr<gpu::AccelerationStructure> blas;
};

struct DynamicState {
  // Binding 57: three vec4 per dynamic instance, or one zero vec4 (a bound
  // buffer cannot be empty).
  gpu::Subbuffer<glm::vec4> obb_buf;
  std::uint32_t count = 0;  // instances in obb_buf
  std::vector<RetiredAccel> retiring_accel;
  double sync_ms_ema = 0.0;  // 0 until the first measured frame
  bool gi_surf_rebuild_logged = false;

  // One zero vec4, no instances, nothing retiring.
  static DynamicState create(const std::shared_ptr<gpu::Device>& device);

  // Rebuilds obb_buf from the grid's instance boxes. A grid that has no
  // instances and had none before keeps its buffer untouched.
  void update_motion_vectors(const std::shared_ptr<gpu::Device>& device, const VoxelGrid& grid);
  // Drops the entries retired more than two frames before `frame` (wrapping
  // u32 difference), releasing their structures; keeps the others in order.
  void prune(std::uint32_t frame);
};

namespace sync {

// The voxel rows of the dirty bricks: `data` holds the rows' handles one
// after another, `regions` one byte-addressed copy per row into the voxel
// buffer (x-runs of at most four cells, clamped to the grid).
struct VoxelRows {
  std::vector<std::uint32_t> data;
  std::vector<VkBufferCopy> regions;
};
VoxelRows voxel_rows(const VoxelGrid& grid, std::span<const glm::ivec3> bricks);

// One occupancy word to write: level 1, 2 or 3, its index and new value.
struct OccFill {
  int level = 1;
  std::uint32_t index = 0;
  std::uint32_t value = 0;
  bool operator==(const OccFill&) const = default;
};
struct OccUpdate {
  std::vector<OccFill> fills;
  bool flip = false;  // some level-1 cell changed, so the bricks to trace changed
};
// Re-derives the level-1 cell of every dirty brick from the voxels, then the
// level-2 and level-3 cells above the changed ones from the level below,
// updating the host copies in place and listing every changed word. Bricks
// outside the brick grid are ignored. Host copies whose sizes do not match
// the grid are fatal.
OccUpdate update_occupancy(const VoxelGrid& grid, std::span<const glm::ivec3> bricks,
                           std::vector<std::uint32_t>& occ1, std::vector<std::uint32_t>& occ2,
                           std::vector<std::uint32_t>& occ3);

// Binding 57 = the whole DynamicState.obb_buf.
BindingCandidates dyn_binding_candidates(const ecs::World& world);

// The per-frame body (exclusive system).
void sys_sync_scene(ecs::World& world);

}  // namespace sync
}  // namespace kelvo_render
