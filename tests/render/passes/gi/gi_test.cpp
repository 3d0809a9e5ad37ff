// The irradiance cache: the surface list of small grids, the frame plan
// (budget, rays per touch, the cap at one touch per slot), the sweep's wrap,
// the cache rows cleared around changed bricks, the dispatch grid, and on
// the device the update of one voxel's six slots against a host mirror of
// the blend (warm-up and steady weights, clamp, re-arm, the half-float
// words), the hit path inside a box of glowing walls (emission plus the
// bounce of the cache read at the hit, one ray or four per touch), a full
// sweep touching every open face once, the prefiltered copy
// (against a host mirror of the blur on a small terrain, and blurring only
// the changed runs against a full blur over frames of changes) and the
// graph order.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <glm/common.hpp>
#include <glm/vector_relational.hpp>

#include "render/passes/gi/gi_node.hpp"
#include "render/passes/gi/gi_state.hpp"
#include "render/render_fixture.hpp"
#include "render/renderer/frame_params.hpp"
#include "render/passes/gi/gi_materials_fixture.hpp"

using namespace kelvo_render;
using gi_test::two_materials;

namespace {

VoxelGrid grid_with(glm::ivec3 dim, const std::vector<glm::ivec3>& solid) {
  VoxelGrid g(dim, glm::vec3(0.0f), two_materials());
  for (glm::ivec3 c : solid) g.voxels[g.index(c)] = 1;
  return g;
}

std::vector<glm::ivec3> box(glm::ivec3 lo, glm::ivec3 hi) {
  std::vector<glm::ivec3> out;
  for (int z = lo.z; z <= hi.z; ++z)
    for (int y = lo.y; y <= hi.y; ++y)
      for (int x = lo.x; x <= hi.x; ++x) out.push_back({x, y, z});
  return out;
}

// --- surface list -----------------------------------------------------------

TEST(GiSurfaceList, ExposedOrBoundaryCellsInAscendingIndex) {
  // A 3x3x3 block resting on the floor of a 5x4x5 grid: only its centre
  // (2, 1, 2) is enclosed; the bottom layer lies on the grid boundary.
  VoxelGrid block = grid_with({5, 4, 5}, box({1, 0, 1}, {3, 2, 3}));
  std::vector<std::uint32_t> want;
  for (glm::ivec3 c : box({1, 0, 1}, {3, 2, 3}))
    if (c != glm::ivec3(2, 1, 2)) want.push_back(static_cast<std::uint32_t>(block.index(c)));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(gi::build_gi_surface_list(block), want);

  // A solid grid lists its shell only: every boundary cell, not the inner one.
  VoxelGrid solid = grid_with({3, 3, 3}, box({0, 0, 0}, {2, 2, 2}));
  const std::vector<std::uint32_t> shell = gi::build_gi_surface_list(solid);
  EXPECT_EQ(shell.size(), 26u);
  EXPECT_EQ(std::count(shell.begin(), shell.end(), static_cast<std::uint32_t>(solid.index({1, 1, 1}))), 0);

  // An empty grid has no surface; a single voxel is its own surface.
  EXPECT_TRUE(gi::build_gi_surface_list(grid_with({4, 4, 4}, {})).empty());
  VoxelGrid one = grid_with({4, 4, 4}, {{2, 1, 2}});
  EXPECT_EQ(gi::build_gi_surface_list(one), (std::vector<std::uint32_t>{static_cast<std::uint32_t>(one.index({2, 1, 2}))}));
}

// --- plan and sweep ---------------------------------------------------------

TEST(GiPlan, TouchesFollowTheBudgetAndNeverExceedTheSlots) {
  struct Case {
    const char* name;
    std::uint32_t rays, spp, surf;
    std::uint32_t touches;
    bool dispatched;
  };
  const Case cases[] = {
      {"off", 0, 1, 100, 0, false},
      {"one ray per touch", 600, 1, 100, 600, true},
      {"four rays per touch", 65536, 4, 100000, 16384, true},
      {"spp 0 counts as 1", 500, 0, 100, 500, true},
      {"fewer rays than spp: one slot", 3, 8, 100, 1, true},
      // More touches than slots would hand a slot to two invocations.
      {"budget above 6 x surface", 65536, 1, 1, 6, true},
      {"budget exactly 6 x surface", 60, 1, 10, 60, true},
      {"no surface: nothing dispatched", 65536, 1, 0, 65536, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kelvo_core::GiConfig cfg;
    cfg.gi_rays = c.rays;
    cfg.gi_spp = c.spp;
    const GiPrepared p = gi::plan(cfg, 7, c.surf);
    EXPECT_EQ(p.touches, c.touches);
    EXPECT_EQ(p.dispatched, c.dispatched);
    EXPECT_EQ(p.cursor, 7u);
    EXPECT_EQ(p.surf_count, c.surf);
  }
}

TEST(GiPlan, CursorWrapsAroundTheSlots) {
  // Two surface voxels are twelve slots; five touches a frame.
  std::vector<std::uint32_t> seen;
  std::uint32_t cursor = 0;
  for (int i = 0; i < 6; ++i) {
    seen.push_back(cursor);
    cursor = gi::advance(cursor, 5, 2);
  }
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{0, 5, 10, 3, 8, 1}));
  EXPECT_EQ(gi::advance(4, 12, 2), 4u);  // a full sweep per frame comes back
  EXPECT_EQ(gi::advance(4, 5, 0), 4u);   // no list: the cursor stays
  // Near the top of u32 the sum must not wrap before the remainder.
  const std::uint32_t surf = 715'000'000;
  EXPECT_EQ(gi::advance(6 * surf - 1, 2, surf), 1u);
}

