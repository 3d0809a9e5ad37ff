// The shared shader library: every header section compiles under each define
// set the pipelines use and declares only what its gates open; the software
// and ray-query voxel traces agree with each other and with a host DDA; the
// pure helpers (random numbers, jitter, octahedral normals, sampling,
// reprojection, swizzle, G-buffer records, GGX, dynamic-instance motion)
// match host mirrors of their formulas.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <glm/glm.hpp>

#include "platform/gpu/gpu_fixture.hpp"
#include "render/kernel_fixture.hpp"
#include "platform/gpu/spirv_reflect.hpp"
#include "render/renderer/params.hpp"
#include "render/renderer/pipeline_key.hpp"
#include "render/renderer/shader_compile.hpp"
#include "render/renderer/staging.hpp"
#include "render/scene/accel_build.hpp"
#include "render/scene/grid.hpp"
#include "render/scene/leap_size.hpp"
#include "render/scene/scene_pack.hpp"
#include "support/host_dda.hpp"

using namespace kelvo_render;
using kelvo_core::Color;
using kelvo_core::Material;
using kelvo_core::MaterialModel;

namespace {

constexpr float kVoxel = 1.0f / 16.0f;
const char* const kRq = "#extension GL_EXT_ray_query : require\n";

// A test body after the real header (and the dynamic-instance domain when
// asked), assembled exactly as a pass is.
std::string source_of(const std::string& defines, const std::string& body, bool dyn = false) {
  static const DomainPiece kDyn[] = {DomainPiece::DynVoxel};
  return assemble(defines, dyn ? std::span<const DomainPiece>(kDyn) : std::span<const DomainPiece>(), body);
}

std::set<uint32_t> declared_bindings(const std::string& source) {
  auto c = pipelines::make_compiler();
  const auto words = pipelines::compile_spirv(c, source, false);
  pipelines::drop_compiler(std::move(c));
  const auto reflection = gpu::reflect_spirv(words);
  std::set<uint32_t> out;
  if (!reflection) return out;
  for (const auto& b : reflection->bindings) out.insert(b.binding);
  return out;
}

// ---------------------------------------------------------------------------
// Host mirrors.

uint32_t pcg_host(uint32_t& state) {
  state = state * 747796405u + 2891336453u;
  uint32_t word = ((state >> ((state >> 28u) + 4u)) ^ state) * 277803737u;
  return (word >> 22u) ^ word;
}

uint32_t seed_host(uint32_t x, uint32_t y, uint32_t frame) {
  uint32_t h = x * 1973u + y * 9277u + frame * 26699u;
  h ^= h << 13u;
  h ^= h >> 17u;
  h ^= h << 5u;
  return h | 1u;
}

double radical_inverse(uint32_t i, uint32_t b) {
  double f = 1.0, r = 0.0;
  while (i > 0) {
    f /= b;
    r += f * (i % b);
    i /= b;
  }
  return r;
}

glm::dvec2 jitter_host(uint32_t frame, uint32_t phases) {
  const uint32_t i = phases > 0 ? frame % phases + 1 : frame + 1;
  return {radical_inverse(i, 2) - 0.5, radical_inverse(i, 3) - 0.5};
}

// The host DDA (support/host_dda.hpp) is the reference for both traces.
using host_dda::HostHit;
using host_dda::host_trace;

// ---------------------------------------------------------------------------
// The test scene, in grid coordinates (one unit = one voxel).

enum Mat : uint32_t { kStone = 1, kRed = 2, kChrome = 3, kGlass = 4, kLamp = 5 };

kelvo_core::MaterialRegistry test_materials() {
  kelvo_core::MaterialRegistry r;
  r.add(Material{});  // entry 0 is never drawn
  r.add(Material::diffuse(Color::linear(0.5f, 0.5f, 0.5f)));
  r.add(Material::diffuse(Color::linear(0.8f, 0.1f, 0.1f)));
  Material chrome;
  chrome.albedo = Color::linear(0.9f, 0.9f, 0.9f);
  chrome.metallic = 1.0f;
  chrome.roughness = 0.05f;
  chrome.model = MaterialModel::Metallic;
  r.add(chrome);
  Material glass;
  glass.albedo = Color::linear(1.0f, 1.0f, 1.0f);
  glass.roughness = 0.0f;
  glass.transparency = 1.0f;
  glass.ior = 1.5f;
  glass.model = MaterialModel::Dielectric;
  r.add(glass);
  Material lamp;
  lamp.albedo = Color::linear(1.0f, 0.9f, 0.7f);
  lamp.emission = Color::linear(4.0f, 3.0f, 2.0f);
  lamp.model = MaterialModel::Emissive;
  r.add(lamp);
  return r;
}

void fill(VoxelGrid& g, glm::ivec3 lo, glm::ivec3 hi, uint32_t m) {
  for (int z = lo.z; z < hi.z; ++z)
    for (int y = lo.y; y < hi.y; ++y)
      for (int x = lo.x; x < hi.x; ++x) g.voxels[g.index({x, y, z})] = m;
}

// A floor and boxes in the first 64 columns, a box past an empty 64^3 block,
// a glass slab in front of a wall, an emissive cube, a lone glass voxel and a
// short wall at the back of its brick.
VoxelGrid test_grid() {
  VoxelGrid g(glm::ivec3(136, 40, 72), glm::vec3(-2.0f, -1.0f, 3.0f), test_materials());
  fill(g, {0, 0, 0}, {64, 2, 72}, kStone);
  fill(g, {10, 2, 10}, {18, 12, 22}, kRed);
  fill(g, {30, 2, 40}, {34, 30, 60}, kChrome);
  fill(g, {44, 2, 24}, {46, 14, 36}, kGlass);
  fill(g, {48, 2, 20}, {50, 14, 40}, kStone);
  fill(g, {20, 16, 30}, {24, 20, 34}, kLamp);
  fill(g, {128, 4, 8}, {134, 20, 40}, kRed);
  fill(g, {58, 20, 50}, {60, 24, 54}, kStone);
  g.voxels[g.index({60, 10, 10})] = kGlass;
  return g;
}

struct Ray {
  glm::vec3 origin;  // grid units
  glm::vec3 dir;
  float max_dist;  // world units, for the shadow trace
};

glm::vec3 to_world(const VoxelGrid& g, glm::vec3 grid_pos) { return g.origin + grid_pos * kVoxel; }

// What one trace returned, with the hit voxel recovered from the entry point:
// a small step against the face normal lands inside the voxel entered.
struct GpuHit {
  bool hit = false;
  uint32_t mat = 0;
  glm::ivec3 voxel{0};
  glm::ivec3 normal{0};
  glm::vec3 pos{0.0f};
  bool operator==(const GpuHit& o) const {
    return hit == o.hit && (!hit || (mat == o.mat && voxel == o.voxel && normal == o.normal));
  }
};

struct RayResult {
  GpuHit voxels, opaque;
  bool shadow = false;
};

std::ostream& operator<<(std::ostream& os, const GpuHit& h) {
  if (!h.hit) return os << "miss";
  return os << "mat " << h.mat << " voxel (" << h.voxel.x << "," << h.voxel.y << "," << h.voxel.z << ") normal ("
            << h.normal.x << "," << h.normal.y << "," << h.normal.z << ")";
}

const char* const kTraceBody = R"(
layout(std430, set = 0, binding = 90) buffer Out { float outv[]; };
layout(std430, set = 0, binding = 91) readonly buffer Rays { vec4 rays[]; };

void putHit(uint b, bool h, vec3 p, vec3 n, uint m) {
  outv[b] = h ? 1.0 : 0.0;
  outv[b + 1u] = float(m);
  outv[b + 2u] = p.x; outv[b + 3u] = p.y; outv[b + 4u] = p.z;
  outv[b + 5u] = n.x; outv[b + 6u] = n.y; outv[b + 7u] = n.z;
}

void main() {
  uint i = gl_WorkGroupID.x * 64u + gl_LocalInvocationIndex;
  if (i >= uint(rays.length()) / 2u) return;
  vec3 ro = rays[2u * i].xyz;
  float maxDist = rays[2u * i].w;
  vec3 rd = rays[2u * i + 1u].xyz;
  vec3 p, n;
  uint m;
  uint b = i * 20u;
  bool h = traceVoxels(ro, rd, p, n, m);
  putHit(b, h, p, n, m);
  h = traceOpaque(ro, rd, p, n, m);
  putHit(b + 8u, h, p, n, m);
  outv[b + 16u] = traceShadow(ro, rd, maxDist) ? 1.0 : 0.0;
}
)";

