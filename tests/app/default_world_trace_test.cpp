// The default world on the GPU: the grid build_app bakes, uploaded with the
// renderer's own scene code and bound through its set-0 contributor, traced
// with thousands of random rays by the software DDA and by the ray-query
// brick march; both must agree with the host DDA ray for ray. Also the
// G-buffer's octahedral normal for the zero normal a miss stores.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <cstring>
#include <string>
#include <vector>

#include <glm/glm.hpp>

#include "app/assembly.hpp"
#include "platform/ecs/world.hpp"
#include "platform/gpu/gpu_fixture.hpp"
#include "render/renderer/params.hpp"
#include "render/renderer/pipeline_key.hpp"
#include "render/renderer/shader_compile.hpp"
#include "render/renderer/staging.hpp"
#include "render/scene/grid.hpp"
#include "render/scene/light.hpp"
#include "render/scene/scene_gpu.hpp"
#include "render/scene/scene_pack.hpp"
#include "support/host_dda.hpp"

using namespace kelvo_render;

namespace {

constexpr float kVoxel = 1.0f / kVoxelsPerUnit;
// Entry points agree to well under a thousandth of a voxel (world units).
constexpr double kDistTol = 5e-4 / kVoxelsPerUnit;
const std::string kRayQuery = "#extension GL_EXT_ray_query : require\n#define D_TLAS\n#define TRACE_RQ\n";

// A small deterministic generator (the standard distributions differ between
// libraries, so the rays would too).
struct Rng {
  std::uint64_t s;
  std::uint32_t next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    const std::uint32_t x = static_cast<std::uint32_t>(((s >> 18u) ^ s) >> 27u);
    const std::uint32_t rot = static_cast<std::uint32_t>(s >> 59u);
    return (x >> rot) | (x << ((32u - rot) & 31u));
  }
  float uniform(float lo, float hi) { return lo + (hi - lo) * float(next() >> 8) * (1.0f / 16777216.0f); }
  glm::vec3 direction() {
    const float z = uniform(-1.0f, 1.0f), phi = uniform(0.0f, 6.2831853f), r = std::sqrt(1.0f - z * z);
    return {r * std::cos(phi), z, r * std::sin(phi)};
  }
};

struct Ray {
  glm::vec3 origin;  // world units
  glm::vec3 dir;     // not normalised: the traces normalise it themselves
  float shadow_dist;
};

// Origins in empty cells inside the grid, and above it looking down; random
// directions (of any length) and shadow lengths up to the grid's width.
std::vector<Ray> random_rays(const VoxelGrid& g, std::size_t inside, std::size_t above) {
  Rng rng{0x6b656c766fu};
  const glm::vec3 lo = g.origin, hi = g.origin + glm::vec3(g.dim) * kVoxel;
  std::vector<Ray> rays;
  while (rays.size() < inside) {
    const glm::vec3 o(rng.uniform(lo.x, hi.x), rng.uniform(lo.y, hi.y), rng.uniform(lo.z, hi.z));
    const glm::ivec3 c(glm::floor((o - g.origin) / kVoxel));
    const glm::vec3 d = rng.direction() * rng.uniform(0.1f, 10.0f);
    const float len = rng.uniform(0.02f, 6.0f);
    if (!g.in_bounds(c) || g.voxels[g.index(c)] != 0) continue;
    rays.push_back({o, d, len});
  }
  for (std::size_t i = 0; i < above; ++i) {
    const glm::vec3 o(rng.uniform(lo.x - 1.0f, hi.x + 1.0f), rng.uniform(hi.y, hi.y + 3.0f),
                      rng.uniform(lo.z - 1.0f, hi.z + 1.0f));
    glm::vec3 d = rng.direction();
    d.y = -std::abs(d.y);
    rays.push_back({o, d, rng.uniform(0.5f, 10.0f)});
  }
  return rays;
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
  uint i = gl_GlobalInvocationID.y * gl_NumWorkGroups.x * 8u + gl_GlobalInvocationID.x;
  if (i >= uint(rays.length()) / 2u) return;
  vec3 ro = rays[2u * i].xyz;
  float maxDist = rays[2u * i].w;
  vec3 rd = rays[2u * i + 1u].xyz;
  vec3 p, n;
  uint m;
  uint b = i * 17u;
  putHit(b, traceVoxels(ro, rd, p, n, m), p, n, m);
  putHit(b + 8u, traceOpaque(ro, rd, p, n, m), p, n, m);
  outv[b + 16u] = traceShadow(ro, rd, maxDist) ? 1.0 : 0.0;
}
)";

