/*
 * Keeps the voxel grid the renderer reads: a base layer baked from static models, with dynamic
 * instances stamped on top. Each stamped cell has one visible overlay entry with its owner, plus a
 * stack of hidden entries in `covered`, newest at the back, so releasing an instance shows the
 * stamp underneath or, when none is left, the base value. Every write that changes a cell marks
 * its brick in `dirty_bricks`, and take_dirty hands those over and clears them. Instances also
 * carry position, size and the movement since their previous stamp, which dyn_obbs exports.
 */
#include "render/scene/grid.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "core/spatial.hpp"
#include "platform/ecs/query.hpp"
#include "platform/fatal.hpp"

namespace kelvo_render {

using kelvo_core::AbsolutePosition;
using kelvo_core::Model;

namespace {

constexpr std::int64_t kI32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kI32Min = std::numeric_limits<std::int32_t>::min();

// Clamps in 64 bits before narrowing, so for example 2147483647 - (-1) = 2147483648 becomes
// 2147483647 rather than wrapping.
std::int32_t saturate_i32(std::int64_t v) { return static_cast<std::int32_t>(std::clamp(v, kI32Min, kI32Max)); }

// A float to i32 the way a saturating cast does it: NaN 0, beyond the range
// the nearest end.
std::int32_t saturating_cast(float v) {
  if (std::isnan(v)) return 0;
  // 2147483648.0f is exactly 2^31, so every float at or above it is out of range; -2^31 itself is
  // representable and maps to the minimum either way.
  if (v >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  // Truncates toward zero; world_to_voxel rounds before calling this.
  return static_cast<std::int32_t>(v);
}

void mark_dirty(VoxelGrid& grid, glm::ivec3 cell) { grid.dirty_bricks.insert(grid::brick_of(cell)); }

// Writes a cell and marks its brick when the value really changes.
void write_cell(VoxelGrid& grid, glm::ivec3 cell, std::size_t i, std::uint32_t handle) {
  // Skipping equal values keeps bricks clean when a stamp writes what the cell already holds, e.g.
  // an instance re-stamped in place.
  if (grid.voxels[i] == handle) return;
  grid.voxels[i] = handle;
  mark_dirty(grid, cell);
}

// Drops `id`'s stamp from the covered stamps of a cell; true when it had one.
bool uncover(VoxelGrid& grid, glm::ivec3 cell, std::uint32_t id) {
  auto it = grid.covered.find(cell);
  if (it == grid.covered.end()) return false;
  std::vector<OverlayEntry>& stack = it->second;
  // An owner appears at most once per stack because claim_cell uncovers it before pushing, so
  // erasing the first match removes it entirely.
  auto pos = std::find_if(stack.begin(), stack.end(), [id](const OverlayEntry& e) { return e.owner == id; });
  if (pos == stack.end()) return false;
  stack.erase(pos);
  // Empty stacks are erased, so a `covered` entry always has a back() for release_cell to take.
  if (stack.empty()) grid.covered.erase(it);
  return true;
}

// Instance `id` no longer covers `cell`.
void release_cell(VoxelGrid& grid, glm::ivec3 cell, std::uint32_t id) {
  auto it = grid.overlay.find(cell);
  if (it == grid.overlay.end()) return;
  if (it->second.owner != id) {
    // Someone stamped over this instance; only its hidden stamp goes.
    uncover(grid, cell, id);
    return;
  }
  const std::size_t i = static_cast<std::size_t>(grid.index(cell));
  auto cov = grid.covered.find(cell);
  if (cov != grid.covered.end()) {
    // The newest stamp underneath shows again.
    it->second = cov->second.back();
    cov->second.pop_back();
    if (cov->second.empty()) grid.covered.erase(cov);
    write_cell(grid, cell, i, it->second.handle);
  } else {
    grid.overlay.erase(it);
    // No stamp is left, so the cell goes back to the base layer's value.
    write_cell(grid, cell, i, grid.base_at(i));
  }
}

// Instance `id` stamps `handle` into `cell`, on top of everything.
void claim_cell(VoxelGrid& grid, glm::ivec3 cell, std::uint32_t handle, std::uint32_t id) {
  auto [it, inserted] = grid.overlay.try_emplace(cell, OverlayEntry{handle, id});
  if (!inserted) {
    // The same owner re-stamping only replaces its handle; another owner's visible entry is pushed
    // under, after any older hidden entry of `id` is removed so `id` is never both visible and
    // hidden.
    if (it->second.owner != id) {
      uncover(grid, cell, id);  // an instance shows at most once per cell
      grid.covered[cell].push_back(it->second);
    }
    it->second = OverlayEntry{handle, id};
  }
  write_cell(grid, cell, static_cast<std::size_t>(grid.index(cell)), handle);
}

}  // namespace

// --- VoxelGrid ---------------------------------------------------------------

VoxelGrid::VoxelGrid(glm::ivec3 d, glm::vec3 o, kelvo_core::MaterialRegistry m)
    : dim(d), origin(o), materials(std::move(m)) {
  if (d.x < 0 || d.y < 0 || d.z < 0) kelvo::fatal("voxel grid dims out of range");
  const std::int64_t n = std::int64_t{d.x} * d.y * d.z;
  // index() returns int32, so the cell count must fit in it; 2048^3 would not.
  if (n > kI32Max) kelvo::fatal("voxel grid dims out of range");
  voxels.assign(static_cast<std::size_t>(n), 0u);
}

bool VoxelGrid::in_bounds(glm::ivec3 c) const {
  return c.x >= 0 && c.y >= 0 && c.z >= 0 && c.x < dim.x && c.y < dim.y && c.z < dim.z;
}

std::int32_t VoxelGrid::index(glm::ivec3 c) const { return grid::lin_index(dim, c.x, c.y, c.z); }

std::vector<std::pair<glm::ivec3, std::uint32_t>> VoxelGrid::resolve_model_at(const Model& model,
                                                                               glm::ivec3 at) const {
  std::vector<std::pair<glm::ivec3, std::uint32_t>> out;
  const glm::ivec3 md = model.dim();
  if (md.x <= 0 || md.y <= 0 || md.z <= 0) return out;
  // Only the model range that lands inside the grid is visited; cells outside
  // are dropped before their handle is looked at, exactly as a full scan with
  // a bounds test would. 64-bit bounds, since `at` may be saturated.
  std::int64_t lo[3], hi[3];
  for (int a = 0; a < 3; ++a) {
    // Example: at.x = -3, md.x = 10, dim.x = 5 gives lo = 3 and hi = min(10, 8) = 8, so model
    // columns 3..7 land on grid columns 0..4.
    lo[a] = std::max<std::int64_t>(0, -std::int64_t{at[a]});
    hi[a] = std::min<std::int64_t>(md[a], std::int64_t{dim[a]} - at[a]);
    if (lo[a] >= hi[a]) return out;
  }
  const std::vector<kelvo_core::MaterialHandle>& src = model.voxels();
  // Clamped so the count compares with 32-bit handles; handle 0 is empty and is skipped before
  // this check.
  const std::uint32_t registry_size = static_cast<std::uint32_t>(
      std::min<std::size_t>(materials.size(), std::numeric_limits<std::uint32_t>::max()));
  for (std::int64_t z = lo[2]; z < hi[2]; ++z)
    for (std::int64_t y = lo[1]; y < hi[1]; ++y)
      for (std::int64_t x = lo[0]; x < hi[0]; ++x) {
        // Model voxels are laid out x fastest, then y, then z, like the grid.
        const std::uint32_t h = src[static_cast<std::size_t>(x + md.x * (y + md.y * z))].value;
        if (h == 0) continue;
        if (h >= registry_size || materials.resolve(kelvo_core::MaterialHandle(h)) == nullptr)
          kelvo::fatal("unresolved material handle " + kelvo_core::to_string(kelvo_core::MaterialHandle(h)));
        const glm::ivec3 cell(static_cast<std::int32_t>(at.x + x), static_cast<std::int32_t>(at.y + y),
                              static_cast<std::int32_t>(at.z + z));
        out.emplace_back(cell, h);
      }
  return out;
}

std::vector<std::uint32_t> VoxelGrid::downsample_occupancy(std::span<const std::uint32_t> values,
                                                           glm::ivec3 src_dim, glm::ivec3 dst_dim) {
  // Negative target dimensions give an empty result. `values` must hold src_dim.x * y * z values
  // and dst_dim must be at least the source divided by 4 per axis, as brick_dims gives.
  const std::int64_t n = std::int64_t{std::max(dst_dim.x, 0)} * std::max(dst_dim.y, 0) * std::max(dst_dim.z, 0);
  std::vector<std::uint32_t> out(static_cast<std::size_t>(n), 0u);
  std::size_t i = 0;
  for (std::int32_t z = 0; z < src_dim.z; ++z)
    for (std::int32_t y = 0; y < src_dim.y; ++y)
      for (std::int32_t x = 0; x < src_dim.x; ++x, ++i) {
        if (values[i] == 0) continue;
        // A block of up to 4 x 4 x 4 source cells becomes 1 if any of them is non-zero.
        out[static_cast<std::size_t>(grid::lin_index(dst_dim, x / 4, y / 4, z / 4))] = 1u;
      }
  return out;
}

OccupancyPyramid VoxelGrid::occupancy_pyramid() const {
  OccupancyPyramid p;
  // Each level is a quarter per axis, rounded up: 130 cells become 33, then 9, then 3.
  p.dim1 = grid::brick_dims(dim);
  p.dim2 = grid::brick_dims(p.dim1);
  p.dim3 = grid::brick_dims(p.dim2);
  p.level1 = downsample_occupancy(voxels, dim, p.dim1);
  p.level2 = downsample_occupancy(p.level1, p.dim1, p.dim2);
  p.level3 = downsample_occupancy(p.level2, p.dim2, p.dim3);
  return p;
}

std::vector<glm::vec4> VoxelGrid::dyn_obbs() const {
  std::vector<glm::vec4> out;
  out.reserve(instances.size() * 3);
  for (const auto& [id, rec] : instances) {
    // Three vec4 per instance, w = 0: the minimum corner, the maximum corner, and the movement
    // since the previous stamp, all in world units.
    const glm::vec3 lo = origin + glm::vec3(rec.pos) / kVoxelsPerUnit;
    const glm::vec3 hi = lo + glm::vec3(rec.dim) / kVoxelsPerUnit;
    out.emplace_back(lo, 0.0f);
    out.emplace_back(hi, 0.0f);
    out.emplace_back(glm::vec3(rec.delta) / kVoxelsPerUnit, 0.0f);
  }
  return out;
}

// --- grid:: ------------------------------------------------------------------

namespace grid {

std::int32_t lin_index(glm::ivec3 dim, std::int32_t x, std::int32_t y, std::int32_t z) {
  // x varies fastest, then y, then z; in-bounds cells fit in int32 because the constructor caps
  // the cell count.
  return x + (y + z * dim.y) * dim.x;
}

glm::vec3 voxel_to_world(glm::vec3 origin, glm::ivec3 cell) { return origin + glm::vec3(cell) / kVoxelsPerUnit; }

glm::ivec3 world_to_voxel(glm::vec3 origin, glm::vec3 p) {
  const glm::vec3 v = (p - origin) * kVoxelsPerUnit;
  // Rounds to the nearest cell and saturates, so points far from the origin give extreme
  // coordinates instead of overflowing.
  return {saturating_cast(std::round(v.x)), saturating_cast(std::round(v.y)), saturating_cast(std::round(v.z))};
}

// Ceiling division by 4 for non-negative dimensions, e.g. 5 gives 2.
glm::ivec3 brick_dims(glm::ivec3 d) { return (d + 3) / 4; }

glm::ivec3 saturating_sub(glm::ivec3 a, glm::ivec3 b) {
  return {saturate_i32(std::int64_t{a.x} - b.x), saturate_i32(std::int64_t{a.y} - b.y),
          saturate_i32(std::int64_t{a.z} - b.z)};
}

void place_model(VoxelGrid& grid, const Model& model, glm::ivec3 at) {
  // Writes straight into the voxels, with no overlay entry and no dirty brick, since it builds the
  // base layer.
  for (const auto& [cell, h] : grid.resolve_model_at(model, at))
    grid.voxels[static_cast<std::size_t>(grid.index(cell))] = h;
}

void snapshot_base(VoxelGrid& grid) { grid.base = grid.voxels; }

void bake_grid(ecs::World& world) {
  kelvo_core::spatial::propagate_absolute(world);

  struct Entry {
    ecs::Entity entity;
    glm::vec3 pos;
    Model model;  // a shared handle, not a copy of the voxels
  };
  std::vector<Entry> entries;
  // Only entities not yet baked are collected; they are tagged at the end, so a later call skips
  // them.
  ecs::Query<AbsolutePosition, Model> q(world, 0, ecs::Without<GridBaked>{});
  for (ecs::Entity e : q) entries.push_back({e, world.get<AbsolutePosition>(e)->value, *world.get<Model>(e)});
  // Sorted by entity index so overlapping models overwrite each other in a fixed order whatever
  // order the query yields.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.entity.index < b.entity.index; });

  {
    // The block ends the resource handle's lifetime before the entities are tagged.
    ecs::ResMut<VoxelGrid> res = world.resource_mut<VoxelGrid>();
    VoxelGrid& grid = *res;
    for (const Entry& entry : entries) place_model(grid, entry.model, world_to_voxel(grid.origin, entry.pos));
    // The snapshot is taken after all models are placed, so it holds the baked layer.
    snapshot_base(grid);
  }
  for (const Entry& entry : entries) world.insert(entry.entity, GridBaked{});
}

void set_instance_cells(VoxelGrid& grid, std::uint32_t id,
                        std::span<const std::pair<glm::ivec3, std::uint32_t>> new_cells, glm::ivec3 new_pos,
                        glm::ivec3 new_dim) {
  std::optional<InstanceRec> prev;
  // The old record is taken out so the emplace below inserts the new one.
  if (auto node = grid.instances.extract(id)) prev = std::move(node.mapped());

  CellSet keep;
  keep.reserve(new_cells.size());
  for (const auto& [cell, h] : new_cells) keep.insert(cell);

  // Cells the new stamp still covers are not released; claiming them again below only replaces
  // this owner's handle, leaving the covered stacks as they were.
  if (prev)
    for (const glm::ivec3& cell : prev->cells)
      if (!keep.contains(cell)) release_cell(grid, cell, id);

  InstanceRec rec;
  rec.cells.reserve(new_cells.size());
  for (const auto& [cell, h] : new_cells) {
    claim_cell(grid, cell, h, id);
    rec.cells.push_back(cell);
  }
  rec.pos = new_pos;
  rec.dim = new_dim;
  // Saturated: a position taken from a saturated world_to_voxel must not make
  // the difference overflow.
  rec.delta = prev ? saturating_sub(new_pos, prev->pos) : glm::ivec3(0);
  grid.instances.emplace(id, std::move(rec));
}

void stamp_instance(VoxelGrid& grid, std::uint32_t id, const Model& model, glm::ivec3 pos) {
  const auto cells = grid.resolve_model_at(model, pos);
  set_instance_cells(grid, id, cells, pos, model.dim());
}

void remove_instance(VoxelGrid& grid, std::uint32_t id) {
  // Unknown ids do nothing.
  if (!grid.instances.contains(id)) return;
  // An empty cell list releases every cell; the record this stores is then erased.
  set_instance_cells(grid, id, {}, glm::ivec3(0), glm::ivec3(0));
  grid.instances.erase(id);
}

void begin_dyn_frame(VoxelGrid& grid) {
  for (auto& [id, rec] : grid.instances) rec.delta = glm::ivec3(0);
}

std::vector<glm::ivec3> take_dirty(VoxelGrid& grid) {
  std::vector<glm::ivec3> out(grid.dirty_bricks.begin(), grid.dirty_bricks.end());
  grid.dirty_bricks.clear();
  return out;
}

void sys_begin_dyn_frame(ecs::Sys& s) {
  ecs::ResMut<VoxelGrid> grid = s.res_mut<VoxelGrid>();
  // Only touch (and mark) the grid when some delta is not zero yet.
  const auto& instances = grid.get().instances;
  // begin_dyn_frame runs only when some delta is still non-zero.
  const bool any = std::any_of(instances.begin(), instances.end(),
                               [](const auto& kv) { return kv.second.delta != glm::ivec3(0); });
  if (any) begin_dyn_frame(*grid);
}

void sys_voxel_mutations(ecs::Sys& s) {
  const std::vector<ecs::Entity> removed = s.removed<Model>();
  // Baked entities are excluded, so static models in the base layer are never stamped as
  // instances; a change of position or model re-stamps the entity under its index.
  const auto changed = s.query<AbsolutePosition, Model>(
      ecs::Without<GridBaked>{}, ecs::Or<ecs::Changed<AbsolutePosition>, ecs::Changed<Model>>{});
  if (removed.empty() && changed.empty()) return;

  ecs::ResMut<VoxelGrid> res = s.res_mut<VoxelGrid>();
  VoxelGrid& grid = *res;
  // Removals run before stamps, and both use the entity index as the instance id.
  for (ecs::Entity e : removed) remove_instance(grid, e.index);
  for (ecs::Entity e : changed) {
    const glm::ivec3 pos = world_to_voxel(grid.origin, s.world.get<AbsolutePosition>(e)->value);
    stamp_instance(grid, e.index, *s.world.get<Model>(e), pos);
  }
}

}  // namespace grid
}  // namespace kelvo_render