// ---------------------------------------------------------------------------

class ShaderLibTest : public render_test::KernelTest {
 protected:
  // One dispatch of `pipeline` with the Common block and push constants given.
  void run(const std::shared_ptr<gpu::ComputePipeline>& pipeline, const params::Common& common,
           std::vector<gpu::DescriptorWrite> writes, uint32_t gx, uint32_t gy = 1,
           const params::PushConstants& push = {}) {
    writes.push_back(uniform(0, common));
    dispatch(pipeline, std::move(writes), gx, gy, push);
  }
};

// The scene uploaded as the renderer does: voxels, material table, the three
// occupancy levels and the leap sizes, and the brick list with its acceleration structures.
struct SceneOnGpu {
  VoxelGrid grid;
  std::vector<glm::vec4> mats;
  std::vector<gpu::DescriptorWrite> writes;
  accel::SceneAccel accel;
  params::Common common;
};

class TraversalTest : public ShaderLibTest {
 protected:
  SceneOnGpu upload(VoxelGrid grid) {
    SceneOnGpu s;
    s.grid = std::move(grid);
    const VoxelGrid& g = s.grid;
    Stager stager = Stager::create(device);
    const VkBufferUsageFlags usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    s.mats = scene_pack::material_table(g.materials);
    const OccupancyPyramid occ = g.occupancy_pyramid();
    auto vox = stager.upload_now<uint32_t>(usage, g.voxels);
    auto mats = stager.upload_now<glm::vec4>(usage, s.mats);
    auto o1 = stager.upload_now<uint32_t>(usage, occ.level1);
    auto o2 = stager.upload_now<uint32_t>(usage, occ.level2);
    auto o3 = stager.upload_now<uint32_t>(usage, occ.level3);
    auto leap = stager.upload_now<uint32_t>(usage, leap_size::build(leap_size::view(occ)));
    s.accel = accel::build_scene_tlas(device, stager, g);
    s.writes = {gpu::DescriptorWrite::storage_buffer(1, vox),
                gpu::DescriptorWrite::storage_buffer(3, mats),
                gpu::DescriptorWrite::storage_buffer(23, o1),
                gpu::DescriptorWrite::storage_buffer(24, o2),
                gpu::DescriptorWrite::storage_buffer(25, o3),
                gpu::DescriptorWrite::storage_buffer(75, leap),
                gpu::DescriptorWrite::acceleration_structure(36, s.accel.tlas),
                gpu::DescriptorWrite::storage_buffer(37, s.accel.brick_buf)};
    s.common.u_resolution = {64, 64};
    s.common.u_grid_dim = {g.dim.x, g.dim.y, g.dim.z};
    s.common.u_grid_origin = {g.origin.x, g.origin.y, g.origin.z};
    s.common.u_voxel_size = kVoxel;
    return s;
  }

  std::vector<RayResult> trace(const SceneOnGpu& s, const std::string& defines, const std::vector<Ray>& rays) {
    auto pipeline = pipelines::compile_source(device, source_of(defines, kTraceBody), false);
    std::vector<glm::vec4> packed;
    for (const Ray& r : rays) {
      packed.emplace_back(to_world(s.grid, r.origin), r.max_dist);
      packed.emplace_back(r.dir, 0.0f);
    }
    auto in = host_buffer(packed);
    auto out = out_buffer<float>(rays.size() * 20);
    auto writes = s.writes;
    writes.push_back(gpu::DescriptorWrite::storage_buffer(90, out));
    writes.push_back(gpu::DescriptorWrite::storage_buffer(91, in));
    run(pipeline, s.common, writes, static_cast<uint32_t>((rays.size() + 63) / 64));
    const std::vector<float> v = out.read();
    std::vector<RayResult> results(rays.size());
    auto decode = [&](size_t b) {
      GpuHit h;
      h.hit = v[b] != 0.0f;
      h.mat = static_cast<uint32_t>(v[b + 1]);
      h.pos = {v[b + 2], v[b + 3], v[b + 4]};
      h.normal = glm::ivec3(glm::round(glm::vec3(v[b + 5], v[b + 6], v[b + 7])));
      const glm::vec3 gpos = (h.pos - s.grid.origin) / kVoxel;
      h.voxel = glm::ivec3(glm::floor(gpos - 0.01f * glm::vec3(h.normal)));
      return h;
    };
    for (size_t i = 0; i < rays.size(); ++i) {
      results[i].voxels = decode(i * 20);
      results[i].opaque = decode(i * 20 + 8);
      results[i].shadow = v[i * 20 + 16] != 0.0f;
    }
    return results;
  }
};

