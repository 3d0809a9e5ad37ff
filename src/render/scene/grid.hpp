// The voxel grid as the renderer sees the world: one dense box of
// material handles (`voxels`), the static copy taken after the start-up bake
// (`base`), and an overlay through which moving models, the dynamic instances,
// are stamped in and taken out again frame by frame. The module owns the cell
// <-> world conventions, the linear voxel order shared with every GPU buffer,
// the occupancy pyramid and the per-instance motion boxes.
//
// The grid is an application resource: filled once by the scene set-up
// (`bake_grid`), edited each frame in FrameStage::Resize by
// `sys_begin_dyn_frame` and `sys_voxel_mutations`, and moved into the render
// world for each render, whose scene synchronisation drains the
// dirty 4x4x4 bricks and reads `voxels`, `materials` and the instances. Main
// thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "core/materials.hpp"
#include "core/model.hpp"
#include "platform/ecs/system.hpp"

namespace kelvo_render {

// One voxel edge is 1/16 world unit; a brick is 4 x 4 x 4 cells.
inline constexpr float kVoxelsPerUnit = 16.0f;
inline constexpr std::int32_t kBrickEdge = 4;

// A fast non-cryptographic hash for cell and brick coordinates (the overlay,
// the covered stamps and the dirty set). Multiplicative mixing per axis, then
// a final avalanche so neighbouring cells spread over the buckets.
struct CellHash {
  std::size_t operator()(const glm::ivec3& c) const noexcept {
    std::uint64_t h = static_cast<std::uint32_t>(c.x) * 0x9E3779B97F4A7C15ull;
    h ^= static_cast<std::uint32_t>(c.y) * 0xC2B2AE3D27D4EB4Full;
    h ^= static_cast<std::uint32_t>(c.z) * 0x165667B19E3779F9ull;
    h ^= h >> 29;
    return static_cast<std::size_t>(h);
  }
};
using CellSet = std::unordered_set<glm::ivec3, CellHash>;
template <class V>
using CellMap = std::unordered_map<glm::ivec3, V, CellHash>;

// Marker on every entity whose model was baked into the static grid; the
// dynamic systems skip such entities.
struct GridBaked {
  bool operator==(const GridBaked&) const = default;
};

// One dynamic instance's record.
struct InstanceRec {
  glm::ivec3 pos{0};                // cell of the model's voxel (0,0,0) at the last stamp (may lie outside)
  glm::ivec3 dim{0};                // the model's size in cells
  std::vector<glm::ivec3> cells;    // in-grid cells stamped last, in resolve order
  glm::ivec3 delta{0};              // cells moved this frame; zeroed by begin_dyn_frame
  bool operator==(const InstanceRec&) const = default;
};

// The visible stamp of one overlaid cell: the handle and the instance that
// stamped the cell last.
struct OverlayEntry {
  std::uint32_t handle = 0;
  std::uint32_t owner = 0;
  bool operator==(const OverlayEntry&) const = default;
};

// Host copies of the three occupancy levels, flat u32 lists in linear order
// (x + d.x * (y + d.y * z)), with their dimensions. Level 1 has one cell per
// brick.
struct OccupancyPyramid {
  std::vector<std::uint32_t> level1, level2, level3;
  glm::ivec3 dim1{0}, dim2{0}, dim3{0};
};

class VoxelGrid {
 public:
  glm::ivec3 dim{0};
  glm::vec3 origin{0.0f};
  // The live grid, one u32 handle per cell in linear order (0 empty); kept as
  // plain u32 so that the GPU upload copies it as is.
  std::vector<std::uint32_t> voxels;
  // The static copy taken at the end of baking; instances never write it.
  // Empty until `snapshot_base`; an unbaked grid restores cells to 0.
  std::vector<std::uint32_t> base;
  // One entry per cell currently stamped by an instance: the last writer.
  CellMap<OverlayEntry> overlay;
  // Stamps that a later writer covered, oldest first, per overlaid cell. When
  // the visible owner leaves the cell, the newest covered stamp shows again
  // (instead of the static value, which would leave a hole in the instance
  // underneath that still lists the cell). Only cells in `overlay` have an
  // entry here; each instance appears at most once per cell.
  CellMap<std::vector<OverlayEntry>> covered;
  std::unordered_map<std::uint32_t, InstanceRec> instances;
  CellSet dirty_bricks;
  kelvo_core::MaterialRegistry materials;

