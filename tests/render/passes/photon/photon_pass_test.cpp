// The caustic photons on the device against a host mirror: photons from the
// sun and from a proxy light refract into a glass slab and out of it and land
// in the floor voxel the mirror predicts, or in an opaque block inside the
// glass (software and ray-query traversal);
// deposits saturate instead of wrapping; the resolve blends this frame's
// deposit into the accumulator of solid voxels only, zeroes the deposits for
// the next frame and skips only tiles that hold nothing but zeros; with the
// photon switch off nothing is recorded; a launch grid that is not a whole
// number of workgroups traces exactly its photons; the node stamps its two
// dispatches, and records neither when the resolve cannot be recorded. Plus
// the node's place in the graph and its dispatch sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include <glm/geometric.hpp>
#include <glm/glm.hpp>

#include "render/passes/photon/photon_buffers.hpp"
#include "render/passes/photon/photon_node.hpp"
#include "render/renderer/frame_params.hpp"
#include "render/renderer/graph.hpp"
#include "render/renderer/pipeline_specs.hpp"
#include "render/renderer/timing.hpp"
#include "render/scene/light.hpp"
#include "render/scene/scene_gpu.hpp"
#include "render/render_fixture.hpp"

using namespace kelvo_render;

namespace {

constexpr float kVoxel = 1.0f / 16.0f;
constexpr float kPi = 3.14159265359f;
constexpr std::uint32_t kSat = 0xFFFFFFFFu;
constexpr std::int32_t kPhotonDim = 32;

// ---- The fixture -------------------------------------------------------------
// A 16^3 grid (one world unit): a grey floor at y = 0 and a tinted glass slab
// six voxels thick (y = 5..10) over x, z = 4..11. Material 1 grey, 2 glass.
// With `core`, a grey block (x, z = 6..9, y = 7..8) sits inside the glass and
// takes the photons that reach it from within.

const glm::vec3 kGlassAlbedo(1.0f, 0.8f, 0.6f);
constexpr float kIor = 1.5f;

VoxelGrid slab_grid(bool core = false) {
  kelvo_core::MaterialRegistry reg;
  reg.add(kelvo_core::Material{});
  reg.add(kelvo_core::Material::diffuse(kelvo_core::Color::gray(0.5f)));
  kelvo_core::Material glass = kelvo_core::Material::diffuse(
      kelvo_core::Color::linear(kGlassAlbedo.r, kGlassAlbedo.g, kGlassAlbedo.b));
  glass.model = kelvo_core::MaterialModel::Dielectric;
  glass.ior = kIor;
  glass.roughness = 0.0f;
  reg.add(glass);
  VoxelGrid g(glm::ivec3(16), glm::vec3(0.0f), std::move(reg));
  for (int z = 0; z < 16; ++z)
    for (int x = 0; x < 16; ++x) g.voxels[g.index({x, 0, z})] = 1;
  for (int z = 4; z < 12; ++z)
    for (int y = 5; y < 11; ++y)
      for (int x = 4; x < 12; ++x) g.voxels[g.index({x, y, z})] = 2;
  if (core)
    for (int z = 6; z < 10; ++z)
      for (int y = 7; y < 9; ++y)
        for (int x = 6; x < 10; ++x) g.voxels[g.index({x, y, z})] = 1;
  return g;
}

// ---- Host mirror of the photon trace -----------------------------------------

std::uint32_t pcg(std::uint32_t& state) {
  state = state * 747796405u + 2891336453u;
  const std::uint32_t word = ((state >> ((state >> 28u) + 4u)) ^ state) * 277803737u;
  return (word >> 22u) ^ word;
}
float randf(std::uint32_t& state) { return static_cast<float>(pcg(state)) * (1.0f / 4294967296.0f); }
std::uint32_t seed_from(std::uint32_t x, std::uint32_t y, std::uint32_t frame) {
  std::uint32_t h = x * 1973u + y * 9277u + frame * 26699u;
  h ^= h << 13u;
  h ^= h >> 17u;
  h ^= h << 5u;
  return h | 1u;
}
float luminance(glm::vec3 c) { return glm::dot(c, glm::vec3(0.2126f, 0.7152f, 0.0722f)); }
glm::vec3 refract_or_reflect(glm::vec3 d, glm::vec3 n, float eta) {
  const glm::vec3 r = glm::refract(d, n, eta);
  return glm::dot(r, r) < 1e-6f ? glm::reflect(d, n) : r;
}

struct HostTracer {
  const VoxelGrid& g;
  bool refract = true;  // false: glass bends nothing (to show that the bending matters)
  mutable int reflections = 0;  // total internal reflections seen

  std::uint32_t at(glm::ivec3 c) const {
    if (glm::any(glm::lessThan(c, glm::ivec3(0))) || glm::any(glm::greaterThanEqual(c, g.dim))) return 0;
    return g.voxels[g.index(c)];
  }
  bool glass(std::uint32_t m) const { return m == 2; }

