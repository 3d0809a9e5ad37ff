// glossyReflection of the glossy domain, run on the GPU inside the real
// shared header with the ray and the cache read stubbed to constants, against
// a host mirror of the sampling loop: the sample weight (BRDF * cos / pdf),
// the firefly clamp, the cache band around the cut-off and the ray budget.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <glm/geometric.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "platform/gpu/gpu_fixture.hpp"
#include "render/renderer/glsl_pieces.hpp"
#include "render/renderer/params.hpp"
#include "render/renderer/pipeline_key.hpp"
#include "render/renderer/shader_compile.hpp"

namespace {

using namespace kelvo_render;

// Per case: (roughness, metallic, ray budget, seed bits) and (cache on,
// cache read, radiance of every ray, unused).
const char* const kBody = R"(
layout(std430, set = 0, binding = 90) writeonly buffer TestOut { float outv[]; };
layout(std430, set = 0, binding = 91) readonly buffer TestIn { vec4 cases[]; };
uint uGiRays;
uint uGiDbgNoGlossy;
float testCache;
float testRadiance;
vec3 giCacheReflectionShade(vec3 P, vec3 N, vec3 R, out bool known) {
  known = true;
  return vec3(testCache);
}
vec3 traceRadiance(vec3 ro, vec3 rd, inout uint rng) { return vec3(testRadiance); }
)";

// Each invocation handles one case: it reads the case's two vec4s, loads the stub globals from the
// second, builds a material from the first and writes the three channels of glossyReflection.
// Invocations past cases.length() / 2 return early, so the 64-wide group can carry fewer cases.
const char* const kMain = R"(
void main() {
  uint i = gl_LocalInvocationIndex;
  if (i >= uint(cases.length() / 2)) return;
  vec4 a = cases[2u * i];
  vec4 b = cases[2u * i + 1u];
  uGiRays = uint(b.x);
  uGiDbgNoGlossy = 0u;
  testCache = b.y;
  testRadiance = b.z;
  Material m;
  m.albedo = vec3(0.9, 0.6, 0.3);
  m.metallic = a.y;
  m.emission = vec3(0.0);
  m.roughness = a.x;
  m.transparency = 0.0;
  m.ior = 1.0;
  m.model = 0u;
  uint rng = floatBitsToUint(a.w);
  vec3 r = glossyReflection(vec3(0.0), vec3(0.0, 1.0, 0.0), normalize(vec3(0.3, 0.8, 0.2)), m, int(a.z), rng);
  outv[3u * i] = r.x;
  outv[3u * i + 1u] = r.y;
  outv[3u * i + 2u] = r.z;
}
)";

// One row of the table, split by run() into the two vec4s kMain reads. radiance is what every
// traced ray returns, and cache is what the stubbed cache read returns.
struct Case {
  const char* what;
  float roughness, metallic;
  int samples;
  std::uint32_t seed;
  bool cache_on;
  float cache, radiance;
};

// ---- Host mirror ----

std::uint32_t pcg(std::uint32_t& s) {
  // One step of the generator the shader is expected to use. The host must draw exactly the same
  // numbers, in the same order, for the mirror to match sample for sample.
  s = s * 747796405u + 2891336453u;
  const std::uint32_t word = ((s >> ((s >> 28u) + 4u)) ^ s) * 277803737u;
  return (word >> 22u) ^ word;
}
// Scales the full 32-bit output into [0, 1).
double randf(std::uint32_t& s) { return pcg(s) * (1.0 / 4294967296.0); }

constexpr double kPi = 3.14159265359;
constexpr double kCutoff = 0.5;

