/*
 * Tests the host packing behind SceneGpu and then SceneGpu itself on a device. Materials pack as
 * three std430 vec4s each. Proxy lights pack as data, cdf and meta, with one-entry fallbacks when
 * there are no lights. The light and TLAS log lines and their float text are checked as exact
 * strings. Occupied 4x4x4 bricks get 30-bit codes and boxes, and traversal_order pads them to a
 * power of two for the acceleration structure. GPU tests build SceneGpu in a RenderTest fixture
 * and read every buffer back against these host functions. Probe compute shaders, run through the
 * graph's dispatch recorder, check that each binding reaches a pass and that TLAS ray queries hit
 * the bricks a CPU walk predicts.
 */
#include "render/scene/scene_gpu.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <sstream>
#include <utility>
#include <vector>

#include "render/renderer/frame.hpp"
#include "render/scene/blue_noise.hpp"
#include "render/scene/leap_size.hpp"
#include "render/render_fixture.hpp"

namespace {

using namespace kelvo_render;
using kelvo_core::Color;
using kelvo_core::Material;
using kelvo_core::MaterialModel;
using kelvo_core::MaterialRegistry;

// --- host packing ------------------------------------------------------------

TEST(MaterialPack, Std430Table) {
  struct Case {
    Material m;
    std::array<glm::vec4, 3> want;
  };
  Material srgb;
  srgb.albedo = Color::srgb8(255, 128, 0);
  srgb.metallic = 0.25f;
  srgb.emission = Color::gray(0.5f);
  srgb.roughness = 0.3f;
  srgb.model = MaterialModel::Metallic;
  Material glass;
  glass.albedo = Color::linear(0.9f, 0.95f, 1.0f);
  glass.transparency = 0.95f;
  glass.ior = 1.5f;
  glass.roughness = 0.0f;
  glass.model = MaterialModel::Dielectric;
  Material lamp;
  lamp.emission = Color::linear(4.0f, 3.0f, 2.0f);
  lamp.model = MaterialModel::Emissive;
  Material fog;
  fog.model = MaterialModel::Isotropic;
  // Layout read from the cases: vec0 holds albedo and metallic, vec1 emission and roughness, and
  // vec2 holds transparency, ior and the model as a number (Metallic 1, Dielectric 2, Isotropic 3,
  // Emissive 4). Here a default roughness packs as 0.9, and the green channel 0.21586 is sRGB 128
  // converted to linear.
  const Case cases[] = {
      {srgb, {glm::vec4(1.0f, 0.21586f, 0.0f, 0.25f), glm::vec4(0.5f, 0.5f, 0.5f, 0.3f), glm::vec4(0, 1, 1, 0)}},
      {glass, {glm::vec4(0.9f, 0.95f, 1.0f, 0.0f), glm::vec4(0, 0, 0, 0), glm::vec4(0.95f, 1.5f, 2.0f, 0.0f)}},
      {lamp, {glm::vec4(0.0f), glm::vec4(4.0f, 3.0f, 2.0f, 0.9f), glm::vec4(0.0f, 1.0f, 4.0f, 0.0f)}},
      {fog, {glm::vec4(0.0f), glm::vec4(0.0f, 0.0f, 0.0f, 0.9f), glm::vec4(0.0f, 1.0f, 3.0f, 0.0f)}},
  };
  for (const Case& c : cases) {
    const auto got = grid::material_std430(c.m);
    for (int v = 0; v < 3; ++v)
      for (int k = 0; k < 4; ++k) EXPECT_NEAR(got[v][k], c.want[v][k], 1e-5f) << "vec4 " << v << " lane " << k;
  }

  MaterialRegistry reg;
  reg.add(Material{});
  reg.add(srgb);
  reg.add(glass);
  // The table concatenates each material's three vec4s in registry order, so material i's vec4 k
  // sits at 3i + k: srgb's first at 3 and glass's third at 8.
  const auto table = scene_pack::material_table(reg);
  ASSERT_EQ(table.size(), 9u);
  EXPECT_EQ(table[3], grid::material_std430(srgb)[0]);
  EXPECT_EQ(table[8], grid::material_std430(glass)[2]);
}

TEST(MaterialPackDeathTest, EmptyRegistryIsFatal) {
  EXPECT_DEATH(scene_pack::material_table(MaterialRegistry{}), "empty material registry");
}

LightState two_lights() {
  LightState ls;
  // A red light of intensity 2 and a cyan light of intensity 10, so each power uses only part of
  // the luminance weights.
  ls.nee_lights.push_back({glm::vec3(1, 2, 3), 0.5f, glm::vec3(1.0f, 0.0f, 0.0f), 2.0f});
  ls.nee_lights.push_back({glm::vec3(-1, 0, 4), 0.25f, glm::vec3(0.0f, 1.0f, 1.0f), 10.0f});
  ls.caustic_aim = glm::vec4(0.0f, 1.25f, 0.5f, 0.3125f);
  return ls;
}

TEST(ProxyPack, LightsAndTheirFallbacks) {
  const LightState none;
  // With no lights the uploads still get one zero light (two vec4s) and a single zero cdf entry,
  // while meta stays empty.
  EXPECT_EQ(scene_pack::proxy_data(none), std::vector<glm::vec4>(2, glm::vec4(0.0f)));
  EXPECT_EQ(scene_pack::proxy_cdf(none), std::vector<float>{0.0f});
  EXPECT_TRUE(scene_pack::proxy_meta(none).empty());

  const LightState two = two_lights();
  const std::vector<glm::vec4> data = scene_pack::proxy_data(two);
  ASSERT_EQ(data.size(), 4u);
  EXPECT_EQ(data[0], glm::vec4(1, 2, 3, 0.5f));
  EXPECT_EQ(data[3], glm::vec4(0.0f, 1.0f, 1.0f, 10.0f));
  // Red at 2 gives 0.2126 * 2 and cyan at 10 gives (0.7152 + 0.0722) * 10; the cdf is their
  // running sum.
  const float p0 = 0.2126f * 2.0f, p1 = (0.7152f + 0.0722f) * 10.0f;
  const std::vector<float> cdf = scene_pack::proxy_cdf(two);
  ASSERT_EQ(cdf.size(), 2u);
  EXPECT_NEAR(cdf[0], p0, 1e-6f);
  EXPECT_NEAR(cdf[1], p0 + p1, 1e-5f);
  const auto meta = scene_pack::proxy_meta(two);
  ASSERT_EQ(meta.size(), 2u);
  EXPECT_EQ(meta[1].pos, glm::vec3(-1, 0, 4));
  EXPECT_EQ(meta[1].radius, 0.25f);
  EXPECT_NEAR(meta[1].power, p1, 1e-5f);
}

TEST(LightLine, ShadowRayEstimateAndAim) {
  struct Case {
    std::size_t lights;
    std::int32_t nee_det;
    const char* rays;
  };
  // From the cases the estimate is min(nee_det + 1, lights) and never below 1. For example 5
  // lights and nee_det 2 give 3, and 2 lights and nee_det 2 give 2. The INT32_MAX case checks that
  // the + 1 cannot overflow.
  const Case cases[] = {
      {0, 0, "~1 "}, {0, 2, "~1 "}, {0, 50, "~1 "},   // no lights: one ray whatever nee_det
      {3, 5, "~3 "}, {1, 8, "~1 "},                   // nee_det above the light count
      {5, 2, "~3 "}, {9, 0, "~1 "},                   // deterministic rays + 1 tail
      {4, std::numeric_limits<std::int32_t>::max(), "~4 "},  // no overflow in nee_det + 1
  };
  for (const Case& c : cases) {
    const std::string line = scene_pack::light_line(c.lights, c.nee_det, glm::vec4(0.0f));
    EXPECT_NE(line.find(std::string("(") + c.rays + "shadow rays/px)"), std::string::npos) << line;
  }
  EXPECT_EQ(scene_pack::light_line(2, 2, glm::vec4(0.0f, 1.25f, 0.5f, 0.3125f)),
            "[light] proxy-emitter NEE: 2 proxy emitter(s); 2 deterministic + 1 stochastic tail ray "
            "(~2 shadow rays/px); caustic aim [0.0, 1.25, 0.5, 0.3125]");
}

TEST(LightLine, FloatsReadBackExactly) {
  // float_text prints the shortest text that reads back to the same float, always with a decimal
  // point: signed zero keeps its sign, and 1e7 is written in full.
  const std::pair<float, const char*> cases[] = {
      {0.0f, "0.0"}, {-0.0f, "-0.0"}, {3.0f, "3.0"}, {0.1f, "0.1"}, {-2.5f, "-2.5"},
      {1e7f, "10000000.0"}, {1.0f / 3.0f, "0.33333334"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(scene_pack::float_text(v), want);
  for (float v : {0.1f, 1.0f / 3.0f, 123.456f, 7e-6f, 6.02e23f})
    EXPECT_EQ(std::stof(scene_pack::float_text(v)), v) << scene_pack::float_text(v);
}

// --- bricks and boxes --------------------------------------------------------

// 10 x 7 x 6 cells: 3 x 2 x 2 bricks, the last brick on each axis partial.
VoxelGrid tiny_grid() {
  MaterialRegistry reg;
  reg.add(Material{});
  reg.add(Material::diffuse(Color::srgb8(128, 128, 132)));
  Material glass;
  glass.albedo = Color::linear(0.9f, 0.95f, 1.0f);
  glass.transparency = 0.95f;
  glass.ior = 1.5f;
  glass.model = MaterialModel::Dielectric;
  reg.add(glass);
  // Cells 10x7x6 divide into 4-cell bricks rounded up, so there are 3x2x2 bricks; a brick spans
  // 0.25 world units.
  VoxelGrid g({10, 7, 6}, {1.5f, -2.0f, 0.25f}, reg);
  // index() maps the cell to its slot in the flat voxel array.
  auto set = [&](int x, int y, int z, std::uint32_t h) { g.voxels[g.index({x, y, z})] = h; };
  set(0, 0, 0, 1);  // brick (0,0,0)
  set(3, 3, 3, 1);  // brick (0,0,0) again
  set(5, 0, 4, 2);  // brick (1,0,1)
  set(2, 5, 1, 1);  // brick (0,1,0)
  set(9, 6, 5, 2);  // brick (2,1,1), the partial corner
  return g;
}

TEST(Bricks, ScanOrderCodesAndBoxes) {
  // A code packs x in bits 0-9, y in bits 10-19 and z from bit 20: 31 + 17 * 1024 + 31 * 1048576 =
  // 32523295.
  EXPECT_EQ(accel::brick_code(31, 17, 31), 32523295u);
  const VoxelGrid g = tiny_grid();
  const BrickGeometry b = accel::collect_occupied_bricks(g, g.occupancy_pyramid().level1);
  // total counts every brick of the grid, occupied or not: 3 * 2 * 2 = 12.
  EXPECT_EQ(b.total, 12u);
  // Codes come out in ascending scan order (x fastest, then y, then z), and the two voxels in
  // brick (0,0,0) yield one entry.
  EXPECT_EQ(b.coords, (std::vector<std::uint32_t>{accel::brick_code(0, 0, 0), accel::brick_code(0, 1, 0),
                                                  accel::brick_code(1, 0, 1), accel::brick_code(2, 1, 1)}));
  ASSERT_EQ(b.aabbs.size(), b.coords.size());
  for (std::size_t i = 0; i < b.coords.size(); ++i) {
    const glm::vec3 brick(b.coords[i] & 1023u, (b.coords[i] >> 10) & 1023u, b.coords[i] >> 20);
    const glm::vec3 lo = g.origin + brick * 0.25f;
    const VkAabbPositionsKHR& a = b.aabbs[i];
    EXPECT_EQ(glm::vec3(a.minX, a.minY, a.minZ), lo);
    // Each box is the whole 0.25 cube, even for the partial corner brick that reaches past the
    // grid's last cells.
    EXPECT_EQ(glm::vec3(a.maxX, a.maxY, a.maxZ), lo + 0.25f);
  }
}

glm::ivec3 brick_of(std::uint32_t code) {
  // Inverse of brick_code for the 10-bit x and y fields and the z bits above them.
  return {static_cast<int>(code & 1023u), static_cast<int>((code >> 10) & 1023u), static_cast<int>(code >> 20)};
}

// Every box of `b` is the box of the brick at the same index.
void expect_boxes_follow_bricks(const VoxelGrid& g, const BrickGeometry& b) {
  ASSERT_EQ(b.aabbs.size(), b.coords.size());
  for (std::size_t i = 0; i < b.coords.size(); ++i) {
    const glm::vec3 lo = g.origin + glm::vec3(brick_of(b.coords[i])) * 0.25f;
    EXPECT_EQ(glm::vec3(b.aabbs[i].minX, b.aabbs[i].minY, b.aabbs[i].minZ), lo) << "entry " << i;
    EXPECT_EQ(glm::vec3(b.aabbs[i].maxX, b.aabbs[i].maxY, b.aabbs[i].maxZ), lo + 0.25f) << "entry " << i;
  }
}

// The box around the entries [lo, hi) of `b`, and the box around its brick
// boxes alone (entries whose box is the full box of their brick).
struct RangeBoxes {
  // The bounds start inverted so that the first entry's min and max replace them outright.
  glm::vec3 all_lo{std::numeric_limits<float>::max()}, all_hi{-std::numeric_limits<float>::max()};
  glm::vec3 bricks_lo = all_lo, bricks_hi = all_hi;
  int bricks = 0;
};
RangeBoxes range_boxes(const BrickGeometry& b, std::size_t lo, std::size_t hi) {
  RangeBoxes r;
  for (std::size_t i = lo; i < hi; ++i) {
    const glm::vec3 mn(b.aabbs[i].minX, b.aabbs[i].minY, b.aabbs[i].minZ);
    const glm::vec3 mx(b.aabbs[i].maxX, b.aabbs[i].maxY, b.aabbs[i].maxZ);
    r.all_lo = glm::min(r.all_lo, mn);
    r.all_hi = glm::max(r.all_hi, mx);
    // Padding entries are zero-size points, so a positive x extent marks a real brick box.
    if (mx.x > mn.x) {
      r.bricks_lo = glm::min(r.bricks_lo, mn);
      r.bricks_hi = glm::max(r.bricks_hi, mx);
      ++r.bricks;
    }
  }
  return r;
}

// Every range the device makes by halving b[lo, hi) (the first half takes the
// odd element) that holds a brick has the box of its bricks: padding never
// widens a node.
::testing::AssertionResult padding_never_widens_a_node(const BrickGeometry& b, std::size_t lo, std::size_t hi) {
  const RangeBoxes r = range_boxes(b, lo, hi);
  if (r.bricks > 0 && (r.all_lo != r.bricks_lo || r.all_hi != r.bricks_hi))
    return ::testing::AssertionFailure() << "range [" << lo << ", " << hi << ") is wider than its bricks";
  if (hi - lo <= 1) return ::testing::AssertionSuccess();
  // The first half gets the odd element, for example [0, 5) splits into [0, 3) and [3, 5). The
  // recursion stops at the first failing range and returns it.
  const std::size_t mid = lo + (hi - lo + 1) / 2;
  auto first = padding_never_widens_a_node(b, lo, mid);
  return first ? padding_never_widens_a_node(b, mid, hi) : first;
}

// A 4 x 1 x 2 slab of bricks: halved along x (two 2 x 2 quarters, less area
// than two 4 x 1 rows), then each quarter along x again (a tie with z, taken
// by the first axis), then each pair along z; every box stays with its brick.
TEST(Bricks, TraversalOrderHalvesTheSmallestBoxesFirst) {
  // 16x4x8 cells give 4x1x2 bricks, with one voxel set in each; the reversed z loop does not
  // matter because the scan reads the grid.
  VoxelGrid g({16, 4, 8}, {1.5f, -2.0f, 0.25f}, tiny_grid().materials);
  for (int bz = 1; bz >= 0; --bz)
    for (int bx = 0; bx < 4; ++bx) g.voxels[g.index({4 * bx + 1, 2, 4 * bz + 3})] = 1;
  const BrickGeometry scan = accel::collect_occupied_bricks(g, g.occupancy_pyramid().level1);
  const BrickGeometry b = accel::traversal_order(scan);
  EXPECT_EQ(b.total, scan.total);
  using accel::brick_code;
  // The bricks pair up by x column, z = 0 before z = 1, which gives the halving described above.
  EXPECT_EQ(b.coords, (std::vector<std::uint32_t>{brick_code(0, 0, 0), brick_code(0, 0, 1), brick_code(1, 0, 0),
                                                  brick_code(1, 0, 1), brick_code(2, 0, 0), brick_code(2, 0, 1),
                                                  brick_code(3, 0, 0), brick_code(3, 0, 1)}));
  expect_boxes_follow_bricks(g, b);
}

// Scattered bricks (odd counts at most levels, equal extents, one-brick-thick
// ranges): every brick once with its own box, padding up to a power of two
// as points at a corner of a brick of the same range, no node wider than its
// bricks, and the same order whatever the input order.
TEST(Bricks, TraversalOrderPadsToAPowerOfTwoWithoutWideningANode) {
  // 52x20x44 cells give 13x5x11 bricks. The hash keeps a brick when a 0-4 value from its top byte
  // is below 2, and it is seeded so the run is repeatable.
  VoxelGrid g({52, 20, 44}, {-1.0f, 0.0f, 2.0f}, tiny_grid().materials);
  std::uint32_t h = 12345u;
  for (int bz = 0; bz < 11; ++bz)
    for (int by = 0; by < 5; ++by)
      for (int bx = 0; bx < 13; ++bx) {
        h = h * 747796405u + 2891336453u;
        // The voxel lies inside brick (bx, by, bz), away from its faces.
        if ((h >> 24) % 5 < 2) g.voxels[g.index({4 * bx + 2, 4 * by + 1, 4 * bz + 3})] = 1;
      }
  const BrickGeometry scan = accel::collect_occupied_bricks(g, g.occupancy_pyramid().level1);
  ASSERT_GT(scan.coords.size(), 150u);
  const BrickGeometry b = accel::traversal_order(scan);
  EXPECT_EQ(b.total, scan.total);
  // Padding fills the list up to the next power of two, and each added entry is a point at its
  // brick's min corner.
  ASSERT_EQ(b.coords.size(), std::bit_ceil(scan.coords.size()));
  ASSERT_EQ(b.aabbs.size(), b.coords.size());

  std::vector<std::uint32_t> bricks;
  for (std::size_t i = 0; i < b.coords.size(); ++i) {
    const glm::vec3 lo = g.origin + glm::vec3(brick_of(b.coords[i])) * 0.25f;
    const VkAabbPositionsKHR& a = b.aabbs[i];
    EXPECT_EQ(glm::vec3(a.minX, a.minY, a.minZ), lo) << "entry " << i;
    const glm::vec3 hi(a.maxX, a.maxY, a.maxZ);
    if (hi == lo + 0.25f)
      bricks.push_back(b.coords[i]);
    else
      EXPECT_EQ(hi, lo) << "entry " << i << " is neither its brick nor a point";
  }
  std::sort(bricks.begin(), bricks.end());
  std::vector<std::uint32_t> want = scan.coords;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(bricks, want);
  EXPECT_TRUE(padding_never_widens_a_node(b, 0, b.coords.size()));

  // Reversing the scan input must give the same order, so traversal_order cannot depend on its
  // input order.
  BrickGeometry reversed = scan;
  std::reverse(reversed.coords.begin(), reversed.coords.end());
  std::reverse(reversed.aabbs.begin(), reversed.aabbs.end());
  EXPECT_EQ(accel::traversal_order(reversed).coords, b.coords);
}

// A 4 x 2 slab and one brick far from it: the padding lets the device's
// first halving set the far brick apart instead of cutting the slab at its
// median and stretching a half out to the far brick.
TEST(Bricks, TraversalOrderSetsAFarBrickApart) {
  // 64x4x8 cells give 16x1x2 bricks: 8 slab bricks in columns 0-3 plus cell 62 in brick column 15,
  // 9 bricks padded to 16.
  VoxelGrid g({64, 4, 8}, {0.0f, 0.0f, 0.0f}, tiny_grid().materials);
  for (int bz = 0; bz < 2; ++bz)
    for (int bx = 0; bx < 4; ++bx) g.voxels[g.index({4 * bx + 1, 2, 4 * bz + 3})] = 1;
  g.voxels[g.index({62, 1, 1})] = 1;
  const BrickGeometry b = accel::traversal_order(accel::collect_occupied_bricks(g, g.occupancy_pyramid().level1));
  ASSERT_EQ(b.coords.size(), 16u);
  const RangeBoxes first = range_boxes(b, 0, 8), second = range_boxes(b, 8, 16);
  const RangeBoxes& far = first.bricks == 1 ? first : second;
  EXPECT_EQ(std::min(first.bricks, second.bricks), 1);
  // Whichever half holds one brick holds the far one, whose box starts at column 15, that is at x
  // = 15 * 0.25.
  EXPECT_EQ(far.bricks_lo, glm::vec3(15.0f, 0.0f, 0.0f) * 0.25f);
}

TEST(BricksDeathTest, UnusableGridsAreFatal) {
  const VoxelGrid empty({8, 4, 8}, {0, 0, 0}, {});
  // The caret anchors the message at the start of the captured death output.
  EXPECT_DEATH(accel::collect_occupied_bricks(empty, empty.occupancy_pyramid().level1),
               "^grid has no occupied bricks\n");
  EXPECT_DEATH(accel::collect_occupied_bricks(VoxelGrid(), {}), "^grid has no occupied bricks\n");
  const VoxelGrid g = tiny_grid();
  const std::vector<std::uint32_t> short_occ(11, 1);
  // An occupancy list must hold one entry per brick, and 11 is one short of the 12 bricks of
  // tiny_grid.
  EXPECT_DEATH(accel::collect_occupied_bricks(g, short_occ), "holds 11 cells, the grid has 12 bricks");
  // 1025 bricks along x would wrap into the y bits of the codes.
  VoxelGrid wide({4097, 1, 1}, {0, 0, 0}, {});
  wide.voxels[4096] = 1;
  // 4097 cells round up to 1025 bricks, one past the 10-bit x field.
  EXPECT_DEATH(accel::collect_occupied_bricks(wide, wide.occupancy_pyramid().level1), "exceeds 1024 bricks");
}

TEST(AccelLines, TlasLineTextAndOncePerProcess) {
  // The escape is a superscript three, so the text reads as cubed bricks.
  EXPECT_EQ(accel::tlas_line(18432, 73728), "[accel] TLAS over 18432 occupied 4\u00b3 bricks (of 73728 total)");
  accel::print_tlas_line_once(1, 1);  // whichever call came first in this process printed
  testing::internal::CaptureStderr();
  // Once any call in the process has printed, later calls print nothing and return false.
  EXPECT_FALSE(accel::print_tlas_line_once(2, 2));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(AccelScratch, LayoutErrors) {
  const char* no_align = "VK_KHR_acceleration_structure device without the scratch-alignment property";
  const char* overflow = "acceleration-structure scratch size/alignment overflow";
  const struct {
    std::uint32_t align;
    VkDeviceSize size;
    const char* want;
  } cases[] = {
      {0, 1024, no_align},  {128, 0, overflow},    {96, 1024, overflow},
      {256, ~VkDeviceSize{0} - 100, overflow},     {256, ~VkDeviceSize{0} - 256, nullptr},
      {128, 1024, nullptr}, {1, 1, nullptr},
  };
  // A zero alignment means the property is missing. A zero size, a non-power-of-two alignment such
  // as 96, or a size whose rounding up overflows is rejected. For example 2^64 - 101 rounds up
  // past 2^64 at alignment 256, while 2^64 - 257 rounds to 2^64 - 256 and fits.
  for (const auto& c : cases) {
    const char* got = accel::scratch_layout_error(c.align, c.size);
    if (c.want)
      EXPECT_STREQ(got, c.want) << c.align << " " << c.size;
    else
      EXPECT_EQ(got, nullptr) << c.align << " " << c.size;
  }
}

// --- on the GPU --------------------------------------------------------------

// Offers storage buffers at binding numbers no plugin uses.
class ProbeSource : public BindingSource {
 public:
  explicit ProbeSource(std::vector<std::pair<std::uint32_t, gpu::Subbuffer<std::uint32_t>>> b)
      : bufs_(std::move(b)) {}
  // Each buffer is offered under its own binding number as a storage-buffer write.
  BindingCandidates binding_candidates() const override {
    BindingCandidates out;
    for (const auto& [n, b] : bufs_) out.emplace_back(n, gpu::DescriptorWrite::storage_buffer(n, b));
    return out;
  }

 private:
  std::vector<std::pair<std::uint32_t, gpu::Subbuffer<std::uint32_t>>> bufs_;
};

class SceneGpuTest : public render_test::RenderTest {
 protected:
  gpu::Subbuffer<std::uint32_t> host_buffer(const std::vector<std::uint32_t>& data) {
    // Upload memory can be written from the host directly and read back later; a failed creation
    // is fatal.
    auto b = std::move(gpu::Subbuffer<std::uint32_t>::create(
                           device, data.size(),
                           VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                           gpu::MemoryUsage::Upload))
                 .value_or_fatal();
    // Writing the data is checked here too, so a failed upload shows up as a test failure.
    EXPECT_TRUE(b.write(data));
    return b;
  }

  // Runs `glsl` through the graph's dispatch recorder, so set 0 is assembled
  // from the registered contributors like any pass's.
  void dispatch(const std::string& glsl, std::uint32_t groups) {
    // Workgroups run along x only, and the wait means the buffers hold the results once this
    // returns.
    Dispatch d;
    d.pipeline = render_test::compute_pipeline(device, glsl);
    d.grid = {groups, 1};
    d.label = "probe";
    RenderContext ctx{std::move(gpu::CommandBuffer::begin(device)).value_or_fatal(), 0, {}};
    graph::record_dispatch(app->world, ctx, d);
    ASSERT_EQ(gpu::submit_and_wait(ctx.cmd), VK_SUCCESS);
  }
};

TEST_F(SceneGpuTest, BuffersMatchTheHostPacking) {
  grid = tiny_grid();
  lights = two_lights();
  Stager stager = Stager::create(device);
  auto init = std::move(gpu::CommandBuffer::begin(device)).value_or_fatal();
  testing::internal::CaptureStderr();
  // The arguments 5 and true become the NEE ray count in the log line and the traversal_rq flag;
  // stderr is captured to check that line.
  SceneGpu s = SceneGpu::build(device, stager, *init, grid, lights, 5, true);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(gpu::submit_and_wait(init), VK_SUCCESS);
  EXPECT_NE(err.find(scene_pack::light_line(2, 5, lights.caustic_aim) + "\n"), std::string::npos) << err;

  const OccupancyPyramid occ = grid.occupancy_pyramid();
  EXPECT_EQ(read_buffer(s.voxel_buf), grid.voxels);
  EXPECT_EQ(read_buffer(s.mat_buf), scene_pack::material_table(grid.materials));
  EXPECT_EQ(read_buffer(s.proxy_buf), lights.shader_data());
  EXPECT_EQ(read_buffer(s.proxy_cdf_buf), lights.power_cdf());
  EXPECT_EQ(read_buffer(s.occ1), occ.level1);
  EXPECT_EQ(read_buffer(s.occ2), occ.level2);
  EXPECT_EQ(read_buffer(s.occ3), occ.level3);
  EXPECT_EQ(s.occ1_cpu, occ.level1);
  EXPECT_EQ(s.occ2_cpu, occ.level2);
  EXPECT_EQ(s.occ3_cpu, occ.level3);
  // The leap table is built on the host from the same occupancy pyramid and also uploaded.
  EXPECT_EQ(s.leap_cpu, leap_size::build(leap_size::view(occ)));
  EXPECT_EQ(read_buffer(s.leap), s.leap_cpu);
  EXPECT_EQ(read_buffer(s.brick_buf),
            accel::traversal_order(accel::collect_occupied_bricks(grid, occ.level1)).coords);
  // Passing 128 yields 32768 values, as the next check shows.
  EXPECT_EQ(read_buffer(s.stbn_buf), buffers::blue_noise_stbn(128));
  EXPECT_EQ(s.stbn_buf.count(), 32768u);
  EXPECT_EQ(s.proxy_count, 2);
  EXPECT_EQ(s.proxy_meta, scene_pack::proxy_meta(lights));
  EXPECT_EQ(s.caustic_aim, lights.caustic_aim);
  EXPECT_TRUE(s.traversal_rq);
  ASSERT_TRUE(s.tlas && s.blas);
  EXPECT_EQ(s.tlas->type(), VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_KHR);
  EXPECT_EQ(s.blas->type(), VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR);
  // Exactly the reported build size, no slack.
  EXPECT_EQ(s.blas->buffer()->size(), gpu::AccelerationStructure::sizes_for_aabbs(*device, 4).structure);
  EXPECT_EQ(s.tlas->buffer()->size(), gpu::AccelerationStructure::sizes_for_instances(*device, 1).structure);
}

TEST_F(SceneGpuTest, NoLightsUploadsTheFallbacks) {
  grid = tiny_grid();
  Stager stager = Stager::create(device);
  auto init = std::move(gpu::CommandBuffer::begin(device)).value_or_fatal();
  // lights is left as the fixture holds it, and false turns off traversal_rq.
  SceneGpu s = SceneGpu::build(device, stager, *init, grid, lights, 2, false);
  ASSERT_EQ(gpu::submit_and_wait(init), VK_SUCCESS);
  EXPECT_EQ(read_buffer(s.proxy_buf), std::vector<glm::vec4>(2, glm::vec4(0.0f)));
  EXPECT_EQ(read_buffer(s.proxy_cdf_buf), std::vector<float>{0.0f});
  EXPECT_EQ(s.proxy_count, 0);
  EXPECT_TRUE(s.proxy_meta.empty());
  EXPECT_FALSE(s.traversal_rq);
}

// Walks the top level with a ray query and reports, per ray, the brick code of
// the nearest box hit (0xFFFFFFFF for a miss).
std::string probe_shader(glm::vec3 origin) {
  // Binding 36 is the TLAS and 37 the brick codes in traversal order, so a primitive index selects
  // a code. The shader redoes the slab test on that brick's box, clamps the entry distance at zero
  // and generates a hit only when it is nearer, so the committed hit is the nearest brick.
  std::ostringstream o;
  o << R"(#version 460
#extension GL_EXT_ray_query : require
layout(local_size_x = 64) in;
layout(set = 0, binding = 36) uniform accelerationStructureEXT uTlas;
layout(std430, set = 0, binding = 37) readonly buffer Bricks { uint bricks[]; };
layout(std430, set = 0, binding = 90) readonly buffer Rays { vec4 rays[]; };
layout(std430, set = 0, binding = 91) buffer Hits { uint hits[]; };
const vec3 kOrigin = vec3()"
    << origin.x << ", " << origin.y << ", " << origin.z << R"();
void main() {
  uint i = gl_GlobalInvocationID.x;
  if (i >= hits.length()) return;
  vec3 o = rays[2 * i].xyz, d = rays[2 * i + 1].xyz;
  rayQueryEXT rq;
  rayQueryInitializeEXT(rq, uTlas, gl_RayFlagsNoneEXT, 0xFF, o, 0.0, d, 1e30);
  float best = 1e30;
  while (rayQueryProceedEXT(rq)) {
    if (rayQueryGetIntersectionTypeEXT(rq, false) != gl_RayQueryCandidateIntersectionAABBEXT) continue;
    uint c = bricks[rayQueryGetIntersectionPrimitiveIndexEXT(rq, false)];
    vec3 lo = kOrigin + vec3(c & 1023u, (c >> 10) & 1023u, c >> 20) * 0.25;
    vec3 t0 = (lo - o) / d, t1 = (lo + 0.25 - o) / d;
    vec3 tn = min(t0, t1), tf = max(t0, t1);
    float a = max(max(tn.x, tn.y), tn.z), b = min(min(tf.x, tf.y), tf.z);
    a = max(a, 0.0);
    if (a <= b && a < best) {
      best = a;
      rayQueryGenerateIntersectionEXT(rq, a);
    }
  }
  hits[i] = rayQueryGetIntersectionTypeEXT(rq, true) == gl_RayQueryCommittedIntersectionGeneratedEXT
      ? bricks[rayQueryGetIntersectionPrimitiveIndexEXT(rq, true)] : 0xFFFFFFFFu;
}
)";
  return o.str();
}

// Rays from outside the grid along all six axis directions through every
// brick-column centre, each paired with the first occupied brick on its line.
struct AxisRays {
  std::vector<glm::vec4> rays;  // origin, direction
  std::vector<std::uint32_t> want;
};
AxisRays axis_rays(const VoxelGrid& g, const std::vector<std::uint32_t>& occ1) {
  // Brick counts per axis come from the grid's cell dimensions, partial bricks included.
  const glm::ivec3 n = grid::brick_dims(g.dim);
  AxisRays out;
  for (int axis = 0; axis < 3; ++axis)
    for (int sign : {1, -1}) {
      // u and v are the two axes across the ray, so (a, b) picks a brick column.
      const int u = (axis + 1) % 3, v = (axis + 2) % 3;
      for (int a = 0; a < n[u]; ++a)
        for (int b = 0; b < n[v]; ++b) {
          glm::vec3 o;
          o[u] = g.origin[u] + (a + 0.5f) * 0.25f;
          o[v] = g.origin[v] + (b + 0.5f) * 0.25f;
          // The origin sits one unit outside the grid on the side the ray comes from.
          o[axis] = sign > 0 ? g.origin[axis] - 1.0f : g.origin[axis] + n[axis] * 0.25f + 1.0f;
          glm::vec3 d(0.0f);
          d[axis] = static_cast<float>(sign);
          std::uint32_t hit = 0xFFFFFFFFu;
          for (int s = 0; s < n[axis]; ++s) {
            glm::ivec3 c;
            c[u] = a;
            c[v] = b;
            c[axis] = sign > 0 ? s : n[axis] - 1 - s;
            // occ1 is laid out x fastest, then y, then z, one entry per brick.
            if (occ1[c.x + n.x * (c.y + n.y * c.z)]) {
              hit = accel::brick_code(c.x, c.y, c.z);
              break;
            }
          }
          out.rays.emplace_back(o, 0.0f);
          out.rays.emplace_back(d, 0.0f);
          out.want.push_back(hit);
        }
    }
  // One ray that passes beside the grid.
  out.rays.emplace_back(g.origin - glm::vec3(1.0f), 0.0f);
  out.rays.emplace_back(-1.0f, 0.0f, 0.0f, 0.0f);
  out.want.push_back(0xFFFFFFFFu);
  return out;
}

TEST_F(SceneGpuTest, PluginInRenderAppBindsTheSceneAndRaysFindTheirBricks) {
  grid = tiny_grid();
  lights = two_lights();
  // The app builds SceneGpu from the fixture's grid and lights as a resource.
  make_app(4, 4);
  const SceneGpu& s = app->world.resource<SceneGpu>();

  // The contributor offers the current buffers in its fixed order.
  const BindingCandidates c = scene_gpu::scene_binding_candidates(app->world);
  std::vector<std::uint32_t> numbers;
  for (const auto& [n, w] : c) {
    numbers.push_back(n);
    EXPECT_EQ(w.binding, n);
  }
  // Indexes 7 and 9 in this order are bindings 36 (the TLAS) and 39 (the blue-noise buffer).
  EXPECT_EQ(numbers, (std::vector<std::uint32_t>{1, 2, 3, 23, 24, 25, 35, 36, 37, 39, 75}));
  EXPECT_EQ(c[0].second.buffer, s.voxel_buf.buffer());
  EXPECT_EQ(c[7].second.type, VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR);
  EXPECT_EQ(c[7].second.accel_structure, s.tlas);
  EXPECT_EQ(c[9].second.buffer, s.stbn_buf.buffer());

  // Every storage binding reaches a pass through the graph's recorder.
  auto values = host_buffer(std::vector<std::uint32_t>(9, 0));
  const AxisRays probe = axis_rays(grid, s.occ1_cpu);
  std::vector<std::uint32_t> ray_words(probe.rays.size() * 4);
  // Each vec4 is four 32-bit words, so the byte count is the word count times four.
  std::memcpy(ray_words.data(), probe.rays.data(), ray_words.size() * 4);
  auto rays = host_buffer(ray_words);
  // Hits start at a value no result can take, so a slot the shader never writes fails the
  // comparison.
  auto hits = host_buffer(std::vector<std::uint32_t>(probe.want.size(), 0xABCDu));
  app->register_binding_source(std::make_unique<ProbeSource>(
      std::vector<std::pair<std::uint32_t, gpu::Subbuffer<std::uint32_t>>>{{89, values}, {90, rays}, {91, hits}}));

  dispatch(R"(#version 450
layout(local_size_x = 1) in;
layout(std430, set = 0, binding = 1) readonly buffer Voxels { uint voxels[]; };
layout(std430, set = 0, binding = 2) readonly buffer Lights { vec4 lights[]; };
layout(std430, set = 0, binding = 3) readonly buffer Materials { vec4 mats[]; };
layout(std430, set = 0, binding = 23) readonly buffer OccL1 { uint occ1[]; };
layout(std430, set = 0, binding = 24) readonly buffer OccL2 { uint occ2[]; };
layout(std430, set = 0, binding = 25) readonly buffer OccL3 { uint occ3[]; };
layout(std430, set = 0, binding = 35) readonly buffer LightCdf { float cdf[]; };
layout(std430, set = 0, binding = 39) readonly buffer StbnBuf { float stbn[]; };
layout(std430, set = 0, binding = 75) readonly buffer LeapSize { uint leap[]; };
layout(std430, set = 0, binding = 89) buffer Out { uint v[]; };
void main() {
  v[0] = voxels[285];   // cell (5, 0, 4)
  v[1] = floatBitsToUint(lights[3].w);
  v[2] = floatBitsToUint(mats[8].y);
  v[3] = occ1[11] + 2u * occ1.length();  // brick (2, 1, 1)
  v[4] = occ2[0] + 2u * occ2.length();
  v[5] = occ3[0];
  v[6] = floatBitsToUint(cdf[1]);
  v[7] = floatBitsToUint(stbn[32767]);
  v[8] = leap[1] + 2u * leap.length();  // empty brick (1, 0, 0) of an occupied 16^3 block
}
)",
           1);
  // Bit-copies a float so it can be compared with the shader's floatBitsToUint output.
  const auto f = [](float x) {
    std::uint32_t u;
    std::memcpy(&u, &x, 4);
    return u;
  };
  // Cell (5,0,4) is 5 + 10 * (0 + 7 * 4) = 285 and holds glass, handle 2. Light 1's intensity is
  // 10, and glass's ior is 1.5. Occupied lengths add twice their size: occ1 has 12 entries (+24),
  // occ2 one (+2).
  EXPECT_EQ(values.read(), (std::vector<std::uint32_t>{
                               2u, f(10.0f), f(1.5f), 1u + 24u, 1u + 2u, 1u, f(lights.power_cdf()[1]),
                               f(buffers::blue_noise_stbn(128)[32767]), 4u + 24u}));

  // Workgroups of 64 are rounded up, and threads past the end of hits return early.
  dispatch(probe_shader(grid.origin), static_cast<std::uint32_t>((probe.want.size() + 63) / 64));
  const std::vector<std::uint32_t> got = hits.read();
  ASSERT_EQ(got.size(), probe.want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], probe.want[i]) << "ray " << i;

  // And a whole frame runs with the scene in place.
  frame(make_image(4, 4));
  // A full 4x4 frame must run without any validation error.
  EXPECT_EQ(gpu::validation_error_count(), 0u);
}

}  // namespace