  // Zero dims, zero origin, nothing else (the render app leaves one behind
  // while the real grid is in the render world).
  VoxelGrid() = default;
  // dim.x * dim.y * dim.z empty cells; fatal "voxel grid dims out of range"
  // when a dimension is negative or the cell count exceeds the i32 range (the
  // linear index and the GPU use i32 arithmetic).
  VoxelGrid(glm::ivec3 dim, glm::vec3 origin, kelvo_core::MaterialRegistry materials);
  static VoxelGrid empty_default() { return VoxelGrid(); }

  bool in_bounds(glm::ivec3 c) const;
  // Linear index of an in-bounds cell.
  std::int32_t index(glm::ivec3 c) const;
  std::size_t cell_count() const { return voxels.size(); }
  // The value a cell falls back to when no instance covers it.
  std::uint32_t base_at(std::size_t i) const { return base.empty() ? 0u : base[i]; }

  // The cells `model` covers with its voxel (0,0,0) at `at`: non-empty,
  // in-grid voxels in model order (z outer, x inner). Fatal "unresolved
  // material handle MaterialHandle(n)" for an in-grid handle outside the
  // registry; out-of-grid voxels are dropped before the check. Cells are
  // formed in 64-bit arithmetic, so a saturated `at` cannot overflow.
  std::vector<std::pair<glm::ivec3, std::uint32_t>> resolve_model_at(const kelvo_core::Model& model,
                                                                      glm::ivec3 at) const;

  // One occupancy level: a cell of dst is 1 when any covered source value is
  // non-zero.
  static std::vector<std::uint32_t> downsample_occupancy(std::span<const std::uint32_t> values,
                                                         glm::ivec3 src_dim, glm::ivec3 dst_dim);
  OccupancyPyramid occupancy_pyramid() const;

  // Three vec4 per instance, in map order: (box min, 0), (box max, 0),
  // (this frame's displacement, 0), all in world units.
  std::vector<glm::vec4> dyn_obbs() const;
};

namespace grid {

// x + (y + z * dim.y) * dim.x, i32 arithmetic (in-bounds cells of a grid whose
// cell count fits in i32 cannot overflow).
std::int32_t lin_index(glm::ivec3 dim, std::int32_t x, std::int32_t y, std::int32_t z);
// The cell's minimum corner: origin + cell / 16.
glm::vec3 voxel_to_world(glm::vec3 origin, glm::ivec3 cell);
// round((p - origin) * 16) per axis, halves away from zero, saturated to i32
// (NaN gives 0). Code adding to the result must widen or saturate.
glm::ivec3 world_to_voxel(glm::vec3 origin, glm::vec3 p);
// (d + 3) / 4 per axis: the dimensions of the next occupancy level.
glm::ivec3 brick_dims(glm::ivec3 dim);
inline glm::ivec3 brick_of(glm::ivec3 cell) { return cell / kBrickEdge; }
// a - b per axis, saturated to i32.
glm::ivec3 saturating_sub(glm::ivec3 a, glm::ivec3 b);

// Writes every resolved cell into `voxels` (later writes win); no dirty
// marks, no overlay.
void place_model(VoxelGrid& grid, const kelvo_core::Model& model, glm::ivec3 at);
// base = voxels.
void snapshot_base(VoxelGrid& grid);
// The one-shot start-up bake of every unbaked Model entity with an
// AbsolutePosition, in entity-index order (higher index wins overlaps); marks
// them GridBaked. Needs the VoxelGrid resource. Not scheduled.
void bake_grid(ecs::World& world);

// Replaces everything instance `id` stamped by `new_cells` and records the
// instance. Last writer wins; when an instance leaves a cell it shows, the
// newest stamp it covered shows again, or the base value when none.
void set_instance_cells(VoxelGrid& grid, std::uint32_t id,
                        std::span<const std::pair<glm::ivec3, std::uint32_t>> new_cells, glm::ivec3 new_pos,
                        glm::ivec3 new_dim);
void stamp_instance(VoxelGrid& grid, std::uint32_t id, const kelvo_core::Model& model, glm::ivec3 pos);
// Unstamps and forgets the instance; unknown ids are ignored.
void remove_instance(VoxelGrid& grid, std::uint32_t id);
// Every instance's delta becomes (0, 0, 0).
void begin_dyn_frame(VoxelGrid& grid);
// Drains the dirty bricks (set order).
std::vector<glm::ivec3> take_dirty(VoxelGrid& grid);

// FrameStage::Resize systems.
void sys_begin_dyn_frame(ecs::Sys& s);
// Removes instances whose Model went away, then restamps every unbaked Model
// entity whose AbsolutePosition or Model changed. After sys_begin_dyn_frame
// and CoreSet::Propagate.
void sys_voxel_mutations(ecs::Sys& s);

}  // namespace grid
}  // namespace kelvo_render
