// The shading and present passes: their keys assemble and compile with the
// layouts the nodes rely on, shade turns a hand-written G-buffer into the
// three colour terms (sky gradient, sun with and without shadow, proxy-light
// next-event estimation, glass backgrounds), and present re-modulates,
// resolves TAA and tone-maps a known colour buffer the way the host mirror of
// the AgX curve says.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <glm/geometric.hpp>
#include <glm/glm.hpp>
#include <glm/gtc/packing.hpp>
#include <memory>
#include <string>
#include <vector>

#include "render/passes/present/present_node.hpp"
#include "render/passes/shade/shade_node.hpp"
#include "render/renderer/buffers.hpp"
#include "render/renderer/frame_params.hpp"
#include "render/passes/autoexpose/autoexpose.hpp"
#include "render/passes/gi/gi_state.hpp"
#include "render/renderer/glsl_pieces.hpp"
#include "render/renderer/graph.hpp"
#include "render/renderer/pipeline_specs.hpp"
#include "render/renderer/scratch.hpp"
#include "render/scene/scene_gpu.hpp"
#include "render/scene/scene_pack.hpp"
#include "render/render_fixture.hpp"
#include "support/octahedral.hpp"

using namespace kelvo_render;
using octahedral::pack_oct;
using render_test::has_binding;

namespace {

constexpr float kVoxel = 1.0f / 16.0f;
constexpr float kPi = 3.14159265359f;

// ---- Host mirrors ------------------------------------------------------------

struct HostMaterial {
  glm::vec3 albedo;
  float metallic;
  float roughness;
};

HostMaterial host_material(const kelvo_core::Material& m) {
  const auto v = grid::material_std430(m);
  return {glm::vec3(v[0]), v[0].w, v[1].w};
}

glm::vec3 eval_brdf(glm::vec3 n, glm::vec3 wi, glm::vec3 wo, const HostMaterial& m) {
  const float nol = glm::dot(n, wi), nov = glm::dot(n, wo);
  if (nol <= 0.0f || nov <= 0.0f) return glm::vec3(0.0f);
  const glm::vec3 h = glm::normalize(wi + wo);
  const float noh = std::max(glm::dot(n, h), 0.0f);
  const float voh = std::max(glm::dot(wo, h), 0.0f);
  const float a = std::max(m.roughness * m.roughness, 1e-3f);
  const float a2 = a * a;
  const glm::vec3 f0 = glm::mix(glm::vec3(0.04f), m.albedo, m.metallic);
  const float d = noh * noh * (a2 - 1.0f) + 1.0f;
  const float dggx = a2 / (kPi * d * d);
  const float v =
      0.5f /
      std::max(nol * std::sqrt(nov * nov * (1.0f - a2) + a2) + nov * std::sqrt(nol * nol * (1.0f - a2) + a2), 1e-5f);
  const glm::vec3 f = f0 + (1.0f - f0) * std::pow(std::clamp(1.0f - voh, 0.0f, 1.0f), 5.0f);
  const glm::vec3 diffuse = (1.0f - f) * (1.0f - m.metallic) * m.albedo / kPi;
  return (diffuse + dggx * v * f) * nol;
}

float luminance(glm::vec3 c) { return glm::dot(c, glm::vec3(0.2126f, 0.7152f, 0.0722f)); }

// The AgX curve in double precision.
glm::dvec3 agx(glm::dvec3 color) {
  const glm::dmat3 in(glm::dvec3(0.842479062253094, 0.0423282422610123, 0.0423756549057051),
                      glm::dvec3(0.0784335999999992, 0.878468636469772, 0.0784336),
                      glm::dvec3(0.0784336, 0.0784336, 0.879142973793104));
  const glm::dmat3 out(glm::dvec3(1.19687900512017, -0.0528968517574562, -0.0529716355144438),
                       glm::dvec3(-0.0980208811401368, 1.15190312990417, -0.0980434501171241),
                       glm::dvec3(-0.0990297440797205, -0.0989611768448433, 1.15107367264116));
  const double lo = -12.47393, hi = 4.026069;
  glm::dvec3 c = in * color;
  for (int i = 0; i < 3; ++i) {
    const double l = c[i] > 0.0 ? std::log2(c[i]) : lo;
    const double x = (std::clamp(l, lo, hi) - lo) / (hi - lo);
    c[i] = 15.5 * std::pow(x, 6) - 40.14 * std::pow(x, 5) + 31.96 * std::pow(x, 4) - 6.868 * std::pow(x, 3) +
           0.4298 * x * x + 0.1191 * x - 0.00232;
  }
  return glm::clamp(out * c, 0.0, 1.0);
}

// The view ray of pixel (x, y) as both passes rebuild it.
glm::vec3 view_ray(const FrameParams& p, int x, int y) {
  const glm::vec2 uv = (glm::vec2(float(x), float(y)) + 0.5f + p.off) / glm::vec2(float(p.w), float(p.h)) * 2.0f - 1.0f;
  return glm::normalize(p.fwd + p.right * uv.x * p.tan * p.aspect + p.up * uv.y * p.tan);
}

// ---- Fixture -----------------------------------------------------------------

class NopNode : public RenderNode {
 public:
  void run(ecs::World&, RenderContext&) override {}
};

// A G-buffer pixel: position, material, normal, hit flag, glass tint and
// reflAdd.
struct GPixel {
  glm::vec3 pos{0.0f};
  float mat = 0.0f;
  glm::vec3 nrm{0.0f};
  float flag = 0.0f;
  glm::vec3 tint{1.0f};
  glm::vec3 refl{0.0f};
};

class ShadePresentTest : public render_test::RenderTest {
 protected:
  // An 8 x 4 x 8 grid (the fixture's render app size): a floor at y = 0 and
  // a roof at y = 3 over x = 0..3, so the floor under the roof is in shadow
  // for a sun straight overhead. Material 1 is grey 0.5, material 2 red.
  static VoxelGrid floor_and_roof() {
    kelvo_core::MaterialRegistry reg;
    reg.add(kelvo_core::Material{});
    reg.add(grey());
    reg.add(red());
    VoxelGrid g(glm::ivec3(8, 4, 8), glm::vec3(0.0f), std::move(reg));
    auto at = [&](int x, int y, int z) -> std::uint32_t& { return g.voxels[x + y * 8 + z * 32]; };
    for (int z = 0; z < 8; ++z)
      for (int x = 0; x < 8; ++x) at(x, 0, z) = 1;
    for (int z = 0; z < 8; ++z)
      for (int x = 0; x < 4; ++x) at(x, 3, z) = 1;
    return g;
  }
  static kelvo_core::Material grey() { return kelvo_core::Material::diffuse(kelvo_core::Color::gray(0.5f)); }
  static kelvo_core::Material red() {
    return kelvo_core::Material::diffuse(kelvo_core::Color::linear(1.0f, 0.0f, 0.0f));
  }
  static kelvo_core::Material metal(float metallic, float roughness) {
    kelvo_core::Material m = kelvo_core::Material::diffuse_r(kelvo_core::Color::linear(0.9f, 0.7f, 0.5f), roughness);
    m.metallic = metallic;
    return m;
  }