GpuHit from_host(const HostHit& h) {
  GpuHit g;
  g.hit = h.hit;
  g.mat = h.mat;
  g.voxel = h.voxel;
  g.normal = h.normal;
  return g;
}

// Named rays with the outcome each must show, on top of the host comparison.
struct SpecialRays {
  size_t inside, miss, glass, lamp, leap, short_shadow, long_shadow, down, along_x;
};

std::vector<Ray> fan_and_specials(SpecialRays& s) {
  std::vector<Ray> rays;
  // A fan from above the floor looking across the scene.
  const glm::vec3 eye(6.3f, 22.7f, 5.1f);
  for (int a = 0; a < 16; ++a) {
    for (int b = 0; b < 12; ++b) {
      const float yaw = 0.13f + 1.37f * a / 15.0f;
      const float pitch = -0.93f + 1.1f * b / 11.0f;
      rays.push_back({eye, {std::cos(pitch) * std::cos(yaw), std::sin(pitch), std::cos(pitch) * std::sin(yaw)}, 3.0f});
    }
  }
  auto add = [&](Ray r) {
    rays.push_back(r);
    return rays.size() - 1;
  };
  s.inside = add({{13.3f, 6.6f, 15.2f}, {0.6f, 0.3f, -0.74f}, 100.0f});
  s.miss = add({{-10.0f, 20.0f, 30.0f}, {-1.0f, 0.2f, 0.1f}, 100.0f});
  s.glass = add({{40.5f, 8.3f, 30.2f}, {1.0f, 0.01f, 0.02f}, 100.0f});
  s.lamp = add({{22.1f, 18.2f, 26.5f}, {0.02f, 0.03f, 1.0f}, 100.0f});
  s.leap = add({{66.3f, 10.2f, 20.4f}, {1.0f, 0.005f, 0.01f}, 100.0f});
  // Ends at x = 57, inside the brick x 56..59 whose wall starts at x = 58.
  s.short_shadow = add({{50.5f, 21.5f, 51.5f}, {1.0f, 0.0f, 0.0f}, (57.0f - 50.5f) * kVoxel});
  s.long_shadow = add({{50.5f, 21.5f, 51.5f}, {1.0f, 0.0f, 0.0f}, 100.0f});
  s.down = add({{5.5f, 30.5f, 5.5f}, {0.0f, -1.0f, 0.0f}, 100.0f});
  s.along_x = add({{0.5f, 6.5f, 15.5f}, {1.0f, 0.0f, 0.0f}, 100.0f});
  return rays;
}

}  // namespace

// Every section compiles inside the assembled header under each define set
// the pipelines use, and a gate that is not set hides its declarations, so a
// pass's reflected layout holds only what it opened.
TEST(ShaderLib, HeaderCompilesUnderEveryDefineSetAndGatesItsBindings) {
  const std::string body =
      "layout(std430, set = 0, binding = 90) buffer Out { float o[]; };\n"
      "void main() {\n"
      "  vec3 p, n; uint m;\n"
      "  uint s = seedFrom(gl_GlobalInvocationID.xy, uFrame);\n"
      "  bool a = traceVoxels(vec3(0), cosineHemisphere(vec3(0, 1, 0), s), p, n, m);\n"
      "  bool b = traceOpaque(vec3(0), vec3(1, 0, 0), p, n, m);\n"
      "  bool c = traceShadow(vec3(0), vec3(1, 0, 0), 2.0);\n"
      "  ivec2 pp; vec2 pf;\n"
      "  bool r = reproject(p, pp) && reprojectF(p, pf);\n"
      "  int i = pixelIndex(uvec2(swizzledPix()));\n"
      "  gStore(i, p, m, n, 1);\n"
      "  o[0] = float(a) + float(b) + float(c) + float(r) + evalBRDF(n, n, n, getMaterial(m)).x\n"
      "       + gNrm(i).x + gPrevNrm(i).y + float(gDenoise(i)) + luminance(matAlbedo(m) + matEmission(m))\n"
      "       + prevGbufferSampleOffset().x + unpackOct(packOct(n)).z + float(voxelIndex(p));\n"
      "}\n";
  const std::string all_gates =
      "#define D_GMOD\n#define D_RAW\n#define D_DEMOD\n#define MOTION_VEC\n#define D_COL4\n"
      "#define D_GRAD\n#define D_HDENOISE\n#define STBN\n";
  // A body touching every gated helper, for the define set that opens them all.
  const std::string gated_body =
      "layout(std430, set = 0, binding = 90) buffer Out { float o[]; };\n"
      "void main() {\n"
      "  gStoreMod(0, vec3(1), vec3(2));\n"
      "  raw3Store(0, vec3(1));\n"
      "  demodStore(0, vec3(1), vec3(2));\n"
      "  motionStore(0, true, ivec2(1));\n"
      "  ivec2 q;\n"
      "  c4Store(0, c4Load(1).rgb, float(c4LoadH(1).w));\n"
      "  geoHStore(0, viewZ(vec3(1)), vec3(0, 0, 1), true);\n"
      "  lumaCurStore(0, 1.0);\n"
      "  gradStore(uvec2(0), 1.0);\n"
      "  o[0] = gTint(0).x + gRefl(0).x + finalAtPixel(ivec2(0)).x + float(motionLoad(0, q)) + geoHz(0) + geoHn(0).x\n"
      "       + geoHdn(0) + float(hIndex(uvec2(1))) + lumaPrevLoad(0) + gradAt(uvec2(3))\n"
      "       + stbnSample(uvec2(1), 2u).x + dynObjectDelta(vec3(0)).x;\n"
      "}\n";
  const std::set<uint32_t> base = {0, 1, 2, 3, 4, 5, 23, 24, 25, 75, 90};
  auto with = [&](std::set<uint32_t> extra) {
    extra.insert(base.begin(), base.end());
    return extra;
  };
  struct Case {
    std::string defines;
    std::set<uint32_t> bindings;
  };
  const std::string rq = std::string(kRq) + "#define D_TLAS\n#define TRACE_RQ\n";
  const std::vector<Case> cases = {
      {"", base},
      {rq, with({36, 37})},
      {rq + "#define SHADOW_SW\n", with({36, 37})},
      {"#define NO_SKIP\n", base},
      {"#define TRACE_PARITY\n#define NO_JITTER\n", base},
      {rq + "#define TRACE_PARITY\n#define NO_SKIP\n", with({36, 37})},
      {"#define GBUF_OCT\n#define DLSS_UPSCALE\n", base},
      {"#define SHADOW_BIAS (0.02)\n#define TAA_ALPHA 0.1\n", base},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.defines);
    EXPECT_EQ(declared_bindings(source_of(c.defines, body)), c.bindings);
  }
  EXPECT_EQ(declared_bindings(source_of(all_gates + "#define GBUF_OCT\n", gated_body, true)),
            with({9, 10, 11, 22, 26, 27, 28, 29, 32, 38, 39, 40, 57, 58}));
}