// Recomputes the shader's result in double precision for one case, using the same fixed normal,
// view direction and albedo as kMain.
glm::dvec3 mirror(const Case& c) {
  const glm::dvec3 albedo(0.9, 0.6, 0.3), N(0, 1, 0), wo = glm::normalize(glm::dvec3(0.3, 0.8, 0.2));
  // With metallic 1 the reflectance at normal incidence is the albedo; with metallic 0 it is 0.04
  // on every channel.
  const glm::dvec3 F0 = glm::mix(glm::dvec3(0.04), albedo, double(c.metallic));
  // The 1e-3 floor keeps a2 above zero. At roughness 0.05, a = 0.0025 and a2 = 6.25e-6, so the
  // floor does not bind.
  const double r = c.roughness, a = std::max(r * r, 1e-3), a2 = a * a;
  // For this fixed view direction, NoV = 0.8 / sqrt(0.77), about 0.912.
  const double NoV = std::max(glm::dot(N, wo), 1e-4);
  double cache_w = 0.0;
  if (c.cache_on) {
    // A smoothstep over [cut-off - 0.05, cut-off + 0.05]. With the cut-off at 0.5: roughness 0.44
    // gives 0 (rays only), 0.5 gives 0.5, 0.53 gives t = 0.8 and a weight of 0.896, and 0.56
    // clamps to 1.
    const double t = std::clamp((r - (kCutoff - 0.05)) / 0.1, 0.0, 1.0);
    cache_w = t * t * (3 - 2 * t);
  }
  glm::dvec3 cache_spec(0.0);
  if (cache_w > 0) {
    // A polynomial fit in roughness and NoV turns the cached value into a scale and bias on F0.
    const glm::dvec4 rr = r * glm::dvec4(-1, -0.0275, -0.572, 0.022) + glm::dvec4(1, 0.0425, 1.04, -0.04);
    const double a004 = std::min(rr.x * rr.x, std::exp2(-9.28 * NoV)) * rr.x + rr.y;
    const double scale = -1.04 * a004 + rr.z, bias = 1.04 * a004 + rr.w;
    cache_spec = (F0 * scale + bias) * double(c.cache) / kPi;
    // At full weight the cache value is returned before any random number is drawn.
    if (cache_w >= 1) return cache_spec;
  }
  const glm::dvec3 T = glm::normalize(glm::cross(glm::dvec3(0, 0, 1), N)), B = glm::cross(N, T);
  // Budgets of 0 or below still trace one ray.
  const int n = std::max(c.samples, 1);
  std::uint32_t rng = c.seed;
  glm::dvec3 sum(0.0);
  for (int i = 0; i < n; ++i) {
    const double u1 = randf(rng), u2 = randf(rng);
    const double phi = 2 * kPi * u1;
    // Inverts the GGX distribution's CDF in u2 to get the half-vector's polar angle.
    const double cos_t = std::sqrt((1 - u2) / (1 + (a2 - 1) * u2)), sin_t = std::sqrt(std::max(0.0, 1 - cos_t * cos_t));
    const glm::dvec3 H = glm::normalize(sin_t * std::cos(phi) * T + sin_t * std::sin(phi) * B + cos_t * N);
    const glm::dvec3 L = 2 * glm::dot(wo, H) * H - wo;
    const double NoL = glm::dot(N, L);
    // Reflected directions below the surface add nothing, but they still count in n.
    if (NoL <= 0) continue;
    const double NoH = std::max(glm::dot(N, H), 1e-4), VoH = std::max(glm::dot(wo, H), 1e-4);
    const double f = std::clamp(1 - VoH, 0.0, 1.0);
    const glm::dvec3 F = F0 + (1.0 - F0) * (f * f * f * f * f);
    const double V = 0.5 / std::max(NoL * std::sqrt(NoV * NoV * (1 - a2) + a2) + NoV * std::sqrt(NoL * NoL * (1 - a2) + a2), 1e-5);
    // BRDF * cos / pdf with L sampled through H. D cancels out, which leaves F * V * 4 * NoL * VoH
    // / NoH.
    const glm::dvec3 w = F * (V * 4 * NoV * NoL) * (VoH / (NoH * NoV));
    // The firefly clamp limits each channel of each sample to 8. With radiance 100, every sample
    // is capped, so the mean never exceeds 8.
    sum += glm::min(double(c.radiance) * w, glm::dvec3(8.0));
  }
  const glm::dvec3 traced = sum / double(n);
  return cache_w > 0 ? glm::mix(traced, cache_spec, cache_w) : traced;
}

class GlossyTest : public gpu_test::GpuTest {
 protected:
  GlossyTest() { features.v12.shaderFloat16 = VK_TRUE; }  // as the renderer's device