  // Only the shade pass, specialised as the program does it (the cache
  // prefiltered by default), with the irradiance cache on or off (`gi_rays`
  // 0). The sky is black and there is no sun: nothing lights the scene but
  // what the test adds.
  void start_shading(std::uint32_t gi_rays) {
    kelvo_core::RenderConfig config;
    config.photon.caustic_strength = 0.0f;
    config.gi.gi_rays = gi_rays;
    config.sky = {};
    make_app(4, 2, config);
    const PipelineSpecs specs = pipelines::pipeline_specs({}, config.gi.gi_prefilter, false, false, false);
    install_set(&specs.shade, nullptr, nullptr);
    only_node("shade", std::make_unique<ShadeNode>());
    transferable_screen_images();
  }

  // Sets the raw cache, and the prefiltered one when there is one, to `words`.
  void set_gi_cache(const std::vector<std::uint32_t>& words) {
    const GiState& gi = app->world.resource<GiState>();
    ASSERT_EQ(words.size(), gi.cache.count());
    upload(gi.cache, words);
    if (gi.cache_filtered.count() == gi.cache.count()) upload(gi.cache_filtered, words);
  }

  // The top face centre of floor cell (x, 0, z).
  static glm::vec3 floor_top(int x, int z) { return glm::vec3((x + 0.5f) * kVoxel, kVoxel, (z + 0.5f) * kVoxel); }

  // Compiles the pipelines under test into a set of their own.
  void install_set(const PipelineKey* shade, const PipelineKey* shade_rq, const PipelineKey* present) {
    PipelineCache cache(device);
    PipelineSet set;
    if (shade) set.shade = cache.specialize(*shade);
    if (shade_rq) set.shade_rq = cache.specialize(*shade_rq);
    if (present) set.present = cache.specialize(*present);
    app->world.insert_resource(std::move(set));
  }

  // Writes this frame's G-buffer and glass modulation, pixel i at index i.
  void write_gbuffer(const std::vector<GPixel>& px) {
    const Scratch& s = app->world.resource<Scratch>();
    std::vector<float> g(s.gcur.count(), 0.0f), m(s.gmod.count(), 0.0f);
    const std::size_t stride = s.gcur.count() / s.gmod.count() * 6;  // 6 octahedral, else 8
    ASSERT_GE(g.size(), stride * px.size());
    for (std::size_t i = 0; i < px.size(); ++i) {
      const GPixel& p = px[i];
      if (stride == 6) {
        const float rec[6] = {p.pos.x, p.pos.y, p.pos.z, p.mat, pack_oct(p.nrm), p.flag};
        std::copy(rec, rec + 6, g.begin() + 6 * i);
      } else {
        const float rec[8] = {p.pos.x, p.pos.y, p.pos.z, p.mat, p.nrm.x, p.nrm.y, p.nrm.z, p.flag};
        std::copy(rec, rec + 8, g.begin() + 8 * i);
      }
      const float mod[6] = {p.tint.r, p.tint.g, p.tint.b, p.refl.r, p.refl.g, p.refl.b};
      std::copy(mod, mod + 6, m.begin() + 6 * i);
    }
    upload(s.gcur, g);
    upload(s.gmod, m);
  }

  // The screen images are storage-only; the tests stand in copies of the
  // three colour terms that can also be filled and read back.
  void transferable_screen_images() {
    ScreenImages img = app->world.resource<ScreenImages>();
    const auto [w, h] = app->resolution();
    auto make = [&] {
      return std::move(gpu::Image::create(device, {VK_FORMAT_R32G32B32A32_SFLOAT,
                                                   {w, h},
                                                   VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                                                       VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                                                   gpu::MemoryUsage::Device}))
          .value_or_fatal();
    };
    img.raw3 = make();
    img.demod_guide = make();
    img.demod_extra = make();
    app->world.insert_resource(std::move(img));
  }


};

// The keys of the default pipeline settings with a few overrides.
PipelineSpecs specs_with(bool shadow_sw = false, float taa_alpha = 0.1f, bool taa_noclamp = false) {
  kelvo_core::SpecConfig spec;
  spec.shadow_sw = shadow_sw;
  spec.taa_alpha = taa_alpha;
  spec.taa_noclamp = taa_noclamp;
  return pipelines::pipeline_specs(spec, false, false, false, false);
}

}  // namespace

// ---- Keys ----------------------------------------------------------------------

TEST_F(ShadePresentTest, ShadeAndPresentKeysCompileWithTheLayoutsTheNodesExpect) {
  const PipelineSpecs plain = specs_with();
  const PipelineSpecs sw = specs_with(true);
  ASSERT_NE(sw.shade_rq.defines.find("#define SHADOW_SW\n"), std::string::npos);
  PipelineCache cache(device);
  for (const PipelineKey* key : {&plain.shade, &plain.shade_rq, &sw.shade_rq}) {
    SCOPED_TRACE(key->defines);
    auto p = cache.specialize(*key);
    ASSERT_TRUE(p);
    // The three colour terms, the luminance, the glass modulation, the light
    // block and the proxy lights; the colour ping-pong pair and the mask
    // block (masks off) are not declared.
    for (std::uint32_t b : {4u, 9u, 22u, 26u, 29u, 40u, 2u, 63u, 0u}) EXPECT_TRUE(has_binding(*p, b)) << b;
    for (std::uint32_t b : {10u, 11u, 67u}) EXPECT_FALSE(has_binding(*p, b)) << b;
  }
  EXPECT_TRUE(has_binding(*cache.specialize(plain.shade_rq), 36u));
  EXPECT_FALSE(has_binding(*cache.specialize(plain.shade), 36u));

  const PipelineKey present(PassBody::Present, plain.present.defines);
  auto p = cache.specialize(present);
  for (std::uint32_t b : {0u, 9u, 10u, 21u, 29u, 30u, 31u, 40u, 61u}) EXPECT_TRUE(has_binding(*p, b)) << b;
  EXPECT_FALSE(has_binding(*p, 47u));  // ray-reconstruction colour only with DLSS_RR

  // With a ray-reconstruction feature the noisy colour goes out too.
  const PipelineSpecs rr = pipelines::pipeline_specs(kelvo_core::SpecConfig{}, false, false, true, true);
  auto prr = cache.specialize(PipelineKey(PassBody::Present, rr.present.defines));
  EXPECT_TRUE(has_binding(*prr, 47u));
  EXPECT_EQ(gpu::validation_error_count(), 0u);
}