// The key property: software DDA and ray-query brick march find the same
// voxel, face and material for every ray, both equal to a host DDA; the
// diagnostic variants (no skipping, per-block re-initialisation, software
// shadows) change nothing either.
TEST_F(TraversalTest, SoftwareAndRayQueryTracesAgreeWithHostDda) {
  const SceneOnGpu s = upload(test_grid());
  SpecialRays sp{};
  const std::vector<Ray> rays = fan_and_specials(sp);

  const std::string rq = std::string(kRq) + "#define D_TLAS\n#define TRACE_RQ\n";
  const std::vector<std::string> variants = {"", "#define NO_SKIP\n", "#define TRACE_PARITY\n", rq,
                                             rq + "#define SHADOW_SW\n"};
  std::vector<std::vector<RayResult>> got;
  for (const auto& d : variants) got.push_back(trace(s, d, rays));

  int voxel_hits = 0, opaque_through_glass = 0, shadowed = 0;
  for (size_t i = 0; i < rays.size(); ++i) {
    SCOPED_TRACE("ray " + std::to_string(i));
    const Ray& r = rays[i];
    const glm::vec3 ro = to_world(s.grid, r.origin);
    const GpuHit want_v = from_host(host_trace(s.grid, s.mats, ro, r.dir, 1e30, 0));
    const GpuHit want_o = from_host(host_trace(s.grid, s.mats, ro, r.dir, 1e30, 1));
    const bool want_s = host_trace(s.grid, s.mats, ro, r.dir, r.max_dist, 2).hit;
    voxel_hits += want_v.hit;
    opaque_through_glass += want_o.hit && want_v.hit && want_v.mat == kGlass;
    shadowed += want_s;
    for (size_t k = 0; k < variants.size(); ++k) {
      SCOPED_TRACE("defines: " + variants[k]);
      const RayResult& g = got[k][i];
      if (i == sp.inside) {
        // A ray starting inside a solid voxel: the software trace reports the
        // x face; the ray query takes the face from the brick's entry slab.
        // Voxel and material agree.
        EXPECT_TRUE(g.voxels.hit);
        EXPECT_EQ(g.voxels.mat, want_v.mat);
        EXPECT_EQ(glm::ivec3(glm::floor(r.origin)), want_v.voxel);
        EXPECT_EQ(glm::ivec3(glm::floor((g.voxels.pos - s.grid.origin) / kVoxel)), want_v.voxel);
        EXPECT_EQ(g.shadow, want_s);
        continue;
      }
      EXPECT_EQ(g.voxels, want_v) << "traceVoxels: " << g.voxels << " want " << want_v;
      EXPECT_EQ(g.opaque, want_o) << "traceOpaque: " << g.opaque << " want " << want_o;
      EXPECT_EQ(g.shadow, want_s) << "traceShadow";
      if (g.voxels.hit) {
        // The hit position is the ray's entry point into the voxel.
        const glm::vec3 d = glm::normalize(r.dir);
        const glm::vec3 along = g.voxels.pos - ro;
        EXPECT_LT(glm::length(along - d * glm::dot(along, d)), 1e-3f);
      }
    }
  }
  // The fan really exercises every path.
  EXPECT_GT(voxel_hits, 100);
  EXPECT_GT(shadowed, 20);
  EXPECT_LT(shadowed, voxel_hits);

  const RayResult& sw = got[0][sp.inside];
  EXPECT_EQ(sw.voxels.normal, glm::ivec3(-1, 0, 0));
  // Stopped at once: the start point advanced by 1e-4 grid units.
  const glm::vec3 start = to_world(s.grid, rays[sp.inside].origin);
  EXPECT_LT(glm::distance(sw.voxels.pos, start + glm::normalize(rays[sp.inside].dir) * (1e-4f * kVoxel)), 1e-5f);

  for (size_t k = 0; k < variants.size(); ++k) {
    SCOPED_TRACE("defines: " + variants[k]);
    const auto& g = got[k];
    EXPECT_FALSE(g[sp.miss].voxels.hit || g[sp.miss].opaque.hit || g[sp.miss].shadow);
    // Glass: seen by traceVoxels, passed by traceOpaque, occludes shadows.
    EXPECT_EQ(g[sp.glass].voxels.mat, kGlass);
    EXPECT_EQ(g[sp.glass].voxels.voxel.x, 44);
    EXPECT_EQ(g[sp.glass].opaque.mat, kStone);
    EXPECT_EQ(g[sp.glass].opaque.voxel.x, 48);
    EXPECT_TRUE(g[sp.glass].shadow);
    // An emitter is a surface but never a shadow caster.
    EXPECT_EQ(g[sp.lamp].voxels.mat, kLamp);
    EXPECT_EQ(g[sp.lamp].opaque.mat, kLamp);
    EXPECT_FALSE(g[sp.lamp].shadow);
    // Across an empty 64^3 block to the far box.
    EXPECT_EQ(g[sp.leap].voxels.mat, kRed);
    EXPECT_EQ(g[sp.leap].voxels.voxel.x, 128);
    EXPECT_EQ(g[sp.leap].voxels.normal, glm::ivec3(-1, 0, 0));
    // A shadow ray ending inside a brick does not see the wall behind its end.
    EXPECT_FALSE(g[sp.short_shadow].shadow);
    EXPECT_TRUE(g[sp.long_shadow].shadow);
    // Axis-aligned rays (zero direction components).
    EXPECT_EQ(g[sp.down].voxels.voxel, glm::ivec3(5, 1, 5));
    EXPECT_EQ(g[sp.down].voxels.normal, glm::ivec3(0, 1, 0));
    EXPECT_EQ(g[sp.along_x].voxels.voxel, glm::ivec3(10, 6, 15));
    EXPECT_EQ(g[sp.along_x].voxels.normal, glm::ivec3(-1, 0, 0));
  }
}

