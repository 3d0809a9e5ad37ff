// The cache read shading and the update's bounce use, on the device against
// a host mirror: the faces chosen by the sign of each normal component and
// weighted by N * N, the sample point a quarter voxel into the surface (so
// N = +Y reads face 2 of the voxel below), hit points on voxel edges and
// corners reading the surface voxel hit, faces without an estimate reading
// the caller's fallback while a written dark face stays dark, the
// tangent-plane blend and the prefiltered single-voxel read.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <glm/glm.hpp>
#include <glm/gtc/packing.hpp>

#include "render/kernel_fixture.hpp"

using namespace kelvo_render;

namespace {

constexpr float kVoxel = 1.0f / 16.0f;
constexpr glm::ivec3 kDim{8, 8, 8};
const glm::vec3 kFallback(0.25f, 0.5f, 0.75f);

// Per query: P and the blend radius, then N and the read (0: the blendable
// read, 1: the shading read).
const char* const kBody = R"(
layout(std430, set = 0, binding = 90) buffer Out { vec4 outv[]; };
layout(std430, set = 0, binding = 91) readonly buffer Queries { vec4 queries[]; };
void main() {
  uint i = gl_WorkGroupID.x * 64u + gl_LocalInvocationIndex;
  if (i >= uint(queries.length()) / 2u) return;
  vec4 a = queries[2u * i];
  vec4 b = queries[2u * i + 1u];
  vec3 fallback = vec3(0.25, 0.5, 0.75);
  vec3 e = b.w > 0.5 ? giCacheIrradianceShade(a.xyz, b.xyz, fallback)
                     : giCacheIrradianceR(a.xyz, b.xyz, uint(a.w), fallback);
  outv[i] = vec4(e, 0.0);
}
)";

// The grid and the cache as the host sets them up, and the mirror of the read.
struct Scene {
  std::vector<std::uint32_t> voxels = std::vector<std::uint32_t>(kDim.x * kDim.y * kDim.z, 0u);
  std::vector<std::uint32_t> cache = std::vector<std::uint32_t>(voxels.size() * 12, 0u);

  static bool inside(glm::ivec3 c) { return glm::all(glm::greaterThanEqual(c, glm::ivec3(0))) && glm::all(glm::lessThan(c, kDim)); }
  static std::uint32_t index(glm::ivec3 c) { return static_cast<std::uint32_t>(c.x + kDim.x * (c.y + kDim.y * c.z)); }
  bool solid(glm::ivec3 c) const { return inside(c) && voxels[index(c)] != 0u; }
  void fill(glm::ivec3 lo, glm::ivec3 hi) {
    for (int z = lo.z; z <= hi.z; ++z)
      for (int y = lo.y; y <= hi.y; ++y)
        for (int x = lo.x; x <= hi.x; ++x) voxels[index({x, y, z})] = 1u;
  }
  // A written face: the value with touch count 1.
  void write(glm::ivec3 c, int f, glm::vec3 v) {
    const std::uint32_t b = 12 * index(c) + 2 * f;
    cache[b] = glm::packHalf2x16(glm::vec2(v.r, v.g));
    cache[b + 1] = glm::packHalf2x16(glm::vec2(v.b, 1.0f));
  }
  // A written face with touch count 0, as the update leaves it without warm-up.
  void write_count0(glm::ivec3 c, int f, glm::vec3 v) {
    const std::uint32_t b = 12 * index(c) + 2 * f;
    cache[b] = glm::packHalf2x16(glm::vec2(v.r, v.g));
    cache[b + 1] = glm::packHalf2x16(glm::vec2(v.b, 0.0f)) | 0x80000000u;
  }
  bool written(glm::ivec3 c, int f) const { return cache[12 * index(c) + 2 * f + 1] != 0u; }
  glm::vec3 value(glm::ivec3 c, int f) const {
    const std::uint32_t b = 12 * index(c) + 2 * f;
    const glm::vec2 rg = glm::unpackHalf2x16(cache[b]), bn = glm::unpackHalf2x16(cache[b + 1]);
    return {rg.x, rg.y, bn.x};
  }
};