  // First non-empty voxel along the ray: entry point and the face normal, as
  // the traversal reports them (a ray that starts inside a voxel hits it at
  // once, with the normal of the x face facing it).
  bool trace(glm::vec3 ro, glm::vec3 rd, glm::vec3& hp, glm::vec3& hn, std::uint32_t& m) const {
    const glm::vec3 go = (ro - g.origin) / kVoxel;
    const glm::vec3 gd = glm::normalize(rd);
    const glm::vec3 inv = 1.0f / gd;
    const glm::vec3 tn = glm::min(-go * inv, (glm::vec3(g.dim) - go) * inv);
    const glm::vec3 tf = glm::max(-go * inv, (glm::vec3(g.dim) - go) * inv);
    const float t_enter = std::max(std::max(tn.x, tn.y), tn.z);
    const float t_exit = std::min(std::min(tf.x, tf.y), tf.z);
    if (t_exit < std::max(t_enter, 0.0f)) return false;
    float t = std::max(t_enter, 0.0f) + 1e-4f;
    glm::ivec3 v(glm::floor(go + gd * t));
    const glm::ivec3 step(glm::sign(gd));
    int axis = 0;
    if (t_enter > 0.0f) axis = tn.x >= tn.y && tn.x >= tn.z ? 0 : tn.y >= tn.z ? 1 : 2;
    const glm::vec3 tdelta = glm::abs(inv);
    glm::vec3 tmax = t + (glm::vec3(v) + glm::max(glm::vec3(step), glm::vec3(0.0f)) - (go + gd * t)) / gd;
    for (int i = 0; i < 512; ++i) {
      if (t > t_exit || glm::any(glm::lessThan(v, glm::ivec3(0))) || glm::any(glm::greaterThanEqual(v, g.dim)))
        return false;
      if (const std::uint32_t mm = at(v); mm != 0) {
        hp = g.origin + (go + gd * t) * kVoxel;
        hn = glm::vec3(0.0f);
        hn[axis] = -float(step[axis]);
        m = mm;
        return true;
      }
      axis = tmax.x < tmax.y && tmax.x < tmax.z ? 0 : tmax.y < tmax.z ? 1 : 2;
      v[axis] += step[axis];
      t = tmax[axis];
      tmax[axis] += tdelta[axis];
    }
    return false;
  }

  // From inside the glass to the first voxel that is not glass.
  bool glass_exit(glm::vec3 ro, glm::vec3 rd, glm::vec3& hp, glm::vec3& hn, std::uint32_t& m) const {
    const glm::vec3 go = (ro - g.origin) / kVoxel;
    glm::ivec3 v(glm::floor(go));
    const glm::ivec3 step(glm::sign(rd));
    const glm::vec3 tdelta = glm::abs(1.0f / rd);
    glm::vec3 tmax = (glm::vec3(v) + glm::max(glm::vec3(step), glm::vec3(0.0f)) - go) / rd;
    for (int i = 0; i < 96; ++i) {
      const int a = tmax.x < tmax.y && tmax.x < tmax.z ? 0 : tmax.y < tmax.z ? 1 : 2;
      v[a] += step[a];
      const float t = tmax[a];
      tmax[a] += tdelta[a];
      if (const std::uint32_t mm = at(v); !glass(mm)) {
        m = mm;
        hp = g.origin + (go + rd * t) * kVoxel;
        hn = glm::vec3(0.0f);
        hn[a] = -float(step[a]);
        return true;
      }
    }
    return false;
  }

  // The voxel a photon deposits into (-1: none) and the flux it carries.
  int follow(glm::vec3 ro, glm::vec3 rd, glm::vec3& flux) const {
    bool through = false;
    const glm::vec3 filt = glm::mix(glm::vec3(1.0f), kGlassAlbedo, 0.5f);
    for (int seg = 0; seg < 4; ++seg) {
      glm::vec3 hp, hn;
      std::uint32_t hm;
      if (!trace(ro, rd, hp, hn, hm)) return -1;
      if (!glass(hm)) return through ? voxel_index(hp - hn * (0.25f * kVoxel)) : -1;
      const glm::vec3 din = refract ? refract_or_reflect(rd, hn, 1.0f / kIor) : rd;
      glm::vec3 dir = din, from = hp, march = hp + din * (0.5f * kVoxel);
      for (int bounce = 0;; ++bounce) {
        glm::vec3 ep, en;
        std::uint32_t em;
        if (!glass_exit(march, dir, ep, en, em)) {
          dir = din, from = hp;
          break;
        }
        if (em != 0) return flux *= filt, voxel_index(ep - en * (0.25f * kVoxel));
        const glm::vec3 out = refract ? glm::refract(dir, en, kIor) : dir;
        if (glm::dot(out, out) >= 1e-6f) {
          dir = out, from = ep;
          break;
        }
        // Totally reflected: the march goes on inside.
        ++reflections;
        if (bounce == 4) return -1;
        dir = glm::reflect(dir, en);
        march = ep + dir * (1e-3f * kVoxel);
      }
      flux *= filt;
      through = true;
      rd = dir;
      ro = from + dir * (0.5f * kVoxel);
    }
    return -1;
  }

