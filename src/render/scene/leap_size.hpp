// Leap sizes: one word per 4x4x4 block giving the edge in voxels (1, 4, 16 or
// 64) of the coarsest empty block of the occupancy pyramid that holds it, 1
// when the block itself is occupied. The software march leaps by this size
// when it enters a block, so one read replaces up to three dependent reads of
// the pyramid; on a CPU device those reads are most of the march's cost.
// The words follow the level-1 layout (x + d1.x * (y + d1.y * z)) and are
// derived only from the pyramid, so they change exactly when it does.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <glm/vec3.hpp>

#include "render/scene/grid.hpp"

namespace kelvo_render::leap_size {

// The three pyramid levels as the scene keeps them, with level 1's
// dimensions (the upper levels' follow from it).
struct Pyramid {
  std::span<const std::uint32_t> level1, level2, level3;
  glm::ivec3 dim1{0};
};
Pyramid view(const OccupancyPyramid& occ);

// The leap size of level-1 cell c1, which lies inside dim1.
std::uint32_t of_block(const Pyramid& p, glm::ivec3 c1);

// Every block's leap size. Levels whose lengths do not match dim1 are fatal.
std::vector<std::uint32_t> build(const Pyramid& p);

// A pyramid cell whose value changed: level 1, 2 or 3 and its linear index.
struct ChangedCell {
  int level = 1;
  std::uint32_t index = 0;
};

// `count` consecutive words starting at `first` that take `value`.
struct Run {
  std::uint32_t first = 0;
  std::uint32_t count = 0;
  std::uint32_t value = 0;
  bool operator==(const Run&) const = default;
};

// After the pyramid `p` (already updated) changed at `changed`, redoes every
// block under each changed cell (itself at level 1, its 4^3 blocks at level 2,
// its 16^3 at level 3), updating `sizes` in place, and returns the words that
// changed as runs of equal values along x, in ascending order without overlap.
// Sizes or levels whose lengths do not match dim1 are fatal.
std::vector<Run> update(const Pyramid& p, std::span<const ChangedCell> changed, std::vector<std::uint32_t>& sizes);

}  // namespace kelvo_render::leap_size