// The 512-iteration cap: without skipping, a wall 590 voxels away is out of
// reach; with skipping the leaps get there, and so does the ray query.
TEST_F(TraversalTest, IterationCapBoundsTheSoftwareMarch) {
  VoxelGrid g(glm::ivec3(600, 8, 8), glm::vec3(0.0f), test_materials());
  fill(g, {590, 0, 0}, {592, 8, 8}, kStone);
  const SceneOnGpu s = upload(std::move(g));
  const std::vector<Ray> rays = {{{0.5f, 3.5f, 3.5f}, {1.0f, 0.0f, 0.0f}, 1000.0f},
                                 {{0.5f, 3.5f, 3.5f}, {1.0f, 0.001f, 0.002f}, 1000.0f}};
  const std::string rq = std::string(kRq) + "#define D_TLAS\n#define TRACE_RQ\n";
  for (const auto& d : {std::string(), rq}) {
    for (const RayResult& r : trace(s, d, rays)) {
      EXPECT_TRUE(r.voxels.hit);
      EXPECT_EQ(r.voxels.voxel.x, 590);
      EXPECT_TRUE(r.shadow);
    }
  }
  for (const RayResult& r : trace(s, "#define NO_SKIP\n", rays)) {
    EXPECT_FALSE(r.voxels.hit);
    EXPECT_FALSE(r.opaque.hit);
    EXPECT_FALSE(r.shadow);
  }
}

// A ray through a voxel edge enters two faces at once, and the leap out of an
// empty block names one of them. Whichever voxel a trace
// reports, the face it reports must open onto a cell the ray passed: a face
// buried against a solid neighbour gives shading a normal pointing into rock
// (a black line across the grass without jitter).
TEST_F(TraversalTest, AHitOnAnEdgeReportsAFaceTheRayCameThrough) {
  VoxelGrid g(glm::ivec3(16, 16, 16), glm::vec3(0.0f), test_materials());
  // Edge: the ray passes exactly through (4, 4, 1.5); the -x face of (4, 3, 1)
  // lies against (3, 3, 1).
  g.voxels[g.index({4, 3, 1})] = kStone;
  g.voxels[g.index({3, 3, 1})] = kStone;
  const SceneOnGpu s = upload(std::move(g));
  const std::vector<Ray> rays = {{{2.0f, 6.0f, 1.5f}, {1.0f, -1.0f, 0.0f}, 100.0f}};
  const std::string rq = std::string(kRq) + "#define D_TLAS\n#define TRACE_RQ\n";
  for (const auto& d : {std::string(), std::string("#define TRACE_PARITY\n"), rq}) {
    SCOPED_TRACE("defines: " + d);
    const std::vector<RayResult> got = trace(s, d, rays);
    for (size_t i = 0; i < rays.size(); ++i) {
      SCOPED_TRACE("ray " + std::to_string(i));
      const GpuHit& h = got[i].voxels;
      ASSERT_TRUE(h.hit);
      EXPECT_EQ(h.mat, kStone);
      EXPECT_EQ(s.grid.voxels[s.grid.index(h.voxel)], kStone) << h;
      EXPECT_EQ(s.grid.voxels[s.grid.index(h.voxel + h.normal)], 0u) << h;
    }
  }
}

// ---------------------------------------------------------------------------
// Pure helpers, each against a host mirror of its formula.

namespace {

const glm::vec3 kOctNormals[] = {{0, 0, -1}, {0, 0, 1}, {1, 0, 0}, {0, -1, 0}, {1, 2, 3}, {-3, 0.5f, -2},
                                 {0.3f, -0.7f, -0.1f}, {-1, -1, -1e-3f}};
const glm::vec3 kCosNormals[] = {{0, 1, 0}, {0, 0, 1}, {1, -2, 0.5f}};
const glm::ivec2 kPixels[] = {{1, 1}, {63, 47}, {17, 5}, {40, 30}, {1, 46}, {62, 1}};
constexpr int kSamples = 4096;
constexpr float kReprojectDist = 3.7f;

const char* const kHelperBody = R"(
layout(std430, set = 0, binding = 90) buffer Out { uint o[]; };
layout(std430, set = 0, binding = 91) buffer Count { uint counts[]; };

void putF(uint i, float v) { o[i] = floatBitsToUint(v); }
void put3(uint i, vec3 v) { putF(i, v.x); putF(i + 1u, v.y); putF(i + 2u, v.z); }

const vec3 kOct[8] = vec3[8](vec3(0, 0, -1), vec3(0, 0, 1), vec3(1, 0, 0), vec3(0, -1, 0), vec3(1, 2, 3),
                             vec3(-3, 0.5, -2), vec3(0.3, -0.7, -0.1), vec3(-1, -1, -1e-3));
const vec3 kCos[3] = vec3[3](vec3(0, 1, 0), vec3(0, 0, 1), vec3(1, -2, 0.5));
const ivec2 kPix[6] = ivec2[6](ivec2(1, 1), ivec2(63, 47), ivec2(17, 5), ivec2(40, 30), ivec2(1, 46), ivec2(62, 1));

void main() {
  // Every pixel of the swizzled dispatch exactly once.
  ivec2 sp = swizzledPix();
  atomicAdd(counts[sp.y * int(gl_NumWorkGroups.x * 8u) + sp.x], 1u);
  if (gl_GlobalInvocationID.x != 0u || gl_GlobalInvocationID.y != 0u) return;

  uint s = 0u;
  o[1] = pcg(s);
  o[0] = s;
  o[2] = pcg(s);
  o[3] = pcg(s);
  o[4] = pcg(s);
  s = 12345u;
  putF(5, randf(s));
  o[6] = seedFrom(uvec2(0, 0), 0u);
  o[7] = seedFrom(uvec2(3, 7), 11u);
  o[8] = seedFrom(uvec2(1919, 1079), 4294967295u);
  o[9] = seedFrom(uvec2(5, 9), uFrame * 16u + 3u);
  putF(10, cameraJitter().x);
  putF(11, cameraJitter().y);
  putF(12, gbufferSampleOffset().x);
  putF(13, gbufferSampleOffset().y);
  putF(14, prevGbufferSampleOffset().x);
  putF(15, prevGbufferSampleOffset().y);
  putF(16, radicalInverse(11u, 2u));
  putF(17, radicalInverse(11u, 3u));

  for (uint k = 0u; k < 8u; ++k) put3(20u + 3u * k, unpackOct(packOct(normalize(kOct[k]))));

  for (uint k = 0u; k < 3u; ++k) {
    vec3 n = normalize(kCos[k]);
    uint rng = 7u + k;
    float sumCos = 0.0, minCos = 1.0, maxErr = 0.0;
    vec3 sumD = vec3(0.0);
    for (int j = 0; j < 4096; ++j) {
      vec3 d = cosineHemisphere(n, rng);
      if (j == 0) put3(50u + 12u * k, d);
      sumCos += dot(d, n);
      minCos = min(minCos, dot(d, n));
      maxErr = max(maxErr, abs(length(d) - 1.0));
      sumD += d;
    }
    putF(53u + 12u * k, sumCos / 4096.0);
    putF(54u + 12u * k, minCos);
    put3(55u + 12u * k, sumD / 4096.0);
    putF(58u + 12u * k, maxErr);
  }

  // A point on each pixel's primary ray, traced as the primary pass does.
  for (uint k = 0u; k < 6u; ++k) {
    vec2 ndc = ((vec2(kPix[k]) + 0.5 + cameraJitter() + GBUF_SS0) / vec2(uResolution)) * 2.0 - 1.0;
    vec3 rd = normalize(uCamForward + uCamRight * (ndc.x * uTanHalfFov * uAspect) + uCamUp * (ndc.y * uTanHalfFov));
    vec3 P = uCamPos + rd * 3.7;
    ivec2 pp;
    vec2 pf;
    o[100u + 5u * k] = reproject(P, pp) ? 1u : 0u;
    o[101u + 5u * k] = uint(pp.x);
    o[102u + 5u * k] = uint(pp.y);
    o[103u + 5u * k] = reprojectF(P, pf) ? 1u : 0u;
    putF(104u + 5u * k, distance(pf, vec2(kPix[k])));
  }
  ivec2 pp;
  vec2 pf;
  o[140] = (reproject(uPrevCamPos - uPrevCamForward, pp) || reprojectF(uPrevCamPos - uPrevCamForward, pf)) ? 1u : 0u;
  o[141] = reproject(uPrevCamPos + uPrevCamForward + uPrevCamRight * 5.0, pp) ? 1u : 0u;

  Material m = Material(vec3(0.8, 0.5, 0.2), 0.3, vec3(0.0), 0.4, 0.0, 1.0, MODEL_METALLIC);
  vec3 N = vec3(0, 1, 0);
  put3(150u, evalBRDF(N, normalize(vec3(0.3, 1, 0.2)), normalize(vec3(-0.5, 1, 0.1)), m));
  m.roughness = 0.0;
  m.metallic = 0.0;
  put3(153u, evalBRDF(N, normalize(vec3(-0.7, 0.2, 0.0)), normalize(vec3(0.7, 0.2, 0.0)), m));
  put3(156u, evalBRDF(N, normalize(vec3(0.3, -0.1, 0.2)), normalize(vec3(-0.5, 1, 0.1)), m));

  // Boxes: 0 = [0,1]^3 moving (1,2,3); 1 = [0.5,2]^3 moving (-4,-5,-6).
  put3(170u, dynObjectDelta(vec3(1.0, 0.0, 0.5)));
  put3(173u, dynObjectDelta(vec3(0.75)));
  put3(176u, dynObjectDelta(vec3(1.5, 2.0, 1.5)));
  put3(179u, dynObjectDelta(vec3(2.5, 1.0, 1.0)));
  put3(182u, dynObjectDelta(vec3(-0.001, 0.5, 0.5)));
}
)";