  int voxel_index(glm::vec3 p) const {
    const glm::ivec3 c(glm::floor((p - g.origin) / kVoxel));
    if (glm::any(glm::lessThan(c, glm::ivec3(0))) || glm::any(glm::greaterThanEqual(c, g.dim))) return -1;
    return g.index(c);
  }
};

// Photon (x, y) of frame `frame`: where it starts, where it goes and with
// what flux, as the trace pass draws it (sun, or the one proxy light).
struct Launch {
  glm::vec3 ro, rd, flux;
};
std::optional<Launch> launch(std::uint32_t x, std::uint32_t y, std::uint32_t frame, const VoxelGrid& g,
                             const kelvo_core::SkyConfig& sky, const LightState& lights) {
  std::uint32_t rng = seed_from(x, y, frame * 9u + passes::kPhotonTraceSeed);
  const glm::vec3 gmin = g.origin, gmax = gmin + glm::vec3(g.dim) * kVoxel;
  const glm::vec3 ctr = 0.5f * (gmin + gmax);
  const float R = 0.5f * glm::length(gmax - gmin);
  const float sunW = sky.sun_color == glm::vec3(0.0f) ? 0.0f : luminance(sky.sun_color) * kPi * R * R;
  const std::vector<float> cdf = lights.power_cdf();
  const float voxelW = cdf.empty() ? 0.0f : cdf.back();
  const float totalW = sunW + voxelW;
  if (!(totalW > 0.0f)) return std::nullopt;
  const float u = randf(rng) * totalW;
  const glm::vec4 aim = lights.caustic_aim;
  Launch l;
  if (u < sunW) {
    const glm::vec3 w = glm::normalize(sky.sun_dir);
    const glm::vec3 t =
        glm::normalize(glm::cross(std::abs(w.y) < 0.99f ? glm::vec3(0, 1, 0) : glm::vec3(1, 0, 0), w));
    const glm::vec3 bt = glm::cross(w, t);
    const glm::vec3 D = aim.w > 0.0f ? glm::vec3(aim) : ctr;
    const float r = aim.w > 0.0f ? aim.w : R;
    const float rho = r * std::sqrt(randf(rng));
    const float phi = 2.0f * kPi * randf(rng);
    l.ro = D - w * R + t * (rho * std::cos(phi)) + bt * (rho * std::sin(phi));
    l.rd = w;
    l.flux = sky.sun_color * (kPi * r * r) * totalW / sunW;
    return l;
  }
  // One light only in these fixtures, with an aim sphere.
  const ProxyLight& pl = lights.nee_lights.at(0);
  const glm::vec3 power = pl.color * pl.intensity;
  const glm::vec3 A(aim);
  float z = 1.0f - 2.0f * randf(rng);
  const float rr = std::sqrt(std::max(0.0f, 1.0f - z * z));
  const float ph = 2.0f * kPi * randf(rng);
  glm::vec3 s(rr * std::cos(ph), rr * std::sin(ph), z);
  if (glm::dot(s, A - pl.pos) < 0.0f) s = -s;
  const glm::vec3 S = pl.pos + s * pl.radius;
  const glm::vec3 d = A - S;
  const float dist = glm::length(d);
  const glm::vec3 wdir = d / std::max(dist, 1e-6f);
  const float sinA = std::clamp(aim.w / std::max(dist, aim.w), 0.0f, 1.0f);
  const float cosA = std::sqrt(std::max(0.0f, 1.0f - sinA * sinA));
  const float cosT = glm::mix(cosA, 1.0f, randf(rng));
  const float sinT = std::sqrt(std::max(0.0f, 1.0f - cosT * cosT));
  const float phi = 2.0f * kPi * randf(rng);
  const glm::vec3 t =
      glm::normalize(glm::cross(std::abs(wdir.y) < 0.99f ? glm::vec3(0, 1, 0) : glm::vec3(1, 0, 0), wdir));
  const glm::vec3 b = glm::cross(wdir, t);
  l.rd = glm::normalize(t * std::cos(phi) * sinT + b * std::sin(phi) * sinT + wdir * cosT);
  l.flux = power * ((1.0f - cosA) * 0.5f) * totalW / std::max(luminance(power), 1e-8f);
  l.ro = S + l.rd * (1.5f * kVoxel);
  return l;
}

// One photon's fixed-point deposit per channel, saturated as the pass does.
glm::dvec3 fixed_of(glm::vec3 flux) {
  glm::dvec3 f;
  for (int c = 0; c < 3; ++c) f[c] = std::min(std::floor(double(flux[c]) * 128.0 + 0.5), double(kSat));
  return f;
}

// What the mirror predicts for one frame: fixed-point sums and photon counts
// per deposit voxel, and the largest single photon's deposit.
struct HostDeposits {
  std::map<int, glm::dvec3> sum;
  std::map<int, int> count;
  double one_max = 0.0;
  int photons = 0;
};
HostDeposits host_deposits(const HostTracer& tracer, std::uint32_t frame, const kelvo_core::SkyConfig& sky,
                           const LightState& lights, std::uint32_t photon_dim = kPhotonDim) {
  HostDeposits out;
  for (std::uint32_t y = 0; y < photon_dim; ++y)
    for (std::uint32_t x = 0; x < photon_dim; ++x) {
      const std::optional<Launch> l = launch(x, y, frame, tracer.g, sky, lights);
      if (!l) continue;
      glm::vec3 flux = l->flux;
      const int v = tracer.follow(l->ro, l->rd, flux);
      if (v < 0) continue;
      const glm::dvec3 one = fixed_of(flux);
      out.sum[v] = glm::min(out.sum[v] + one, glm::dvec3(kSat));
      ++out.count[v];
      ++out.photons;
      out.one_max = std::max({out.one_max, one.r, one.g, one.b});
    }
  return out;
}

// Summed absolute difference over every voxel and channel.
double l1(const std::map<int, glm::dvec3>& a, const std::map<int, glm::dvec3>& b) {
  std::map<int, glm::dvec3> all = a;
  for (const auto& [v, d] : b) all[v] -= d;
  double sum = 0.0;
  for (const auto& [v, d] : all) sum += std::abs(d.r) + std::abs(d.g) + std::abs(d.b);
  return sum;
}

bool all_zero(const std::vector<std::uint32_t>& words) {
  return std::all_of(words.begin(), words.end(), [](std::uint32_t v) { return v == 0; });
}

// Whether any tile state has the bit the trace sets where it deposits.
bool any_tile_marked(const std::vector<std::uint32_t>& tiles) {
  constexpr std::uint32_t kTileDeposit = 1;
  return std::any_of(tiles.begin(), tiles.end(), [](std::uint32_t t) { return (t & kTileDeposit) != 0; });
}

class NopNode : public RenderNode {
 public:
  void run(ecs::World&, RenderContext&) override {}
};

// The photon node's two dispatches with a copy of the deposits taken between
// them: the resolve zeroes them, so this is the only place they can be seen.
class TappedPhotonNode : public RenderNode {
 public:
  explicit TappedPhotonNode(gpu::Subbuffer<std::uint32_t> tap) : tap_(std::move(tap)) {}
  void run(ecs::World& world, RenderContext& ctx) override {
    if (!passes::photon_frame_on(world)) return;
    graph::record_dispatch(world, ctx, passes::photon_trace_dispatch(world));
    ctx.cmd->copy_buffer(world.resource<PhotonBuffers>().buf.bytes(), tap_.bytes());
    graph::record_dispatch(world, ctx, passes::photon_resolve_dispatch(world));
  }