struct GpuHit {
  bool hit = false;
  std::uint32_t mat = 0;
  glm::ivec3 voxel{0};
  glm::ivec3 normal{0};
  glm::vec3 pos{0.0f};
};

std::string describe(bool hit, std::uint32_t mat, glm::ivec3 v, glm::ivec3 n, double dist) {
  if (!hit) return "miss";
  char buf[160];
  std::snprintf(buf, sizeof buf, "mat %u voxel (%d,%d,%d) normal (%d,%d,%d) at %.6f", mat, v.x, v.y, v.z, n.x, n.y,
                n.z, dist);
  return buf;
}

class DefaultWorldTrace : public gpu_test::GpuTest {
 protected:
  // The renderer's device enables half precision for the packed colour
  // accessors of the shared header; so does this one.
  DefaultWorldTrace() { features.v12.shaderFloat16 = VK_TRUE; }

  void TearDown() override {
    if (device) device->wait_idle();
    scene_world.reset();
    descriptors.reset();
    uniforms.reset();
    gpu_test::GpuTest::TearDown();
  }

  // The grid and lights of the default world, uploaded as the renderer does
  // at start-up and kept in a world beside the set-0 contributor's input.
  void upload_default_world() {
    kelvo_core::App app = kelvo::build_app();
    grid = app.world.resource<VoxelGrid>();
    mats = scene_pack::material_table(grid.materials);
    const Stager stager = Stager::create(device);
    auto init = gpu::CommandBuffer::begin(device).value_or_fatal();
    SceneGpu scene = SceneGpu::build(device, stager, *init, grid, app.world.resource<LightState>(), 2, true);
    ASSERT_EQ(gpu::submit_and_wait(std::move(init)), VK_SUCCESS);
    scene_world = std::make_unique<ecs::World>();
    scene_world->insert_resource(std::move(scene));
    uniforms = gpu::BufferArena::uniform(device);
    descriptors = gpu::DescriptorAllocator::create(device);
  }

  // One dispatch of `body` under `defines` with the scene's set-0 bindings;
  // returns the float record buffer of `floats` entries.
  std::vector<float> dispatch(const std::string& defines, const char* body, std::vector<gpu::DescriptorWrite> extra,
                              std::size_t floats, std::uint32_t invocations) {
    auto pipeline = pipelines::compile_source(device, assemble(defines, {}, body), false);
    auto layout = pipeline->set_layout(0);
    EXPECT_TRUE(layout);
    params::Common common;
    common.u_resolution = {64, 64};
    common.u_grid_dim = {grid.dim.x, grid.dim.y, grid.dim.z};
    common.u_grid_origin = {grid.origin.x, grid.origin.y, grid.origin.z};
    common.u_voxel_size = kVoxel;
    auto out = gpu::Subbuffer<float>::create(device, floats,
                                             VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                             gpu::MemoryUsage::Readback)
                   .value_or_fatal();
    std::vector<gpu::DescriptorWrite> writes;
    for (auto& c : scene_gpu::scene_binding_candidates(*scene_world)) writes.push_back(c.second);
    writes.push_back(gpu::DescriptorWrite::uniform_buffer(
        0, uniforms->upload<params::Common>(std::span<const params::Common>(&common, 1)).value_or_fatal()));
    writes.push_back(gpu::DescriptorWrite::storage_buffer(90, out));
    for (auto& w : extra) writes.push_back(w);
    std::erase_if(writes, [&](const gpu::DescriptorWrite& w) { return !layout->declares(w.binding); });
    auto set = descriptors->allocate(layout, writes).value_or_fatal();
    // The assembled shader runs 8 x 8 invocations per group.
    const std::uint32_t groups = (invocations + 63) / 64;
    EXPECT_TRUE(gpu::run_one_time(device, [&](gpu::CommandBuffer& c) { c.fill_buffer(out.bytes(), 0); }).ok());
    EXPECT_TRUE(gpu::run_one_time(device, [&](gpu::CommandBuffer& c) {
                  c.bind_pipeline(pipeline);
                  c.bind_descriptor_set(0, set);
                  c.dispatch(groups, 1);
                }).ok());
    return out.read();
  }

