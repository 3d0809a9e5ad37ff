/*
 * Tests the voxel asset generators (grass and stone blocks, grass blades, rocks, trees and
 * flowers) against the palette from seed_palette. Shape tests check dimensions, material sets and
 * key voxels. Reference tests replay each generator's expected draws with their own Rng, seeded
 * the same way, and compare voxel for voxel. This pins the geometry and also the exact order and
 * number of random draws. Pinned hashes catch any change that is left. Each generator takes a
 * variant that feeds its seed, so the same arguments must give the same model.
 */
#include "app/content/assets.hpp"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <functional>
#include <set>

#include "app/content/rng.hpp"

namespace kelvo::assets {
namespace {

using kelvo_core::MaterialHandle;
using kelvo_core::Model;

// FNV-1a 64 over the dims and the voxel values, byte by byte in little-endian
// order, so the pinned values below mean the same on every machine.
std::uint64_t model_hash(const Model& m) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
      h ^= (v >> (8 * i)) & 0xFFu;
      h *= 0x100000001b3ull;
    }
  };
  // The dims are mixed in before the voxels, so equal voxel words in a different shape hash
  // differently.
  mix(static_cast<std::uint32_t>(m.dim().x));
  mix(static_cast<std::uint32_t>(m.dim().y));
  mix(static_cast<std::uint32_t>(m.dim().z));
  for (MaterialHandle v : m.voxels()) mix(v.value);
  return h;
}

// Collects the distinct raw values of the non-empty voxels, and leaves empty cells out.
std::set<std::uint32_t> materials_of(const Model& m) {
  std::set<std::uint32_t> out;
  for (MaterialHandle v : m.voxels())
    if (!v.is_empty()) out.insert(v.value);
  return out;
}

template <std::size_t N>
bool is_one_of(MaterialHandle h, const std::array<MaterialHandle, N>& list) {
  for (MaterialHandle c : list)
    if (c == h) return true;
  return false;
}

class Assets : public testing::Test {
 protected:
  // Only the palette half of the pair from seed_palette is used.
  Palette p = seed_palette().second;
};

// Column heights of a ramp, low side first.
const int kRamp[16] = {8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14, 15, 15, 16};

TEST_F(Assets, GrassBlockColumns) {
  struct Case {
    Slope slope;
    std::function<int(int x, int z)> top;
  };
  // Each case gives the expected top height of a column. Flat is a full 16, XPlus and ZPlus read
  // kRamp along their axis, and the minus slopes read it reversed, so XMinus at x = 0 gets
  // kRamp[15] = 16.
  const Case cases[] = {
      {Slope::Flat, [](int, int) { return 16; }},
      {Slope::XPlus, [](int x, int) { return kRamp[x]; }},
      {Slope::XMinus, [](int x, int) { return kRamp[15 - x]; }},
      {Slope::ZPlus, [](int, int z) { return kRamp[z]; }},
      {Slope::ZMinus, [](int, int z) { return kRamp[15 - z]; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.slope));
    const Model m = grass_block(3, c.slope, p);
    ASSERT_EQ(m.dim(), glm::ivec3(16));
    for (int z = 0; z < 16; ++z)
      for (int x = 0; x < 16; ++x) {
        const int top = c.top(x, z);
        for (int y = 0; y < 16; ++y) {
          const MaterialHandle v = *m.get(x, y, z);
          // Cells at or above the top are empty, the three below the top are grass and the rest
          // are dirt. For example, XPlus column x = 0 has top 8, so grass is at y 5 to 7 and dirt
          // at y 0 to 4.
          if (y >= top) {
            EXPECT_TRUE(v.is_empty());
          } else if (y >= top - 3) {
            EXPECT_TRUE(is_one_of(v, p.grass_v()));
          } else {
            EXPECT_TRUE(is_one_of(v, p.dirt_v()));
          }
        }
      }
  }
}