TEST(GiSlotGrid, ColumnsAreTheCeilingOfTheRootOfTheGroups) {
  using G = std::array<std::uint32_t, 2>;
  EXPECT_EQ(gi::slot_grid(1), (G{1, 1}));
  EXPECT_EQ(gi::slot_grid(64), (G{1, 1}));
  EXPECT_EQ(gi::slot_grid(65), (G{2, 1}));
  EXPECT_EQ(gi::slot_grid(65536), (G{32, 32}));
  EXPECT_EQ(gi::slot_grid(64000), (G{32, 32}));  // 1000 groups
  EXPECT_EQ(gi::slot_grid(6ull * 53832), (G{72, 71}));
  for (std::uint64_t n : {1ull, 100ull, 4097ull, 323000ull, 1ull << 24}) {
    const G g = gi::slot_grid(n);
    EXPECT_GE(std::uint64_t{g[0]} * g[1] * 64, n) << n;
  }
}

// --- cache clear around changed bricks -------------------------------------

TEST(GiClear, RangesCoverExactlyTheBricksAndTheirFaceNeighbours) {
  // Dimensions that are no multiple of 4, so the last bricks are clipped.
  const glm::ivec3 dim{10, 6, 7};
  const glm::ivec3 d1 = grid::brick_dims(dim);
  struct Case {
    const char* name;
    std::vector<glm::ivec3> bricks;
  };
  const Case cases[] = {
      {"corner brick", {{0, 0, 0}}},
      {"clipped far corner", {{2, 1, 1}}},
      {"two touching bricks, one outside ignored", {{1, 0, 0}, {1, 1, 0}, {7, 0, 0}}},
      {"nothing", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char> want(static_cast<std::size_t>(dim.x) * dim.y * dim.z, 0);
    for (int z = 0; z < dim.z; ++z)
      for (int y = 0; y < dim.y; ++y)
        for (int x = 0; x < dim.x; ++x) {
          const glm::ivec3 b = glm::ivec3(x, y, z) / 4;
          for (glm::ivec3 d : c.bricks) {
            const glm::ivec3 o = glm::abs(b - d);
            const bool in_d1 = glm::all(glm::lessThan(d, d1)) && glm::all(glm::greaterThanEqual(d, glm::ivec3(0)));
            if (in_d1 && o.x + o.y + o.z <= 1) want[static_cast<std::size_t>(grid::lin_index(dim, x, y, z))] = 1;
          }
        }
    std::vector<char> got(want.size(), 0);
    std::uint64_t end = 0;
    for (const gi::WordRange& r : gi::clear_ranges(dim, c.bricks)) {
      EXPECT_GT(r.first + 1, end) << "ranges sorted and apart";  // merged rows never touch
      EXPECT_EQ(r.first % kGiWordsPerVoxel, 0u);
      EXPECT_EQ(r.count % kGiWordsPerVoxel, 0u);
      for (std::uint64_t w = r.first; w < r.first + r.count; w += kGiWordsPerVoxel) got[w / kGiWordsPerVoxel] = 1;
      end = r.first + r.count;
    }
    EXPECT_EQ(got, want);
  }
}

// --- the update on the device ---------------------------------------------

// IEEE half floats, round to nearest even, as packHalf2x16 stores them.
std::uint16_t to_half(float f) {
  const std::uint32_t x = std::bit_cast<std::uint32_t>(f);
  const std::uint32_t sign = (x >> 16) & 0x8000u;
  const std::int32_t exp = static_cast<std::int32_t>((x >> 23) & 0xFF) - 127 + 15;
  std::uint32_t mant = x & 0x7FFFFFu;
  if (exp >= 31) return static_cast<std::uint16_t>(sign | 0x7C00u);
  if (exp <= 0) {
    if (exp < -10) return static_cast<std::uint16_t>(sign);
    mant |= 0x800000u;
    const int shift = 14 - exp;
    std::uint32_t h = mant >> shift;
    const std::uint32_t rest = mant & ((1u << shift) - 1), half = 1u << (shift - 1);
    if (rest > half || (rest == half && (h & 1u))) ++h;
    return static_cast<std::uint16_t>(sign | h);
  }
  std::uint32_t h = (static_cast<std::uint32_t>(exp) << 10) | (mant >> 13);
  const std::uint32_t rest = mant & 0x1FFFu;
  if (rest > 0x1000u || (rest == 0x1000u && (h & 1u))) ++h;
  return static_cast<std::uint16_t>(sign | h);
}

float from_half(std::uint16_t h) {
  const std::uint32_t sign = (h & 0x8000u) << 16;
  const std::uint32_t exp = (h >> 10) & 0x1F, mant = h & 0x3FFu;
  if (exp == 0) return (sign ? -1.0f : 1.0f) * std::ldexp(static_cast<float>(mant), -24);
  if (exp == 31) return std::bit_cast<float>(sign | 0x7F800000u | (mant << 13));
  return std::bit_cast<float>(sign | ((exp + 112) << 23) | (mant << 13));
}

float lum(glm::vec3 c) { return 0.2126f * c.r + 0.7152f * c.g + 0.0722f * c.b; }

// One face as the cache stores it: value and touch count.
struct Slot {
  glm::vec3 v{0.0f};
  float n = 0.0f;
};

// Host mirror of one touch of a slot with estimate `est`.
Slot touch(Slot s, glm::vec3 est, const kelvo_core::GiConfig& c) {
  const float n_old = c.gi_warmup > 0 ? s.n : 0.0f;
  const float lum_old = lum(s.v);
  if (c.gi_clamp > 0.0f) {
    float fl = c.gi_clamp_floor;
    if (c.gi_floor_rel > 0.0f && c.gi_warmup > 0 && static_cast<std::uint32_t>(n_old) >= c.gi_warmup)
      fl = std::min(c.gi_clamp_floor, c.gi_floor_rel * lum_old);
    const float cap = c.gi_clamp * lum_old + fl;
    if (cap > 0.0f && lum(est) > cap) est *= cap / lum(est);
  }
  float alpha = c.gi_alpha, n_new = 0.0f;
  if (c.gi_warmup > 0) {
    if (static_cast<std::uint32_t>(n_old) < c.gi_warmup) alpha = c.gi_alpha_warm;
    const bool dark = c.gi_rearm > 0.0f && lum(est) < c.gi_rearm * lum_old && lum_old > c.gi_clamp_floor;
    n_new = dark ? std::max(0.0f, n_old - c.gi_rearm_dec) : std::min(n_old + 1.0f, static_cast<float>(c.gi_warmup));
  }
  const glm::vec3 v = s.v + (est - s.v) * alpha;
  // Through the half-float words.
  return {glm::vec3(from_half(to_half(v.r)), from_half(to_half(v.g)), from_half(to_half(v.b))),
          from_half(to_half(n_new))};
}

TEST(GiHalf, MirrorMatchesKnownHalfFloats) {
  EXPECT_EQ(to_half(1.0f), 0x3C00u);
  EXPECT_EQ(to_half(0.5f), 0x3800u);
  EXPECT_EQ(to_half(65504.0f), 0x7BFFu);
  EXPECT_EQ(to_half(1e6f), 0x7C00u);
  EXPECT_EQ(to_half(2049.0f), to_half(2048.0f));  // where counting stops
  EXPECT_EQ(from_half(0x3555u), 0.333251953125f);
  EXPECT_EQ(from_half(to_half(5.96e-8f)), std::ldexp(1.0f, -24));
}

// One voxel in an 8x4x8 grid: all six faces are open (three face the grid's
// outside), every update ray misses, and with a sky of one colour and no sun
// or lights each face's estimate is exactly pi times that colour.
class GiUpdateTest : public render_test::RenderTest {
 protected:
  void start(const kelvo_core::GiConfig& gi) {
    kelvo_core::RenderConfig config;
    config.gi = gi;
    make_app(16, 16, config);
    target = make_image(16, 16);
  }
  void set_sky(glm::vec3 c) {
    kelvo_core::SkyConfig& sky = app->config_mut<kelvo_core::SkyConfig>();
    sky.sky_horizon = sky.sky_zenith = c;
    sky.sun_color = glm::vec3(0.0f);
    sky.sun_dir = glm::vec3(0.0f, -1.0f, 0.0f);
  }
  std::vector<std::uint32_t> cache_words() { return read_buffer(app->world.resource<GiState>().cache); }
  std::shared_ptr<gpu::Image> target;
};

Slot face(const std::vector<std::uint32_t>& words, std::uint32_t vidx, std::uint32_t f) {
  const std::uint32_t w0 = words[12 * vidx + 2 * f], w1 = words[12 * vidx + 2 * f + 1];
  return {glm::vec3(from_half(w0 & 0xFFFF), from_half(w0 >> 16), from_half(w1 & 0xFFFF)), from_half(w1 >> 16)};
}

TEST_F(GiUpdateTest, EverySlotFollowsTheHostMirrorOfTheBlend) {
  struct Case {
    const char* name;
    kelvo_core::GiConfig gi;
    std::vector<glm::vec3> skies;  // one frame each
  };
  auto cfg = [](float alpha, std::uint32_t warmup, float alpha_warm, float clamp, float floor, float rearm,
                float rearm_dec, float floor_rel) {
    kelvo_core::GiConfig c;
    c.gi_alpha = alpha;
    c.gi_warmup = warmup;
    c.gi_alpha_warm = alpha_warm;
    c.gi_clamp = clamp;
    c.gi_clamp_floor = floor;
    c.gi_rearm = rearm;
    c.gi_rearm_dec = rearm_dec;
    c.gi_floor_rel = floor_rel;
    return c;
  };
  const glm::vec3 sky(0.3f, 0.5f, 0.8f);
  const Case cases[] = {
      // Three touches at the warm-up weight, then the steady one.
      {"warm-up then steady", cfg(0.1f, 3, 0.5f, 0.0f, 0.02f, 0.0f, 2.0f, 0.0f), {sky, sky, sky, sky, sky}},
      // From black the cap is the floor, then ten times the slot plus it.
      {"clamp from black", cfg(0.1f, 8, 0.5f, 10.0f, 0.02f, 0.0f, 2.0f, 0.0f), {sky, sky, sky, sky}},
      // A zero floor must not pin an empty slot at zero.
      {"zero floor", cfg(0.1f, 8, 0.5f, 10.0f, 0.0f, 0.0f, 2.0f, 0.0f), {sky, sky, sky}},
      // Sustained dark touches drain the count and bring the warm-up back.
      {"re-arm", cfg(0.1f, 2, 0.5f, 0.0f, 0.02f, 0.5f, 1.0f, 0.0f),
       {sky, sky, sky, sky * 0.1f, sky * 0.1f, sky * 0.1f}},
      // After warm-up the relative floor lowers the cap.
      {"relative floor", cfg(0.2f, 1, 1.0f, 1.0f, 0.5f, 0.0f, 2.0f, 0.1f), {sky, sky * 4.0f, sky * 4.0f}},
      // Without warm-up the touch half stays 0 and only the steady weight applies.
      {"no warm-up", cfg(0.25f, 0, 0.9f, 0.0f, 0.02f, 0.5f, 2.0f, 0.0f), {sky, sky, sky * 0.1f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.gi);
    ASSERT_EQ(app->world.resource<GiState>().surf_count, 1u);
    Slot want;
    for (std::size_t i = 0; i < c.skies.size(); ++i) {
      SCOPED_TRACE("frame " + std::to_string(i + 1));
      set_sky(c.skies[i]);
      frame(target);
      // The budget of 65536 rays is capped at the six slots.
      EXPECT_EQ(app->world.resource<FrameParams>().gi_touches, 6u);
      want = touch(want, c.skies[i] * 3.14159265359f, c.gi);
      const std::vector<std::uint32_t> words = cache_words();
      for (std::uint32_t f = 0; f < 6; ++f) {
        const Slot got = face(words, 0, f);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(got.v[k], want.v[k], 2e-3f * std::max(want.v[k], 1e-3f)) << f;
        EXPECT_EQ(got.n, want.n) << "face " << f;
      }
    }
    EXPECT_GT(lum(want.v), 0.0f);
    device->wait_idle();
    app.reset();
  }
}

TEST_F(GiUpdateTest, AFullSweepTouchesEveryOpenFaceOnceAndNoBuriedOne) {
  // Enough surface voxels for whole blocks of 48 touches, which the trace
  // takes face by face: each estimate must still reach its own slot.
  std::vector<glm::ivec3> solid = box({0, 0, 0}, {7, 0, 7});
  for (glm::ivec3 c : box({0, 1, 0}, {2, 2, 7})) solid.push_back(c);
  solid.push_back({5, 2, 4});
  grid = grid_with(grid.dim, solid);
  const std::vector<std::uint32_t> surface = gi::build_gi_surface_list(grid);
  kelvo_core::GiConfig gi;
  gi.gi_rays = 6 * static_cast<std::uint32_t>(surface.size()) - 5;  // whole blocks and a partial one
  start(gi);
  set_sky({0.3f, 0.5f, 0.8f});
  auto solid_at = [&](glm::ivec3 p) {
    return glm::all(glm::greaterThanEqual(p, glm::ivec3(0))) && glm::all(glm::lessThan(p, grid.dim)) &&
           grid.voxels[grid.index(p)] != 0;
  };
  frame(target);
  const std::vector<std::uint32_t> words = cache_words();
  for (std::uint32_t e = 0; e < surface.size(); ++e) {
    const std::uint32_t v = surface[e];
    const glm::ivec3 c(static_cast<int>(v % 8), static_cast<int>(v / 8 % 4), static_cast<int>(v / 32));
    for (std::uint32_t f = 0; f < 6; ++f) {
      glm::ivec3 n(0);
      n[static_cast<int>(f / 2)] = f % 2 == 0 ? 1 : -1;
      const bool touched = 6 * e + f < gi.gi_rays;
      const Slot got = face(words, v, f);
      EXPECT_EQ(got.n, touched && !solid_at(c + n) ? 1.0f : 0.0f) << "voxel " << v << " face " << f;
    }
  }
}

// The hit path: inside a closed box of one glowing grey material every
// update ray hits a wall, so each inner face's estimate is pi times the
// wall's emission plus its albedo over pi times the cache read at the hit:
// the walls' values of the frame before (the flat ambient on the first
// frame, when they hold nothing yet). With the blend weight 1 the slot is
// the estimate, whatever the number of rays per touch.
TEST_F(GiUpdateTest, RaysHittingGlowingWallsBounceTheCacheAtTheHit) {
  const float albedo = 0.5f;
  const glm::vec3 emission(0.2f, 0.1f, 0.05f);
  for (std::uint32_t spp : {1u, 4u}) {
    SCOPED_TRACE("rays per touch " + std::to_string(spp));
    kelvo_core::MaterialRegistry reg;
    reg.add(kelvo_core::Material{});
    kelvo_core::Material wall = kelvo_core::Material::diffuse(kelvo_core::Color::gray(albedo));
    wall.emission = kelvo_core::Color::linear(emission);
    reg.add(wall);
    grid = VoxelGrid({8, 8, 8}, glm::vec3(0.0f), reg);
    for (glm::ivec3 c : box({1, 1, 1}, {5, 5, 5}))
      if (glm::any(glm::equal(c, glm::ivec3(1))) || glm::any(glm::equal(c, glm::ivec3(5)))) grid.voxels[grid.index(c)] = 1;
    kelvo_core::GiConfig gi;
    gi.gi_spp = spp;
    gi.gi_alpha = 1.0f;
    gi.gi_warmup = 0;
    gi.gi_clamp = 0.0f;
    start(gi);
    set_sky(glm::vec3(0.0f));
    const float pi = 3.14159265359f;
    glm::vec3 want = pi * emission + albedo * glm::vec3(0.03f * pi);
    for (int f = 1; f <= 3; ++f) {
      SCOPED_TRACE("frame " + std::to_string(f));
      frame(target);
      const std::vector<std::uint32_t> words = cache_words();
      // The inner faces: the floor's top, a wall's inner side, the ceiling's underside.
      const std::pair<glm::ivec3, std::uint32_t> faces[] = {{{3, 1, 3}, 2}, {{1, 3, 2}, 0}, {{4, 5, 3}, 3}};
      for (auto [c, fi] : faces) {
        const Slot got = face(words, static_cast<std::uint32_t>(grid.index(c)), fi);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(got.v[k], want[k], 2e-3f * want[k]) << "face " << fi;
      }
      want = pi * emission + albedo * want;
    }
    device->wait_idle();
    app.reset();
  }
}

TEST_F(GiUpdateTest, PrefilterCopiesALoneVoxelWithATouchCountOfZero) {
  start(kelvo_core::GiConfig{});
  set_sky({0.3f, 0.5f, 0.8f});
  frame(target);
  frame(target);
  const std::vector<std::uint32_t> raw = cache_words();
  const std::vector<std::uint32_t> filtered = read_buffer(app->world.resource<GiState>().cache_filtered);
  ASSERT_EQ(filtered.size(), raw.size());
  for (std::uint32_t f = 0; f < 6; ++f) {
    EXPECT_EQ(filtered[2 * f], raw[2 * f]) << f;
    // Touch count 0, stored as -0: the mark of a written face.
    EXPECT_EQ(filtered[2 * f + 1], (raw[2 * f + 1] & 0xFFFFu) | 0x80000000u) << f;
    // The raw slot counts its touches: one a frame while it warms up. (Its
    // second word is never 0 once written, whatever the count.)
    EXPECT_EQ(face(raw, 0, f).n, 2.0f) << f;
  }
  // Nothing else in the grid is a surface voxel.
  for (std::size_t w = 12; w < raw.size(); ++w) ASSERT_EQ(raw[w], 0u) << w;
}

// Host mirror of the prefilter's blur of face f of cell c over the raw cache:
// taps without an estimate (second word 0) are left out; `written` is
// whether the result holds one.
glm::vec3 blur_face(const VoxelGrid& g, const std::vector<std::uint32_t>& raw, glm::ivec3 c, std::uint32_t f, int r,
                    bool& written) {
  auto solid = [&](glm::ivec3 p) {
    return glm::all(glm::greaterThanEqual(p, glm::ivec3(0))) && glm::all(glm::lessThan(p, g.dim)) &&
           g.voxels[g.index(p)] != 0;
  };
  auto has_estimate = [&](std::uint32_t v) { return raw[12 * v + 2 * f + 1] != 0u; };
  const std::uint32_t own = static_cast<std::uint32_t>(g.index(c));
  written = has_estimate(own);
  if (r <= 0) return face(raw, own, f).v;
  glm::ivec3 up(0);
  up[static_cast<int>(f / 2)] = f % 2 == 0 ? 1 : -1;
  const glm::ivec3 ta = up.x != 0 ? glm::ivec3(0, 1, 0) : glm::ivec3(1, 0, 0);
  const glm::ivec3 tb = up.z != 0 ? glm::ivec3(0, 1, 0) : glm::ivec3(0, 0, 1);
  glm::vec3 sum(0.0f);
  float wsum = 0.0f;
  for (int i = -r; i <= r; ++i)
    for (int j = -r; j <= r; ++j) {
      const glm::ivec3 cc = c + i * ta + j * tb;
      if (!solid(cc) || solid(cc + up) || !has_estimate(static_cast<std::uint32_t>(g.index(cc)))) continue;
      const float w = static_cast<float>((r + 1 - std::abs(i)) * (r + 1 - std::abs(j)));
      sum += w * face(raw, static_cast<std::uint32_t>(g.index(cc)), f).v;
      wsum += w;
    }
  if (wsum > 0.0f) written = true;
  return wsum > 0.0f ? sum / wsum : face(raw, own, f).v;
}

TEST_F(GiUpdateTest, PrefilterBlursEveryFaceOfEverySurfaceVoxelLikeTheHostMirror) {
  // In the fixture's 8 x 4 x 8 grid: a floor, a step, a one-voxel wall open
  // on both sides, a lower ledge and a voxel hanging in the air, several on
  // the grid's sides: faces with all, some and none of their neighbours
  // exposed the same way.
  std::vector<glm::ivec3> solid = box({0, 0, 0}, {7, 0, 7});
  for (glm::ivec3 c : box({0, 1, 0}, {2, 2, 7})) solid.push_back(c);
  for (glm::ivec3 c : box({5, 1, 1}, {5, 3, 6})) solid.push_back(c);
  for (glm::ivec3 c : box({7, 1, 0}, {7, 1, 3})) solid.push_back(c);
  solid.push_back({3, 3, 3});
  grid = grid_with(grid.dim, solid);
  const std::vector<std::uint32_t> surface = gi::build_gi_surface_list(grid);

  // Two frames of the whole budget light every slot; one frame of half the
  // slots leaves the rest without an estimate, which the blur leaves out.
  for (const bool all_lit : {true, false})
  for (const std::uint32_t r : {1u, 2u, 3u}) {  // 3 takes the per-face path
    SCOPED_TRACE(std::string(all_lit ? "all lit" : "half lit") + ", radius " + std::to_string(r));
    kelvo_core::GiConfig gi;
    gi.gi_read_blend = r;
    if (!all_lit) gi.gi_rays = 3 * static_cast<std::uint32_t>(surface.size());
    start(gi);
    set_sky({0.3f, 0.5f, 0.8f});
    frame(target);
    if (all_lit) frame(target);
    const GiState& s = app->world.resource<GiState>();
    ASSERT_EQ(s.surf_count, surface.size());
    // One invocation per surface voxel of a run, from the run's first entry.
    const Dispatch whole = gi::prefilter_dispatch(app->world, {0, s.surf_count});
    EXPECT_EQ(whole.grid, gi::slot_grid(surface.size()));
    EXPECT_EQ(whole.push.u_step, 0);
    EXPECT_EQ(gi::prefilter_dispatch(app->world, {5, 70}).grid, gi::slot_grid(70));
    EXPECT_EQ(gi::prefilter_dispatch(app->world, {5, 70}).push.u_step, 5);
    const std::vector<std::uint32_t> raw = cache_words();
    const std::vector<std::uint32_t> filtered = read_buffer(s.cache_filtered);
    ASSERT_EQ(filtered.size(), raw.size());
    std::vector<bool> listed(grid.voxels.size(), false);
    for (const std::uint32_t v : surface) {
      listed[v] = true;
      const glm::ivec3 c(static_cast<int>(v % 8), static_cast<int>(v / 8 % 4), static_cast<int>(v / 32));
      for (std::uint32_t f = 0; f < 6; ++f) {
        bool written = false;
        const glm::vec3 want = blur_face(grid, raw, c, f, static_cast<int>(r), written);
        const Slot got = face(filtered, v, f);
        for (int k = 0; k < 3; ++k)
          ASSERT_NEAR(got.v[k], want[k], 2e-3f * std::max(want[k], 1e-3f)) << "voxel " << v << " face " << f;
        ASSERT_EQ(got.n, 0.0f);
        // A face without an estimate stays cleared, so the read falls back.
        ASSERT_EQ(filtered[12 * v + 2 * f + 1] != 0u, written) << "voxel " << v << " face " << f;
      }
    }
    // Every slot was written once the sky lit it; nothing else is.
    for (std::size_t v = 0; v < listed.size(); ++v) {
      if (listed[v]) continue;
      for (std::size_t w = 12 * v; w < 12 * v + 12; ++w) ASSERT_EQ(filtered[w], 0u) << "voxel " << v;
    }
    device->wait_idle();
    app.reset();
  }
}

TEST_F(GiUpdateTest, PrefilterOfTheChangedRunsEqualsAFullBlurEveryFrame) {
  // The terrain of the test above. Two full sweeps light every slot, then a
  // few slots are touched a frame, so each prefilter blurs only part of the
  // list, through scene changes (one while the cache is off) and radius
  // changes (3 takes the per-face path).
  std::vector<glm::ivec3> solid = box({0, 0, 0}, {7, 0, 7});
  for (glm::ivec3 c : box({0, 1, 0}, {2, 2, 7})) solid.push_back(c);
  for (glm::ivec3 c : box({5, 1, 1}, {5, 3, 6})) solid.push_back(c);
  for (glm::ivec3 c : box({7, 1, 0}, {7, 1, 3})) solid.push_back(c);
  solid.push_back({3, 3, 3});
  const VoxelGrid start_grid = grid_with(grid.dim, solid);
  struct Step {
    std::uint32_t rays, radius;
    int change;  // 0 none, 1 a voxel appears in brick (1, 0, 1), 2 one goes in brick (0, 0, 0)
  };
  const Step steps[] = {{65536, 2, 0}, {65536, 2, 0}, {30, 2, 0}, {30, 2, 1}, {30, 2, 0}, {6, 1, 0},
                        {6, 1, 0},     {0, 1, 2},     {6, 1, 0},  {6, 3, 0},  {6, 3, 0}};
  // One run of the sequence: the raw and filtered caches after every frame.
  auto run = [&](bool full_every_frame) {
    std::vector<std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>>> out;
    grid = start_grid;
    start(kelvo_core::GiConfig{});
    set_sky({0.3f, 0.5f, 0.8f});
    for (const Step& st : steps) {
      kelvo_core::GiConfig& gi = app->config_mut<kelvo_core::GiConfig>();
      gi.gi_rays = st.rays;
      gi.gi_read_blend = st.radius;
      if (st.change == 1) {
        grid.voxels[grid.index({6, 3, 6})] = 1;
        grid.dirty_bricks.insert({1, 0, 1});
      } else if (st.change == 2) {
        grid.voxels[grid.index({1, 2, 1})] = 0;
        grid.dirty_bricks.insert({0, 0, 0});
      }
      if (full_every_frame) app->world.resource_mut<GiState>()->reblur_all = true;
      frame(target);
      const GiState& s = app->world.resource<GiState>();
      out.emplace_back(read_buffer(s.cache), read_buffer(s.cache_filtered));
      // The update's open faces follow the changes too.
      EXPECT_EQ(s.open_faces, gi::open_faces(grid, s.surface));
      // And so do the prefilter's solid cells.
      EXPECT_EQ(read_buffer(s.solid), gi::solid_bits(grid));
      if (!full_every_frame && &st == &steps[2]) {
        // The touches of a plain frame reach part of the list only.
        std::uint32_t blurred = 0;
        for (const gi::EntryRun& r : gi::prefilter_plan(app->world)) blurred += r.count;
        EXPECT_GT(blurred, 0u);
        EXPECT_LT(blurred, s.surf_count);
      }
    }
    device->wait_idle();
    app.reset();
    return out;
  };
  const auto incremental = run(false);
  const auto full = run(true);
  ASSERT_EQ(incremental.size(), full.size());
  for (std::size_t i = 0; i < full.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i + 1));
    ASSERT_EQ(incremental[i].first, full[i].first) << "the raw caches must agree for the comparison to hold";
    EXPECT_EQ(incremental[i].second, full[i].second);
  }
  EXPECT_NE(full.back().second, full[2].second) << "the blur moved on over the frames";
}