// ---- Shade ---------------------------------------------------------------------

TEST_F(ShadePresentTest, ShadeSplitsSkySunShadowAndGlassIntoTheThreeTerms) {
  grid = floor_and_roof();
  kelvo_core::RenderConfig config;
  config.photon.caustic_strength = 0.0f;
  config.gi.gi_rays = 0;  // the flat ambient term, not the cache
  config.sky = {glm::vec3(0.8f, 0.7f, 0.6f), glm::vec3(0.1f, 0.3f, 0.9f), glm::vec3(0.0f, -1.0f, 0.0f),
                glm::vec3(3.0f, 2.5f, 2.0f)};
  make_app(4, 2, config);
  const PipelineSpecs specs = specs_with();
  install_set(&specs.shade, &specs.shade_rq, nullptr);
  only_node("shade", std::make_unique<ShadeNode>());
  transferable_screen_images();

  const glm::vec3 up(0.0f, 1.0f, 0.0f);
  const glm::vec3 lit = floor_top(6, 4), shadowed = floor_top(1, 4), red_lit = floor_top(6, 6);
  const std::vector<GPixel> px = {
      {},                                                                                // 0 sky
      {lit, 1.0f, up, 1.0f},                                                             // 1 sunlit grey
      {shadowed, 1.0f, up, 1.0f},                                                        // 2 grey under the roof
      {{}, 0.0f, {}, 2.0f, glm::vec3(1.0f), glm::vec3(0.2f, 0.4f, 0.6f)},                // 3 sharp glass
      {lit, 1.0f, up, 3.0f, glm::vec3(0.5f, 0.0f, 0.25f), glm::vec3(0.1f, 0.2f, 0.3f)},  // 4 rough glass
      {red_lit, 2.0f, up, 1.0f},                                                         // 5 sunlit red
      {lit, 1.0f, up, 1.0f, glm::vec3(0.5f), glm::vec3(0.05f)},                          // 6 grey behind glass
      {},                                                                                // 7 sky
  };
  const glm::vec3 cam_pos(0.25f, 0.2f, 0.9f);
  // The software traversal, then the ray-query one (shadow rays included).
  for (bool rq : {false, true}) {
    SCOPED_TRACE(rq ? "shade_rq" : "shade");
    app->world.resource_mut<SceneGpu>().write().traversal_rq = rq;
    write_gbuffer(px);
    frame_at(cam_pos);
    EXPECT_EQ(gpu::validation_error_count(), 0u);

    const FrameParams& fp = app->world.resource<FrameParams>();
    const ScreenImages& img = app->world.resource<ScreenImages>();
    const auto demod = read_rgba32f(img.raw3);
    const auto guide = read_rgba32f(img.demod_guide);
    const auto extra = read_rgba32f(img.demod_extra);
    // Cleanup swapped the luminance pair, so this frame's values are "previous".
    const auto luma = read_buffer(app->world.resource<Scratch>().luma_prev);

    auto near3 = [](glm::vec3 got, glm::vec3 want, float tol) {
      return glm::all(glm::lessThanEqual(glm::abs(got - want), glm::vec3(tol)));
    };

    // Sky pixels: demod 0, guide 1, extra the gradient along the view ray.
    for (int i : {0, 7}) {
      const glm::vec3 rd = view_ray(fp, i % 4, i / 4);
      const glm::vec3 sky = glm::mix(config.sky.sky_horizon, config.sky.sky_zenith, 0.5f * (rd.y + 1.0f));
      EXPECT_TRUE(near3(glm::vec3(extra[i]), sky, 1e-5f)) << i;
      EXPECT_EQ(glm::vec3(demod[i]), glm::vec3(0.0f)) << i;
      EXPECT_EQ(glm::vec3(guide[i]), glm::vec3(1.0f)) << i;
      EXPECT_EQ(luma[i], 0.0f) << i;
    }

    // Sunlit grey: flat ambient plus the sun's BRDF response, albedo divided
    // out; under the roof only the ambient remains.
    const HostMaterial g = host_material(grey());
    const glm::vec3 sun_term = eval_brdf(up, up, glm::normalize(cam_pos - lit), g) * config.sky.sun_color;
    EXPECT_TRUE(near3(glm::vec3(demod[1]), (g.albedo * 0.03f + sun_term) / g.albedo, 1e-4f));
    EXPECT_TRUE(near3(glm::vec3(demod[2]), glm::vec3(0.03f), 1e-6f));
    EXPECT_GT(demod[1].r, 10.0f * demod[2].r);
    EXPECT_TRUE(near3(glm::vec3(guide[1]), g.albedo, 0.0f));
    EXPECT_EQ(luma[1], 0.0f);  // the sun is kept out of the gradient's luminance

    // Glass backgrounds: sharp glass is all extra; rough glass rides the
    // denoised channel with the tint divided out (a zero channel by 1e-4).
    EXPECT_TRUE(near3(glm::vec3(extra[3]), glm::vec3(0.2f, 0.4f, 0.6f), 0.0f));
    EXPECT_EQ(glm::vec3(demod[3]), glm::vec3(0.0f));
    EXPECT_TRUE(near3(glm::vec3(demod[4]), glm::vec3(0.2f, 0.2f / 1e-4f, 1.2f), 1e-3f));
    EXPECT_TRUE(near3(glm::vec3(guide[4]), glm::vec3(0.5f, 0.0f, 0.25f), 0.0f));
    EXPECT_EQ(glm::vec3(extra[4]), glm::vec3(0.0f));

    // A zero albedo channel divides by 1e-4, so the result stays finite.
    for (int c = 0; c < 3; ++c) EXPECT_TRUE(std::isfinite(demod[5][c])) << c;
    EXPECT_EQ(guide[5].g, 0.0f);

    // Behind glass the guide carries the tint and the glass reflection is extra.
    EXPECT_TRUE(near3(glm::vec3(guide[6]), 0.5f * g.albedo, 0.0f));
    EXPECT_TRUE(near3(glm::vec3(demod[6]), glm::vec3(demod[1]), 1e-4f));
    EXPECT_GE(extra[6].r, 0.05f);
  }
}