TEST_F(Assets, GrassBlockDrawsOncePerVoxelColumnByColumn) {
  // Reference: z outer, x, y inner; one draw per voxel; grass r % 3, dirt r % 2.
  Rng rng(seed(17u ^ 0x9E37u));
  const Model m = grass_block(17, Slope::XPlus, p);
  for (int z = 0; z < 16; ++z)
    for (int x = 0; x < 16; ++x)
      for (int y = 0; y < kRamp[x]; ++y) {
        const std::uint32_t r = rng.next_u32();
        // Grass takes r % 3 across three variants, and dirt takes r % 2 across two.
        const MaterialHandle want = y >= kRamp[x] - 3 ? p.grass_v()[r % 3] : p.dirt_v()[r % 2];
        ASSERT_EQ(*m.get(x, y, z), want) << x << "," << y << "," << z;
      }
}

TEST_F(Assets, StoneBlockIsSolidMottledStone) {
  const Model m = stone_block(1, p);
  ASSERT_EQ(m.dim(), glm::ivec3(16));
  EXPECT_EQ(materials_of(m), (std::set<std::uint32_t>{1, 2, 3}));
  for (MaterialHandle v : m.voxels()) EXPECT_FALSE(v.is_empty());
  // from_fn order: voxel i takes the i-th pick.
  Rng rng(seed(1u ^ 0x5709u));
  // The i-th voxel in voxels() order must equal the i-th pick, so the fill order is pinned as well
  // as the material set.
  for (MaterialHandle v : m.voxels()) ASSERT_EQ(v, rng.pick(p.stone_v()));
}

TEST_F(Assets, GrassBladesReference) {
  for (std::uint32_t variant : {0u, 1u, 7u, 39u}) {
    SCOPED_TRACE(variant);
    const Model m = grass_blades(variant, p);
    ASSERT_EQ(m.dim(), glm::ivec3(6, 8, 6));
    Model ref = Model::create({6, 8, 6});
    Rng rng(seed(variant ^ 0x6B1Au));
    // The draw order is the blade count, then x, z and height for each blade, then for each voxel
    // an optional sway and a material. The upper bounds are exclusive, so h is at most 7, which
    // the empty y = 7 check below relies on.
    const int n = rng.range(4, 10);
    for (int i = 0; i < n; ++i) {
      const int x = rng.range(0, 6), z = rng.range(0, 6), h = rng.range(3, 8);
      for (int y = 0; y < h; ++y) {
        // Only the upper half of a blade sways, by 0 or 1 in x, clamped to column 5. For example,
        // h = 6 sways at y 4 and 5.
        const int sway = y > h / 2 ? rng.range(0, 2) : 0;
        ref.set(std::min(x + sway, 5), y, z, rng.pick(p.grass_v()));
      }
    }
    EXPECT_EQ(m.data(), ref.data());
    for (int z = 0; z < 6; ++z)
      for (int x = 0; x < 6; ++x) EXPECT_TRUE(m.get(x, 7, z)->is_empty());  // h <= 7
    // Blades use only the raw values 4 to 6.
    for (std::uint32_t v : materials_of(m)) EXPECT_TRUE(v >= 4 && v <= 6);
  }
}

TEST_F(Assets, RockDims) {
  struct Case {
    int d;
    glm::ivec3 dim;
  };
  // Height is 3 * d / 4 in integer arithmetic. For example, 14 gives 42 / 4 = 10, and 2 gives 6 /
  // 4 = 1.
  const Case cases[] = {{12, {12, 9, 12}},  {14, {14, 10, 14}}, {9, {9, 6, 9}},
                        {18, {18, 13, 18}}, {11, {11, 8, 11}},  {2, {2, 1, 2}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.d);
    const Model m = rock(0, c.d, p);
    EXPECT_EQ(m.dim(), c.dim);
    for (std::uint32_t v : materials_of(m)) EXPECT_TRUE(v == 14 || v == 15);
  }
  const Model m = rock(0, 12, p);
  EXPECT_FALSE(m.get(6, 0, 6)->is_empty());  // the rock rests on y = 0
  EXPECT_TRUE(m.get(0, 0, 0)->is_empty());   // corners stay empty
}

