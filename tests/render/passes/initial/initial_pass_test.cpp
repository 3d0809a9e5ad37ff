// The primary visibility pass: its four pipeline keys assemble and compile
// with the bindings their defines open; on lavapipe the node's dispatch over a
// small scene writes, for every pixel whose neighbours see the same thing, the
// G-buffer and glass modulation that a host mirror of the primary ray (with
// the sharp glass path) predicts: sky flag 0 with tint (1, 1, 1), opaque flag
// 1 with the voxel's material and face normal, glass with the sky behind it
// flag 2, frosted glass (uGlassRough 0.2) flag 3 with its front face; the
// software and ray-query variants agree; the depth guide and the
// motion vectors of a static camera follow their formulas.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <glm/glm.hpp>

#include "platform/gpu/spirv_reflect.hpp"
#include "render/passes/initial/initial_node.hpp"
#include "render/renderer/buffers.hpp"
#include "render/renderer/frame.hpp"
#include "render/renderer/pipeline_specs.hpp"
#include "render/renderer/prepare.hpp"
#include "render/renderer/shader_compile.hpp"
#include "render/scene/scene_gpu.hpp"
#include "render/render_fixture.hpp"

namespace {

using namespace kelvo_render;
using kelvo_core::Color;
using kelvo_core::Material;
using kelvo_core::MaterialModel;

constexpr float kVoxel = 1.0f / 16.0f;
constexpr uint32_t kW = 32, kH = 32;

bool contains(const std::string& text, const std::string& line) { return text.find(line) != std::string::npos; }

std::set<uint32_t> declared_bindings(const std::string& source, bool perf_opt) {
  auto c = pipelines::make_compiler();
  const auto words = pipelines::compile_spirv(c, source, perf_opt);
  pipelines::drop_compiler(std::move(c));
  std::set<uint32_t> out;
  const auto reflection = gpu::reflect_spirv(words);
  if (!reflection) return out;
  for (const auto& b : reflection->bindings) out.insert(b.binding);
  return out;
}

// ---------------------------------------------------------------------------
// Pipeline keys.

class InitialKeys : public gpu_test::GpuTest {};

TEST_F(InitialKeys, FourKeysAssembleAndCompileWithTheirBindings) {
  kelvo_core::SpecConfig spec;
  const PipelineSpecs plain = pipelines::pipeline_specs(spec, false, false, false, false);
  kelvo_core::SpecConfig mv_spec = spec;
  mv_spec.motion_vec = true;
  const PipelineSpecs motion = pipelines::pipeline_specs(mv_spec, false, false, false, false);
  const PipelineSpecs rr = pipelines::pipeline_specs(spec, false, false, true, true);

  struct Case {
    const char* name;
    PipelineKey key;
    bool rq, motion, dlss_mv;
  };
  const std::vector<Case> cases = {
      {"initial", plain.initial, false, false, false},
      {"initial_rq", plain.initial_rq, true, false, false},
      {"initial + MOTION_VEC", motion.initial, false, true, false},
      {"initial + DLSS_MV + RR_LINEAR_DEPTH", rr.initial, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.key.body, PassBody::Initial);
    const std::string& d = c.key.defines;
    for (const char* line : {"#define D_GMOD\n", "#define D_RRN\n", "#define D_RRD\n", "#define D_RRF\n"}) {
      EXPECT_TRUE(contains(d, line)) << line;
    }
    EXPECT_EQ(contains(d, "#define TRACE_RQ\n"), c.rq);
    EXPECT_EQ(contains(d, "#define MOTION_VEC\n"), c.motion);
    EXPECT_EQ(contains(d, "#define DLSS_MV\n"), c.dlss_mv);
    EXPECT_EQ(contains(d, "#define RR_LINEAR_DEPTH\n"), c.dlss_mv);
    EXPECT_FALSE(contains(d, "#define RASTER\n"));
    EXPECT_EQ(c.key.perf_opt(), !c.rq);

    const std::string source = c.key.source();
    // Compiles into a pipeline (a compile error would be fatal).
    EXPECT_TRUE(pipelines::compile_source(device, source, c.key.perf_opt()) != nullptr);

    const std::set<uint32_t> b = declared_bindings(source, c.key.perf_opt());
    for (uint32_t n : {0u, 1u, 3u, 4u, 22u, 41u, 42u, 43u}) EXPECT_TRUE(b.count(n)) << "binding " << n;
    EXPECT_EQ(b.count(36), c.rq ? 1u : 0u);
    EXPECT_EQ(b.count(38), c.motion ? 1u : 0u);
    EXPECT_EQ(b.count(44), c.dlss_mv ? 1u : 0u);
    for (uint32_t n : {9u, 10u, 11u, 29u, 40u, 45u, 46u}) EXPECT_EQ(b.count(n), 0u) << "binding " << n;
  }
}

TEST_F(InitialKeys, RasterVariantsDeclareTheVisibilityImages) {
  kelvo_core::SpecConfig spec;
  spec.raster = true;
  const PipelineSpecs s = pipelines::pipeline_specs(spec, false, false, false, false);
  ASSERT_TRUE(s.initial_raster.has_value());
  ASSERT_TRUE(s.initial_raster_rq.has_value());
  for (const PipelineKey* key : {&*s.initial_raster, &*s.initial_raster_rq}) {
    const std::set<uint32_t> b = declared_bindings(key->source(), key->perf_opt());
    EXPECT_TRUE(b.count(45));
    EXPECT_TRUE(b.count(46));
  }
}

// ---------------------------------------------------------------------------
// Host mirror of the primary ray and the sharp glass path.

enum Mat : uint32_t { kFloor = 1, kRed = 2, kGlass = 3 };
const glm::vec3 kGlassAlbedo(0.6f, 0.8f, 1.0f);

kelvo_core::MaterialRegistry scene_materials() {
  kelvo_core::MaterialRegistry r;
  r.add(Material{});
  r.add(Material::diffuse(Color::linear(0.5f, 0.5f, 0.5f)));
  Material red = Material::diffuse(Color::linear(0.8f, 0.1f, 0.1f));
  red.roughness = 0.7f;
  r.add(red);
  Material glass;
  glass.albedo = Color::linear(kGlassAlbedo);
  glass.roughness = 0.0f;
  glass.transparency = 1.0f;
  glass.ior = 1.5f;
  glass.model = MaterialModel::Dielectric;
  r.add(glass);
  return r;
}

void fill(VoxelGrid& g, glm::ivec3 lo, glm::ivec3 hi, uint32_t m) {
  for (int z = lo.z; z < hi.z; ++z)
    for (int y = lo.y; y < hi.y; ++y)
      for (int x = lo.x; x < hi.x; ++x) g.voxels[g.index({x, y, z})] = m;
}

// A floor, a red box at the back left and a glass block at the front right
// with nothing behind it.
VoxelGrid scene_grid() {
  VoxelGrid g(glm::ivec3(16, 8, 16), glm::vec3(0.0f), scene_materials());
  fill(g, {0, 0, 0}, {16, 1, 16}, kFloor);
  fill(g, {2, 1, 2}, {6, 7, 4}, kRed);
  fill(g, {9, 1, 10}, {14, 6, 14}, kGlass);
  return g;
}

struct Cam {
  glm::vec3 pos{0.5f, 0.3f, 1.2f};
  glm::vec3 fwd{0.0f, 0.0f, -1.0f};
  glm::vec3 right{1.0f, 0.0f, 0.0f};
  glm::vec3 up{0.0f, 1.0f, 0.0f};
  float tan_half = 0.5f;
  float aspect = 1.0f;
};

bool is_glass(uint32_t m) { return m == kGlass; }

struct HostHit {
  bool hit = false;
  uint32_t mat = 0;
  glm::dvec3 pos{0.0};
  glm::dvec3 normal{0.0};
};

// First voxel that stops the ray (mode 0: any, mode 1: not glass), entry point
// and face; a plain DDA in double precision with the traces' tie-breaks.
HostHit host_trace(const VoxelGrid& g, glm::dvec3 ro, glm::dvec3 rd, int mode) {
  HostHit out;
  const glm::dvec3 go = (ro - glm::dvec3(g.origin)) / double(kVoxel);
  const glm::dvec3 gd = glm::normalize(rd);
  const glm::dvec3 dim(g.dim);
  double t_enter = -1e300, t_exit = 1e300;
  for (int a = 0; a < 3; ++a) {
    if (gd[a] == 0.0) {
      if (go[a] < 0.0 || go[a] > dim[a]) return out;
      continue;
    }
    const double t0 = -go[a] / gd[a], t1 = (dim[a] - go[a]) / gd[a];
    t_enter = std::max(t_enter, std::min(t0, t1));
    t_exit = std::min(t_exit, std::max(t0, t1));
  }
  if (t_exit < std::max(t_enter, 0.0)) return out;
  double t = std::max(t_enter, 0.0) + 1e-4;
  const glm::dvec3 p = go + gd * t;
  glm::ivec3 v(glm::floor(p));
  glm::dvec3 t_max, t_delta;
  glm::ivec3 step;
  for (int a = 0; a < 3; ++a) {
    step[a] = gd[a] > 0 ? 1 : (gd[a] < 0 ? -1 : 0);
    t_max[a] = gd[a] == 0 ? 1e300 : t + (v[a] + (step[a] > 0 ? 1 : 0) - p[a]) / gd[a];
    t_delta[a] = gd[a] == 0 ? 1e300 : std::abs(1.0 / gd[a]);
  }
  int axis = 0;
  for (;;) {
    if (t > t_exit || !g.in_bounds(v)) return out;
    const uint32_t m = g.voxels[g.index(v)];
    if (m != 0 && (mode == 0 || !is_glass(m))) {
      out.hit = true;
      out.mat = m;
      out.normal[axis] = -step[axis];
      out.pos = glm::dvec3(g.origin) + (go + gd * t) * double(kVoxel);
      return out;
    }
    if (t_max.x < t_max.y && t_max.x < t_max.z) axis = 0;
    else if (t_max.y < t_max.z) axis = 1;
    else axis = 2;
    v[axis] += step[axis];
    t = t_max[axis];
    t_max[axis] += t_delta[axis];
  }
}

// traceGlassExit: step first, stop at the first voxel that is not glass.
bool host_glass_exit(const VoxelGrid& g, glm::dvec3 ro, glm::dvec3 rd, HostHit& out) {
  const glm::dvec3 go = (ro - glm::dvec3(g.origin)) / double(kVoxel);
  glm::ivec3 v(glm::floor(go));
  glm::ivec3 step;
  glm::dvec3 t_max, t_delta;
  for (int a = 0; a < 3; ++a) {
    step[a] = rd[a] > 0 ? 1 : (rd[a] < 0 ? -1 : 0);
    t_delta[a] = rd[a] == 0 ? 1e300 : std::abs(1.0 / rd[a]);
    t_max[a] = rd[a] == 0 ? 1e300 : (v[a] + (step[a] > 0 ? 1 : 0) - go[a]) / rd[a];
  }
  for (int i = 0; i < 96; ++i) {
    int axis = (t_max.x < t_max.y && t_max.x < t_max.z) ? 0 : (t_max.y < t_max.z ? 1 : 2);
    v[axis] += step[axis];
    const double t = t_max[axis];
    t_max[axis] += t_delta[axis];
    const uint32_t m = g.in_bounds(v) ? g.voxels[g.index(v)] : 0u;
    if (!is_glass(m)) {
      out.hit = true;
      out.mat = m;
      out.pos = glm::dvec3(g.origin) + (go + rd * t) * double(kVoxel);
      out.normal = glm::dvec3(0.0);
      out.normal[axis] = -step[axis];
      return true;
    }
  }
  return false;
}

glm::dvec3 refract_or_reflect(glm::dvec3 d, glm::dvec3 n, double eta) {
  const glm::dvec3 r = glm::refract(d, n, eta);
  return glm::dot(r, r) < 1e-6 ? glm::reflect(d, n) : r;
}

struct Expected {
  float flag = 0.0f;
  uint32_t mat = 0;
  glm::dvec3 pos{0.0}, normal{0.0};
  glm::dvec3 tint{1.0};
};

glm::dvec3 primary_dir(const Cam& cam, glm::vec2 off, uint32_t x, uint32_t y) {
  const glm::dvec2 ndc = (glm::dvec2(x + 0.5 + off.x, y + 0.5 + off.y) / glm::dvec2(kW, kH)) * 2.0 - 1.0;
  return glm::normalize(glm::dvec3(cam.fwd) + glm::dvec3(cam.right) * (ndc.x * cam.tan_half * cam.aspect) +
                        glm::dvec3(cam.up) * (ndc.y * cam.tan_half));
}

// tracePrimaryGlass for glass of roughness 0 (the sharp path).
Expected host_primary(const VoxelGrid& g, const Cam& cam, glm::dvec3 rd) {
  Expected e;
  const HostHit h = host_trace(g, glm::dvec3(cam.pos), rd, 0);
  if (!h.hit) return e;
  if (!is_glass(h.mat)) {
    e = {1.0f, h.mat, h.pos, h.normal, glm::dvec3(1.0)};
    return e;
  }
  const double c = 1.0 - std::clamp(glm::dot(-rd, h.normal), 0.0, 1.0);
  const double F = 0.04 + 0.96 * std::pow(c, 5.0);
  e.tint = (1.0 - F) * glm::mix(glm::dvec3(1.0), glm::dvec3(kGlassAlbedo), 0.5);
  const glm::dvec3 din = refract_or_reflect(rd, h.normal, 1.0 / 1.5);
  glm::dvec3 cont = din, exit_p = h.pos;
  HostHit x;
  if (host_glass_exit(g, h.pos + din * (0.5 * kVoxel), din, x)) {
    if (x.mat != 0) {
      e.flag = 1.0f;
      e.mat = x.mat;
      e.pos = x.pos;
      e.normal = x.normal;
      return e;
    }
    exit_p = x.pos;
    cont = refract_or_reflect(din, x.normal, 1.5);
  }
  const HostHit o = host_trace(g, exit_p + cont * (0.5 * kVoxel), cont, 1);
  if (o.hit) {
    e.flag = 1.0f;
    e.mat = o.mat;
    e.pos = o.pos;
    e.normal = o.normal;
    return e;
  }
  e.flag = 2.0f;
  return e;
}

// The shader's octahedral normal decode (the G-buffer packs normals with
// GBUF_OCT, the default).
glm::dvec3 unpack_oct(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  auto snorm = [](uint32_t v) { return std::clamp(double(int16_t(v & 0xffffu)) / 32767.0, -1.0, 1.0); };
  glm::dvec3 n(snorm(bits), snorm(bits >> 16), 0.0);
  n.z = 1.0 - std::abs(n.x) - std::abs(n.y);
  const double t = std::max(-n.z, 0.0);
  n.x += (n.x >= 0.0 ? -t : t);
  n.y += (n.y >= 0.0 ? -t : t);
  return glm::length(n) > 0.0 ? glm::normalize(n) : n;
}

// ---------------------------------------------------------------------------
// The pass on lavapipe.

struct GPixel {
  glm::dvec3 pos;
  uint32_t mat;
  glm::dvec3 normal;
  float flag;
  glm::dvec3 tint, refl;
};

class InitialPassTest : public render_test::RenderTest {
 protected:
  // A render app with only what the pass binds: the scene on the GPU, the
  // screen images (with transfer usage so they can be read back), the
  // scratch buffers and this frame's parameters.
  void build(const kelvo_core::SpecConfig& spec) {
    grid = scene_grid();
    app.emplace(RenderApp::create(device, grid.dim, grid.origin, {}, kW, kH));
    app->world.insert_resource(spec);
    SceneGpuPlugin scene;
    scene.grid = &grid;
    scene.lights = &lights;
    BuffersPlugin screen;
    ScratchPlugin scratch;
    app->add_plugins(scene, screen, scratch);
    auto images = app->world.resource_mut<ScreenImages>();
    images->rr_depth = readable_image(VK_FORMAT_R32_SFLOAT);
    images->motion = readable_image(VK_FORMAT_R32G32B32A32_SFLOAT);
    set_params(0);
  }