// The mirrors of the jitter and sampling formulas, in float as the GPU does.
glm::vec3 cosine_first_host(glm::vec3 n, uint32_t rng) {
  const float u1 = float(pcg_host(rng)) * (1.0f / 4294967296.0f);
  const float u2 = float(pcg_host(rng)) * (1.0f / 4294967296.0f);
  const float r = std::sqrt(u1), phi = 2.0f * 3.14159265359f * u2, z = std::sqrt(std::max(0.0f, 1.0f - u1));
  const glm::vec3 up = std::abs(n.z) < 0.999f ? glm::vec3(0, 0, 1) : glm::vec3(1, 0, 0);
  const glm::vec3 t = glm::normalize(glm::cross(up, n));
  const glm::vec3 b = glm::cross(n, t);
  return glm::normalize(t * (r * std::cos(phi)) + b * (r * std::sin(phi)) + n * z);
}

glm::vec3 brdf_host(glm::vec3 N, glm::vec3 wi, glm::vec3 wo, glm::vec3 albedo, float metallic, float roughness) {
  const float NoL = glm::dot(N, wi), NoV = glm::dot(N, wo);
  if (NoL <= 0 || NoV <= 0) return glm::vec3(0);
  const glm::vec3 H = glm::normalize(wi + wo);
  const float NoH = std::max(glm::dot(N, H), 0.0f), VoH = std::max(glm::dot(wo, H), 0.0f);
  const float a = std::max(roughness * roughness, 1e-3f), a2 = a * a;
  const float d = NoH * NoH * (a2 - 1) + 1;
  const float D = a2 / (3.14159265359f * d * d);
  const float V = 0.5f / std::max(NoL * std::sqrt(NoV * NoV * (1 - a2) + a2) + NoV * std::sqrt(NoL * NoL * (1 - a2) + a2), 1e-5f);
  const glm::vec3 F0 = glm::mix(glm::vec3(0.04f), albedo, metallic);
  const glm::vec3 F = F0 + (1.0f - F0) * std::pow(std::clamp(1 - VoH, 0.0f, 1.0f), 5.0f);
  const glm::vec3 diffuse = (1.0f - F) * (1 - metallic) * albedo / 3.14159265359f;
  return (diffuse + D * V * F) * NoL;
}

float bits_f(uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}
glm::vec3 bits3(const std::vector<uint32_t>& o, size_t i) { return {bits_f(o[i]), bits_f(o[i + 1]), bits_f(o[i + 2])}; }

void expect_near3(glm::vec3 got, glm::vec3 want, float tol) {
  EXPECT_NEAR(got.x, want.x, tol);
  EXPECT_NEAR(got.y, want.y, tol);
  EXPECT_NEAR(got.z, want.z, tol);
}

}  // namespace