TEST_F(Assets, RockDrawsOnceOrTwicePerVoxel) {
  const int d = 14;
  const Model m = rock(1, d, p);
  Rng rng(seed(1u ^ 0x1B3Fu));
  // r is half the width. For d = 14 it is 7, and the jittered radius is 6.5 minus 1.6 times a
  // draw.
  const float r = d * 0.5f;
  for (int z = 0; z < d; ++z)
    for (int y = 0; y < 3 * d / 4; ++y)
      for (int x = 0; x < d; ++x) {
        // x and z are measured from the centre and y from the floor, so the ellipsoid is a dome
        // standing on y = 0. Weighting y by 1.7 flattens it.
        const float dx = (x + 0.5f) - r, dz = (z + 0.5f) - r;
        const float fy = static_cast<float>(y);
        // The jitter is drawn for every voxel, inside or not, and only inside voxels draw a
        // material. The parentheses fix the order of the float additions, which decides voxels on
        // the border.
        const float rr = (r - 0.5f) - 1.6f * rng.f();
        MaterialHandle want(0);
        if ((dx * dx + 1.7f * (fy * fy)) + dz * dz <= rr * rr) want = rng.pick(p.rock_v());
        ASSERT_EQ(*m.get(x, y, z), want);
      }
}

struct TreeShape {
  int w, h, c;
};

// c is the middle column, w / 2. Widths here are 2 * rad + 3, which is odd, so for w = 17 c is 8.
TreeShape shape_of(const Model& m) { return {m.dim().x, m.dim().y, m.dim().x / 2}; }

TEST_F(Assets, RoundTrees) {
  for (std::uint32_t v : {0u, 7u, 21u, 100u}) {
    SCOPED_TRACE(v);
    const Model m = tree(v, 0, p);
    const TreeShape s = shape_of(m);
    // Width is 2 * rad + 3, so (w - 3) / 2 recovers rad, and the height beyond 2 * rad is the
    // trunk's.
    const int rad = (s.w - 3) / 2;
    EXPECT_EQ(m.dim().z, s.w);
    EXPECT_TRUE(rad >= 7 && rad <= 10);
    const int h = s.h - 2 * rad;
    EXPECT_TRUE(h >= 16 && h <= 25);
    // The 2 x 2 trunk at x, z in {c - 1, c}; nothing else on the ground.
    for (int z = 0; z < s.w; ++z)
      for (int x = 0; x < s.w; ++x) {
        // A t = 2 trunk starts at c - t / 2, so it covers c - 1 and c on both axes.
        const bool trunk = (x == s.c - 1 || x == s.c) && (z == s.c - 1 || z == s.c);
        const MaterialHandle g = *m.get(x, 0, z);
        EXPECT_EQ(trunk, is_one_of(g, p.wood_v())) << x << "," << z;
        if (!trunk) {
          EXPECT_TRUE(g.is_empty());
        }
      }
    for (std::uint32_t mat : materials_of(m)) EXPECT_TRUE((mat >= 9 && mat <= 13));
    EXPECT_GT(materials_of(m).count(11) + materials_of(m).count(12) + materials_of(m).count(13),
              0u);
  }
}