  std::shared_ptr<gpu::Image> readable_image(VkFormat format) {
    return std::move(gpu::Image::create(device, {format, {kW, kH},
                                                 VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
                                                 gpu::MemoryUsage::Device}))
        .value_or_fatal();
  }

  // This frame's uniforms for `cam`, which also stands still since the last
  // frame; a zero sun, no proxy lights, the cache off.
  void set_params(uint32_t frame, float glass_rough = 0.0f) {
    const RenderDevice& rd = app->world.resource<RenderDevice>();
    passes::UniformRecords r;
    r.common.u_resolution = {int32_t(kW), int32_t(kH)};
    r.common.u_grid_dim = {grid.dim.x, grid.dim.y, grid.dim.z};
    r.common.u_grid_origin = {grid.origin.x, grid.origin.y, grid.origin.z};
    r.common.u_voxel_size = kVoxel;
    r.common.u_frame = frame;
    auto arr = [](glm::vec3 v) { return std::array<float, 3>{v.x, v.y, v.z}; };
    r.common.u_cam_pos = r.common.u_prev_cam_pos = arr(cam_.pos);
    r.common.u_cam_forward = r.common.u_prev_cam_forward = arr(cam_.fwd);
    r.common.u_cam_right = r.common.u_prev_cam_right = arr(cam_.right);
    r.common.u_cam_up = r.common.u_prev_cam_up = arr(cam_.up);
    r.common.u_tan_half_fov = r.common.u_prev_tan_half_fov = cam_.tan_half;
    r.common.u_aspect = r.common.u_prev_aspect = cam_.aspect;
    r.light.u_sky_horizon = {0.2f, 0.3f, 0.4f};
    r.light.u_sky_zenith = {0.6f, 0.7f, 0.8f};
    r.glass.u_glass_rough = glass_rough;
    FrameParams p;
    p.w = kW;
    p.h = kH;
    p.gx = (kW + 7) >> 3;
    p.gy = (kH + 7) >> 3;
    passes::write_uniforms(rd, r, p);
    app->world.insert_resource(std::move(p));
    offset_ = passes::gbuffer_sample_offset(frame, false, 0, false);
  }