glm::ivec3 face_normal(int f) {
  glm::ivec3 n(0);
  n[f / 2] = f % 2 == 0 ? 1 : -1;
  return n;
}

glm::ivec3 up_axis(glm::vec3 n) {
  const glm::vec3 a = glm::abs(n);
  if (a.x >= a.y && a.x >= a.z) return {n.x >= 0 ? 1 : -1, 0, 0};
  if (a.y >= a.z) return {0, n.y >= 0 ? 1 : -1, 0};
  return {0, 0, n.z >= 0 ? 1 : -1};
}

int face_of(glm::ivec3 up) {
  for (int f = 0; f < 6; ++f)
    if (face_normal(f) == up) return f;
  return -1;
}

void tangents(glm::ivec3 up, glm::ivec3& ta, glm::ivec3& tb) {
  ta = up.x != 0 ? glm::ivec3(0, 1, 0) : glm::ivec3(1, 0, 0);
  tb = up.z != 0 ? glm::ivec3(0, 1, 0) : glm::ivec3(0, 0, 1);
}

// Host mirror of the read of `cache` (the raw or the filtered one).
struct Mirror {
  const Scene& s;
  const std::vector<std::uint32_t>& cache;

  bool exposed(glm::ivec3 c, glm::ivec3 up) const { return s.solid(c) && !s.solid(c + up); }
  bool written(glm::ivec3 c, int f) const { return cache[12 * Scene::index(c) + 2 * f + 1] != 0u; }
  glm::vec3 value(glm::ivec3 c, int f) const {
    const std::uint32_t b = 12 * Scene::index(c) + 2 * f;
    const glm::vec2 rg = glm::unpackHalf2x16(cache[b]), bn = glm::unpackHalf2x16(cache[b + 1]);
    return {rg.x, rg.y, bn.x};
  }

  // The cell a quarter voxel into the surface, or the exposed neighbour
  // across a cell boundary the point lies on.
  glm::ivec3 cell(glm::vec3 p, glm::vec3 n) const {
    const glm::vec3 g = (p - n * (0.25f * kVoxel)) / kVoxel;
    const glm::ivec3 c(glm::floor(g));
    const glm::ivec3 up = up_axis(n);
    if (exposed(c, up)) return c;
    glm::ivec3 ta, tb;
    tangents(up, ta, tb);
    const glm::vec3 f = g - glm::floor(g);
    auto across = [](float v) { return v < 1e-3f ? -1 : (v > 1.0f - 1e-3f ? 1 : 0); };
    const int da = across(glm::dot(f, glm::vec3(ta))), db = across(glm::dot(f, glm::vec3(tb)));
    if (da != 0 && exposed(c + da * ta, up)) return c + da * ta;
    if (db != 0 && exposed(c + db * tb, up)) return c + db * tb;
    if (da != 0 && db != 0 && exposed(c + da * ta + db * tb, up)) return c + da * ta + db * tb;
    return c;
  }

  std::array<int, 3> faces(glm::vec3 n) const { return {n.x >= 0 ? 0 : 1, n.y >= 0 ? 2 : 3, n.z >= 0 ? 4 : 5}; }

  glm::vec3 face_or(glm::ivec3 c, int f, bool own) const {
    if (!written(c, f) && (own || !s.solid(c + face_normal(f)))) return kFallback;
    return value(c, f);
  }

  glm::vec3 single(glm::ivec3 c, glm::vec3 n) const {
    const glm::vec3 w = n * n;
    const std::array<int, 3> f = faces(n);
    const int own = face_of(up_axis(n));
    return w.x * face_or(c, f[0], f[0] == own) + w.y * face_or(c, f[1], f[1] == own) +
           w.z * face_or(c, f[2], f[2] == own);
  }