TEST_F(ShadePresentTest, ShadeNextEventEstimationIsExactForOneUnoccludedLight) {
  grid = floor_and_roof();
  const glm::vec3 lit = floor_top(6, 4);
  // One light above the pixel and one below the floor (behind the surface:
  // it contributes nothing and must never take the sampled ray).
  lights.nee_lights = {{lit + glm::vec3(0.0f, 0.1f, 0.0f), 0.5f * kVoxel, glm::vec3(1.0f, 0.8f, 0.6f), 0.05f},
                       {lit - glm::vec3(0.0f, 0.2f, 0.0f), 0.5f * kVoxel, glm::vec3(1.0f), 5.0f}};
  kelvo_core::RenderConfig config;
  config.photon.caustic_strength = 0.0f;
  config.gi.gi_rays = 0;  // the flat ambient term, not the cache
  make_app(4, 2, config);
  const PipelineSpecs specs = specs_with();
  install_set(&specs.shade, &specs.shade_rq, nullptr);
  only_node("shade", std::make_unique<ShadeNode>());
  transferable_screen_images();
  ASSERT_EQ(app->num_lights(), 2);

  const glm::vec3 up(0.0f, 1.0f, 0.0f);
  const glm::vec3 cam_pos(0.25f, 0.2f, 0.9f);
  const HostMaterial g = host_material(grey());
  const ProxyLight& l = lights.nee_lights[0];
  const glm::vec3 to_l = l.pos - lit;
  const glm::vec3 c = eval_brdf(up, glm::normalize(to_l), glm::normalize(cam_pos - lit), g) * l.color * l.intensity /
                      glm::dot(to_l, to_l);

  // Stochastic only (weight W / p = 1), one deterministic ray, every light
  // deterministic: all give the same unshadowed contribution.
  for (int nee_det : {0, 1, 2, 16}) {
    SCOPED_TRACE(nee_det);
    app->config_mut<kelvo_core::ShadeConfig>().nee_det = nee_det;
    std::vector<GPixel> px(8);
    px[1] = {lit, 1.0f, up, 1.0f};
    write_gbuffer(px);
    frame_at(cam_pos);
    const auto demod = read_rgba32f(app->world.resource<ScreenImages>().raw3);
    const auto luma = read_buffer(app->world.resource<Scratch>().luma_prev);
    const glm::vec3 want = (g.albedo * 0.03f + c) / g.albedo;
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(demod[1][k], want[k], 1e-4f * want[k]) << k;
    EXPECT_NEAR(luma[1], luminance(c), 1e-4f * luminance(c));
  }
  EXPECT_EQ(gpu::validation_error_count(), 0u);
}

// Three unoccluded lights of distinct brightness and colour (and one behind
// the surface): the deterministic rays take the brightest first and the
// sampled ray one of the rest, weighted by their total over its own share, so
// each count gives one of a few exact colours.
TEST_F(ShadePresentTest, ShadeTracesTheBrightestLightsFirstAndSamplesOneOfTheRest) {
  grid = floor_and_roof();
  const glm::vec3 lit = floor_top(6, 4);
  const float r = 0.5f * kVoxel;
  // Listed dimmest first, so list order and brightness order differ.
  lights.nee_lights = {{lit + glm::vec3(0.06f, 0.12f, 0.0f), r, glm::vec3(1.0f), 0.02f},
                       {lit - glm::vec3(0.0f, 0.2f, 0.0f), r, glm::vec3(1.0f), 5.0f},
                       {lit + glm::vec3(0.0f, 0.1f, 0.0f), r, glm::vec3(1.0f, 0.8f, 0.6f), 0.2f},
                       {lit + glm::vec3(-0.05f, 0.14f, 0.03f), r, glm::vec3(0.6f, 0.8f, 1.0f), 0.07f}};
  kelvo_core::RenderConfig config;
  config.photon.caustic_strength = 0.0f;
  config.gi.gi_rays = 0;
  make_app(4, 2, config);
  const PipelineSpecs specs = specs_with();
  install_set(&specs.shade, &specs.shade_rq, nullptr);
  only_node("shade", std::make_unique<ShadeNode>());
  transferable_screen_images();
  ASSERT_EQ(app->num_lights(), 4);

  const glm::vec3 up(0.0f, 1.0f, 0.0f);
  const glm::vec3 cam_pos(0.25f, 0.2f, 0.9f);
  const HostMaterial g = host_material(grey());
  std::vector<glm::vec3> c;
  for (const ProxyLight& l : lights.nee_lights) {
    const glm::vec3 to_l = l.pos - lit;
    c.push_back(eval_brdf(up, glm::normalize(to_l), glm::normalize(cam_pos - lit), g) * l.color * l.intensity /
                glm::dot(to_l, to_l));
  }
  // Brightness order 2, 3, 0; light 1 contributes nothing.
  ASSERT_GT(luminance(c[2]), luminance(c[3]));
  ASSERT_GT(luminance(c[3]), luminance(c[0]));
  ASSERT_EQ(luminance(c[1]), 0.0f);
  // The sampled ray's estimate when `rest` are left and it picks j.
  auto sampled = [&](std::vector<int> rest, int j) {
    float w = 0.0f;
    for (int i : rest) w += luminance(c[i]);
    return c[j] * (w / luminance(c[j]));
  };
  struct Case {
    int nee_det;
    std::vector<glm::vec3> allowed;
  };
  const Case cases[] = {
      {0, {sampled({0, 2, 3}, 0), sampled({0, 2, 3}, 2), sampled({0, 2, 3}, 3)}},
      {1, {c[2] + sampled({0, 3}, 0), c[2] + sampled({0, 3}, 3)}},
      {2, {c[2] + c[3] + c[0]}},
      {4, {c[2] + c[3] + c[0]}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.nee_det);
    app->config_mut<kelvo_core::ShadeConfig>().nee_det = k.nee_det;
    std::vector<GPixel> px(8);
    px[1] = {lit, 1.0f, up, 1.0f};
    write_gbuffer(px);
    frame_at(cam_pos);
    // By colour: every estimate has the same luminance, the lights' total.
    const glm::vec3 got = glm::vec3(read_rgba32f(app->world.resource<ScreenImages>().raw3)[1]) * g.albedo -
                          g.albedo * 0.03f;
    bool matched = false;
    for (const glm::vec3& want : k.allowed)
      matched |= glm::all(glm::lessThanEqual(glm::abs(got - want), 1e-4f * want + 1e-6f));
    EXPECT_TRUE(matched) << "direct light " << got.r << " " << got.g << " " << got.b;
  }
  EXPECT_EQ(gpu::validation_error_count(), 0u);
}