TEST_F(ShaderLibTest, HelpersMatchTheirHostMirrors) {
  const uint32_t gx = 37, gy = 5;  // not a multiple of the 16-group swizzle tile
  for (const char* defines : {"", "#define NO_JITTER\n"}) {
    SCOPED_TRACE(defines);
    const bool no_jitter = *defines != '\0';
    auto pipeline = pipelines::compile_source(device, source_of(defines, kHelperBody, true), false);
    const std::vector<glm::vec4> obb = {{0, 0, 0, 0}, {1, 1, 1, 0}, {1, 2, 3, 0},
                                        {0.5f, 0.5f, 0.5f, 0}, {2, 2, 2, 0}, {-4, -5, -6, 0}};
    auto obb_buf = host_buffer(obb);
    // (frame, phases, live instances): the last count exceeds the boxes bound.
    struct Run {
      uint32_t frame, phases, dyn_count;
    };
    for (const Run run_cfg : {Run{0, 0, 2}, Run{2, 0, 0}, Run{3, 0, 7}, Run{7, 8, 2}, Run{15, 8, 2}}) {
      SCOPED_TRACE("frame " + std::to_string(run_cfg.frame) + " phases " + std::to_string(run_cfg.phases));
      params::Common common;
      common.u_resolution = {64, 48};
      common.u_frame = run_cfg.frame;
      common.u_jitter_phases = run_cfg.phases;
      const glm::vec3 fwd = glm::normalize(glm::vec3(0.3f, -0.2f, -1.0f));
      const glm::vec3 right = glm::normalize(glm::cross(fwd, glm::vec3(0, 1, 0)));
      const glm::vec3 up = glm::cross(right, fwd);
      common.u_cam_pos = common.u_prev_cam_pos = {1.5f, 2.0f, 7.0f};
      common.u_cam_forward = common.u_prev_cam_forward = {fwd.x, fwd.y, fwd.z};
      common.u_cam_right = common.u_prev_cam_right = {right.x, right.y, right.z};
      common.u_cam_up = common.u_prev_cam_up = {up.x, up.y, up.z};
      common.u_tan_half_fov = common.u_prev_tan_half_fov = 0.6f;
      common.u_aspect = common.u_prev_aspect = 64.0f / 48.0f;

      auto out = out_buffer<uint32_t>(200);
      auto counts = out_buffer<uint32_t>(size_t{gx} * 8 * gy * 8);
      const uint32_t dyn_count = run_cfg.dyn_count;
      auto dyn = uniforms->upload<uint32_t>(std::span<const uint32_t>(&dyn_count, 1)).value_or_fatal();
      run(pipeline, common,
          {gpu::DescriptorWrite::storage_buffer(90, out), gpu::DescriptorWrite::storage_buffer(91, counts),
           gpu::DescriptorWrite::storage_buffer(57, obb_buf), gpu::DescriptorWrite::uniform_buffer(58, dyn)},
          gx, gy);
      const std::vector<uint32_t> o = out.read();

      const std::vector<uint32_t> c = counts.read();
      EXPECT_EQ(std::count(c.begin(), c.end(), 1u), static_cast<long>(c.size()));

      // Random numbers: pcg from state 0 steps to 2891336453.
      uint32_t st = 0;
      const uint32_t first = pcg_host(st);
      EXPECT_EQ(o[0], 2891336453u);
      EXPECT_EQ(o[1], first);
      for (int k = 2; k <= 4; ++k) EXPECT_EQ(o[k], pcg_host(st));
      st = 12345u;
      EXPECT_EQ(bits_f(o[5]), float(pcg_host(st)) * (1.0f / 4294967296.0f));
      EXPECT_EQ(o[6], 1u);  // a zero hash still gets its lowest bit
      EXPECT_EQ(o[7], seed_host(3, 7, 11));
      EXPECT_EQ(o[8], seed_host(1919, 1079, 4294967295u));
      EXPECT_EQ(o[9], seed_host(5, 9, run_cfg.frame * 16 + 3));
      for (int k = 6; k <= 9; ++k) EXPECT_EQ(o[k] & 1u, 1u);

      // Jitter: Halton (2, 3) at the cycling index, and the fixed sub-sample.
      const glm::dvec2 jit = no_jitter ? glm::dvec2(0) : jitter_host(run_cfg.frame, run_cfg.phases);
      const glm::dvec2 prev = no_jitter ? glm::dvec2(0) : jitter_host(run_cfg.frame - 1, run_cfg.phases);
      EXPECT_NEAR(bits_f(o[10]), jit.x, 1e-6);
      EXPECT_NEAR(bits_f(o[11]), jit.y, 1e-6);
      EXPECT_NEAR(bits_f(o[12]), jit.x - 0.25, 1e-6);
      EXPECT_NEAR(bits_f(o[13]), jit.y - 0.25, 1e-6);
      EXPECT_NEAR(bits_f(o[14]), prev.x - 0.25, 1e-6);
      EXPECT_NEAR(bits_f(o[15]), prev.y - 0.25, 1e-6);
      EXPECT_NEAR(bits_f(o[16]), radical_inverse(11, 2), 1e-7);  // 0.1101b = 13/16
      EXPECT_NEAR(bits_f(o[17]), radical_inverse(11, 3), 1e-7);

      // Octahedral normals survive the 2 x 16-bit packing; straight down exactly.
      for (size_t k = 0; k < std::size(kOctNormals); ++k)
        expect_near3(bits3(o, 20 + 3 * k), glm::normalize(kOctNormals[k]), 1e-4f);
      EXPECT_EQ(bits3(o, 20), glm::vec3(0, 0, -1));

      // Cosine-weighted hemisphere: E[cos] = 2/3, mean direction 2/3 n, never below.
      for (size_t k = 0; k < std::size(kCosNormals); ++k) {
        const glm::vec3 n = glm::normalize(kCosNormals[k]);
        const size_t b = 50 + 12 * k;
        expect_near3(bits3(o, b), cosine_first_host(n, 7u + uint32_t(k)), 1e-5f);
        EXPECT_NEAR(bits_f(o[b + 3]), 2.0f / 3.0f, 0.02f);
        EXPECT_GE(bits_f(o[b + 4]), 0.0f);
        expect_near3(bits3(o, b + 5), n * (2.0f / 3.0f), 0.03f);
        EXPECT_LT(bits_f(o[b + 8]), 1e-5f);
      }

      // A static camera maps every pixel's primary hit onto the pixel itself,
      // whatever the jitter did between the frames.
      for (size_t k = 0; k < std::size(kPixels); ++k) {
        const size_t b = 100 + 5 * k;
        EXPECT_EQ(o[b], 1u);
        EXPECT_EQ(static_cast<int32_t>(o[b + 1]), kPixels[k].x) << "pixel " << k;
        EXPECT_EQ(static_cast<int32_t>(o[b + 2]), kPixels[k].y) << "pixel " << k;
        EXPECT_EQ(o[b + 3], 1u);
        EXPECT_LT(bits_f(o[b + 4]), 1e-3f);
      }
      EXPECT_EQ(o[140], 0u);  // behind the camera
      EXPECT_EQ(o[141], 0u);  // outside the frustum

      const glm::vec3 N(0, 1, 0);
      expect_near3(bits3(o, 150),
                   brdf_host(N, glm::normalize(glm::vec3(0.3f, 1, 0.2f)), glm::normalize(glm::vec3(-0.5f, 1, 0.1f)),
                             {0.8f, 0.5f, 0.2f}, 0.3f, 0.4f),
                   1e-5f);
      // A mirror-like lobe at its peak: large but finite, and the same value.
      const glm::vec3 peak = brdf_host(N, glm::normalize(glm::vec3(-0.7f, 0.2f, 0)),
                                       glm::normalize(glm::vec3(0.7f, 0.2f, 0)), {0.8f, 0.5f, 0.2f}, 0, 0);
      expect_near3(bits3(o, 153), peak, peak.x * 1e-4f);
      EXPECT_EQ(bits3(o, 156), glm::vec3(0));  // light from below the surface

      // Moving instances: inclusive bounds, first box wins, none -> zero.
      const bool live = run_cfg.dyn_count > 0;
      const glm::vec3 d0 = live ? glm::vec3(1, 2, 3) : glm::vec3(0), d1 = live ? glm::vec3(-4, -5, -6) : glm::vec3(0);
      EXPECT_EQ(bits3(o, 170), d0);
      EXPECT_EQ(bits3(o, 173), d0);
      EXPECT_EQ(bits3(o, 176), d1);
      EXPECT_EQ(bits3(o, 179), glm::vec3(0));
      EXPECT_EQ(bits3(o, 182), glm::vec3(0));
    }
  }
}

