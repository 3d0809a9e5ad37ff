/*
 * Tests the colour and material types: sRGB decoding of 8-bit channels, the forms of Color, the
 * defaults of Material::diffuse, the numeric values of MaterialModel and the text form of
 * MaterialHandle. It also tests MaterialRegistry lookups. The registry hands out handles equal to
 * the insertion index. handle and resolve report out-of-range indices as nullopt or null, while
 * get and is_dielectric_id end the process.
 */
#include "core/materials.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "core/light.hpp"

namespace kelvo_core {
namespace {

TEST(SrgbToLinear, Table) {
  struct Case {
    std::uint8_t v;
    float expected;
  };
  // Channels are divided by 255 before the sRGB curve, whose linear toe ends at 0.04045.
  const float c10 = 10.0f / 255.0f;
  const float c11 = 11.0f / 255.0f;
  const float c128 = 128.0f / 255.0f;
  const Case cases[] = {
      {0, 0.0f},
      {255, 1.0f},
      {10, c10 / 12.92f},                             // 0.0392 <= 0.04045: linear branch
      {11, std::pow((c11 + 0.055f) / 1.055f, 2.4f)},  // 0.0431 > 0.04045: power branch
      {128, std::pow((c128 + 0.055f) / 1.055f, 2.4f)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.v));
    EXPECT_FLOAT_EQ(srgb_to_linear(c.v), c.expected);
  }
  // The branch at 11 gives a value above the linear extension of the toe.
  EXPECT_GT(srgb_to_linear(11), c11 / 12.92f - 1e-6f);
  // A mid-grey byte decodes to about 0.216, far below 0.5.
  EXPECT_NEAR(srgb_to_linear(128), 0.2158605f, 1e-6f);
}

TEST(Color, ToLinearPerForm) {
  EXPECT_EQ(Color::linear(0.1f, 0.2f, 0.3f).to_linear(), glm::vec3(0.1f, 0.2f, 0.3f));
  // gray and linear store linear values; only srgb8 goes through srgb_to_linear.
  EXPECT_EQ(Color::gray(0.5f).to_linear(), glm::vec3(0.5f));  // no sRGB decoding
  EXPECT_EQ(Color::srgb8(0, 255, 10).to_linear(), glm::vec3(0.0f, 1.0f, srgb_to_linear(10)));
}

TEST(Material, DiffuseDefaults) {
  const Material m = Material::diffuse(Color::srgb8(1, 2, 3));
  EXPECT_EQ(m.albedo, Color::srgb8(1, 2, 3));
  EXPECT_FLOAT_EQ(m.roughness, 0.9f);
  EXPECT_FLOAT_EQ(m.ior, 1.0f);
  EXPECT_FLOAT_EQ(m.metallic, 0.0f);
  EXPECT_FLOAT_EQ(m.transparency, 0.0f);
  EXPECT_EQ(m.emission, Color::linear(0.0f, 0.0f, 0.0f));
  EXPECT_EQ(m.model, MaterialModel::Lambertian);
  EXPECT_FALSE(m.is_dielectric());
  EXPECT_FLOAT_EQ(Material::diffuse_r(Color::gray(1.0f), 0.25f).roughness, 0.25f);
}

// Each enumerator's number is pinned here, so reordering MaterialModel or inserting into it fails
// this test.
TEST(MaterialModel, ShaderNumbers) {
  EXPECT_EQ(static_cast<std::uint32_t>(MaterialModel::Lambertian), 0u);
  EXPECT_EQ(static_cast<std::uint32_t>(MaterialModel::Metallic), 1u);
  EXPECT_EQ(static_cast<std::uint32_t>(MaterialModel::Dielectric), 2u);
  EXPECT_EQ(static_cast<std::uint32_t>(MaterialModel::Isotropic), 3u);
  EXPECT_EQ(static_cast<std::uint32_t>(MaterialModel::Emissive), 4u);
}

TEST(MaterialHandle, DebugText) {
  EXPECT_EQ(to_string(MaterialHandle(7)), "MaterialHandle(7)");
  std::ostringstream os;
  // The largest 32-bit handle prints as an unsigned value.
  os << MaterialHandle(4294967295u);
  EXPECT_EQ(os.str(), "MaterialHandle(4294967295)");
  EXPECT_TRUE(MaterialHandle().is_empty());
}

// Same as a white diffuse material except for its model, which alone makes is_dielectric true
// here.
Material dielectric() {
  Material m = Material::diffuse(Color::gray(1.0f));
  m.model = MaterialModel::Dielectric;
  return m;
}

TEST(MaterialRegistry, AddReturnsHandlesInOrder) {
  MaterialRegistry reg;
  EXPECT_EQ(reg.size(), 0u);
  EXPECT_EQ(reg.add(Material::diffuse(Color::gray(0.1f))), MaterialHandle(0));
  EXPECT_EQ(reg.add(Material::diffuse(Color::gray(0.2f))), MaterialHandle(1));
  EXPECT_EQ(reg.add(dielectric()), MaterialHandle(2));
  EXPECT_EQ(reg.handle(3), std::nullopt);
  EXPECT_EQ(reg.handle(2), MaterialHandle(2));
  EXPECT_EQ(reg.handle(0), MaterialHandle(0));
  // An index of 2^40 lies beyond any 32-bit handle and still gives nullopt.
  EXPECT_EQ(reg.handle(1ull << 40), std::nullopt);
  EXPECT_EQ(reg.get(1).albedo, Color::gray(0.2f));
  ASSERT_NE(reg.resolve(MaterialHandle(2)), nullptr);
  EXPECT_TRUE(reg.resolve(MaterialHandle(2))->is_dielectric());
  // resolve reports an unknown handle with null instead of ending the process as get does.
  EXPECT_EQ(reg.resolve(MaterialHandle(3)), nullptr);
  EXPECT_TRUE(reg.is_dielectric_id(2));
  EXPECT_FALSE(reg.is_dielectric_id(1));
}

TEST(MaterialRegistry, IdZeroIsNeverDielectric) {
  MaterialRegistry reg;
  reg.add(dielectric());
  EXPECT_TRUE(reg.get(0).is_dielectric());
  // Index 0 is excluded even when the material stored there is dielectric.
  EXPECT_FALSE(reg.is_dielectric_id(0));
}

TEST(MaterialRegistryDeathTest, OutOfRangeIsFatal) {
  MaterialRegistry reg;
  reg.add(Material::diffuse(Color::gray(0.5f)));
  // The message gives the index and the material count.
  EXPECT_DEATH(reg.get(1), "material index out of range: index 1 of 1 materials");
  EXPECT_DEATH(reg.is_dielectric_id(5), "material index out of range");
}

TEST(Light, RecordsHoldTheirFields) {
  // Only the colour is checked; the two floats just fill the record.
  const light::Light l{0.5f, Color::linear(40.0f, 20.0f, 7.0f), 0.1015625f};
  EXPECT_EQ(l.color.to_linear(), glm::vec3(40.0f, 20.0f, 7.0f));
  const DirectionalLight sun;  // the application's start value
  EXPECT_EQ(sun.direction, glm::vec3(0.0f, -1.0f, 0.0f));
  EXPECT_EQ(sun.color, Color::gray(1.0f));
  EXPECT_FLOAT_EQ(sun.intensity, 1.0f);
}

}  // namespace
}  // namespace kelvo_core