// Metal has no diffuse lobe for the cache's light, but keeps the flat
// ambient it has with the cache off: chrome whose reflection finds only a
// black sky shows albedo * 0.03 rather than going black, and a half-metal
// takes each share by its weight.
TEST_F(ShadePresentTest, MetalKeepsTheFlatAmbientWithTheCacheOnWhenItsReflectionFindsNothing) {
  grid = floor_and_roof();
  const float chrome = float(grid.materials.add(metal(1.0f, 0.05f)).value);
  const float half_metal = float(grid.materials.add(metal(0.5f, 0.05f)).value);
  start_shading(kelvo_core::GiConfig{}.gi_rays);

  // Every face of every voxel holds E (touch count 1).
  const glm::vec3 e(0.2f, 0.1f, 0.05f);
  std::vector<std::uint32_t> cache(app->world.resource<GiState>().cache.count());
  for (std::size_t w = 0; w < cache.size(); w += 2) {
    cache[w] = glm::packHalf2x16(glm::vec2(e.r, e.g));
    cache[w + 1] = glm::packHalf2x16(glm::vec2(e.b, 1.0f));
  }
  set_gi_cache(cache);
  const glm::vec3 e_stored(glm::unpackHalf2x16(cache[0]), glm::unpackHalf2x16(cache[1]).x);

  const glm::vec3 up(0.0f, 1.0f, 0.0f);
  std::vector<GPixel> px(8);
  px[1] = {floor_top(6, 4), chrome, up, 1.0f};
  px[2] = {floor_top(6, 5), half_metal, up, 1.0f};
  write_gbuffer(px);
  frame_at(glm::vec3(0.25f, 0.2f, 0.9f));
  EXPECT_EQ(gpu::validation_error_count(), 0u);

  const ScreenImages& img = app->world.resource<ScreenImages>();
  const auto demod = read_rgba32f(img.raw3);
  const auto guide = read_rgba32f(img.demod_guide);
  const auto extra = read_rgba32f(img.demod_extra);
  for (int i : {1, 2}) {
    SCOPED_TRACE(i);
    const HostMaterial m = host_material(grid.materials.materials[std::size_t(px[i].mat)]);
    // The reflection comes back empty: nothing else reaches the pixel.
    EXPECT_EQ(glm::vec3(extra[i]), glm::vec3(0.0f));
    EXPECT_EQ(glm::vec3(guide[i]), m.albedo);
    // The cache's irradiance for the diffuse share, the flat ambient for the metal share.
    const glm::vec3 want = (1.0f - m.metallic) * e_stored / kPi + glm::vec3(m.metallic * 0.03f);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(demod[i][k], want[k], 1e-6f) << k;
  }
  // What the viewer sees of the chrome: its albedo in the flat ambient.
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(demod[1][k] * guide[1][k], guide[1][k] * 0.03f, 1e-6f) << k;
}

// Above the roughness cut-off a glossy reflection reads the cache instead of
// tracing, but only where the surface voxel holds an estimate: under a
// glowing ceiling, a floor face the cache has never written reflects the
// ceiling exactly as with the cache off, while a face written dark is believed.
TEST_F(ShadePresentTest, GlossyReflectionsAreTracedWhereTheSurfaceVoxelHoldsNoEstimate) {
  grid = floor_and_roof();
  kelvo_core::Material glow = kelvo_core::Material::diffuse(kelvo_core::Color::gray(0.5f));
  glow.emission = kelvo_core::Color::linear(3.0f, 2.0f, 1.0f);
  const std::uint32_t ceiling = grid.materials.add(glow).value;
  for (int z = 0; z < 8; ++z)
    for (int x = 0; x < 8; ++x) grid.voxels[std::size_t(grid.index({x, 3, z}))] = ceiling;
  const kelvo_core::GiConfig defaults;
  const float rough = float(grid.materials.add(metal(1.0f, defaults.glossy_cache_cutoff + 0.15f)).value);
  const float in_band = float(grid.materials.add(metal(1.0f, defaults.glossy_cache_cutoff)).value);

  // Mid-floor, seen from close above: the ceiling fills most of each
  // reflection lobe.
  const glm::vec3 up(0.0f, 1.0f, 0.0f);
  std::vector<GPixel> px(8);
  px[1] = {floor_top(3, 4), rough, up, 1.0f};    // no estimate
  px[2] = {floor_top(4, 3), in_band, up, 1.0f};  // no estimate, half way into the cache band
  px[3] = {floor_top(4, 4), rough, up, 1.0f};    // its voxel's top face written dark
  const glm::vec3 cam_pos(0.25f, 0.16f, 0.25f);

  // The colour terms bypassing the denoiser, which hold the reflection, with
  // the cache on and off (the same random numbers either way).
  auto reflections = [&](std::uint32_t gi_rays) {
    start_shading(gi_rays);
    if (gi_rays > 0) {
      std::vector<std::uint32_t> cache(app->world.resource<GiState>().cache.count(), 0u);
      cache[12 * std::size_t(grid.index(glm::ivec3(4, 0, 4))) + 2 * 2 + 1] = 0x80000000u;  // -0: count 0, black
      set_gi_cache(cache);
    }
    app->config_mut<kelvo_core::ShadeConfig>().refl_samples = 8;  // enough rays that each pixel finds the ceiling
    write_gbuffer(px);
    frame_at(cam_pos);
    EXPECT_EQ(gpu::validation_error_count(), 0u);
    return read_rgba32f(app->world.resource<ScreenImages>().demod_extra);
  };
  const auto on = reflections(defaults.gi_rays);
  const auto off = reflections(0);
  for (int i : {1, 2, 3}) {
    SCOPED_TRACE(i);
    // The fixture: the traced reflection finds the ceiling.
    EXPECT_GT(off[i].r, 0.2f);
    EXPECT_GT(off[i].r, off[i].b);
  }
  for (int i : {1, 2})
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(on[i][k], off[i][k], 1e-5f * off[i][k]) << i << " " << k;
  EXPECT_EQ(glm::vec3(on[3]), glm::vec3(0.0f));
}