  glm::vec3 read(glm::vec3 p, glm::vec3 n, int r) const {
    const glm::ivec3 c0 = cell(p, n);
    if (r > 0) {
      const glm::ivec3 up = up_axis(n);
      glm::ivec3 ta, tb;
      tangents(up, ta, tb);
      const std::array<int, 3> f = faces(n);
      const int own = face_of(up);
      std::array<glm::vec3, 3> sum{};
      glm::vec3 wsum(0.0f);
      bool admitted = false;
      for (int i = -r; i <= r; ++i)
        for (int j = -r; j <= r; ++j) {
          const glm::ivec3 c = c0 + i * ta + j * tb;
          if (!exposed(c, up)) continue;
          admitted = true;
          const float w = static_cast<float>((r + 1 - std::abs(i)) * (r + 1 - std::abs(j)));
          for (int k = 0; k < 3; ++k) {
            if (!written(c, f[k]) && (f[k] == own || !s.solid(c + face_normal(f[k])))) continue;
            sum[k] += w * value(c, f[k]);
            wsum[k] += w;
          }
        }
      if (admitted) {
        glm::vec3 e(0.0f);
        for (int k = 0; k < 3; ++k)
          e += n[k] * n[k] * (wsum[k] > 0.0f ? sum[k] / wsum[k] : face_or(c0, f[k], f[k] == own));
        return e;
      }
    }
    return single(c0, n);
  }
};

struct Query {
  const char* name;
  glm::vec3 p;  // grid units
  glm::vec3 n;
  int blend = 0;
  bool shade = false;
};

class GiReadTest : public render_test::KernelTest {
 protected:
  // Runs the queries against `scene` (and `filtered` as the prefiltered
  // cache when given) with the cache on and the shading read's radius.
  std::vector<glm::vec3> read(const Scene& scene, const std::vector<Query>& queries, std::uint32_t read_blend,
                              const std::vector<std::uint32_t>* filtered = nullptr, std::uint32_t rays = 1) {
    static const DomainPiece kGi[] = {DomainPiece::Gi};
    auto pipeline = compile(filtered ? "#define D_GIF\n" : "", kGi, kBody);
    std::vector<glm::vec4> q;
    for (const Query& x : queries) {
      q.emplace_back(x.p * kVoxel, static_cast<float>(x.blend));
      q.emplace_back(x.n, x.shade ? 1.0f : 0.0f);
    }
    params::Common common;
    common.u_grid_dim = {kDim.x, kDim.y, kDim.z};
    common.u_voxel_size = kVoxel;
    params::Gi gi;
    gi.u_gi_rays = rays;
    gi.u_gi_read_blend = read_blend;
    auto out = out_buffer<glm::vec4>(queries.size());
    dispatch(pipeline,
        {uniform(0, common), uniform(68, gi), uniform(69, params::GiUpdate{}), uniform(70, params::GiSurf{}),
         gpu::DescriptorWrite::storage_buffer(1, host_buffer(scene.voxels)),
         gpu::DescriptorWrite::storage_buffer(48, host_buffer(scene.cache)),
         gpu::DescriptorWrite::storage_buffer(49, host_buffer(std::vector<std::uint32_t>{0u})),
         gpu::DescriptorWrite::storage_buffer(56, host_buffer(filtered ? *filtered : std::vector<std::uint32_t>{0u})),
         gpu::DescriptorWrite::storage_buffer(90, out), gpu::DescriptorWrite::storage_buffer(91, host_buffer(q))},
        static_cast<uint32_t>((queries.size() + 63) / 64));
    std::vector<glm::vec3> got;
    for (const glm::vec4& v : out.read()) got.emplace_back(v);
    return got;
  }

  void expect_near(glm::vec3 got, glm::vec3 want) {
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], want[k], 1e-4f + 1e-3f * std::abs(want[k])) << "channel " << k;
  }
};

// A value unique to each cell and face, exact in half floats.
glm::vec3 tag(glm::ivec3 c, int f) {
  return glm::vec3(1.0f + c.x, 2.0f + c.y, 3.0f + c.z) * 0.125f + glm::vec3(static_cast<float>(f));
}