TEST_F(GiUpdateTest, NodeRunsAfterInitialAndBeforeShadeAndOffersItsBindings) {
  start(kelvo_core::GiConfig{});
  const std::vector<std::string> ids = app->world.resource<RenderGraph>().ordered_ids();
  auto at = [&](const char* id) { return std::find(ids.begin(), ids.end(), id) - ids.begin(); };
  ASSERT_LT(at("gi"), static_cast<long>(ids.size()));
  EXPECT_LT(at("initial"), at("gi"));
  EXPECT_LT(at("gi"), at("shade"));
  std::vector<std::uint32_t> bindings;
  for (const auto& [b, w] : gi::gi_binding_candidates(app->world)) bindings.push_back(b);
  EXPECT_EQ(bindings, (std::vector<std::uint32_t>{48, 49, 56, 71, 72, 73}));

  // With the cache off nothing is dispatched, the sweep stands still and no
  // "[graph]" stand-in is bound for the cache.
  app->config_mut<kelvo_core::GiConfig>().gi_rays = 0;
  testing::internal::CaptureStderr();
  frame(target);
  frame(target);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("binding 48"), std::string::npos) << err;
  EXPECT_EQ(err.find("binding 56"), std::string::npos) << err;
  EXPECT_FALSE(app->world.resource<FrameParams>().gi_dispatched);
  EXPECT_EQ(app->world.resource<GiState>().cursor, 0u);
}