// ---- Present -------------------------------------------------------------------

TEST_F(ShadePresentTest, PresentToneMapsTheRemodulatedColourLikeTheHostMirror) {
  kelvo_core::RenderConfig config;
  config.spec.taa_alpha = 1.0f;  // the output is the current frame
  config.exposure.ev = 1.0f;     // doubles the linear colour
  config.exposure.auto_exposure = false;
  make_app(4, 2, config);
  const PipelineSpecs specs = specs_with(false, 1.0f);
  const PipelineKey present(PassBody::Present, specs.present.defines);
  install_set(nullptr, nullptr, &present);
  only_node("present", std::make_unique<PresentNode>());
  transferable_screen_images();

  // Raw illumination, guide and extra per pixel; the colour is raw * guide +
  // extra. Zero, mid grey, a saturated colour and values past the curve's
  // top.
  const std::vector<glm::vec3> raw = {glm::vec3(0.0f),
                                      glm::vec3(0.18f),
                                      glm::vec3(1.0f, 0.5f, 0.25f),
                                      glm::vec3(40.0f, 20.0f, 10.0f),
                                      glm::vec3(0.02f),
                                      glm::vec3(0.5f, 0.0f, 2.0f),
                                      glm::vec3(3.0f),
                                      glm::vec3(0.001f)};
  const std::vector<glm::vec3> guide = {
      glm::vec3(1.0f), glm::vec3(1.0f), glm::vec3(0.5f), glm::vec3(1.0f), glm::vec3(0.8f, 0.6f, 0.4f),
      glm::vec3(1.0f), glm::vec3(0.1f), glm::vec3(1.0f)};
  const std::vector<glm::vec3> extra = {glm::vec3(0.0f),  glm::vec3(0.0f), glm::vec3(0.1f, 0.2f, 0.3f),
                                        glm::vec3(0.0f),  glm::vec3(0.0f), glm::vec3(0.0f),
                                        glm::vec3(0.05f), glm::vec3(0.0f)};
  const ScreenImages& img = app->world.resource<ScreenImages>();
  fill_rgba32f(img.raw3, raw);
  fill_rgba32f(img.demod_guide, guide);
  fill_rgba32f(img.demod_extra, extra);
  write_gbuffer(std::vector<GPixel>(8));
  frame_at(glm::vec3(0.0f));
  EXPECT_EQ(gpu::validation_error_count(), 0u);

  const std::vector<std::uint8_t> out = read_image(app->world.resource<Scratch>().out_view);
  // Cleanup swapped the history pair: what present stored is now "previous".
  const std::vector<float> taa = read_buffer(app->world.resource<Scratch>().taa_prev);
  ASSERT_EQ(out.size(), 4u * 8u);
  for (int i = 0; i < 8; ++i) {
    const glm::vec3 color = raw[i] * guide[i] + extra[i];
    const glm::dvec3 want = agx(glm::dvec3(color) * 2.0);
    for (int c = 0; c < 3; ++c) {
      EXPECT_NEAR(out[4 * i + c], want[c] * 255.0, 1.01) << "pixel " << i << " channel " << c;
      // The history keeps the pre-exposure colour.
      EXPECT_NEAR(taa[3 * i + c], color[c], 1e-5f * std::max(1.0f, color[c])) << i;
    }
    EXPECT_EQ(out[4 * i + 3], 255) << i;
  }
  // A colour of 0 lands on the curve's floor, which the output matrix takes
  // slightly below 0: black after the clamp, not NaN.
  EXPECT_EQ(out[0], 0);
}

TEST_F(ShadePresentTest, PresentBlendsTheReprojectedHistoryWithTaaAlpha) {
  kelvo_core::RenderConfig config;
  config.spec.taa_alpha = 0.5f;
  config.spec.taa_noclamp = true;
  make_app(8, 6, config);
  const PipelineSpecs specs = specs_with(false, 0.5f, true);
  ASSERT_NE(specs.present.defines.find("#define TAA_NOCLAMP\n"), std::string::npos);
  const PipelineKey present(PassBody::Present, specs.present.defines);
  install_set(nullptr, nullptr, &present);
  only_node("present", std::make_unique<PresentNode>());
  transferable_screen_images();

  // A uniform colour over sky pixels with a still camera: the history starts
  // at 0 and each frame moves it half way to the colour. Only the interior
  // is checked: a jittered sample of an edge pixel can lie outside the view,
  // and such a pixel keeps its current colour.
  const ScreenImages& img = app->world.resource<ScreenImages>();
  const glm::vec3 colour(0.4f, 0.2f, 0.1f);
  fill_rgba32f(img.raw3, std::vector<glm::vec3>(48, colour));
  fill_rgba32f(img.demod_guide, std::vector<glm::vec3>(48, glm::vec3(1.0f)));
  fill_rgba32f(img.demod_extra, std::vector<glm::vec3>(48, glm::vec3(0.0f)));
  write_gbuffer(std::vector<GPixel>(48));
  for (float weight : {0.5f, 0.75f}) {
    frame_at(glm::vec3(0.0f));
    // Cleanup swapped the pair: what present stored is now "previous".
    const std::vector<float> taa = read_buffer(app->world.resource<Scratch>().taa_prev);
    for (int y = 1; y < 5; ++y)
      for (int x = 1; x < 7; ++x)
        for (int c = 0; c < 3; ++c)
          EXPECT_NEAR(taa[3 * (y * 8 + x) + c], weight * colour[c], 1e-5f) << x << "," << y << " " << c;
  }
  EXPECT_EQ(gpu::validation_error_count(), 0u);
}

