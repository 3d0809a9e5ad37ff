#include "render/scene/accel_build.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>

#include "platform/fatal.hpp"

namespace kelvo_render::accel {

BrickGeometry collect_occupied_bricks(const VoxelGrid& grid, std::span<const std::uint32_t> occ1) {
  const glm::ivec3 d = grid.dim;
  if (d.x < 1 || d.y < 1 || d.z < 1) kelvo::fatal("grid has no occupied bricks");
  const std::int64_t nx = (std::int64_t{d.x} + 3) / 4, ny = (std::int64_t{d.y} + 3) / 4,
                     nz = (std::int64_t{d.z} + 3) / 4;
  // A wider brick grid would alias bricks in the 10-bit codes the shaders
  // unpack.
  if (nx > kMaxBricksPerAxis || ny > kMaxBricksPerAxis || nz > kMaxBricksPerAxis)
    kelvo::fatal("collect occupied bricks", "brick grid " + std::to_string(nx) + "x" + std::to_string(ny) + "x" +
                                                std::to_string(nz) + " exceeds 1024 bricks per axis");
  const std::int64_t total = nx * ny * nz;
  if (static_cast<std::int64_t>(occ1.size()) != total)
    kelvo::fatal("collect occupied bricks", "occupancy level 1 holds " + std::to_string(occ1.size()) +
                                                " cells, the grid has " + std::to_string(total) + " bricks");

  BrickGeometry g;
  g.total = static_cast<std::uint32_t>(total);
  std::size_t i = 0;
  for (std::int64_t bz = 0; bz < nz; ++bz)
    for (std::int64_t by = 0; by < ny; ++by)
      for (std::int64_t bx = 0; bx < nx; ++bx, ++i) {
        if (occ1[i] == 0) continue;
        const glm::vec3 lo = grid.origin + glm::vec3(static_cast<float>(bx), static_cast<float>(by),
                                                     static_cast<float>(bz)) * kBrickWorld;
        const glm::vec3 hi = lo + kBrickWorld;
        g.aabbs.push_back({lo.x, lo.y, lo.z, hi.x, hi.y, hi.z});
        g.coords.push_back(brick_code(static_cast<std::uint32_t>(bx), static_cast<std::uint32_t>(by),
                                      static_cast<std::uint32_t>(bz)));
      }
  if (g.aabbs.empty()) kelvo::fatal("grid has no occupied bricks");
  return g;
}

namespace {

struct OrderedBrick {
  std::uint32_t code;
  std::uint32_t source;  // index in the scan-order list
};

std::uint32_t brick_axis(std::uint32_t code, int axis) { return (code >> (10 * axis)) & 1023u; }

// A growing box around bricks, in brick edges.
struct BrickBounds {
  std::uint32_t mn[3] = {1023u, 1023u, 1023u}, mx[3] = {0u, 0u, 0u};
  void add(std::uint32_t code) {
    for (int a = 0; a < 3; ++a) {
      mn[a] = std::min(mn[a], brick_axis(code, a));
      mx[a] = std::max(mx[a], brick_axis(code, a));
    }
  }
  // Half the surface area.
  double half_area() const {
    const double x = mx[0] - mn[0] + 1.0, y = mx[1] - mn[1] + 1.0, z = mx[2] - mn[2] + 1.0;
    return x * y + y * z + z * x;
  }
};

// Sorts b along `axis`, the brick code breaking ties, so equal keys cannot
// move the result.
void sort_along(std::vector<OrderedBrick>& b, int axis) {
  auto key = [axis](const OrderedBrick& p) { return std::uint64_t{brick_axis(p.code, axis)} << 32 | p.code; };
  std::sort(b.begin(), b.end(), [&key](const OrderedBrick& p, const OrderedBrick& q) { return key(p) < key(q); });
}

// The estimated cost of a subtree: the chance a ray enters its box (its
// area) times the work inside, which grows with its bricks and, for the
// levels of padding above them, with the log of slots per brick. About four
// bricks' work per extra level: 0, 1, 8 and 16 measured no faster on the
// default world, 16 slower. log2_bricks and log2_slots are the logs of the
// counts.
double subtree_cost(double area, std::size_t bricks, double log2_bricks, double log2_slots) {
  if (bricks == 0) return 0.0;
  constexpr double kPaddingLevelCost = 4.0;
  return area * (static_cast<double>(bricks) + kPaddingLevelCost * (log2_slots - log2_bricks));
}

// The bricks sorted along each axis; a range [lo, hi) holds the same bricks
// in all three lists, so splitting a range keeps every list sorted.
struct SortedBricks {
  std::vector<OrderedBrick> by_axis[3];
  // Scratch for one split at a time.
  std::vector<char> in_first;  // by source index
  std::vector<OrderedBrick> moved;
  std::vector<double> prefix, suffix;
  std::vector<double> log2;  // log2[k] for k bricks
};

// One entry of the list the device halves: a brick, or padding that
// carries a brick of the smallest range holding it.
struct Slot {
  std::uint32_t code;
  std::uint32_t source;
  bool pad;
};

// Writes `slots` entries for the bricks [lo, hi) to `out`, so that the
// device's halving of them (the first half takes the odd element) splits the
// bricks where the estimated cost is least: along one axis, at a cut
// anywhere the halves' slots leave room for, the rest of each half filled
// with padding, which carries `rep`.
void place(SortedBricks& b, std::size_t lo, std::size_t hi, std::size_t slots, const OrderedBrick& rep,
           std::vector<Slot>& out) {
  const std::size_t n = hi - lo;
  if (n == 0) {
    out.insert(out.end(), slots, Slot{rep.code, rep.source, true});
    return;
  }
  if (slots == 1) {
    out.push_back({b.by_axis[0][lo].code, b.by_axis[0][lo].source, false});
    return;
  }
  const std::size_t first = (slots + 1) / 2, second = slots / 2;
  const std::size_t kmin = n > second ? n - second : 0, kmax = std::min(n, first);
  double best = std::numeric_limits<double>::infinity();
  int best_axis = 0;
  std::size_t best_k = kmin;
  const double log2_first = std::log2(static_cast<double>(first)), log2_second = std::log2(static_cast<double>(second));
  std::vector<double>& prefix = b.prefix;
  std::vector<double>& suffix = b.suffix;
  for (int axis = 0; axis < 3; ++axis) {
    const std::vector<OrderedBrick>& sorted = b.by_axis[axis];
    BrickBounds box;
    for (std::size_t i = 0; i < n; ++i) {
      box.add(sorted[lo + i].code);
      prefix[i + 1] = box.half_area();
    }
    box = BrickBounds{};
    for (std::size_t i = n; i-- > 0;) {
      box.add(sorted[lo + i].code);
      suffix[i] = box.half_area();
    }
    for (std::size_t k = kmin; k <= kmax; ++k) {
      const double cost = subtree_cost(prefix[k], k, b.log2[k], log2_first) +
                          subtree_cost(suffix[k], n - k, b.log2[n - k], log2_second);
      if (cost < best) best = cost, best_axis = axis, best_k = k;
    }
  }
  // The other two lists take the chosen bricks to the front of the range,
  // each keeping its order.
  const std::size_t mid = lo + best_k;
  for (std::size_t i = lo; i < hi; ++i) b.in_first[b.by_axis[best_axis][i].source] = i < mid;
  for (int axis = 0; axis < 3; ++axis) {
    if (axis == best_axis) continue;
    std::vector<OrderedBrick>& list = b.by_axis[axis];
    b.moved.clear();
    std::size_t w = lo;
    for (std::size_t i = lo; i < hi; ++i) {
      if (b.in_first[list[i].source])
        list[w++] = list[i];
      else
        b.moved.push_back(list[i]);
    }
    std::copy(b.moved.begin(), b.moved.end(), list.begin() + static_cast<std::ptrdiff_t>(w));
  }
  const OrderedBrick here = b.by_axis[best_axis][lo];
  place(b, lo, mid, first, here, out);
  place(b, mid, hi, second, here, out);
}

}  // namespace

BrickGeometry traversal_order(BrickGeometry g) {
  const std::size_t n = g.coords.size();
  SortedBricks bricks;
  for (int axis = 0; axis < 3; ++axis) {
    bricks.by_axis[axis].resize(n);
    for (std::size_t i = 0; i < n; ++i) bricks.by_axis[axis][i] = {g.coords[i], static_cast<std::uint32_t>(i)};
    sort_along(bricks.by_axis[axis], axis);
  }
  bricks.in_first.resize(n);
  bricks.prefix.resize(n + 1);
  bricks.suffix.resize(n + 1);
  bricks.log2.resize(n + 1);
  for (std::size_t k = 1; k <= n; ++k) bricks.log2[k] = std::log2(static_cast<double>(k));
  std::vector<Slot> slots;
  if (n > 0) {
    slots.reserve(std::bit_ceil(n));
    place(bricks, 0, n, std::bit_ceil(n), bricks.by_axis[0][0], slots);
  }
  BrickGeometry out;
  out.total = g.total;
  out.aabbs.reserve(slots.size());
  out.coords.reserve(slots.size());
  for (const Slot& s : slots) {
    VkAabbPositionsKHR box = g.aabbs[s.source];
    // A point at a corner of a brick of its range: it never widens a node's
    // box, and a ray that does touch it marches that brick, which finds only
    // what the brick's own box finds.
    if (s.pad) box.maxX = box.minX, box.maxY = box.minY, box.maxZ = box.minZ;
    out.aabbs.push_back(box);
    out.coords.push_back(s.code);
  }
  return out;
}

std::string tlas_line(std::size_t occupied, std::uint32_t total) {
  return "[accel] TLAS over " + std::to_string(occupied) + " occupied 4\u00b3 bricks (of " + std::to_string(total) +
         " total)";
}

bool print_tlas_line_once(std::size_t occupied, std::uint32_t total) {
  static std::atomic<bool> printed{false};
  if (printed.exchange(true)) return false;
  std::fprintf(stderr, "%s\n", tlas_line(occupied, total).c_str());
  return true;
}

const char* scratch_layout_error(std::uint32_t alignment, VkDeviceSize size) {
  if (alignment == 0) return "VK_KHR_acceleration_structure device without the scratch-alignment property";
  if (size == 0 || (alignment & (alignment - 1)) != 0 || size > ~VkDeviceSize{0} - alignment)
    return "acceleration-structure scratch size/alignment overflow";
  return nullptr;
}

std::shared_ptr<gpu::AccelerationStructure> build(const std::shared_ptr<gpu::Device>& device,
                                                  VkAccelerationStructureTypeKHR ty,
                                                  const gpu::Subbuffer<std::byte>& input, std::uint32_t prim_count) {
  const bool bottom = ty == VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR;
  const gpu::AccelSizes sizes = bottom ? gpu::AccelerationStructure::sizes_for_aabbs(*device, prim_count)
                                       : gpu::AccelerationStructure::sizes_for_instances(*device, prim_count);
  if (sizes.structure == 0) kelvo::fatal("build acceleration structure", "build size 0");
  // Checked here so that the failure names its cause rather than the step.
  if (const char* e = scratch_layout_error(device->accel_scratch_alignment(), sizes.build_scratch)) kelvo::fatal(e);

  std::shared_ptr<gpu::AccelerationStructure> out;
  std::optional<gpu::Error> record_error;
  auto r = gpu::run_one_time(device, [&](gpu::CommandBuffer& cmd) {
    auto as = bottom ? gpu::build_blas_aabbs(cmd, input, prim_count) : gpu::build_tlas(cmd, input, prim_count);
    if (!as) {
      record_error = as.error();
      return;
    }
    out = std::move(as).value();
  });
  if (record_error) kelvo::fatal(record_error->message());
  if (!r) kelvo::fatal(r.error().message());
  return out;
}

namespace {
constexpr VkBufferUsageFlags kBuildInput =
    VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_BUILD_INPUT_READ_ONLY_BIT_KHR | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
}  // namespace

std::shared_ptr<gpu::AccelerationStructure> build_blas(const std::shared_ptr<gpu::Device>& device,
                                                       const Stager& stager,
                                                       std::span<const VkAabbPositionsKHR> aabbs) {
  const auto boxes = stager.upload_now<VkAabbPositionsKHR>(kBuildInput, aabbs);
  return build(device, VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR, boxes.bytes(),
               static_cast<std::uint32_t>(aabbs.size()));
}

std::shared_ptr<gpu::AccelerationStructure> build_tlas(const std::shared_ptr<gpu::Device>& device,
                                                       const Stager& stager,
                                                       const std::shared_ptr<gpu::AccelerationStructure>& blas) {
  VkAccelerationStructureInstanceKHR inst{};
  inst.transform.matrix[0][0] = inst.transform.matrix[1][1] = inst.transform.matrix[2][2] = 1.0f;
  inst.instanceCustomIndex = 0;
  inst.mask = 0xFF;
  inst.instanceShaderBindingTableRecordOffset = 0;
  inst.flags = 0;
  inst.accelerationStructureReference = blas->device_address();
  const auto instances = stager.upload_now<VkAccelerationStructureInstanceKHR>(kBuildInput, std::span(&inst, 1));
  auto tlas = build(device, VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_KHR, instances.bytes(), 1);
  return tlas;
}

SceneAccel build_scene_tlas(const std::shared_ptr<gpu::Device>& device, const Stager& stager, const VoxelGrid& grid) {
  const OccupancyPyramid occ = grid.occupancy_pyramid();
  return build_scene_tlas_occ(device, stager, grid, occ.level1);
}

SceneAccel build_scene_tlas_occ(const std::shared_ptr<gpu::Device>& device, const Stager& stager,
                                const VoxelGrid& grid, std::span<const std::uint32_t> occ1) {
  const BrickGeometry scan = collect_occupied_bricks(grid, occ1);
  print_tlas_line_once(scan.aabbs.size(), scan.total);
  const BrickGeometry g = traversal_order(scan);
  SceneAccel out;
  out.brick_buf = stager.upload_now<std::uint32_t>(
      VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT, g.coords);
  out.blas = build_blas(device, stager, g.aabbs);
  out.tlas = build_tlas(device, stager, out.blas);
  return out;
}

}  // namespace kelvo_render::accel