  void set_pipelines(std::shared_ptr<gpu::ComputePipeline> plain, std::shared_ptr<gpu::ComputePipeline> rq) {
    PipelineSet set;
    set.initial = std::move(plain);
    set.initial_rq = std::move(rq);
    app->world.insert_resource(std::move(set));
  }

  void run_node() {
    RenderContext ctx{std::move(gpu::CommandBuffer::begin(device)).value_or_fatal(), 0, {}};
    InitialNode node;
    node.run(app->world, ctx);
    ASSERT_EQ(gpu::submit_and_wait(ctx.cmd), VK_SUCCESS);
  }

  std::vector<GPixel> read_gbuffer() {
    const Scratch& s = app->world.resource<Scratch>();
    const std::vector<float> g = read_buffer(s.gcur);
    const std::vector<float> m = read_buffer(s.gmod);
    std::vector<GPixel> out(kW * kH);
    for (size_t i = 0; i < out.size(); ++i) {
      const float* r = &g[6 * i];
      const float* t = &m[6 * i];
      out[i] = {{r[0], r[1], r[2]}, uint32_t(r[3]), unpack_oct(r[4]), r[5], {t[0], t[1], t[2]}, {t[3], t[4], t[5]}};
    }
    return out;
  }

  template <class T>
  std::vector<T> read_texels(const std::shared_ptr<gpu::Image>& image, size_t per_pixel) {
    auto dst = std::move(gpu::Subbuffer<std::byte>::create(device, size_t{kW} * kH * per_pixel * sizeof(T),
                                                           VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                                           gpu::MemoryUsage::Readback))
                   .value_or_fatal();
    EXPECT_TRUE(gpu::run_one_time(device, [&](gpu::CommandBuffer& c) { c.copy_image_to_buffer(image, dst); }).ok());
    const std::vector<std::byte> bytes = dst.read();
    std::vector<T> out(bytes.size() / sizeof(T));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
    return out;
  }