 private:
  gpu::Subbuffer<std::uint32_t> tap_;
};

class PhotonPassTest : public render_test::RenderTest {
 protected:
  // The render app over the slab grid, its graph reduced to the photon node,
  // or to the tapped copy of it that keeps each frame's deposits in `tap`.
  void start(kelvo_core::RenderConfig config, bool core = false, bool tapped = true) {
    grid = slab_grid(core);
    lights.caustic_aim = light::caustic_aim(grid);
    app.emplace(RenderApp::create(device, grid.dim, grid.origin, {}, 4, 4));
    app->add_plugins(RenderPlugins(config, grid, lights));
    RenderGraph& g = app->world.resource_mut<RenderGraph>().write();
    g.entries.clear();
    g.order.clear();
    tap = std::move(gpu::Subbuffer<std::uint32_t>::create(
                        device, photons().buf.count(), VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT))
              .value_or_fatal();
    std::unique_ptr<RenderNode> node;
    if (tapped)
      node = std::make_unique<TappedPhotonNode>(tap);
    else
      node = std::make_unique<PhotonNode>();
    app->add_node("photon", {}, {}, {Res::Photon}, std::move(node));
    target = make_image(4, 4);
  }
  static kelvo_core::RenderConfig config_with(glm::vec3 sun_color, float alpha = 0.1f,
                                              std::int32_t photon_dim = kPhotonDim) {
    kelvo_core::RenderConfig c;
    c.photon = {1.0f, photon_dim, alpha};
    c.sky.sun_dir = glm::vec3(0.5f, -1.0f, 0.25f);
    c.sky.sun_color = sun_color;
    return c;
  }
  const PhotonBuffers& photons() { return app->world.resource<PhotonBuffers>(); }
  std::uint32_t frame_no() { return app->world.resource<EngineContext>().frame; }

  // The last frame's deposits, as the tap kept them.
  std::vector<std::uint32_t> deposits() { return read_buffer(tap); }
  // The same per voxel.
  std::map<int, glm::dvec3> device_deposits() {
    const std::vector<std::uint32_t> buf = deposits();
    std::map<int, glm::dvec3> out;
    for (std::size_t v = 0; v < buf.size() / 3; ++v)
      if (buf[3 * v] != 0 || buf[3 * v + 1] != 0 || buf[3 * v + 2] != 0)
        out[static_cast<int>(v)] = glm::dvec3(buf[3 * v], buf[3 * v + 1], buf[3 * v + 2]);
    return out;
  }

  std::shared_ptr<gpu::Image> target;
  gpu::Subbuffer<std::uint32_t> tap;
};

}  // namespace

// ---- Trace -----------------------------------------------------------------------

