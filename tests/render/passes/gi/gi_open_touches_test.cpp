// The touches the cache update runs over: the open faces of a voxel (grid
// sides, empty neighbours, the voxel's own content ignored), their refresh
// after a change against masks made afresh, and the list of open touches
// against a brute-force pass (each once, none buried, face by face within
// whole blocks of 48, wrapping at the end of the sweep).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "render/passes/gi/gi_open_touches.hpp"
#include "render/passes/gi/gi_materials_fixture.hpp"

using namespace kelvo_render;
using gi_test::two_materials;

namespace {

TEST(GiOpenFaces, FacesOpenOnTheGridSidesAndTowardsEmptyCells) {
  VoxelGrid g({8, 3, 4}, glm::vec3(0.0f), two_materials());  // two bricks along x
  for (int x = 0; x < 8; ++x)
    for (int z = 0; z < 4; ++z) g.voxels[g.index({x, 0, z})] = 1;  // a floor
  g.voxels[g.index({1, 1, 1})] = 1;
  g.voxels[g.index({3, 1, 1})] = 1;
  struct Case {
    const char* name;
    glm::ivec3 cell;
    std::uint8_t mask;  // bits +X -X +Y -Y +Z -Z
  };
  const Case cases[] = {
      {"floor corner: two sides, the bottom and the top", {0, 0, 0}, 0b101110},
      {"floor under the block: the bottom only", {1, 0, 1}, 0b001000},
      {"floor inside: top and bottom", {2, 0, 2}, 0b001100},
      {"block on the floor: all but -Y", {1, 1, 1}, 0b110111},
      {"an empty cell counts by its neighbours", {1, 2, 1}, 0b110111},
      {"block at the brick's edge", {3, 1, 1}, 0b110111},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gi::open_face_mask(g, c.cell), c.mask);
  }

  // After a change the refreshed masks equal masks made afresh, also for a
  // cell just outside the changed brick.
  std::vector<std::uint32_t> list;
  for (std::uint32_t v = 0; v < g.voxels.size(); ++v)
    if (g.voxels[v] != 0) list.push_back(v);
  list.push_back(static_cast<std::uint32_t>(g.index({1, 2, 1})));
  std::sort(list.begin(), list.end());
  std::vector<std::uint8_t> masks = gi::open_faces(g, list);
  // A voxel appears in brick (1, 0, 0), next to the block in brick (0, 0, 0)
  // and on the floor cell (4, 0, 1).
  g.voxels[g.index({4, 1, 1})] = 1;
  const std::vector<glm::ivec3> bricks = {{1, 0, 0}};
  gi::refresh_open_faces(masks, list, g, bricks);
  EXPECT_EQ(masks, gi::open_faces(g, list));
  EXPECT_EQ(gi::open_face_mask(g, {3, 1, 1}), 0b110110);
}

TEST(GiOpenTouches, EachOpenTouchOnceFaceByFaceWithinWholeBlocks) {
  // Twenty entries with varied masks (120 slots), and a list shorter than
  // the nine entries a block of 48 slots can reach (30 slots).
  auto masks_of = [](std::uint32_t entries) {
    std::vector<std::uint8_t> masks;
    for (std::uint32_t e = 0; e < entries; ++e) masks.push_back(static_cast<std::uint8_t>((e * 37 + 5) % 64));
    return masks;
  };
  struct Case {
    const char* name;
    std::uint32_t entries, cursor, touches;
  };
  const Case cases[] = {
      {"less than a block", 20, 7, 40},
      {"two blocks and a tail, wrapping", 20, 100, 110},
      {"every slot", 20, 0, 120},
      {"every slot from the middle", 20, 61, 120},
      {"none", 20, 3, 0},
      {"a short list, every slot from the middle", 5, 17, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> masks = masks_of(c.entries);
    const std::uint32_t total = 6 * c.entries;
    auto open = [&](std::uint32_t t) {
      const std::uint32_t slot = (c.cursor + t) % total;
      return ((masks[slot / 6] >> (slot % 6)) & 1u) != 0;
    };
    const std::vector<std::uint32_t> got = gi::open_touches(masks, c.cursor, c.touches);
    std::vector<std::uint32_t> want;
    for (std::uint32_t t = 0; t < c.touches; ++t)
      if (open(t)) want.push_back(t);
    std::vector<std::uint32_t> sorted = got;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, want);
    // Within a whole block the order is by position in the block's six
    // faces, then by voxel; after the last whole block, plain order.
    auto key = [&](std::uint32_t t) {
      const std::uint32_t block = t / 48;
      if ((block + 1) * 48 > c.touches) return std::uint64_t{t} << 8;
      return (std::uint64_t{block} * 48 << 8) + ((t % 48 % 6) << 4) + t % 48 / 6;
    };
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end(), [&](auto a, auto b) { return key(a) < key(b); }));
  }
  EXPECT_TRUE(gi::open_touches({}, 0, 10).empty());
}

}  // namespace