// The default path clamps the reprojected history to the 3 x 3 neighbourhood
// of the current colour before blending; TAA_NOCLAMP blends it as it is.
TEST_F(ShadePresentTest, PresentClampsTheHistoryToTheNeighbourhood) {
  kelvo_core::RenderConfig config;
  config.spec.taa_alpha = 0.5f;
  make_app(8, 6, config);
  only_node("present", std::make_unique<PresentNode>());
  transferable_screen_images();
  // A checkerboard of two colours: every interior 3 x 3 neighbourhood spans
  // both, so the clamp box is [min(a, b), max(a, b)] per channel.
  const glm::vec3 a(0.4f, 0.2f, 0.1f), b(0.1f, 0.3f, 0.2f);
  const glm::vec3 lo = glm::min(a, b), hi = glm::max(a, b);
  std::vector<glm::vec3> raw(48);
  for (int i = 0; i < 48; ++i) raw[i] = ((i % 8) + (i / 8)) % 2 ? b : a;
  const ScreenImages& img = app->world.resource<ScreenImages>();
  fill_rgba32f(img.raw3, raw);
  fill_rgba32f(img.demod_guide, std::vector<glm::vec3>(48, glm::vec3(1.0f)));
  fill_rgba32f(img.demod_extra, std::vector<glm::vec3>(48, glm::vec3(0.0f)));
  write_gbuffer(std::vector<GPixel>(48));

  struct Case {
    const char* what;
    bool noclamp;
    glm::vec3 history;
    glm::vec3 (*used)(glm::vec3 hist, glm::vec3 lo, glm::vec3 hi);  // the history the blend uses
  };
  const auto clamped = [](glm::vec3 h, glm::vec3 l, glm::vec3 u) { return glm::clamp(h, l, u); };
  const auto as_is = [](glm::vec3 h, glm::vec3, glm::vec3) { return h; };
  const Case cases[] = {
      {"above the box: clamped to its top", false, glm::vec3(5.0f), clamped},
      {"below the box: clamped to its bottom", false, glm::vec3(0.0f), clamped},
      {"inside on one channel only", false, glm::vec3(0.25f, 0.0f, 5.0f), clamped},
      {"no clamp: the history as stored", true, glm::vec3(5.0f), as_is},
  };
  PipelineCache cache(device);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PipelineSet set;
    set.present = cache.specialize(PipelineKey(PassBody::Present, specs_with(false, 0.5f, c.noclamp).present.defines));
    app->world.insert_resource(std::move(set));
    const Scratch& scratch = app->world.resource<Scratch>();
    std::vector<float> hist(scratch.taa_prev.count());
    for (std::size_t i = 0; i + 2 < hist.size(); i += 3) std::copy(&c.history[0], &c.history[0] + 3, &hist[i]);
    upload(scratch.taa_prev, hist);
    frame_at(glm::vec3(0.0f));
    // Cleanup swapped the pair: what present stored is now "previous". Only
    // the interior: an edge pixel's neighbourhood holds fewer pixels.
    const std::vector<float> taa = read_buffer(app->world.resource<Scratch>().taa_prev);
    for (int y = 1; y < 5; ++y) {
      for (int x = 1; x < 7; ++x) {
        const int i = y * 8 + x;
        const glm::vec3 want = glm::mix(c.used(c.history, lo, hi), raw[i], 0.5f);
        for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(taa[3 * i + ch], want[ch], 1e-5f) << x << "," << y << " " << ch;
      }
    }
  }
  EXPECT_EQ(gpu::validation_error_count(), 0u);
}

// Present scales by the metered exposure only while auto exposure is on.
TEST_F(ShadePresentTest, PresentAppliesTheMeteredExposureOnlyWithAutoExposure) {
  kelvo_core::RenderConfig config;
  config.spec.taa_alpha = 1.0f;  // the output is the current frame
  make_app(4, 2, config);
  const PipelineKey present(PassBody::Present, specs_with(false, 1.0f).present.defines);
  install_set(nullptr, nullptr, &present);
  only_node("present", std::make_unique<PresentNode>());  // nothing meters or adapts
  transferable_screen_images();
  const std::vector<glm::vec3> raw = {glm::vec3(0.18f),  glm::vec3(1.0f, 0.5f, 0.25f), glm::vec3(0.02f),
                                      glm::vec3(3.0f),   glm::vec3(0.5f, 0.0f, 2.0f),  glm::vec3(0.001f),
                                      glm::vec3(0.09f),  glm::vec3(0.7f)};
  const ScreenImages& img = app->world.resource<ScreenImages>();
  fill_rgba32f(img.raw3, raw);
  fill_rgba32f(img.demod_guide, std::vector<glm::vec3>(8, glm::vec3(1.0f)));
  fill_rgba32f(img.demod_extra, std::vector<glm::vec3>(8, glm::vec3(0.0f)));
  write_gbuffer(std::vector<GPixel>(8));

  struct Case {
    bool auto_exposure;
    float metered, ev;
    double scale;  // what the colour is multiplied by
  };
  const Case cases[] = {{true, 4.0f, 0.0f, 4.0}, {false, 4.0f, 0.0f, 1.0}, {true, 0.25f, 1.0f, 0.5},
                        {false, 0.25f, 1.0f, 2.0}, {true, 1.0f, -1.0f, 0.5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.auto_exposure ? "auto" : "manual") + " metered " + std::to_string(c.metered) +
                 " ev " + std::to_string(c.ev));
    upload(app->world.resource<AutoExposure>().exposure_buf, std::vector<float>{c.metered});
    auto& exposure = app->config_mut<kelvo_core::ExposureConfig>();
    exposure.auto_exposure = c.auto_exposure;
    exposure.ev = c.ev;
    frame_at(glm::vec3(0.0f));
    const std::vector<std::uint8_t> out = read_image(app->world.resource<Scratch>().out_view);
    for (int i = 0; i < 8; ++i) {
      const glm::dvec3 want = agx(glm::dvec3(raw[i]) * c.scale);
      for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(out[4 * i + ch], want[ch] * 255.0, 1.01) << i << " " << ch;
    }
  }
  EXPECT_EQ(gpu::validation_error_count(), 0u);
}