  Expected expected_at(uint32_t x, uint32_t y) const {
    return host_primary(grid, cam_, primary_dir(cam_, offset_, x, y));
  }

  // A pixel whose four neighbours expect the same flag, material and normal,
  // so float rounding at a voxel edge cannot change the answer.
  bool interior(uint32_t x, uint32_t y) const {
    if (x == 0 || y == 0 || x + 1 >= kW || y + 1 >= kH) return false;
    const Expected e = expected_at(x, y);
    for (auto [dx, dy] : {std::pair{-1, 0}, {1, 0}, {0, -1}, {0, 1}}) {
      const Expected n = expected_at(x + dx, y + dy);
      if (n.flag != e.flag || n.mat != e.mat || n.normal != e.normal) return false;
    }
    return true;
  }

  std::shared_ptr<gpu::ComputePipeline> compile(const PipelineKey& key) {
    return pipelines::compile_source(device, key.source(), key.perf_opt());
  }

  Cam cam_;
  glm::vec2 offset_{0.0f};
};

void expect_near(glm::dvec3 a, glm::dvec3 b, double tol, const std::string& what) {
  EXPECT_NEAR(a.x, b.x, tol) << what;
  EXPECT_NEAR(a.y, b.y, tol) << what;
  EXPECT_NEAR(a.z, b.z, tol) << what;
}

TEST_F(InitialPassTest, GbufferMatchesTheHostMirrorAndBothTracesAgree) {
  kelvo_core::SpecConfig spec;
  build(spec);
  const PipelineSpecs specs = pipelines::pipeline_specs(spec, false, false, false, false);
  set_pipelines(compile(specs.initial), compile(specs.initial_rq));

  testing::internal::CaptureStderr();  // the cache and motion buffers have no provider here
  ASSERT_FALSE(app->world.resource<SceneGpu>().traversal_rq);
  run_node();
  const std::vector<GPixel> sw = read_gbuffer();
  app->world.resource_mut<SceneGpu>()->traversal_rq = true;
  run_node();
  const std::vector<GPixel> rq = read_gbuffer();
  testing::internal::GetCapturedStderr();

  int sky = 0, floor = 0, red = 0, glass_sky = 0, through_glass = 0;
  for (uint32_t y = 0; y < kH; ++y) {
    for (uint32_t x = 0; x < kW; ++x) {
      if (!interior(x, y)) continue;
      const Expected e = expected_at(x, y);
      const std::string at = "pixel (" + std::to_string(x) + ", " + std::to_string(y) + ")";
      for (const auto* gbuf : {&sw, &rq}) {
        const GPixel& p = (*gbuf)[y * kW + x];
        const std::string what = at + (gbuf == &sw ? " software" : " ray query");
        ASSERT_EQ(p.flag, e.flag) << what;
        EXPECT_EQ(p.mat, e.mat) << what;
        // The octahedral packing has no zero vector, so only surfaces carry
        // a normal worth comparing.
        if (e.flag == 1.0f) expect_near(p.normal, e.normal, 1e-4, what + " normal");
        expect_near(p.pos, e.pos, 2e-3, what + " position");
        expect_near(p.tint, e.tint, 1e-4, what + " tint");
        if (e.flag == 0.0f) expect_near(p.refl, glm::dvec3(0.0), 0.0, what + " reflAdd");
        if (e.flag == 2.0f) {
          // Fresnel times the reflected radiance plus the tinted sky: at
          // least the tint times the darkest sky colour.
          EXPECT_GE(p.refl.b, e.tint.b * 0.4 - 1e-4) << what;
        }
      }
      // The two traces write the same record.
      const GPixel& a = sw[y * kW + x];
      const GPixel& b = rq[y * kW + x];
      EXPECT_EQ(a.mat, b.mat) << at;
      expect_near(a.pos, b.pos, 1e-4, at + " sw vs rq position");
      expect_near(a.refl, b.refl, 1e-4, at + " sw vs rq reflAdd");

      if (e.flag == 0.0f) ++sky;
      if (e.flag == 1.0f && e.tint == glm::dvec3(1.0)) (e.mat == kFloor ? floor : red)++;
      if (e.flag == 2.0f) ++glass_sky;
      if (e.flag == 1.0f && e.tint != glm::dvec3(1.0)) ++through_glass;
    }
  }
  // The view holds every case.
  EXPECT_GT(sky, 10);
  EXPECT_GT(floor, 10);
  EXPECT_GT(red, 4);
  EXPECT_GT(glass_sky, 4);
  EXPECT_GT(through_glass, 4);
}

// uGlassRough above the threshold sends every glass pixel down the frosted
// path: flag 3 with the front face stored as the surface.
TEST_F(InitialPassTest, RoughGlassStoresTheFrontFaceWithFlag3) {
  kelvo_core::SpecConfig spec;
  build(spec);
  const PipelineSpecs specs = pipelines::pipeline_specs(spec, false, false, false, false);
  set_pipelines(compile(specs.initial), nullptr);
  set_params(0, 0.2f);
  testing::internal::CaptureStderr();
  run_node();
  testing::internal::GetCapturedStderr();
  const std::vector<GPixel> g = read_gbuffer();

  int frosted = 0;
  for (uint32_t y = 0; y < kH; ++y) {
    for (uint32_t x = 0; x < kW; ++x) {
      if (!interior(x, y)) continue;
      const glm::dvec3 rd = primary_dir(cam_, offset_, x, y);
      const HostHit h = host_trace(grid, glm::dvec3(cam_.pos), rd, 0);
      const GPixel& p = g[y * kW + x];
      const std::string at = "pixel (" + std::to_string(x) + ", " + std::to_string(y) + ")";
      if (!h.hit || h.mat != kGlass) {
        EXPECT_EQ(p.flag, h.hit ? 1.0f : 0.0f) << at;
        continue;
      }
      ++frosted;
      ASSERT_EQ(p.flag, 3.0f) << at;
      EXPECT_EQ(p.mat, kGlass) << at;
      expect_near(p.pos, h.pos, 2e-3, at + " position");
      expect_near(p.normal, h.normal, 1e-4, at + " normal");
      const double c = 1.0 - std::clamp(glm::dot(-rd, h.normal), 0.0, 1.0);
      const double F = 0.04 + 0.96 * std::pow(c, 5.0);
      expect_near(p.tint, (1.0 - F) * glm::mix(glm::dvec3(1.0), glm::dvec3(kGlassAlbedo), 0.5), 1e-4, at + " tint");
      // The transmitted light rides reflAdd; the sky and an ambient-lit floor
      // are never black.
      EXPECT_GT(p.refl.r + p.refl.g + p.refl.b, 0.0) << at;
    }
  }
  EXPECT_GT(frosted, 10);
}

TEST_F(InitialPassTest, DepthGuideAndStaticCameraMotion) {
  kelvo_core::SpecConfig spec;
  spec.motion_vec = true;
  build(spec);
  const PipelineSpecs specs = pipelines::pipeline_specs(spec, false, false, false, false);
  ASSERT_TRUE(contains(specs.initial.defines, "#define MOTION_VEC\n"));
  set_pipelines(compile(specs.initial), nullptr);
  set_params(5);  // a jittered frame: the static camera must still map every pixel onto itself

  testing::internal::CaptureStderr();
  run_node();
  testing::internal::GetCapturedStderr();
  const std::vector<GPixel> g = read_gbuffer();
  const ScreenImages& images = app->world.resource<ScreenImages>();
  const std::vector<float> depth = read_texels<float>(images.rr_depth, 1);
  const std::vector<float> motion = read_texels<float>(images.motion, 4);

  int surfaces = 0, direct = 0;
  for (uint32_t i = 0; i < kW * kH; ++i) {
    const GPixel& p = g[i];
    const std::string at = "pixel " + std::to_string(i);
    if (p.flag == 1.0f || p.flag == 3.0f) {
      ++surfaces;
      const double vz = glm::dot(p.pos - glm::dvec3(cam_.pos), glm::dvec3(cam_.fwd));
      EXPECT_NEAR(depth[i], 0.1 / std::max(vz, 0.1), 1e-5) << at;
      // A surface seen directly lies on its pixel's jittered ray, so it
      // reprojects onto its own pixel, border pixels included (their
      // jittered sample may lie just outside the frustum); one seen through
      // glass does not.
      if (p.tint != glm::dvec3(1.0)) continue;
      ++direct;
      EXPECT_EQ(motion[4 * i], 0.0f) << at;
      EXPECT_EQ(motion[4 * i + 1], 0.0f) << at;
      EXPECT_EQ(motion[4 * i + 2], 1.0f) << at;
    } else {
      EXPECT_EQ(depth[i], 0.0f) << at;
    }
  }
  EXPECT_GT(surfaces, 100);
  EXPECT_GT(direct, 100);
}

}  // namespace