TEST_F(PhotonPassTest, PhotonsRefractThroughBothGlassFacesIntoTheVoxelsTheMirrorPredicts) {
  struct Case {
    const char* name;
    glm::vec3 sun;
    bool light;
    bool core;
  };
  const Case cases[] = {{"sun", glm::vec3(1.0f, 0.9f, 0.8f), false, false},
                        {"proxy light", glm::vec3(0.0f), true, false},
                        {"sun onto a block inside the glass", glm::vec3(1.0f, 0.9f, 0.8f), false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.light) lights.nee_lights = {{glm::vec3(0.3f, 0.95f, 0.6f), 0.5f * kVoxel, glm::vec3(1.0f, 0.9f, 0.7f), 4.0f}};
    lights.dirty = c.light;
    const kelvo_core::RenderConfig config = config_with(c.sun);
    start(config, c.core);
    for (bool rq : {false, true}) {
      SCOPED_TRACE(rq ? "ray query" : "software");
      app->world.resource_mut<SceneGpu>().write().traversal_rq = rq;
      frame(target);
      const HostTracer tracer{grid};
      const HostDeposits want = host_deposits(tracer, frame_no(), config.sky, lights);
      const std::map<int, glm::dvec3> got = device_deposits();
      // Photons that reach a side face from inside reflect there totally and
      // must stay in the glass (both traversals agree only if they do).
      EXPECT_GT(tracer.reflections, 0);

      // Every deposit lies in a grey voxel (the floor, or the block inside
      // the glass): photons that missed the glass leave nothing.
      for (const auto& [v, d] : want.sum) EXPECT_EQ(grid.voxels[static_cast<std::size_t>(v)], 1u) << v;
      // The block takes photons straight from the glass, and photons that
      // passed it land on the floor in the same frame.
      const auto in_core = [&](int v) { return (v / grid.dim.x) % grid.dim.y != 0; };
      const bool core_lit = std::any_of(want.sum.begin(), want.sum.end(), [&](const auto& e) { return in_core(e.first); });
      const bool floor_lit = std::any_of(want.sum.begin(), want.sum.end(), [&](const auto& e) { return !in_core(e.first); });
      EXPECT_EQ(core_lit, c.core);
      EXPECT_TRUE(floor_lit);
      ASSERT_GT(want.photons, kPhotonDim * kPhotonDim / 8) << "the fixture sends too few photons through the glass";
      // Boundary cases may round differently on the device: at most a couple
      // of photons land in a neighbouring voxel, and each photon's deposit
      // may differ by one unit of rounding per channel.
      EXPECT_LE(l1(got, want.sum), 12.0 * want.one_max + 3.0 * want.photons);
      // Without the bending at the two faces many photons land elsewhere.
      const HostDeposits straight = host_deposits(HostTracer{grid, false}, frame_no(), config.sky, lights);
      EXPECT_GT(l1(straight.sum, want.sum), 0.25 * want.photons * want.one_max);
    }
    EXPECT_EQ(gpu::validation_error_count(), 0u);
    lights = LightState{};
  }
}

TEST_F(PhotonPassTest, NoSunAndNoLightsEmitsNothing) {
  start(config_with(glm::vec3(0.0f)));
  frame(target);
  EXPECT_TRUE(all_zero(deposits()));
}

TEST_F(PhotonPassTest, APhotonGridNotAMultipleOfEightTracesExactlyItsPhotons) {
  // 13 x 13 photons in 2 x 2 workgroups of 8 x 8: the 87 invocations beyond
  // the grid must trace nothing, and none of the 169 may be left out.
  constexpr std::int32_t kDim = 13;
  const kelvo_core::RenderConfig config = config_with(glm::vec3(1.0f, 0.9f, 0.8f), 0.1f, kDim);
  start(config);
  frame(target);
  const HostDeposits want = host_deposits(HostTracer{grid}, frame_no(), config.sky, lights, kDim);
  ASSERT_GT(want.photons, kDim * kDim / 4) << "the fixture sends too few photons through the glass";
  const std::map<int, glm::dvec3> got = device_deposits();
  EXPECT_LE(l1(got, want.sum), 4.0 * want.one_max + 3.0 * want.photons);
  // A photon rounded into a neighbouring voxel still counts in the total.
  const auto total = [](const std::map<int, glm::dvec3>& m) {
    double t = 0.0;
    for (const auto& [v, d] : m) t += d.r + d.g + d.b;
    return t;
  };
  EXPECT_NEAR(total(got), total(want.sum), 3.0 * want.one_max + 3.0 * want.photons);
  EXPECT_EQ(gpu::validation_error_count(), 0u);
}