// A floor two voxels thick (y 0..1) with a step (x 4..7, y 2) and a pillar
// at (1, 2..3, 1); every open face written with its tag, except the faces
// left untouched below.
Scene terrain() {
  Scene s;
  s.fill({0, 0, 0}, {7, 1, 7});
  s.fill({4, 2, 0}, {7, 2, 7});
  s.fill({1, 2, 1}, {1, 3, 1});
  for (int z = 0; z < kDim.z; ++z)
    for (int y = 0; y < kDim.y; ++y)
      for (int x = 0; x < kDim.x; ++x)
        for (int f = 0; f < 6; ++f) {
          const glm::ivec3 c(x, y, z);
          if (s.solid(c) && !s.solid(c + face_normal(f))) s.write(c, f, tag(c, f));
        }
  return s;
}

}  // namespace

TEST_F(GiReadTest, SingleVoxelReadMatchesTheMirror) {
  Scene s = terrain();
  // Untouched: the top of (2, 1, 5) and every face of the pillar's top voxel.
  const glm::ivec3 untouched(2, 1, 5);
  s.cache[12 * Scene::index(untouched) + 4] = s.cache[12 * Scene::index(untouched) + 5] = 0u;
  for (int w = 0; w < 12; ++w) s.cache[12 * Scene::index({1, 3, 1}) + w] = 0u;
  // Written dark: the top of (3, 1, 6) holds 0 with touch count 0.
  s.write_count0({3, 1, 6}, 2, glm::vec3(0.0f));
  const glm::vec3 tilt = glm::normalize(glm::vec3(0.6f, 0.7f, -0.4f));
  const glm::vec3 tilt_neg = glm::normalize(glm::vec3(-0.5f, 0.8f, 0.3f));
  const std::vector<Query> queries = {
      // N = +Y reads face 2 of the voxel below the hit point only.
      {"top face", {2.3f, 2.0f, 2.6f}, {0, 1, 0}},
      // A quarter voxel: 0.2 above the face still reads the voxel below.
      {"a fifth above the face", {2.3f, 2.2f, 2.6f}, {0, 1, 0}},
      {"side of the step", {4.0f, 2.5f, 3.5f}, {-1, 0, 0}},
      {"under the step's edge", {3.5f, 2.0f, 0.5f}, {0, 1, 0}},
      // Faces by the sign of each component, weighted by N * N.
      {"tilted", {6.5f, 3.0f, 5.5f}, tilt},
      {"tilted, negative x", {6.5f, 3.0f, 5.5f}, tilt_neg},
      // Edges and corners: the floor of the sample point is the empty cell
      // over the step's side or the buried voxel under the step.
      {"edge, floor empty", {4.0f, 2.0f, 3.5f}, {0, 1, 0}},
      {"edge, floor under the step", {4.0f, 2.0f - 1e-6f, 3.5f}, {-1, 0, 0}},
      {"edge, float just past it", {4.0f - 2e-5f, 3.0f, 3.5f}, {0, 1, 0}},
      {"corner", {4.0f, 3.0f, 0.0f}, {0, 1, 0}},
      {"corner by the pillar", {2.0f, 2.0f, 2.0f}, {0, 1, 0}},
      // No estimate: the fallback; a written dark face stays dark.
      {"untouched top", {2.5f, 2.0f, 5.5f}, {0, 1, 0}},
      {"untouched tilted", {2.5f, 2.0f, 5.5f}, tilt},
      {"untouched pillar top", {1.5f, 4.0f, 1.5f}, {0, 1, 0}},
      {"written dark", {3.5f, 2.0f, 6.5f}, {0, 1, 0}},
      {"shading read", {2.3f, 2.0f, 2.6f}, {0, 1, 0}, 0, true},
      // A normal that came out wrong on flat ground: the face it looks
      // through is buried and never gets an estimate.
      {"buried face looked through", {3.0f, 2.0f - 1e-6f, 3.5f}, {1, 0, 0}},
  };
  const std::vector<glm::vec3> got = read(s, queries, 0);
  const Mirror m{s, s.cache};
  for (size_t i = 0; i < queries.size(); ++i) {
    SCOPED_TRACE(queries[i].name);
    expect_near(got[i], m.read(queries[i].p * kVoxel, queries[i].n, queries[i].blend));
  }
  // The mirror's own choices on the cases that matter.
  expect_near(got[0], tag({2, 1, 2}, 2));
  expect_near(got[1], tag({2, 1, 2}, 2));
  expect_near(got[6], tag({3, 1, 3}, 2));
  expect_near(got[7], tag({4, 2, 3}, 1));
  expect_near(got[9], tag({4, 2, 0}, 2));
  expect_near(got[11], kFallback);
  expect_near(got[13], kFallback);
  expect_near(got[14], glm::vec3(0.0f));
  expect_near(got[16], kFallback);
}