TEST_F(Assets, Pines) {
  for (std::uint32_t v : {0u, 3u, 8u}) {
    SCOPED_TRACE(v);
    const Model m = tree(v, 1, p);
    const TreeShape s = shape_of(m);
    const int rad = (s.w - 3) / 2;
    EXPECT_TRUE(rad >= 6 && rad <= 8);
    // Pine heights come from range(26, 38), so 26 to 37.
    EXPECT_TRUE(s.h >= 26 && s.h <= 37);
    // Top layer: only the centre voxel (ry rounds to 0 there).
    for (int z = 0; z < s.w; ++z)
      for (int x = 0; x < s.w; ++x) {
        // At the top layer t = 1 / (h - y0). With h at least 26, y0 is at least 7, so t * rad is
        // at most 8 / 19 and rounds to 0. Then rr is 0 or below, and only the centre, at distance
        // 0, can pass the test.
        const bool centre = x == s.c && z == s.c;
        EXPECT_EQ(centre, !m.get(x, s.h - 1, z)->is_empty());
      }
    // Trunk of height h - 8, bare below the crown's first layer.
    EXPECT_TRUE(is_one_of(*m.get(s.c - 1, 0, s.c - 1), p.wood_v()));
    // c + 1 is outside the trunk's columns c - 1 and c, and the ground row lies below the crown,
    // so this cell is empty.
    EXPECT_TRUE(m.get(s.c + 1, 0, s.c)->is_empty());
  }
}

TEST_F(Assets, BushesForEveryOtherKind) {
  // Any kind other than 0 or 1 makes a bush, up to 255.
  for (std::uint32_t kind : {2u, 7u, 255u}) {
    SCOPED_TRACE(kind);
    const Model m = tree(9, kind, p);
    const TreeShape s = shape_of(m);
    const int rad = (s.w - 3) / 2;
    EXPECT_TRUE(rad >= 5 && rad <= 7);
    const int th = s.h - 2 * rad;
    EXPECT_TRUE(th >= 4 && th <= 7);
    // A single-column trunk.
    EXPECT_TRUE(is_one_of(*m.get(s.c, 0, s.c), p.wood_v()));
    EXPECT_TRUE(m.get(s.c - 1, 0, s.c)->is_empty());
    EXPECT_TRUE(m.get(s.c, 0, s.c - 1)->is_empty());
  }
}

TEST_F(Assets, FlowerLayout) {
  for (std::uint32_t v = 0; v < 40; v += 2) {
    SCOPED_TRACE(v);
    // The petal colour cycles through the four flower colours with v % 4.
    const MaterialHandle petal = p.flower_colors()[v % 4];
    const Model m = flower(v, petal, p);
    const int h = m.dim().y - 2;
    ASSERT_TRUE(h >= 4 && h <= 7);
    EXPECT_EQ(m.dim().x, 5);
    EXPECT_EQ(m.dim().z, 5);
    for (int y = 0; y < h; ++y) EXPECT_TRUE(is_one_of(*m.get(2, y, 2), p.grass_v()));
    // The core sits at y = h on a grass stem of height h. The model is h + 2 tall, so the top
    // layer checked below can stay empty.
    EXPECT_EQ(*m.get(2, h, 2), p.flower_core);
    for (auto [x, z] : {std::pair{3, 2}, {1, 2}, {2, 3}, {2, 1}}) {
      EXPECT_EQ(*m.get(x, h, z), petal);
    }
    int corners = 0;
    for (auto [x, z] : {std::pair{3, 3}, {3, 1}, {1, 3}, {1, 1}}) {
      const MaterialHandle c = *m.get(x, h, z);
      EXPECT_TRUE(c == petal || c.is_empty());
      corners += c == petal;
    }
    // The corners are either all petals or all empty, never mixed.
    EXPECT_TRUE(corners == 0 || corners == 4);
    int leaves = 0;
    for (int y = 0; y < h + 2; ++y) leaves += !m.get(3, y, 2)->is_empty() && y != h;
    // Column (3, 2) holds exactly one leaf outside the flower's row y = h.
    EXPECT_EQ(leaves, 1);
    for (int z = 0; z < 5; ++z)
      for (int x = 0; x < 5; ++x) EXPECT_TRUE(m.get(x, h + 1, z)->is_empty());
  }
}