  std::unique_ptr<ecs::World> scene_world;
  VoxelGrid grid;
  std::vector<glm::vec4> mats;
  std::shared_ptr<gpu::BufferArena> uniforms;
  std::shared_ptr<gpu::DescriptorAllocator> descriptors;
};

}  // namespace

// Both traversal modes agree with the host DDA on the default world: the same
// voxel, face and material for traceVoxels and traceOpaque (hit positions at
// the host's entry distance), the same misses and the same shadow flags.
TEST_F(DefaultWorldTrace, SoftwareAndRayQueryMatchHostDdaOnRandomRays) {
  upload_default_world();
  const std::vector<Ray> rays = random_rays(grid, 2048, 1024);

  std::vector<glm::vec4> packed;
  for (const Ray& r : rays) {
    packed.emplace_back(r.origin, r.shadow_dist);
    packed.emplace_back(r.dir, 0.0f);
  }
  auto in = gpu::Subbuffer<glm::vec4>::create(device, packed.size(), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                                              gpu::MemoryUsage::Upload)
                .value_or_fatal();
  ASSERT_TRUE(in.write(packed));

  // The host answers, once for both modes.
  struct Want {
    host_dda::HostHit voxels, opaque;
    bool shadow = false;
    bool shadow_tie = false;  // the first occluder within float rounding of the ray's end
  };
  std::vector<Want> want(rays.size());
  int hits = 0, through_glass = 0, shadowed = 0, unshadowed_hits = 0;
  for (std::size_t i = 0; i < rays.size(); ++i) {
    const Ray& r = rays[i];
    Want& w = want[i];
    w.voxels = host_dda::host_trace(grid, mats, r.origin, r.dir, 1e30, host_dda::kAnyVoxel);
    w.opaque = host_dda::host_trace(grid, mats, r.origin, r.dir, 1e30, host_dda::kOpaque);
    const host_dda::HostHit occluder = host_dda::host_trace(grid, mats, r.origin, r.dir, 1e30, host_dda::kShadow);
    w.shadow = occluder.hit && occluder.dist <= r.shadow_dist;
    w.shadow_tie = occluder.hit && std::abs(occluder.dist - r.shadow_dist) < 1e-4;
    hits += w.voxels.hit;
    through_glass += w.voxels.hit && w.opaque.hit && w.opaque.dist > w.voxels.dist;
    shadowed += w.shadow;
    unshadowed_hits += !w.shadow && occluder.hit;
  }
  // The rays exercise every outcome: hits and misses, glass passed, shadow
  // rays that end before their occluder.
  EXPECT_GT(hits, 700);
  EXPECT_LT(hits, static_cast<int>(rays.size()) - 300);
  EXPECT_GT(through_glass, 5);
  EXPECT_GT(shadowed, 300);
  EXPECT_GT(unshadowed_hits, 150);

  for (const std::string& defines : {std::string(), kRayQuery}) {
    SCOPED_TRACE(defines.empty() ? "software DDA" : "ray query");
    const std::vector<float> v = dispatch(defines, kTraceBody, {gpu::DescriptorWrite::storage_buffer(91, in)},
                                          rays.size() * 17, static_cast<std::uint32_t>(rays.size()));
    auto decode = [&](std::size_t b) {
      GpuHit h;
      h.hit = v[b] != 0.0f;
      h.mat = static_cast<std::uint32_t>(v[b + 1]);
      h.pos = {v[b + 2], v[b + 3], v[b + 4]};
      h.normal = glm::ivec3(glm::round(glm::vec3(v[b + 5], v[b + 6], v[b + 7])));
      // A small step against the face lands inside the voxel entered.
      h.voxel = glm::ivec3(glm::floor((h.pos - grid.origin) / kVoxel - 0.01f * glm::vec3(h.normal)));
      return h;
    };
    // Identity faults are listed one by one (the first few); entry points off
    // the voxel's face are summed up with the worst case.
    int mismatches = 0, off_face = 0, hits_seen = 0;
    double worst_off = 0.0;
    std::string worst;
    for (std::size_t i = 0; i < rays.size(); ++i) {
      const Ray& r = rays[i];
      const glm::vec3 dn = glm::normalize(r.dir);
      auto check = [&](const char* what, const GpuHit& got, const host_dda::HostHit& exp) {
        const double dist = glm::dot(got.pos - r.origin, dn);
        const std::string line = std::string(what) + " ray " + std::to_string(i) + ": " +
                                 describe(got.hit, got.mat, got.voxel, got.normal, dist) + ", want " +
                                 describe(exp.hit, exp.mat, exp.voxel, exp.normal, exp.dist);
        if (got.hit != exp.hit ||
            (got.hit && (got.mat != exp.mat || got.voxel != exp.voxel || got.normal != exp.normal))) {
          if (++mismatches <= 10) ADD_FAILURE() << line;
          return;
        }
        if (!got.hit) return;
        ++hits_seen;
        // On the ray, and at the host's entry distance.
        EXPECT_LT(glm::length(got.pos - r.origin - dn * float(dist)), kDistTol) << line;
        const double off = std::abs(dist - exp.dist);
        if (off >= kDistTol) {
          ++off_face;
          if (off > worst_off) worst_off = off, worst = line;
        }
      };
      check("traceVoxels", decode(i * 17), want[i].voxels);
      check("traceOpaque", decode(i * 17 + 8), want[i].opaque);
      if (!want[i].shadow_tie && (v[i * 17 + 16] != 0.0f) != want[i].shadow && ++mismatches <= 10)
        ADD_FAILURE() << "traceShadow ray " << i << ": got " << v[i * 17 + 16] << ", want " << want[i].shadow;
    }
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(off_face, 0) << "of " << hits_seen << " hits; worst by " << worst_off * kVoxelsPerUnit
                           << " voxels: " << worst;
  }
}

