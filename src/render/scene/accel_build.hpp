// The scene's acceleration structures: one axis-aligned box per occupied
// 4x4x4 brick (and zero-volume padding boxes that shape the tree) in a
// bottom-level structure, under a top level with one identity instance, plus
// the brick list that maps bottom-level primitive i back to its brick. Built
// at start-up by scene_gpu and rebuilt (never refitted) by the scene
// synchronisation whenever a brick's occupancy flips. Every build submits its
// own command buffers and waits on a fence, so no build is in flight when it
// returns. Main thread.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

#include "platform/gpu/gpu.hpp"
#include "render/renderer/staging.hpp"
#include "render/scene/grid.hpp"

namespace kelvo_render {

// The occupied bricks of a grid: the boxes of the bottom level and, at the
// same index, each box's packed brick coordinate.
struct BrickGeometry {
  std::vector<VkAabbPositionsKHR> aabbs;
  std::vector<std::uint32_t> coords;
  std::uint32_t total = 0;  // bricks in the whole level-1 grid
};

namespace accel {

// Brick coordinates are packed with 10 bits per axis.
inline constexpr std::int32_t kMaxBricksPerAxis = 1024;
inline constexpr float kBrickWorld = 0.25f;  // a brick's edge in world units

// bx | by << 10 | bz << 20.
constexpr std::uint32_t brick_code(std::uint32_t bx, std::uint32_t by, std::uint32_t bz) {
  return bx | (by << 10) | (bz << 20);
}

// The three structures the traversal binds; brick_buf entry i is the brick of
// blas primitive i. The top level references the bottom level, so both are
// kept together.
struct SceneAccel {
  std::shared_ptr<gpu::AccelerationStructure> tlas;
  std::shared_ptr<gpu::AccelerationStructure> blas;
  gpu::Subbuffer<std::uint32_t> brick_buf;
};

// The occupied level-1 cells of `occ1` (dimensions (grid.dim + 3) / 4) in
// scan order, x fastest. Fatal "grid has no occupied bricks" when the grid has
// a dimension below 1 or no occupied brick; fatal when occ1 does not match
// the grid or the brick grid does not fit the 10-bit brick codes.
BrickGeometry collect_occupied_bricks(const VoxelGrid& grid, std::span<const std::uint32_t> occ1);

// The same bricks (box and code kept together) in the order the bottom level
// is built from, padded to a power of two. The CPU device builds its tree by
// halving the list it is given, the first half taking the odd element, so
// the tree is only as good as the order. Each range is cut, along the axis
// and at the place where the halves' surface area weighted by their bricks
// is least, anywhere its two halves have slots for; the slots a half does
// not fill are padding, zero-volume boxes at a corner of a brick of that
// half (carrying its code), which never widen a node and let the cut leave
// the median, so a far or sparse group of bricks gets a node of its own.
// Measured per ray against the cheapest median cut of the same list
// without padding: primary and bounce rays 5-17% faster, shadow rays 0-10%;
// padding to twice the power of two was slower. Before it, the median cut
// was itself a third faster than column order; the longest axis and Morton
// orders did worse.
BrickGeometry traversal_order(BrickGeometry g);

// "[accel] TLAS over N occupied 4³ bricks (of T total)" without the newline.
std::string tlas_line(std::size_t occupied, std::uint32_t total);
// Prints tlas_line the first time it is called in the process; true then.
bool print_tlas_line_once(std::size_t occupied, std::uint32_t total);

// The message of the fatal error a scratch buffer of `size` bytes at the
// device's minimum scratch `alignment` would meet, or nullptr when the pair
// forms a valid allocation (non-zero size, power-of-two alignment, no
// overflow).
const char* scratch_layout_error(std::uint32_t alignment, VkDeviceSize size);

// Builds one structure of type `ty` over `prim_count` boxes (bottom level) or
// instance records (top level) in `input`, on a one-time command buffer that
// is submitted and waited for. Every failure is fatal.
std::shared_ptr<gpu::AccelerationStructure> build(const std::shared_ptr<gpu::Device>& device,
                                                  VkAccelerationStructureTypeKHR ty,
                                                  const gpu::Subbuffer<std::byte>& input, std::uint32_t prim_count);
// Uploads the boxes, then builds the bottom level over them.
std::shared_ptr<gpu::AccelerationStructure> build_blas(const std::shared_ptr<gpu::Device>& device,
                                                       const Stager& stager,
                                                       std::span<const VkAabbPositionsKHR> aabbs);
// Uploads one identity instance of `blas`, then builds the top level.
std::shared_ptr<gpu::AccelerationStructure> build_tlas(const std::shared_ptr<gpu::Device>& device,
                                                       const Stager& stager,
                                                       const std::shared_ptr<gpu::AccelerationStructure>& blas);

// Computes the grid's occupancy and calls build_scene_tlas_occ with level 1.
SceneAccel build_scene_tlas(const std::shared_ptr<gpu::Device>& device, const Stager& stager, const VoxelGrid& grid);
// Brick list (in traversal_order), bottom level and top level for the given
// level-1 occupancy (the synchronisation passes its host copy after a flip).
SceneAccel build_scene_tlas_occ(const std::shared_ptr<gpu::Device>& device, const Stager& stager,
                                const VoxelGrid& grid, std::span<const std::uint32_t> occ1);

}  // namespace accel
}  // namespace kelvo_render