// An independent reading of the tree table, draw by draw.
Model reference_tree(std::uint32_t variant, std::uint32_t kind, const Palette& p) {
  // Kind goes above the low eight bits and the variant below it. For example, kind 1 and variant 3
  // give 0x103 before the xor.
  Rng rng(seed(((kind << 8) | variant) ^ 0xA17Eu));
  // The trunk draws one wood material for each cell of a t x t column of height n, starting at c -
  // t / 2, before any crown draw.
  auto trunk = [&](Model& m, int c, int t, int n) {
    for (int y = 0; y < n; ++y)
      for (int dx = 0; dx < t; ++dx)
        for (int dz = 0; dz < t; ++dz)
          m.set(c - t / 2 + dx, y, c - t / 2 + dz, rng.pick(p.wood_v()));
  };
  if (kind == 0) {
    // Round tree: trunk 16 to 25 and radius 7 to 10, because upper bounds are exclusive. The crown
    // sphere is centred at h + rad - 2, so it reaches two cells into the top of the trunk.
    const int h = rng.range(16, 26), rad = rng.range(7, 11);
    const int w = 2 * rad + 3, c = w / 2, H = h + 2 * rad;
    Model m = Model::create({w, H, w});
    trunk(m, c, 2, h);
    const int cy = h + rad - 2;
    for (int z = 0; z < w; ++z)
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < w; ++x) {
          const int dx = x - c, dy = y - cy, dz = z - c;
          // Every cell draws a jitter. The && short-circuit draws chance only for cells inside the
          // radius, and a pick only when chance passes.
          const float rr = rad - 1.5f * rng.f();
          if (static_cast<float>(dx * dx + dy * dy + dz * dz) <= rr * rr && rng.chance(0.85f)) {
            m.set(x, y, z, rng.pick(p.leaf_v()));
          }
        }
    return m;
  }
  if (kind == 1) {
    const int h = rng.range(26, 38), rad = rng.range(6, 9);
    const int w = 2 * rad + 3, c = w / 2;
    Model m = Model::create({w, h, w});
    trunk(m, c, 2, h - 8);
    // The crown starts at (h - 4) / 3 and tapers: t is 1 at y0 and falls toward 0 at the top, and
    // ry is round(t * rad).
    const int y0 = (h - 4) / 3;
    for (int y = y0; y < h; ++y) {
      const float t = static_cast<float>(h - y) / static_cast<float>(h - y0);
      const int ry = static_cast<int>(std::round(t * static_cast<float>(rad)));
      for (int z = 0; z < w; ++z)
        for (int x = 0; x < w; ++x) {
          const float rr = ry - 0.8f * rng.f();
          if (static_cast<float>((x - c) * (x - c) + (z - c) * (z - c)) <= rr * rr) {
            m.set(x, y, z, rng.pick(p.leaf_v()));
          }
        }
    }
    return m;
  }
  // Every other kind is a bush with trunk 4 to 7, radius 5 to 7 and a one-column trunk. Its crown
  // is centred at th + rad - 1, and the 1.2 factor on dy squashes it vertically.
  const int th = rng.range(4, 8), rad = rng.range(5, 8);
  const int w = 2 * rad + 3, c = w / 2, H = th + 2 * rad;
  Model m = Model::create({w, H, w});
  trunk(m, c, 1, th);
  const int cy = th + rad - 1;
  for (int z = 0; z < w; ++z)
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < w; ++x) {
        const float dy = 1.2f * static_cast<float>(y - cy);
        const float rr = rad - 1.5f * rng.f();
        const float d2 = (static_cast<float>((x - c) * (x - c)) + dy * dy) +
                         static_cast<float>((z - c) * (z - c));
        if (d2 <= rr * rr && rng.chance(0.8f)) m.set(x, y, z, rng.pick(p.leaf_v()));
      }
  return m;
}

TEST_F(Assets, TreesMatchTheReference) {
  for (std::uint32_t kind : {0u, 1u, 2u, 7u})
    for (std::uint32_t variant : {0u, 3u, 7u, 9u, 21u}) {
      SCOPED_TRACE(testing::Message() << "kind " << kind << " variant " << variant);
      // Kinds 2 and 7 both reach the bush branch. The full voxel data is compared, not just the
      // shape.
      EXPECT_EQ(tree(variant, kind, p).data(), reference_tree(variant, kind, p).data());
    }
}