TEST_F(ShadePresentTest, PresentClampsTheHistoryToEachPixelsNeighbourhoodAcrossGroupsAndEdges) {
  // 11 x 37 pixels: two workgroups each way (a group covers 8 x 32 pixels,
  // four rows an invocation), the second ones partial, so the 3x3
  // neighbourhoods cross invocation and group borders and the image edges.
  constexpr int kW = 11;
  constexpr int kH = 37;
  kelvo_core::RenderConfig config;
  config.spec.taa_alpha = 0.5f;
  make_app(kW, kH, config);
  const PipelineSpecs specs = specs_with(false, 0.5f);
  const PipelineKey present(PassBody::Present, specs.present.defines);
  install_set(nullptr, nullptr, &present);
  only_node("present", std::make_unique<PresentNode>());
  transferable_screen_images();

  std::vector<glm::vec3> colour(kW * kH);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x)
      colour[y * kW + x] = glm::vec3(0.1f + 0.05f * float((x * 7 + y * 3) % 11), 0.2f + 0.03f * float((x * 5 + y * 11) % 13),
                                     0.3f + 0.02f * float((x + y * 7) % 9));
  const ScreenImages& img = app->world.resource<ScreenImages>();
  fill_rgba32f(img.raw3, colour);
  fill_rgba32f(img.demod_guide, std::vector<glm::vec3>(kW * kH, glm::vec3(1.0f)));
  fill_rgba32f(img.demod_extra, std::vector<glm::vec3>(kW * kH, glm::vec3(0.0f)));
  write_gbuffer(std::vector<GPixel>(kW * kH));
  // The history starts at 0, so the clamp lifts it to the neighbourhood's
  // minimum: the blend is half the minimum plus half the colour.
  frame_at(glm::vec3(0.0f));
  EXPECT_EQ(gpu::validation_error_count(), 0u);
  const std::vector<float> taa = read_buffer(app->world.resource<Scratch>().taa_prev);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      glm::vec3 nmin = colour[y * kW + x];
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          const int qx = x + dx;
          const int qy = y + dy;
          if (qx >= 0 && qy >= 0 && qx < kW && qy < kH) nmin = glm::min(nmin, colour[qy * kW + qx]);
        }
      const glm::vec3 c = colour[y * kW + x];
      const bool edge = x == 0 || y == 0 || x == kW - 1 || y == kH - 1;
      for (int k = 0; k < 3; ++k) {
        const float got = taa[3 * (y * kW + x) + k];
        const float blended = 0.5f * nmin[k] + 0.5f * c[k];
        // A jittered edge sample may fall outside the view and keep its colour.
        if (edge && std::abs(got - c[k]) < 1e-5f) continue;
        EXPECT_NEAR(got, blended, 1e-5f) << x << "," << y << " " << k;
      }
    }
}

TEST_F(ShadePresentTest, PresentGuideDebugShowsTheHitFlag) {
  make_app(4, 2);
  const PipelineSpecs specs = specs_with();
  const PipelineKey present(PassBody::Present, specs.present.defines + "#define GUIDE_DEBUG 5\n");
  install_set(nullptr, nullptr, &present);
  only_node("present", std::make_unique<PresentNode>());
  transferable_screen_images();
  std::vector<GPixel> px(8);
  for (int i = 0; i < 8; ++i) px[i].flag = float(i % 4);
  write_gbuffer(px);
  frame_at(glm::vec3(0.0f));
  const std::vector<std::uint8_t> out = read_image(app->world.resource<Scratch>().out_view);
  const std::array<std::array<std::uint8_t, 4>, 4> want = {{{0, 0, 255, 255},      // sky blue
                                                            {0, 255, 0, 255},      // opaque green
                                                            {255, 0, 0, 255},      // sharp glass red
                                                            {255, 0, 255, 255}}};  // rough glass magenta
  for (int i = 0; i < 8; ++i)
    for (int c = 0; c < 4; ++c) EXPECT_EQ(out[4 * i + c], want[i % 4][c]) << i << " " << c;
  EXPECT_EQ(gpu::validation_error_count(), 0u);
}

// ---- Nodes ---------------------------------------------------------------------

TEST_F(ShadePresentTest, NodesPickTheirPipelinesBuffersAndPushValues) {
  make_app(20, 9);
  only_node("nop", std::make_unique<NopNode>());
  frame_at(glm::vec3(0.0f));  // a Prepare run, for the real workgroup counts
  const auto tiny = [&] {
    return render_test::compute_pipeline(device, "#version 460\nlayout(local_size_x = 1) in;\nvoid main() {}\n");
  };
  PipelineSet set;
  set.shade = tiny();
  set.shade_rq = tiny();
  set.present = tiny();
  app->world.insert_resource(set);
  const Scratch& s = app->world.resource<Scratch>();

  Dispatch d = passes::shade_dispatch(app->world);
  EXPECT_EQ(d.pipeline, set.shade);
  EXPECT_EQ(d.cin.buffer(), s.sv_a.buffer());
  EXPECT_EQ(d.cout.buffer(), s.sv_b.buffer());
  EXPECT_EQ(d.push.u_pass_seed, 99u);
  EXPECT_EQ(d.grid, (std::array<std::uint32_t, 2>{3, 2}));
  EXPECT_EQ(d.label, "shade");
  app->world.resource_mut<SceneGpu>().write().traversal_rq = true;
  EXPECT_EQ(passes::shade_dispatch(app->world).pipeline, set.shade_rq);

  struct Case {
    bool final_is_a;
    std::int32_t color_mode;
    bool fp16;
  };
  for (const Case& c : {Case{true, 0, true}, Case{false, 2, false}, Case{true, 2, false}}) {
    FrameParams& fp = app->world.resource_mut<FrameParams>().write();
    fp.final_is_a = c.final_is_a;
    fp.color_mode = c.color_mode;
    app->config_mut<kelvo_core::DenoiseConfig>().atrous_fp16 = c.fp16;
    const Dispatch p = passes::present_dispatch(app->world);
    EXPECT_EQ(p.pipeline, set.present);
    EXPECT_EQ(p.cin.buffer(), (c.final_is_a ? s.sv_a : s.sv_b).buffer());
    EXPECT_EQ(p.cout.buffer(), s.sv_b.buffer());
    EXPECT_EQ(p.push.u_color_mode, c.color_mode);
    EXPECT_EQ(p.push.u_fp16, c.fp16 ? 1 : 0);
    EXPECT_EQ(p.push.u_pass_seed, 0u);
    // Four rows an invocation: 9 rows fit one group's 32.
    EXPECT_EQ(p.grid, (std::array<std::uint32_t, 2>{3, 1}));
    EXPECT_EQ(p.label, "present");
  }
}
