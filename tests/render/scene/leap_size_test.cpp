#include "render/scene/leap_size.hpp"

#include <gtest/gtest.h>

#include <random>

#include "render/scene/sync.hpp"

namespace {

using namespace kelvo_render;

VoxelGrid grid_of(glm::ivec3 dim) {
  kelvo_core::MaterialRegistry reg;
  reg.add(kelvo_core::Material{});
  reg.add(kelvo_core::Material::diffuse(kelvo_core::Color::gray(0.5f)));
  return VoxelGrid(dim, glm::vec3(0.0f), std::move(reg));
}

std::vector<leap_size::ChangedCell> changed_cells(const sync::OccUpdate& u) {
  std::vector<leap_size::ChangedCell> out;
  for (const sync::OccFill& f : u.fills) out.push_back({f.level, f.index});
  return out;
}

// A 130 x 9 x 40 grid: level 1 is 33 x 3 x 10, level 2 9 x 1 x 3, level 3
// 3 x 1 x 1, so every level has partial blocks at its far edges.
TEST(LeapSize, EachBlockLeapsByItsCoarsestEmptyBlock) {
  VoxelGrid g = grid_of({130, 9, 40});
  g.voxels[g.index({5, 2, 3})] = 1;  // block (1, 0, 0)
  g.voxels[g.index({129, 8, 39})] = 1;  // the last block on every axis
  const OccupancyPyramid occ = g.occupancy_pyramid();
  const std::vector<std::uint32_t> sizes = leap_size::build(leap_size::view(occ));
  ASSERT_EQ(sizes.size(), 33u * 3u * 10u);
  struct Case {
    const char* name;
    glm::ivec3 block;
    std::uint32_t size;
  };
  const Case cases[] = {
      {"occupied", {1, 0, 0}, 1},
      {"empty, beside it in its 16^3 block", {0, 2, 3}, 4},
      {"empty 16^3 block, same 64^3 block", {4, 1, 0}, 16},
      {"empty 64^3 block", {16, 0, 0}, 64},
      {"occupied partial corner", {32, 2, 9}, 1},
      {"beside the corner in its partial 16^3 block", {32, 0, 8}, 4},
      {"empty 16^3 block of the partial 64^3 block", {32, 1, 3}, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sizes[c.block.x + 33 * (c.block.y + 3 * c.block.z)], c.size);
  }
  const OccupancyPyramid none = grid_of({130, 9, 40}).occupancy_pyramid();
  EXPECT_EQ(leap_size::build(leap_size::view(none)), std::vector<std::uint32_t>(sizes.size(), 64u));
}

// One voxel appearing in an empty 32 x 4 x 4 grid (one 64^3 block, two 16^3
// blocks, eight 4^3 blocks) changes every block, as three runs of equal
// sizes; its removal turns them all back in one run.
TEST(LeapSize, UpdateListsTheChangedWordsAsRunsOfEqualSizes) {
  VoxelGrid g = grid_of({32, 4, 4});
  OccupancyPyramid occ = g.occupancy_pyramid();
  std::vector<std::uint32_t> sizes = leap_size::build(leap_size::view(occ));
  const glm::ivec3 bricks[] = {{0, 0, 0}};

  g.voxels[g.index({1, 1, 1})] = 1;
  sync::OccUpdate u = sync::update_occupancy(g, bricks, occ.level1, occ.level2, occ.level3);
  std::vector<leap_size::Run> runs = leap_size::update(leap_size::view(occ), changed_cells(u), sizes);
  EXPECT_EQ(runs, (std::vector<leap_size::Run>{{0, 1, 1}, {1, 3, 4}, {4, 4, 16}}));
  EXPECT_EQ(sizes, (std::vector<std::uint32_t>{1, 4, 4, 4, 16, 16, 16, 16}));

  // Nothing changed in the pyramid: nothing to write.
  EXPECT_TRUE(leap_size::update(leap_size::view(occ), {}, sizes).empty());

  g.voxels[g.index({1, 1, 1})] = 0;
  u = sync::update_occupancy(g, bricks, occ.level1, occ.level2, occ.level3);
  runs = leap_size::update(leap_size::view(occ), changed_cells(u), sizes);
  EXPECT_EQ(runs, (std::vector<leap_size::Run>{{0, 8, 64}}));
  EXPECT_EQ(sizes, std::vector<std::uint32_t>(8, 64u));
}

// Voxels toggled among a few scattered cells flip cells of every level again
// and again: after each step the sizes equal a full rebuild, and the runs,
// applied to the previous sizes as the device receives them, give the same
// words while touching only words that changed.
TEST(LeapSize, IncrementalUpdateMatchesAFullRebuildAcrossFlipsOfEveryLevel) {
  VoxelGrid g = grid_of({130, 9, 40});
  OccupancyPyramid occ = g.occupancy_pyramid();
  std::vector<std::uint32_t> sizes = leap_size::build(leap_size::view(occ));
  const glm::ivec3 spots[] = {{0, 0, 0},    {3, 3, 3},   {17, 4, 2},  {63, 8, 39}, {64, 0, 0},
                              {100, 5, 20}, {129, 8, 39}, {128, 0, 0}, {40, 7, 33}};
  std::mt19937 rng(11);
  int flips[4] = {0, 0, 0, 0};
  for (int step = 0; step < 400; ++step) {
    std::vector<glm::ivec3> bricks;
    for (int e = 1 + static_cast<int>(rng() % 3); e > 0; --e) {
      const glm::ivec3 c = spots[rng() % std::size(spots)];
      g.voxels[g.index(c)] = rng() % 2;
      bricks.push_back(grid::brick_of(c));
    }
    const sync::OccUpdate u = sync::update_occupancy(g, bricks, occ.level1, occ.level2, occ.level3);
    for (const sync::OccFill& f : u.fills) ++flips[f.level];
    std::vector<std::uint32_t> device = sizes;
    const std::vector<leap_size::Run> runs = leap_size::update(leap_size::view(occ), changed_cells(u), sizes);
    ASSERT_EQ(sizes, leap_size::build(leap_size::view(occ))) << "step " << step;
    std::uint32_t end = 0;
    for (const leap_size::Run& r : runs) {
      ASSERT_GE(r.first, end) << "step " << step;
      ASSERT_GT(r.count, 0u);
      for (std::uint32_t i = r.first; i < r.first + r.count; ++i) {
        EXPECT_NE(device[i], r.value) << "step " << step << " word " << i;
        device[i] = r.value;
      }
      end = r.first + r.count;
    }
    ASSERT_EQ(device, sizes) << "step " << step;
  }
  // The walk did exercise every level.
  EXPECT_GT(flips[1], 20);
  EXPECT_GT(flips[2], 10);
  EXPECT_GT(flips[3], 5);
}

TEST(LeapSizeDeathTest, SizesOrLevelsOfAnotherGridAreFatal) {
  const OccupancyPyramid occ = grid_of({8, 4, 8}).occupancy_pyramid();
  std::vector<std::uint32_t> wrong(3, 64u);
  EXPECT_DEATH(leap_size::update(leap_size::view(occ), {}, wrong), "leap sizes do not match");
  OccupancyPyramid short_level = occ;
  short_level.level2.clear();
  EXPECT_DEATH(leap_size::build(leap_size::view(short_level)), "occupancy levels do not match");
}

}  // namespace
