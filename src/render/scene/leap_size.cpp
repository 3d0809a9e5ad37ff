/*
 * Derives one leap-size word per level-1 occupancy cell from the three occupancy levels, either
 * for the whole grid (`build`) or only where the pyramid changed (`update`). Both first run
 * `check`, which derives the level-2 and level-3 dimensions from `dim1` and rejects levels of the
 * wrong length. `of_block` reads the levels from fine to coarse and returns at the first occupied
 * one. `update` widens each changed cell of any level to the level-1 cells beneath it, recomputes
 * those, writes the new words into the caller's vector and reports them as runs.
 */
#include "render/scene/leap_size.hpp"

#include <algorithm>

#include <glm/common.hpp>

#include "platform/fatal.hpp"

namespace kelvo_render::leap_size {

namespace {

std::size_t cells(glm::ivec3 d) { return static_cast<std::size_t>(d.x) * d.y * d.z; }

std::uint32_t idx(glm::ivec3 c, glm::ivec3 d) { return static_cast<std::uint32_t>(c.x + d.x * (c.y + d.y * c.z)); }

// Inverse of `idx`: with d = (4, 3, 2), i = 17 gives x = 17 % 4 = 1, y = (17 / 4) % 3 = 1, z = 17
// / 4 / 3 = 1, and idx((1, 1, 1)) = 1 + 4 * (1 + 3 * 1) = 17.
glm::ivec3 cell_of(std::uint32_t i, glm::ivec3 d) {
  const auto x = static_cast<std::uint32_t>(d.x);
  const auto y = static_cast<std::uint32_t>(d.y);
  return {static_cast<int>(i % x), static_cast<int>(i / x % y), static_cast<int>(i / x / y)};
}

// The upper dimensions round up, so dim1 (5, 4, 4) gives d2 (2, 1, 1) and d3 (1, 1, 1).
void check(const Pyramid& p) {
  const glm::ivec3 d2 = grid::brick_dims(p.dim1);
  const glm::ivec3 d3 = grid::brick_dims(d2);
  if (p.level1.size() != cells(p.dim1) || p.level2.size() != cells(d2) || p.level3.size() != cells(d3))
    kelvo::fatal("leap sizes", "occupancy levels do not match their dimensions");
}

}  // namespace

Pyramid view(const OccupancyPyramid& occ) { return {occ.level1, occ.level2, occ.level3, occ.dim1}; }

// c1 must lie inside dim1 because nothing is bounds-checked. One level-2 cell spans 4 level-1
// cells per axis (>> 2) and one level-3 cell spans 16 (>> 4). All three levels empty gives 64.
std::uint32_t of_block(const Pyramid& p, glm::ivec3 c1) {
  if (p.level1[idx(c1, p.dim1)] != 0) return 1;
  const glm::ivec3 d2 = grid::brick_dims(p.dim1);
  if (p.level2[idx(c1 >> 2, d2)] != 0) return 4;
  if (p.level3[idx(c1 >> 4, grid::brick_dims(d2))] != 0) return 16;
  return 64;
}

std::vector<std::uint32_t> build(const Pyramid& p) {
  check(p);
  std::vector<std::uint32_t> out(cells(p.dim1));
  for (int z = 0; z < p.dim1.z; ++z)
    for (int y = 0; y < p.dim1.y; ++y)
      for (int x = 0; x < p.dim1.x; ++x) out[idx({x, y, z}, p.dim1)] = of_block(p, {x, y, z});
  return out;
}

std::vector<Run> update(const Pyramid& p, std::span<const ChangedCell> changed, std::vector<std::uint32_t>& sizes) {
  check(p);
  if (sizes.size() != cells(p.dim1)) kelvo::fatal("leap sizes", "leap sizes do not match the occupancy levels");
  const glm::ivec3 d2 = grid::brick_dims(p.dim1);
  const glm::ivec3 d3 = grid::brick_dims(d2);

  // Every level-1 cell under a changed cell of any level: a block's size reads
  // only the cells above it, so no other block can have changed.
  std::vector<std::uint32_t> redo;
  for (const ChangedCell& c : changed) {
    // The shift turns a cell of the changed level into level-1 units. The upper levels round up,
    // so their edge cells can overhang dim1 and hi is clamped. With dim1.x = 5, level-2 x = 1
    // gives lo 4 and hi min(8, 5) = 5.
    const int shift = c.level == 1 ? 0 : c.level == 2 ? 2 : 4;
    const glm::ivec3 lo = cell_of(c.index, c.level == 1 ? p.dim1 : c.level == 2 ? d2 : d3) << shift;
    const glm::ivec3 hi = glm::min(lo + (1 << shift), p.dim1);
    for (int z = lo.z; z < hi.z; ++z)
      for (int y = lo.y; y < hi.y; ++y)
        for (int x = lo.x; x < hi.x; ++x) redo.push_back(idx({x, y, z}, p.dim1));
  }
  // A level-1 cell and its level-2 parent can both be listed. Deduplicating recomputes each block
  // once and keeps the indices ascending, which the run merging relies on.
  std::sort(redo.begin(), redo.end());
  redo.erase(std::unique(redo.begin(), redo.end()), redo.end());

  std::vector<Run> runs;
  for (const std::uint32_t i : redo) {
    const std::uint32_t v = of_block(p, cell_of(i, p.dim1));
    // Unchanged words emit nothing, so they also split runs. Redone indices 7, 8, 9 all becoming 4
    // give one run {7, 3, 4}, but if 8 was already 4 they give {7, 1, 4} and {9, 1, 4}.
    if (sizes[i] == v) continue;
    sizes[i] = v;
    // One fill per run of equal words rather than one per word.
    if (!runs.empty() && runs.back().first + runs.back().count == i && runs.back().value == v)
      ++runs.back().count;
    else
      runs.push_back({i, 1, v});
  }
  return runs;
}

}  // namespace kelvo_render::leap_size