TEST_F(PhotonPassTest, DepositsSaturateInsteadOfWrapping) {
  // One photon worth about 3e9 in fixed point (two of them would wrap), and
  // one beyond the 32-bit range on its own.
  const glm::vec4 aim = light::caustic_aim(slab_grid());
  const float filt_r = 1.0f;  // the red channel passes the glass unfiltered
  const float per_unit = kPi * aim.w * aim.w * filt_r * 128.0f;
  for (float scaled : {3.0e9f, 1.0e12f}) {
    SCOPED_TRACE(scaled);
    const float s = scaled / per_unit;
    const kelvo_core::RenderConfig config = config_with(glm::vec3(s, s, s));
    start(config);
    frame(target);
    const HostDeposits want = host_deposits(HostTracer{grid}, frame_no(), config.sky, lights);
    const std::vector<std::uint32_t> buf = deposits();
    int checked = 0;
    for (const auto& [v, n] : want.count) {
      const std::uint32_t r = buf[3 * static_cast<std::size_t>(v)];
      const double one = want.sum.at(v).r / n;
      if (n >= 2 || one >= double(kSat)) {
        EXPECT_EQ(r, kSat) << "voxel " << v << ", " << n << " photons";
        ++checked;
      } else {
        EXPECT_NEAR(double(r), one, one * 1e-5) << "voxel " << v;
      }
    }
    EXPECT_GT(checked, 10);
    EXPECT_EQ(gpu::validation_error_count(), 0u);
  }
}

// ---- Resolve ---------------------------------------------------------------------

TEST_F(PhotonPassTest, ResolveBlendsTheDepositIntoSolidVoxelsAndSwitchedOffRecordsNothing) {
  const float alpha = 0.25f;
  start(config_with(glm::vec3(1.0f), alpha));
  const std::size_t n = photons().accum.count();
  std::vector<float> init(n);
  for (std::size_t i = 0; i < n; ++i) init[i] = 1.0f + 0.001f * float(i % 1000);
  {
    auto src = std::move(gpu::Subbuffer<float>::create(device, n, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                                                       gpu::MemoryUsage::Upload))
                   .value_or_fatal();
    ASSERT_TRUE(src.write(init));
    ASSERT_TRUE(gpu::run_one_time(device, [&](gpu::CommandBuffer& c) {
                  c.copy_buffer(src.bytes(), photons().accum.bytes());
                }).ok());
  }
  frame(target);
  const std::vector<std::uint32_t> buf = deposits();
  const std::vector<float> acc = read_buffer(photons().accum);
  int lit = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const bool solid = grid.voxels[i / 3] != 0;
    const float want = solid ? init[i] + (float(buf[i]) / 128.0f - init[i]) * alpha : init[i];
    ASSERT_NEAR(acc[i], want, 1e-5f * std::max(1.0f, std::abs(want))) << "element " << i;
    lit += buf[i] != 0;
  }
  EXPECT_GT(lit, 0);

  // Caustics off: neither buffer is touched, and the blend weight of the
  // panel's range is not needed to see it.
  app->config_mut<kelvo_core::PhotonConfig>().caustic_strength = 0.0f;
  frame(target);
  EXPECT_FALSE(app->world.resource<FrameParams>().photon_on);
  EXPECT_EQ(deposits(), buf);
  EXPECT_EQ(read_buffer(photons().accum), acc);

  // Back on with a weight of 1: the accumulator is exactly this frame's deposit.
  app->config_mut<kelvo_core::PhotonConfig>() = {1.0f, kPhotonDim, 1.0f};
  frame(target);
  const std::vector<std::uint32_t> buf2 = deposits();
  const std::vector<float> acc2 = read_buffer(photons().accum);
  for (std::size_t i = 0; i < n; ++i) {
    if (grid.voxels[i / 3] == 0) continue;
    ASSERT_EQ(acc2[i], float(buf2[i]) / 128.0f) << i;
  }
  EXPECT_EQ(gpu::validation_error_count(), 0u);
}

TEST_F(PhotonPassTest, ResolveVisitsOnlyTilesThatCanHoldLightYetMissesNoVoxel) {
  // Tiles are 8 voxels along x by 8 rows of y + z * 16. After the first
  // frame every tile without light is skipped; the second frame's sun lights
  // the floor elsewhere, partly in such tiles; the third has no photons, so
  // only accumulators left from earlier frames decay. After every frame the
  // resolve has zeroed the deposits, in the newly lit tiles too.
  const float alpha = 0.5f;
  start(config_with(glm::vec3(1.0f), alpha));
  const std::size_t n = photons().accum.count();
  const auto tile_of = [](std::size_t v) { return (v % 16) / 8 + (v / 16) / 8 * 2; };
  const auto deposits_zeroed = [&] { return all_zero(read_buffer(photons().buf)); };
  const auto expect_blend = [&](const std::vector<float>& before, const std::vector<std::uint32_t>& buf,
                                const std::vector<float>& after) {
    for (std::size_t i = 0; i < n; ++i) {
      const bool solid = grid.voxels[i / 3] != 0;
      const float want = solid ? before[i] + (float(buf[i]) / 128.0f - before[i]) * alpha : before[i];
      ASSERT_NEAR(after[i], want, 1e-5f * std::max(1.0f, std::abs(want))) << "element " << i;
    }
  };

  frame(target);
  const std::vector<float> acc1 = read_buffer(photons().accum);
  expect_blend(std::vector<float>(n, 0.0f), deposits(), acc1);
  EXPECT_TRUE(deposits_zeroed());
  std::vector<bool> lit_tile(64, false);
  for (std::size_t i = 0; i < n; ++i) lit_tile[tile_of(i / 3)] = lit_tile[tile_of(i / 3)] || acc1[i] != 0.0f;

  app->config_mut<kelvo_core::SkyConfig>().sun_dir = glm::vec3(-0.6f, -1.0f, -0.3f);
  frame(target);
  const std::vector<std::uint32_t> buf2 = deposits();
  const std::vector<float> acc2 = read_buffer(photons().accum);
  expect_blend(acc1, buf2, acc2);
  EXPECT_TRUE(deposits_zeroed());
  int in_dark_tiles = 0;
  for (std::size_t i = 0; i < n; ++i) in_dark_tiles += buf2[i] != 0 && !lit_tile[tile_of(i / 3)];
  EXPECT_GT(in_dark_tiles, 0) << "the second sun should light tiles the first left dark";

  app->config_mut<kelvo_core::SkyConfig>().sun_color = glm::vec3(0.0f);
  frame(target);
  const std::vector<std::uint32_t> buf3 = deposits();
  EXPECT_TRUE(all_zero(buf3));
  expect_blend(acc2, buf3, read_buffer(photons().accum));
  EXPECT_TRUE(deposits_zeroed());
  EXPECT_EQ(gpu::validation_error_count(), 0u);
}

