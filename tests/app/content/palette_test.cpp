/*
 * Pins the seeded material palette to a literal table. kTable lists every registry entry in
 * registration order, and the first test compares each one field by field with exact float
 * equality. The other tests check that the Palette's 28 named handles are ids 1 to 28 in
 * declaration order, that its grouped accessor lists return contiguous runs of those ids, and that
 * seeding is deterministic, so two calls give equal registries and palettes.
 */
#include "app/content/palette.hpp"

#include <gtest/gtest.h>

namespace kelvo {
namespace {

using kelvo_core::Color;
using kelvo_core::MaterialHandle;
using kelvo_core::MaterialModel;

// One expected registry entry, holding exactly the fields the first test compares.
struct Row {
  MaterialModel model;
  glm::vec3 albedo, emission;
  float metallic, roughness, transparency, ior;
};

// One-letter aliases keep each table row to a single line.
constexpr auto L = MaterialModel::Lambertian;
constexpr auto D = MaterialModel::Dielectric;
constexpr auto E = MaterialModel::Emissive;
constexpr auto M = MaterialModel::Metallic;
// Used as the emission of non-emitting rows and as the albedo of the emissive ones.
const glm::vec3 kBlack(0.0f);

// The palette, in registration order.
const Row kTable[] = {
    {L, {0.75f, 0.75f, 0.75f}, kBlack, 0, 0.9f, 0, 1.0f},
    {L, {0.5f, 0.5f, 0.52f}, kBlack, 0, 0.97f, 0, 1.0f},
    {L, {0.6f, 0.6f, 0.62f}, kBlack, 0, 0.97f, 0, 1.0f},
    {L, {0.4f, 0.4f, 0.42f}, kBlack, 0, 0.97f, 0, 1.0f},
    {L, {0.33f, 0.55f, 0.22f}, kBlack, 0, 0.9f, 0, 1.0f},
    {L, {0.42f, 0.66f, 0.28f}, kBlack, 0, 0.9f, 0, 1.0f},
    {L, {0.24f, 0.43f, 0.16f}, kBlack, 0, 0.9f, 0, 1.0f},
    {L, {0.42f, 0.3f, 0.19f}, kBlack, 0, 0.9f, 0, 1.0f},
    {L, {0.32f, 0.22f, 0.14f}, kBlack, 0, 0.9f, 0, 1.0f},
    {L, {0.45f, 0.31f, 0.17f}, kBlack, 0, 0.9f, 0, 1.0f},
    {L, {0.34f, 0.23f, 0.13f}, kBlack, 0, 0.9f, 0, 1.0f},
    {L, {0.2f, 0.5f, 0.18f}, kBlack, 0, 0.9f, 0, 1.0f},
    {L, {0.28f, 0.6f, 0.22f}, kBlack, 0, 0.9f, 0, 1.0f},
    {L, {0.14f, 0.38f, 0.12f}, kBlack, 0, 0.9f, 0, 1.0f},
    {L, {0.46f, 0.45f, 0.43f}, kBlack, 0, 0.95f, 0, 1.0f},
    {L, {0.34f, 0.33f, 0.31f}, kBlack, 0, 0.95f, 0, 1.0f},
    {L, {0.85f, 0.18f, 0.2f}, kBlack, 0, 0.9f, 0, 1.0f},
    {L, {0.95f, 0.85f, 0.2f}, kBlack, 0, 0.9f, 0, 1.0f},
    {L, {0.62f, 0.3f, 0.82f}, kBlack, 0, 0.9f, 0, 1.0f},
    {L, {0.96f, 0.96f, 0.96f}, kBlack, 0, 0.9f, 0, 1.0f},
    {L, {0.95f, 0.8f, 0.15f}, kBlack, 0, 0.9f, 0, 1.0f},
    {D, {1.0f, 0.22f, 0.26f}, kBlack, 0, 0.03f, 1.0f, 1.45f},
    {E, kBlack, {0.3f, 1.4f, 8.0f}, 0, 1.0f, 0, 1.0f},
    {M, {0.95f, 0.95f, 0.97f}, kBlack, 1.0f, 0.08f, 0, 1.0f},
    {E, kBlack, {40, 20, 7}, 0, 1.0f, 0, 1.0f},
    {E, kBlack, {8, 40, 11}, 0, 1.0f, 0, 1.0f},
    {E, kBlack, {40, 8, 8}, 0, 1.0f, 0, 1.0f},
    {E, kBlack, {8, 29, 40}, 0, 1.0f, 0, 1.0f},
    {M, {0.8f, 0.7f, 0.45f}, kBlack, 1.0f, 0.7f, 0, 1.0f},
};

TEST(Palette, RegistryMatchesTheTableExactly) {
  const auto [reg, palette] = seed_palette();
  // 29 rows: entry 0 plus one for each of the 28 palette handles.
  ASSERT_EQ(reg.size(), std::size(kTable));
  for (std::size_t i = 0; i < std::size(kTable); ++i) {
    SCOPED_TRACE(i);
    const auto& m = reg.materials[i];
    const Row& r = kTable[i];
    // Exact: every value is the nearest f32 to the decimal, in linear form.
    EXPECT_EQ(m.model, r.model);
    // EXPECT_EQ on floats and vectors is exact, with no tolerance.
    EXPECT_EQ(m.albedo, Color::linear(r.albedo));
    EXPECT_EQ(m.emission, Color::linear(r.emission));
    EXPECT_EQ(m.metallic, r.metallic);
    EXPECT_EQ(m.roughness, r.roughness);
    EXPECT_EQ(m.transparency, r.transparency);
    EXPECT_EQ(m.ior, r.ior);
  }
  // Entry 0, which no palette field names, must also equal what the plain diffuse constructor
  // builds from the first row's gray.
  EXPECT_EQ(reg.materials[0], kelvo_core::Material::diffuse(Color::linear(0.75f, 0.75f, 0.75f)));
}

TEST(Palette, HandlesAreOneToTwentyEightInFieldOrder) {
  const auto [reg, p] = seed_palette();
  // Handle i + 1 corresponds to kTable row i + 1, because row 0 is the unnamed entry.
  const MaterialHandle fields[] = {p.stone,         p.stone_light,   p.stone_dark,   p.grass,
                                   p.grass_light,   p.grass_dark,    p.dirt,         p.dirt_dark,
                                   p.wood,          p.wood_dark,     p.leaf,         p.leaf_light,
                                   p.leaf_dark,     p.rock,          p.rock_dark,    p.flower_red,
                                   p.flower_yellow, p.flower_purple, p.flower_white, p.flower_core,
                                   p.glass,         p.sun,           p.chrome,       p.lantern_warm,
                                   p.lantern_green, p.lantern_red,   p.lantern_cyan, p.rough_metal};
  ASSERT_EQ(std::size(fields), 28u);
  for (std::uint32_t i = 0; i < 28; ++i) EXPECT_EQ(fields[i], MaterialHandle(i + 1));
  // 28 is the last valid id; 29 is one past the 29-entry registry.
  EXPECT_TRUE(reg.handle(28).has_value());
  EXPECT_FALSE(reg.handle(29).has_value());
  // glass is handle 21, the table's only Dielectric row.
  EXPECT_TRUE(reg.is_dielectric_id(p.glass.value));
}

TEST(Palette, AccessorLists) {
  const auto [reg, p] = seed_palette();
  // Reduces a list of handles to raw ids, so mismatches print as plain numbers.
  auto values = [](const auto& list) {
    std::vector<std::uint32_t> out;
    for (MaterialHandle h : list) out.push_back(h.value);
    return out;
  };
  using V = std::vector<std::uint32_t>;
  // Each group is a contiguous run of ids following the field order above.
  EXPECT_EQ(values(p.stone_v()), (V{1, 2, 3}));
  EXPECT_EQ(values(p.grass_v()), (V{4, 5, 6}));
  EXPECT_EQ(values(p.dirt_v()), (V{7, 8}));
  EXPECT_EQ(values(p.wood_v()), (V{9, 10}));
  EXPECT_EQ(values(p.leaf_v()), (V{11, 12, 13}));
  EXPECT_EQ(values(p.rock_v()), (V{14, 15}));
  EXPECT_EQ(values(p.flower_colors()), (V{16, 17, 18, 19}));
}

TEST(Palette, SeedingTwiceIsIdentical) {
  const auto a = seed_palette();
  const auto b = seed_palette();
  // Seeding reads no outside state, so two calls must compare equal.
  EXPECT_EQ(a.first, b.first);
  EXPECT_EQ(a.second, b.second);
}

}  // namespace
}  // namespace kelvo