TEST_F(Assets, SameArgumentsSameModel) {
  EXPECT_EQ(tree(7, 0, p).data(), tree(7, 0, p).data());
  EXPECT_EQ(rock(3, 18, p).data(), rock(3, 18, p).data());
  // Neighbouring variants must differ, which shows that the variant reaches the seed.
  EXPECT_NE(tree(7, 0, p).data(), tree(8, 0, p).data());
}

// Pinned hashes: any change to the draw order, the seeds or the float
// arithmetic changes the world, and shows here.
TEST_F(Assets, PinnedHashes) {
  struct Case {
    const char* name;
    std::function<Model()> make;
    std::uint64_t hash;
  };
  const Case cases[] = {
      {"stone_block(0)", [&] { return stone_block(0, p); }, 0x9569c5689bb66ea5ull},
      {"stone_block(5)", [&] { return stone_block(5, p); }, 0x99b62433e9a43864ull},
      {"grass_block(0, Flat)", [&] { return grass_block(0, Slope::Flat, p); },
       0xcebd13a90b538485ull},
      {"grass_block(0, XPlus)", [&] { return grass_block(0, Slope::XPlus, p); },
       0x31ddeff97c2bf836ull},
      {"grass_block(51, XMinus)", [&] { return grass_block(51, Slope::XMinus, p); },
       0x49c33fdaf1b14948ull},
      {"grass_block(53, ZMinus)", [&] { return grass_block(53, Slope::ZMinus, p); },
       0x22895744a122eb17ull},
      {"grass_block(54, ZPlus)", [&] { return grass_block(54, Slope::ZPlus, p); },
       0x097763406f4ce1e4ull},
      {"grass_blades(0)", [&] { return grass_blades(0, p); }, 0x926c9a18bccb3e0eull},
      {"grass_blades(13)", [&] { return grass_blades(13, p); }, 0x042bdf14b1cd0e7bull},
      {"rock(0, 12)", [&] { return rock(0, 12, p); }, 0xe70c27d513ca906cull},
      {"rock(3, 18)", [&] { return rock(3, 18, p); }, 0x7118dab1137bd889ull},
      {"tree(0, 0)", [&] { return tree(0, 0, p); }, 0x51feb435dd3785ddull},
      {"tree(7, 0)", [&] { return tree(7, 0, p); }, 0x18de61a409b3556dull},
      {"tree(0, 1)", [&] { return tree(0, 1, p); }, 0x8a5da0a6444911f3ull},
      {"tree(3, 1)", [&] { return tree(3, 1, p); }, 0x4d31177a358ad539ull},
      {"tree(0, 2)", [&] { return tree(0, 2, p); }, 0x6ae6e880a63bf254ull},
      {"tree(9, 2)", [&] { return tree(9, 2, p); }, 0x074426c2ebcf6958ull},
      {"tree(0, 7)", [&] { return tree(0, 7, p); }, 0x7f4e15bc2ac634f0ull},
      {"flower(0, red)", [&] { return flower(0, p.flower_red, p); }, 0x7a458f12f1965836ull},
      {"flower(10, white)", [&] { return flower(10, p.flower_white, p); }, 0x5a4d66b459b07223ull},
  };
  for (const Case& c : cases) {
    const Model m = c.make();
    const std::uint64_t h = model_hash(m);
    // A mismatch prints the dims and the actual hash in hex, so it shows whether the shape or only
    // the contents changed.
    EXPECT_EQ(h, c.hash) << c.name << " dims " << m.dim().x << "x" << m.dim().y << "x" << m.dim().z
                         << ": hash 0x" << std::hex << h;
  }
}

}  // namespace
}  // namespace kelvo::assets