TEST_F(PhotonPassTest, TheNodeLeavesTheDepositsZeroAndTheLightInTheAccumulator) {
  start(config_with(glm::vec3(1.0f), 0.5f), false, /*tapped=*/false);
  for (int i = 0; i < 2; ++i) {
    frame(target);
    const std::vector<float> acc = read_buffer(photons().accum);
    EXPECT_TRUE(all_zero(read_buffer(photons().buf)));
    EXPECT_TRUE(std::any_of(acc.begin(), acc.end(), [](float v) { return v > 0.0f; }));
    EXPECT_FALSE(any_tile_marked(read_buffer(photons().tiles))) << "a tile still marked as holding deposits";
  }
  EXPECT_EQ(gpu::validation_error_count(), 0u);
}

TEST_F(PhotonPassTest, TheNodeSwitchedOffKeepsTheAccumulatorAndOnStampsTraceThenResolve) {
  kelvo_core::RenderConfig config = config_with(glm::vec3(1.0f), 0.5f);
  config.timing.gpu_timing = true;
  start(config, false, /*tapped=*/false);
  const auto labels = [&] {
    const Timing& t = app->world.resource<Timing>();
    return t.pending ? t.pending->first : std::vector<std::string>{};
  };
  struct Case {
    const char* name;
    float strength;
    std::int32_t photon_dim;
  };
  const Case cases[] = {{"caustic strength 0", 0.0f, kPhotonDim},
                        {"photon_dim 0", 1.0f, 0},
                        {"caustic strength infinite", INFINITY, kPhotonDim}};
  testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app->config_mut<kelvo_core::PhotonConfig>() = {c.strength, c.photon_dim, 0.5f};
    std::vector<float> init(photons().accum.count());
    for (std::size_t i = 0; i < init.size(); ++i) init[i] = 1.0f + 0.001f * float(i % 1000);
    upload(photons().accum, init);
    frame(target);
    EXPECT_EQ(read_buffer(photons().accum), init);
    EXPECT_TRUE(all_zero(read_buffer(photons().buf)));
    EXPECT_EQ(labels(), std::vector<std::string>{"start"});
  }
  testing::internal::GetCapturedStderr();

  // On: one stamp after each dispatch, and none for a clear that is no
  // longer recorded.
  app->config_mut<kelvo_core::PhotonConfig>() = {1.0f, kPhotonDim, 0.5f};
  upload(photons().accum, std::vector<float>(photons().accum.count(), 0.0f));
  frame(target);
  EXPECT_EQ(labels(), (std::vector<std::string>{"start", "photon_trace", "photon_resolve"}));
  const std::vector<float> acc = read_buffer(photons().accum);
  EXPECT_TRUE(std::any_of(acc.begin(), acc.end(), [](float v) { return v > 0.0f; }));
  EXPECT_EQ(gpu::validation_error_count(), 0u);
}

TEST_F(PhotonPassTest, AResolveThatCannotBeRecordedTakesTheTraceWithIt) {
  // A resolve whose set 0 declares a sampler nobody provides, which has no
  // zero stand-in: the recorder would skip it. A trace recorded alone would
  // leave its deposits for the next frame's to add to.
  start(config_with(glm::vec3(1.0f), 0.5f), false, /*tapped=*/false);
  const auto unbindable = render_test::compute_pipeline(device, R"(#version 450
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 33) buffer PhotonBuf { uint photonBuf[]; };
layout(set = 0, binding = 90) uniform sampler2D nobodysSampler;
void main() { photonBuf[0] = uint(textureLod(nobodysSampler, vec2(0.0), 0.0).x); }
)");
  const PipelineHandle resolve = app->world.resource<PipelineSet>().photon_resolve;
  app->world.resource_mut<PipelineSet>()->photon_resolve = unbindable;
  testing::internal::CaptureStderr();
  for (int i = 0; i < 2; ++i) {
    frame(target);
    EXPECT_TRUE(all_zero(read_buffer(photons().buf))) << "frame " << i;
    EXPECT_FALSE(any_tile_marked(read_buffer(photons().tiles))) << "frame " << i;
  }
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string line = "[photon] 'photon_resolve' cannot be recorded; both photon dispatches skipped\n";
  EXPECT_NE(err.find(line), std::string::npos) << err;
  EXPECT_EQ(err.find(line, err.find(line) + 1), std::string::npos) << "reported twice";
  const std::vector<float> acc = read_buffer(photons().accum);
  EXPECT_TRUE(std::all_of(acc.begin(), acc.end(), [](float v) { return v == 0.0f; }));

  // With the resolve back, both run again.
  app->world.resource_mut<PipelineSet>()->photon_resolve = resolve;
  frame(target);
  EXPECT_TRUE(all_zero(read_buffer(photons().buf)));
  const std::vector<float> lit = read_buffer(photons().accum);
  EXPECT_TRUE(std::any_of(lit.begin(), lit.end(), [](float v) { return v > 0.0f; }));
  EXPECT_EQ(gpu::validation_error_count(), 0u);
}