TEST_F(GiUpdateTest, PrefilterOffKeepsAOneWordFilteredCacheUntilSwitchedOn) {
  kelvo_core::GiConfig gi;
  gi.gi_prefilter = false;
  gi.gi_rays = 4;  // fewer touches than slots: the sweep moves on
  start(gi);
  set_sky({0.3f, 0.5f, 0.8f});
  EXPECT_EQ(app->world.resource<GiState>().cache_filtered.count(), 1u);
  frame(target);
  EXPECT_EQ(app->world.resource<GiState>().cursor, 4u);
  frame(target);
  EXPECT_EQ(app->world.resource<GiState>().cursor, 2u);

  // Switched on while running: the filtered cache grows to full size and the
  // prefilter fills it.
  app->config_mut<kelvo_core::GiConfig>().gi_prefilter = true;
  frame(target);
  const GiState& s = app->world.resource<GiState>();
  ASSERT_EQ(s.cache_filtered.count(), s.cache.count());
  const std::vector<std::uint32_t> filtered = read_buffer(s.cache_filtered);
  EXPECT_NE(filtered[2 * 2], 0u) << "face +Y, touched in the first and third frames";
}

TEST_F(GiUpdateTest, SyncZeroesTheCacheAroundAChangedBrickOnly) {
  kelvo_core::GiConfig gi;
  gi.gi_rays = 0;  // no update writes the cache
  start(gi);
  frame(target);
  const gpu::Subbuffer<std::uint32_t>& cache = app->world.resource<GiState>().cache;
  constexpr std::uint32_t kMark = 0x3C003C00u;  // two half-float ones
  ASSERT_TRUE(gpu::run_one_time(device, [&](gpu::CommandBuffer& c) { c.fill_buffer(cache.bytes(), kMark); }).ok());

  // Brick (1, 0, 1) of the 2 x 1 x 2 brick grid changes: it and its face
  // neighbours (0, 0, 1) and (1, 0, 0) are cleared, brick (0, 0, 0) is not.
  grid.voxels[grid.index({5, 2, 6})] = 1;
  grid.dirty_bricks.insert({1, 0, 1});
  frame(target);
  const std::vector<std::uint32_t> words = cache_words();
  for (int z = 0; z < 8; ++z)
    for (int x = 0; x < 8; ++x)
      for (int y = 0; y < 4; ++y) {
        const bool cleared = !(x < 4 && z < 4);
        const std::size_t v = static_cast<std::size_t>(grid.index({x, y, z}));
        for (std::size_t w = 12 * v; w < 12 * v + 12; ++w)
          ASSERT_EQ(words[w], cleared ? 0u : kMark) << x << "," << y << "," << z;
      }
}

}  // namespace