// A miss stores the zero normal. Its octahedral encoding must be a finite
// zero, not the NaN of 0 / 0, whether encoded directly or through the
// packed G-buffer record, and it must decode to a finite unit vector.
TEST_F(DefaultWorldTrace, ZeroNormalEncodesToFiniteZero) {
  upload_default_world();
  const char* const body = R"(
layout(std430, set = 0, binding = 90) buffer Out { float o[]; };
layout(std430, set = 0, binding = 91) readonly buffer In { vec4 normals[]; };
void main() {
  if (gl_GlobalInvocationID.x != 0u || gl_GlobalInvocationID.y != 0u) return;
  for (uint k = 0u; k < 2u; ++k) {
    vec3 n = normals[k].xyz;
    vec2 e = octEncode(n);
    uint b = 8u * k;
    o[b] = e.x;
    o[b + 1u] = e.y;
    o[b + 2u] = packOct(n);
    gStore(k, vec3(1.0), 0.0, n, 0.0);
    vec3 d = gNrm(k);
    o[b + 3u] = d.x; o[b + 4u] = d.y; o[b + 5u] = d.z;
  }
}
)";
  // Read from a buffer so that the compiler cannot fold the division away.
  const std::vector<glm::vec4> normals = {glm::vec4(0.0f), glm::vec4(-0.0f)};
  auto in = gpu::Subbuffer<glm::vec4>::create(device, normals.size(), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                                              gpu::MemoryUsage::Upload)
                .value_or_fatal();
  ASSERT_TRUE(in.write(normals));
  auto gbuf = gpu::Subbuffer<float>::create(device, 64, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, gpu::MemoryUsage::Readback)
                  .value_or_fatal();
  const std::vector<float> o =
      dispatch("#define GBUF_OCT\n", body,
               {gpu::DescriptorWrite::storage_buffer(91, in), gpu::DescriptorWrite::storage_buffer(4, gbuf),
                gpu::DescriptorWrite::storage_buffer(5, gbuf)},
               16, 1);
  const std::vector<float> rec = gbuf.read();
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k == 0 ? "+0" : "-0");
    const std::size_t b = 8 * k;
    EXPECT_EQ(o[b], 0.0f);
    EXPECT_EQ(o[b + 1], 0.0f);
    std::uint32_t packed, stored;
    std::memcpy(&packed, &o[b + 2], 4);
    std::memcpy(&stored, &rec[6 * k + 4], 4);  // six floats per record under GBUF_OCT
    EXPECT_EQ(packed, 0u);
    EXPECT_EQ(stored, 0u);
    for (int a = 0; a < 3; ++a) EXPECT_TRUE(std::isfinite(o[b + 3 + a])) << "decoded lane " << a;
    EXPECT_NEAR(glm::length(glm::vec3(o[b + 3], o[b + 4], o[b + 5])), 1.0f, 1e-5f);
  }
}