// ---- Node ------------------------------------------------------------------------

TEST(PhotonNode, DispatchSizesBlendWeightAndStrength) {
  EXPECT_EQ(passes::photon_trace_groups(100), (std::array<std::uint32_t, 2>{13, 13}));
  EXPECT_EQ(passes::photon_trace_groups(8), (std::array<std::uint32_t, 2>{1, 1}));
  EXPECT_EQ(passes::photon_trace_groups(0), (std::array<std::uint32_t, 2>{0, 0}));
  EXPECT_EQ(passes::photon_trace_groups(-5), (std::array<std::uint32_t, 2>{0, 0}));
  // One invocation per tile of 8 x 8 voxels of dimX x (dimY * dimZ).
  EXPECT_EQ(photon::tile_grid({128, 72, 128}), (std::array<std::uint64_t, 2>{16, 1152}));
  EXPECT_EQ(photon::tile_grid({6, 5, 7}), (std::array<std::uint64_t, 2>{1, 5}));
  EXPECT_EQ(photon::tile_grid({0, 5, 7}), (std::array<std::uint64_t, 2>{0, 0}));
  EXPECT_EQ(passes::photon_resolve_groups({128, 72, 128}), (std::array<std::uint32_t, 2>{2, 144}));
  EXPECT_EQ(passes::photon_resolve_groups({6, 5, 7}), (std::array<std::uint32_t, 2>{1, 1}));
  EXPECT_EQ(photon::channel_count({128, 72, 128}), 3u * 128u * 72u * 128u);
  EXPECT_EQ(photon::channel_count({0, 4, 4}), 0u);

  struct Case {
    float in, out;
  };
  for (const Case c : {Case{0.1f, 0.1f}, Case{1.0f, 1.0f}, Case{0.0f, 0.0f}, Case{2.0f, 1.0f}, Case{-1.0f, 0.0f},
                       Case{INFINITY, 0.1f}, Case{NAN, 0.1f}})
    EXPECT_EQ(passes::photon_blend_weight(c.in), c.out) << c.in;
  for (float s : {0.0f, 2.0f, 256.0f}) EXPECT_TRUE(passes::caustic_strength_usable(s)) << s;
  for (float s : {-1.0f, INFINITY, -INFINITY, NAN}) EXPECT_FALSE(passes::caustic_strength_usable(s)) << s;
}

TEST_F(PhotonPassTest, NodeComesFirstAndItsBuffersBeforeTheScreenImages) {
  app.emplace(RenderApp::create(device, glm::ivec3(8, 4, 8), glm::vec3(0.0f), {}, 4, 4));
  app->add_plugins(RenderPlugins(kelvo_core::RenderConfig{}, grid, lights));
  const RenderGraph& g = app->world.resource<RenderGraph>();
  ASSERT_FALSE(g.entries.empty());
  EXPECT_EQ(g.entries[0].id, "photon");
  EXPECT_EQ(g.entries[0].deps, std::vector<std::string>{"initial"});
  const std::vector<std::string> order = g.ordered_ids();
  const auto pos = [&](const char* id) { return std::find(order.begin(), order.end(), id) - order.begin(); };
  EXPECT_LT(pos("initial"), pos("photon"));
  EXPECT_LT(pos("photon"), pos("shade"));

  std::vector<std::uint32_t> offered;
  for (const auto& [binding, write] : app->world.resource<BindingRegistry>().binding_candidates(app->world))
    offered.push_back(binding);
  const auto at = [&](std::uint32_t b) { return std::find(offered.begin(), offered.end(), b) - offered.begin(); };
  EXPECT_LT(at(33), at(34));
  EXPECT_LT(at(34), at(9));  // before the screen images
  EXPECT_LT(at(39), at(33));  // after the scene
  // Sized by the grid: 3 channels per voxel.
  EXPECT_EQ(app->world.resource<PhotonBuffers>().buf.count(), 3u * 8u * 4u * 8u);
  EXPECT_EQ(app->world.resource<PhotonBuffers>().accum.count(), 3u * 8u * 4u * 8u);
}
