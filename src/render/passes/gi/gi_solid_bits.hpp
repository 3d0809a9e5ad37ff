// The grid's solid cells as bits, for the cache prefilter. A blur of radius
// R <= 2 tests up to 117 cells around a voxel; read one cell at a time that
// is one lane-by-lane gather each, with a bounds test, on a CPU device. Here
// a row of cells along x is packed into 32-bit words and the grid is padded
// by kSolidPad empty cells on every side, so one word holds any five
// consecutive cells of a row around a grid cell and no read needs a bounds
// test: 25 loads for the whole neighbourhood.
//
// Layout: cell (x, y, z) is padded cell (px, py, pz) = (x, y, z) + kSolidPad.
// Row (py, pz) is words [row * W, row * W + W) with row = py + pz * (dimY +
// 2 * kSolidPad) and W = solid_words_per_row(dimX); its word k holds padded
// cells px = kSolidStride * k + b at bit b, b < 32 (neighbouring words
// overlap by four cells). The window of cell x is word x / kSolidStride from
// bit x % kSolidStride. Made at start-up and refreshed around changed
// bricks by the scene sync. Pure host logic; main thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <vulkan/vulkan.h>

#include "render/scene/grid.hpp"

namespace kelvo_render::gi {

inline constexpr std::int32_t kSolidPad = 2;
inline constexpr std::int32_t kSolidStride = 28;

// W: words per padded row (at least one).
std::uint32_t solid_words_per_row(std::int32_t dim_x);

// The whole packed grid (at least one word).
std::vector<std::uint32_t> solid_bits(const VoxelGrid& grid);

// The rows that hold cells of the changed bricks, packed again: `words` and
// one copy region per row (source offsets into `words`, destination offsets
// into the packed grid, in bytes), rows in ascending order, each once.
struct SolidRows {
  std::vector<std::uint32_t> words;
  std::vector<VkBufferCopy> regions;
};
SolidRows solid_rows(const VoxelGrid& grid, std::span<const glm::ivec3> bricks);

}  // namespace kelvo_render::gi