// The G-buffer record under GBUF_OCT (6 floats), the colour records in both
// forms, and the gradient halo at an image corner.
TEST_F(ShaderLibTest, PixelRecordsRoundTrip) {
  const std::string body = R"(
layout(std430, set = 0, binding = 90) buffer Out { float o[]; };
void main() {
  if (gl_GlobalInvocationID.x != 0u || gl_GlobalInvocationID.y != 0u) return;
  gStore(2, vec3(1.5, -2.0, 3.25), 7, vec3(0, 0, -1), 3);
  o[0] = float(GSTRIDE);
  o[1] = gPos(2).x; o[2] = gPos(2).y; o[3] = gPos(2).z;
  o[4] = float(gMat(2)); o[5] = float(gHit(2));
  o[6] = gNrm(2).x; o[7] = gNrm(2).y; o[8] = gNrm(2).z;
  o[9] = float(gDenoise(2)) + 2.0 * float(gDenoise(3));
  c4Store(5, vec3(0.25, 1.5, -3.0), 0.125);
  vec4 c = c4Load(5);
  o[10] = c.r; o[11] = c.g; o[12] = c.b; o[13] = c.a;
  o[14] = float(c4LoadH(5).g);
  o[15] = gradAt(uvec2(0, 0));
  o[16] = gradAt(uvec2(uResolution - 1));
  o[17] = gradAt(uvec2(10, 10));
}
)";
  const std::string defines = "#define GBUF_OCT\n#define D_COL4\n#define D_GRAD\n";
  auto pipeline = pipelines::compile_source(device, source_of(defines, body), false);
  // 20 x 14 pixels: 7 x 5 gradient tiles; tile (t.x, t.y) holds t.x + 10 t.y,
  // except the corner tiles' neighbours that are raised to show the halo.
  params::Common common;
  common.u_resolution = {20, 14};
  std::vector<float> grad(7 * 5);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 7; ++x) grad[y * 7 + x] = float(x + 10 * y);
  grad[0 * 7 + 2] = 100.0f;  // two tiles right of the corner: outside its halo
  for (int fp16 : {0, 1}) {
    SCOPED_TRACE("fp16 " + std::to_string(fp16));
    auto g = out_buffer<float>(64);
    auto col = out_buffer<float>(64);
    auto luma = out_buffer<float>(280);
    auto gb = host_buffer(grad);
    auto out = out_buffer<float>(32);
    params::PushConstants push;
    push.u_fp16 = fp16;
    run(pipeline, common,
        {gpu::DescriptorWrite::storage_buffer(4, g), gpu::DescriptorWrite::storage_buffer(5, g),
         gpu::DescriptorWrite::storage_buffer(10, col), gpu::DescriptorWrite::storage_buffer(11, col),
         gpu::DescriptorWrite::storage_buffer(26, luma), gpu::DescriptorWrite::storage_buffer(27, luma),
         gpu::DescriptorWrite::storage_buffer(28, gb), gpu::DescriptorWrite::storage_buffer(90, out)},
        1, 1, push);
    const std::vector<float> o = out.read();
    const std::vector<float> rec = g.read();
    EXPECT_EQ(o[0], 6.0f);
    EXPECT_EQ(std::vector<float>(rec.begin() + 12, rec.begin() + 16), (std::vector<float>{1.5f, -2.0f, 3.25f, 7.0f}));
    EXPECT_EQ(rec[17], 3.0f);
    EXPECT_EQ(rec[18], 0.0f);  // the next record untouched
    EXPECT_EQ((std::vector<float>(o.begin() + 1, o.begin() + 10)),
              (std::vector<float>{1.5f, -2.0f, 3.25f, 7.0f, 3.0f, 0.0f, 0.0f, -1.0f, 1.0f}));
    // All four values are exact in half precision too.
    EXPECT_EQ((std::vector<float>(o.begin() + 10, o.begin() + 14)), (std::vector<float>{0.25f, 1.5f, -3.0f, 0.125f}));
    EXPECT_EQ(o[14], 1.5f);
    const std::vector<float> c = col.read();
    if (fp16) {
      EXPECT_EQ(c[20], 0.0f);  // pixel 5 occupies floats 10 and 11 only
      uint32_t rg;
      std::memcpy(&rg, &c[10], 4);
      EXPECT_EQ(rg, 0x3E003400u);  // half(0.25) = 0x3400, half(1.5) = 0x3E00
    } else {
      EXPECT_EQ((std::vector<float>(c.begin() + 20, c.begin() + 24)), (std::vector<float>{0.25f, 1.5f, -3.0f, 0.125f}));
    }
    EXPECT_EQ(o[15], 11.0f);  // tiles (0..1, 0..1): max 1 + 10
    EXPECT_EQ(o[16], 46.0f);  // tiles (5..6, 3..4)
    EXPECT_EQ(o[17], 44.0f);  // tile (3, 3) sees tiles (2..4, 2..4)
  }
}