  // Runs every case in one 8 x 8 dispatch; returns three floats a case.
  std::vector<float> run(const std::vector<Case>& cases) {
    // The stubs come first so that glossy.glsl's calls resolve to them, and main comes last
    // because it calls glossyReflection.
    const std::string body = std::string(kBody) + std::string(shaders::piece("domains/glossy.glsl")) + kMain;
    auto pipeline = pipelines::compile_source(device, assemble("", {}, body), false);
    std::vector<glm::vec4> in;
    for (const Case& c : cases) {
      float seed;
      // Copies the bit pattern, so that floatBitsToUint in the shader recovers the exact seed. A
      // numeric conversion would round it.
      std::memcpy(&seed, &c.seed, 4);
      in.emplace_back(c.roughness, c.metallic, float(c.samples), seed);
      in.emplace_back(c.cache_on ? 1.0f : 0.0f, c.cache, c.radiance, 0.0f);
    }
    auto input = gpu::Subbuffer<glm::vec4>::create(device, in.size(), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                                                   gpu::MemoryUsage::Upload)
                     .value_or_fatal();
    EXPECT_TRUE(input.write(in));
    auto out = gpu::Subbuffer<float>::create(device, 3 * cases.size(), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                                             gpu::MemoryUsage::Readback)
                   .value_or_fatal();
    auto uniforms = gpu::BufferArena::uniform(device);
    params::Common common;
    common.u_voxel_size = 0.0625f;
    params::Glossy glossy;
    // The same cut-off as kCutoff, so the GPU band and the mirror's band agree.
    glossy.u_glossy_cache_cutoff = float(kCutoff);
    auto common_ubo = uniforms->upload<params::Common>(std::span<const params::Common>(&common, 1)).value_or_fatal();
    auto glossy_ubo = uniforms->upload<params::Glossy>(std::span<const params::Glossy>(&glossy, 1)).value_or_fatal();
    std::vector<gpu::DescriptorWrite> writes = {
        gpu::DescriptorWrite::uniform_buffer(0, common_ubo), gpu::DescriptorWrite::uniform_buffer(66, glossy_ubo),
        gpu::DescriptorWrite::storage_buffer(90, out), gpu::DescriptorWrite::storage_buffer(91, input)};
    auto layout = pipeline->set_layout(0);
    // Drops the writes for bindings the compiled layout does not declare, so the allocation only
    // names bindings the shader uses.
    std::erase_if(writes, [&](const gpu::DescriptorWrite& w) { return !layout->declares(w.binding); });
    auto descriptors = gpu::DescriptorAllocator::create(device);
    auto set = descriptors->allocate(layout, writes).value_or_fatal();
    EXPECT_TRUE(gpu::run_one_time(device, [&](gpu::CommandBuffer& c) {
                  c.bind_pipeline(pipeline);
                  c.bind_descriptor_set(0, set);
                  c.dispatch(1, 1);
                }).ok());
    // Returns three floats per case, in case order.
    return out.read();
  }
};

TEST_F(GlossyTest, ReflectionMatchesTheHostMirror) {
  const std::vector<Case> cases = {
      {"metal, traced: the sample weight", 0.3f, 1.0f, 4, 12345u, false, 0.0f, 1.0f},
      {"dielectric, traced", 0.3f, 0.0f, 4, 777u, false, 0.0f, 1.0f},
      {"near mirror", 0.05f, 1.0f, 2, 99u, false, 0.0f, 1.0f},
      {"bright rays: the firefly clamp", 0.05f, 1.0f, 2, 99u, false, 0.0f, 100.0f},
      {"below the band: rays only", 0.44f, 1.0f, 3, 5u, true, 7.0f, 1.0f},
      {"above the band: the cache only", 0.56f, 1.0f, 3, 5u, true, 7.0f, 1.0f},
      {"at the cut-off: half and half", 0.5f, 1.0f, 3, 5u, true, 7.0f, 1.0f},
      {"in the band", 0.53f, 0.0f, 3, 5u, true, 7.0f, 1.0f},
      {"no cache: rays at any roughness", 0.9f, 1.0f, 3, 5u, false, 7.0f, 1.0f},
      {"budget 0 traces one ray", 0.3f, 1.0f, 0, 4242u, false, 0.0f, 1.0f},
      {"budget -3 traces one ray", 0.3f, 1.0f, -3, 4242u, false, 0.0f, 1.0f},
      {"budget 1", 0.3f, 1.0f, 1, 4242u, false, 0.0f, 1.0f},
  };
  const std::vector<float> got = run(cases);
  ASSERT_EQ(got.size(), 3 * cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const glm::dvec3 want = mirror(cases[i]);
    for (int ch = 0; ch < 3; ++ch)
      EXPECT_NEAR(got[3 * i + ch], want[ch], 2e-4 * std::max(1.0, std::abs(want[ch]))) << cases[i].what << " " << ch;
  }
  // The cases that say so directly: the budget floor, the band's ends, the clamp.
  for (int ch = 0; ch < 3; ++ch) {
    // Cases 9, 10 and 11 share a seed and each trace exactly one ray, so their results must be
    // bit-identical.
    EXPECT_EQ(got[3 * 9 + ch], got[3 * 11 + ch]);
    EXPECT_EQ(got[3 * 10 + ch], got[3 * 11 + ch]);
    EXPECT_LE(got[3 * 3 + ch], 8.0f);
  }
  // With the cache on but below the band, the cache value 7 must have no effect. Case 4 has to
  // equal the mirror with the cache switched off.
  const glm::dvec3 rays_only = mirror({"", 0.44f, 1.0f, 3, 5u, false, 0.0f, 1.0f});
  for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(got[3 * 4 + ch], rays_only[ch], 2e-4);
  EXPECT_EQ(gpu::validation_error_count(), 0u);
}

}  // namespace
