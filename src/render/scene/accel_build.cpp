#include "render/scene/accel_build.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdint>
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

// Half the surface area of the box around b[lo, hi), in brick edges.
std::uint64_t half_area(const std::vector<OrderedBrick>& b, std::size_t lo, std::size_t hi) {
  std::uint32_t mn[3] = {1023u, 1023u, 1023u}, mx[3] = {0u, 0u, 0u};
  for (std::size_t i = lo; i < hi; ++i)
    for (int a = 0; a < 3; ++a) {
      mn[a] = std::min(mn[a], brick_axis(b[i].code, a));
      mx[a] = std::max(mx[a], brick_axis(b[i].code, a));
    }
  const std::uint64_t x = mx[0] - mn[0] + 1, y = mx[1] - mn[1] + 1, z = mx[2] - mn[2] + 1;
  return x * y + y * z + z * x;
}

// Moves the bricks of b[lo, hi) that come first along `axis` (the brick code
// breaking ties, so equal keys cannot move the result) into b[lo, mid).
void partition_along(std::vector<OrderedBrick>& b, std::size_t lo, std::size_t mid, std::size_t hi, int axis) {
  auto key = [axis](const OrderedBrick& p) { return std::uint64_t{brick_axis(p.code, axis)} << 32 | p.code; };
  std::nth_element(b.begin() + static_cast<std::ptrdiff_t>(lo), b.begin() + static_cast<std::ptrdiff_t>(mid),
                   b.begin() + static_cast<std::ptrdiff_t>(hi),
                   [&key](const OrderedBrick& p, const OrderedBrick& q) { return key(p) < key(q); });
}

// Orders [lo, hi) so that the device's halving of it (the first half takes
// the odd element) is a median cut along the axis whose two halves have the
// least surface area weighted by their counts (the chance a ray enters them
// times the work inside), then does the same in each half.
void split_at_median(std::vector<OrderedBrick>& b, std::size_t lo, std::size_t hi) {
  while (hi - lo > 1) {
    const std::size_t mid = lo + (hi - lo + 1) / 2;
    int best_axis = 0;
    std::uint64_t best_cost = ~std::uint64_t{0};
    for (int axis = 0; axis < 3; ++axis) {
      partition_along(b, lo, mid, hi, axis);
      const std::uint64_t cost = half_area(b, lo, mid) * (mid - lo) + half_area(b, mid, hi) * (hi - mid);
      if (cost < best_cost) best_cost = cost, best_axis = axis;
    }
    if (best_axis != 2) partition_along(b, lo, mid, hi, best_axis);  // z was the last one tried
    split_at_median(b, lo, mid);
    lo = mid;  // the upper half in this frame: recursion depth stays logarithmic
  }
}

}  // namespace

BrickGeometry traversal_order(BrickGeometry g) {
  std::vector<OrderedBrick> bricks(g.coords.size());
  for (std::size_t i = 0; i < bricks.size(); ++i) bricks[i] = {g.coords[i], static_cast<std::uint32_t>(i)};
  split_at_median(bricks, 0, bricks.size());
  BrickGeometry out;
  out.total = g.total;
  out.aabbs.reserve(bricks.size());
  out.coords.reserve(bricks.size());
  for (const OrderedBrick& b : bricks) {
    out.aabbs.push_back(g.aabbs[b.source]);
    out.coords.push_back(b.code);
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
  const BrickGeometry g = traversal_order(collect_occupied_bricks(grid, occ1));
  print_tlas_line_once(g.aabbs.size(), g.total);
  SceneAccel out;
  out.brick_buf = stager.upload_now<std::uint32_t>(
      VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT, g.coords);
  out.blas = build_blas(device, stager, g.aabbs);
  out.tlas = build_tlas(device, stager, out.blas);
  return out;
}

}  // namespace kelvo_render::accel