TEST_F(GiReadTest, BlendAndPrefilteredReadsMatchTheMirror) {
  Scene s = terrain();
  // An untouched tap in the blend of (2, 1, 2) is left out of the mean.
  s.cache[12 * Scene::index({3, 1, 3}) + 5] = 0u;
  s.cache[12 * Scene::index({3, 1, 3}) + 4] = 0u;
  // The blend around a voxel none of whose taps holds an estimate.
  for (int x = 0; x <= 2; ++x)
    for (int z = 5; z <= 7; ++z) s.cache[12 * Scene::index({x, 1, z}) + 5] = 0u;
  const glm::vec3 tilt = glm::normalize(glm::vec3(0.3f, 0.9f, -0.3f));
  const std::vector<Query> queries = {
      {"blend 1", {2.3f, 2.0f, 2.6f}, {0, 1, 0}, 1},
      {"blend 2 at the step", {3.5f, 2.0f, 1.5f}, {0, 1, 0}, 2},
      {"blend 1 tilted", {2.3f, 2.0f, 2.6f}, tilt, 1},
      {"blend 1 with no estimate", {1.5f, 2.0f, 6.5f}, {0, 1, 0}, 1},
      {"blend 1 on the step's side", {4.0f, 2.5f, 3.5f}, {-1, 0, 0}, 1},
  };
  const std::vector<glm::vec3> got = read(s, queries, 0);
  const Mirror m{s, s.cache};
  for (size_t i = 0; i < queries.size(); ++i) {
    SCOPED_TRACE(queries[i].name);
    expect_near(got[i], m.read(queries[i].p * kVoxel, queries[i].n, queries[i].blend));
  }
  expect_near(got[3], kFallback);

  // The shading read without the prefilter blends with the read radius.
  std::vector<Query> shade = queries;
  for (Query& q : shade) q.shade = true;
  const std::vector<glm::vec3> blended = read(s, shade, 1);
  for (size_t i = 0; i < shade.size(); ++i) {
    SCOPED_TRACE(shade[i].name);
    expect_near(blended[i], m.read(shade[i].p * kVoxel, shade[i].n, 1));
  }

  // With the prefilter it reads one voxel of the filtered cache, whatever
  // the radius; here the filtered cache holds other values than the raw one.
  Scene f = s;
  for (std::uint32_t v = 0; v < s.voxels.size(); ++v)
    for (int face = 0; face < 6; ++face) {
      const glm::ivec3 c(v % kDim.x, v / kDim.x % kDim.y, v / (kDim.x * kDim.y));
      if (s.written(c, face)) f.write(c, face, s.value(c, face) * 0.5f + 1.0f);
    }
  const std::vector<glm::vec3> filtered = read(s, shade, 2, &f.cache);
  const Mirror mf{s, f.cache};
  for (size_t i = 0; i < shade.size(); ++i) {
    SCOPED_TRACE(shade[i].name);
    expect_near(filtered[i], mf.read(shade[i].p * kVoxel, shade[i].n, 0));
  }

  // With the cache off every read is 0.
  for (const glm::vec3& v : read(s, shade, 1, nullptr, 0)) expect_near(v, glm::vec3(0.0f));
}
