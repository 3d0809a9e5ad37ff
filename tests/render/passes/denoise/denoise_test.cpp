// The denoiser chain: the node's dispatch list for every mode, and each
// kernel run on hand-written inputs against a host mirror of its formula (the
// temporal blend with its reprojection rejection and the adaptive gradient,
// one à-trous step with its edge stops, the gradient tiles), plus whole
// chains that must keep a flat colour flat and contain one bad pixel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <glm/glm.hpp>
#include <glm/gtc/packing.hpp>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "render/passes/denoise/denoise_node.hpp"
#include "render/passes/denoise/denoise_state.hpp"
#include "render/renderer/buffers.hpp"
#include "render/renderer/frame_params.hpp"
#include "render/renderer/graph.hpp"
#include "render/renderer/pipeline_specs.hpp"
#include "render/renderer/scratch.hpp"
#include "render/render_fixture.hpp"

using namespace kelvo_render;

namespace {

constexpr float kVoxel = 1.0f / 16.0f;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

float luminance(glm::vec3 c) { return glm::dot(c, glm::vec3(0.2126f, 0.7152f, 0.0722f)); }
bool finite(glm::vec4 v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z) && std::isfinite(v.w); }
bool finite(glm::vec3 v) { return finite(glm::vec4(v, 0.0f)); }

// A G-buffer record (the 8-float layout).
struct G {
  glm::vec3 pos{0.0f};
  float mat = 1.0f;
  glm::vec3 nrm{0.0f, 1.0f, 0.0f};
  float flag = 1.0f;
};
bool denoised(const G& g) { return g.flag == 1.0f || g.flag == 3.0f; }

// A repeatable colour in [0.2, 0.8] per channel.
glm::vec3 colour_of(int i) {
  auto f = [](float v) { return v - std::floor(v); };
  return glm::vec3(0.2f + 0.6f * f(std::sin(i * 12.9898f) * 43758.5f), 0.2f + 0.6f * f(std::sin(i * 78.233f) * 12345.6f),
                   0.2f + 0.6f * f(std::sin(i * 39.425f) * 24634.6f));
}

struct Frame {
  int w = 0, h = 0;
  std::vector<G> cur, prev;
  std::vector<glm::vec3> raw;
  std::vector<glm::vec4> motion;  // previous - current pixel, validity
  std::vector<glm::vec3> hist;
  std::vector<glm::vec4> mom, col4;
  std::vector<float> grad;
  bool in(glm::ivec2 q) const { return q.x >= 0 && q.y >= 0 && q.x < w && q.y < h; }
  int at(glm::ivec2 q) const { return q.y * w + q.x; }
};

// ---- Host mirrors ------------------------------------------------------------

struct TemporalOut {
  glm::vec4 col4;
  glm::vec4 mom;
  glm::vec3 hist;
};

struct TemporalSettings {
  bool temporal;  // uTemporalDenoise
  bool adaptive;  // uAdaptive
  float alpha;    // uSvgfAlpha
  int hist_max;   // uHistMax
};

float grad_at(const Frame& f, glm::ivec2 p) {
  const glm::ivec2 dim((f.w + 2) / 3, (f.h + 2) / 3), tile = p / 3;
  float m = 0.0f;
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx) {
      const glm::ivec2 t = tile + glm::ivec2(dx, dy);
      if (t.x < 0 || t.y < 0 || t.x >= dim.x || t.y >= dim.y) continue;
      m = std::max(m, f.grad[t.y * dim.x + t.x]);
    }
  return m;
}

TemporalOut host_temporal(const Frame& f, glm::ivec2 p, const TemporalSettings& s) {
  const int i = f.at(p);
  glm::vec3 raw = f.raw[i];
  const bool raw_ok = finite(raw);
  if (!denoised(f.cur[i])) {
    if (!raw_ok) raw = glm::vec3(0.0f);
    const float l = luminance(raw);
    return {glm::vec4(raw, 0.0f), glm::vec4(l, l * l, 1.0f, 0.0f), raw};
  }
  float s1 = 0, s2 = 0, cnt = 0;
  glm::vec3 csum(0.0f);
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx) {
      const glm::ivec2 q = p + glm::ivec2(dx, dy);
      if ((dx == 0 && dy == 0) || !f.in(q) || !denoised(f.cur[f.at(q)]) || !finite(f.raw[f.at(q)])) continue;
      const float l = luminance(f.raw[f.at(q)]);
      s1 += l, s2 += l * l, cnt += 1, csum += f.raw[f.at(q)];
    }
  if (!raw_ok) raw = cnt > 0 ? csum / cnt : glm::vec3(0.0f);
  const glm::vec3 unclamped = raw;
  if (cnt > 1) {
    const float mean = s1 / cnt, limit = mean + 2.5f * std::sqrt(std::max(s2 / cnt - mean * mean, 0.0f));
    const float l = luminance(raw);
    if (l > limit && l > 1e-4f) raw *= limit / l;
  }
  const float lum = luminance(raw);
  const G& g = f.cur[i];
  bool valid = false;
  glm::vec3 hcol(0.0f);
  glm::vec4 mom(0.0f);
  if (s.temporal && f.motion[i].z > 0.5f) {
    const glm::ivec2 pp = p + glm::ivec2(glm::round(glm::vec2(f.motion[i])));
    if (f.in(pp)) {
      const G& q = f.prev[f.at(pp)];
      valid = q.flag == g.flag && glm::dot(g.nrm, q.nrm) > 0.9f && glm::distance(g.pos, q.pos) < 4 * kVoxel &&
              std::abs(q.mat - g.mat) < 0.5f;
      if (valid) {
        hcol = f.hist[f.at(pp)];
        mom = f.mom[f.at(pp)];
        valid = finite(hcol) && finite(mom);
      }
      if (!valid) hcol = glm::vec3(0.0f), mom = glm::vec4(0.0f);
    }
  }
  float n = valid ? std::min(std::max(mom.z, 0.0f) + 1.0f, float(std::max(s.hist_max, 1))) : 1.0f;
  float alpha = valid ? std::clamp(std::max(s.alpha, 1.0f / n), 0.0f, 1.0f) : 1.0f;
  if (s.adaptive && valid) {
    alpha = std::clamp(std::max(alpha, grad_at(f, p)), 0.0f, 1.0f);
    n = std::min(n, 1.0f / std::max(alpha, 0.001f));
  }
  const glm::vec3 col = glm::mix(hcol, raw, alpha);
  const float m1 = glm::mix(mom.x, lum, alpha), m2 = glm::mix(mom.y, lum * lum, alpha);
  float var = std::max(m2 - m1 * m1, 0.0f);
  if (n < 4.0f) {
    const float lc = luminance(unclamped), mean = (s1 + lc) / (cnt + 1);
    var = std::max(var, (s2 + lc * lc) / (cnt + 1) - mean * mean);
  }
  return {glm::vec4(col, var), glm::vec4(m1, m2, n, 0.0f), col};
}

struct AtrousSettings {
  int step;
  bool use_lum, first, adaptive_skip;
  float var_eps;
  float sigma_n, sigma_z, sigma_l;
};

float b3(int d) { return d == 0 ? 0.375f : (std::abs(d) == 1 ? 0.25f : 0.0625f); }

glm::vec4 host_atrous(const Frame& f, glm::ivec2 p, const AtrousSettings& s) {
  const int i = f.at(p);
  const glm::vec4 self = f.col4[i];
  if (!denoised(f.cur[i])) return self;
  const G& g = f.cur[i];
  float gvar = self.w;
  if (s.use_lum) {
    float sum = 0, ws = 0;
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) {
        const glm::ivec2 q = p + glm::ivec2(dx, dy);
        if (!f.in(q) || !denoised(f.cur[f.at(q)]) || !std::isfinite(f.col4[f.at(q)].w)) continue;
        const float w = (dx == 0 ? 2.0f : 1.0f) * (dy == 0 ? 2.0f : 1.0f) * 0.0625f;
        sum += f.col4[f.at(q)].w * w, ws += w;
      }
    gvar = sum / std::max(ws, 1e-6f);
  }
  const float sig_l = std::max(s.sigma_l, 0.0f) * std::sqrt(std::max(gvar, 0.0f)) + 1e-4f;
  if (s.adaptive_skip && !s.first && gvar < s.var_eps) return self;
  const float lc = luminance(glm::vec3(self));
  glm::vec3 cs(0.0f);
  float vs = 0, ws = 0;
  for (int dy = -2; dy <= 2; ++dy)
    for (int dx = -2; dx <= 2; ++dx) {
      const glm::ivec2 q = p + glm::ivec2(dx, dy) * s.step;
      if (!f.in(q) || !denoised(f.cur[f.at(q)])) continue;
      const glm::vec4 c = f.col4[f.at(q)];
      if (!finite(c)) continue;
      const G& gq = f.cur[f.at(q)];
      // A zero exponent keeps every normal; negative scales count as 0.
      const float wn = s.sigma_n > 0 ? std::pow(std::max(glm::dot(g.nrm, gq.nrm), 0.0f), s.sigma_n) : 1.0f;
      const float wz = std::exp(-std::abs(glm::dot(g.pos - gq.pos, g.nrm)) / (std::max(s.sigma_z, 0.0f) + 1e-6f));
      const float wl = s.use_lum ? std::exp(-std::abs(lc - luminance(glm::vec3(c))) / sig_l) : 1.0f;
      const float w = b3(dx) * b3(dy) * wn * wz * wl;
      cs += glm::vec3(c) * w, vs += c.w * w * w, ws += w;
    }
  if (ws > 0) return glm::vec4(cs / ws, vs / (ws * ws));
  return finite(self) ? self : glm::vec4(0.0f);
}

// ---- Fixture -----------------------------------------------------------------

// Records the nth dispatch with `label` of the node's own list, after letting
// the test adjust the frame's flags.
class PickNode : public RenderNode {
 public:
  std::string label;
  int nth = 0;
  bool fresh = true;
  std::function<void(FrameParams&)> tweak;
  void run(ecs::World& world, RenderContext& ctx) override {
    if (tweak) tweak(world.resource_mut<FrameParams>().write());
    int k = 0;
    for (const Dispatch& d : passes::denoise_dispatches(world, fresh))
      if (d.label == label && k++ == nth) graph::record_dispatch(world, ctx, d);
  }
};

class DenoiseTest : public render_test::RenderTest {
 protected:
  // The 8-float G-buffer and motion vectors, so every input is written by
  // hand; the denoiser's pipelines compiled for those settings.
  void make(int w, int h, kelvo_core::DenoiseConfig denoise) {
    kelvo_core::RenderConfig config;
    config.spec.gbuf_oct = false;
    config.spec.motion_vec = true;
    config.denoise = denoise;
    make_app(std::uint32_t(w), std::uint32_t(h), config);
    const PipelineSpecs specs = pipelines::pipeline_specs(config.spec, false, false, false, false);
    PipelineCache cache(device);
    PipelineSet set;
    set.temporal = cache.specialize(specs.temporal);
    set.gradient = cache.specialize(specs.gradient);
    set.atrous = cache.specialize(specs.atrous);
    set.denoise_down = cache.specialize(specs.denoise_down);
    set.denoise_blur = cache.specialize(specs.denoise_blur);
    set.denoise_up = cache.specialize(specs.denoise_up);
    app->world.insert_resource(std::move(set));
    ScreenImages img = app->world.resource<ScreenImages>();
    auto image = [&] {
      return std::move(gpu::Image::create(device, {VK_FORMAT_R32G32B32A32_SFLOAT,
                                                   {std::uint32_t(w), std::uint32_t(h)},
                                                   VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                                                   gpu::MemoryUsage::Device}))
          .value_or_fatal();
    };
    img.raw3 = image();
    img.motion = image();
    app->world.insert_resource(std::move(img));
  }

  static std::vector<float> gbuffer(const std::vector<G>& px) {
    std::vector<float> out;
    for (const G& g : px)
      out.insert(out.end(), {g.pos.x, g.pos.y, g.pos.z, g.mat, g.nrm.x, g.nrm.y, g.nrm.z, g.flag});
    return out;
  }

  static std::vector<float> flat(const std::vector<glm::vec3>& v) {
    std::vector<float> out;
    for (glm::vec3 c : v) out.insert(out.end(), {c.r, c.g, c.b});
    return out;
  }

  static std::vector<float> col4_floats(const std::vector<glm::vec4>& v, bool fp16) {
    std::vector<float> out;
    for (glm::vec4 c : v) {
      if (!fp16) {
        out.insert(out.end(), {c.x, c.y, c.z, c.w});
        continue;
      }
      const std::uint32_t a = glm::packHalf2x16(glm::vec2(c.x, c.y)), b = glm::packHalf2x16(glm::vec2(c.z, c.w));
      float fa, fb;
      std::memcpy(&fa, &a, 4);
      std::memcpy(&fb, &b, 4);
      out.insert(out.end(), {fa, fb});
    }
    return out;
  }

  static std::vector<glm::vec4> col4_of(const std::vector<float>& v, std::size_t n, bool fp16) {
    std::vector<glm::vec4> out(n);
    for (std::size_t i = 0; i < n; ++i) {
      if (!fp16) {
        out[i] = glm::vec4(v[4 * i], v[4 * i + 1], v[4 * i + 2], v[4 * i + 3]);
        continue;
      }
      std::uint32_t a, b;
      std::memcpy(&a, &v[2 * i], 4);
      std::memcpy(&b, &v[2 * i + 1], 4);
      out[i] = glm::vec4(glm::unpackHalf2x16(a), glm::unpackHalf2x16(b));
    }
    return out;
  }

  void fill_rgba(const std::shared_ptr<gpu::Image>& image, const std::vector<glm::vec4>& v) {
    std::vector<std::uint8_t> bytes(v.size() * 16);
    std::memcpy(bytes.data(), v.data(), bytes.size());
    fill_image(image, bytes);
  }

  // Every input of the frame into its buffer or image.
  void write_inputs(const Frame& f, bool fp16 = false) {
    const Scratch& s = app->world.resource<Scratch>();
    upload(s.gcur, gbuffer(f.cur));
    if (!f.prev.empty()) upload(s.gprev, gbuffer(f.prev));
    if (!f.hist.empty()) upload(s.hist_prev, flat(f.hist));
    if (!f.mom.empty()) {
      std::vector<float> m;
      for (glm::vec4 v : f.mom) m.insert(m.end(), {v.x, v.y, v.z, v.w});
      upload(s.mom_prev, m);
    }
    if (!f.grad.empty()) upload(s.grad, f.grad);
    if (!f.col4.empty()) {
      upload(s.sv_a, col4_floats(f.col4, fp16));
      upload(s.sv_b, col4_floats(f.col4, fp16));
    }
    const ScreenImages& img = app->world.resource<ScreenImages>();
    std::vector<glm::vec4> raw;
    for (glm::vec3 c : f.raw) raw.emplace_back(c, 0.0f);
    if (!raw.empty()) fill_rgba(img.raw3, raw);
    if (!f.motion.empty()) fill_rgba(img.motion, f.motion);
  }

  void run_frame() {
    const auto [tw, th] = app->target_resolution();
    frame(make_image(tw, th));
  }
};

// A floor of opaque voxels with a little height noise, one sky pixel and one
// sharp-glass pixel in the last row.
Frame floor_frame(int w, int h) {
  Frame f;
  f.w = w, f.h = h;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      G g;
      g.pos = glm::vec3(x * kVoxel, 0.01f * float((x * 7 + y * 3) % 5), y * kVoxel);
      f.cur.push_back(g);
      f.raw.push_back(colour_of(y * w + x));
      f.motion.emplace_back(0.0f, 0.0f, 1.0f, 0.0f);
    }
  f.cur[f.at({w - 1, h - 1})].flag = 0.0f;
  f.cur[f.at({w - 2, h - 1})].flag = 2.0f;
  return f;
}

void expect_near4(glm::vec4 got, glm::vec4 want, float rel, const std::string& where) {
  for (int c = 0; c < 4; ++c)
    EXPECT_NEAR(got[c], want[c], rel * std::max(1.0f, std::abs(want[c]))) << where << " channel " << c;
}

}  // namespace

// ---- Dispatch list -------------------------------------------------------------

TEST_F(DenoiseTest, DispatchListFollowsTheModeAndNamesItsBuffers) {
  make(20, 9, {});
  only_node("denoise", std::make_unique<PickNode>());
  run_frame();  // a Prepare run, for the real sizes
  const Scratch& s = app->world.resource<Scratch>();
  auto set_mode = [&](bool denoised, bool half, bool svgf, bool adaptive) {
    FrameParams& p = app->world.resource_mut<FrameParams>().write();
    p.denoised = denoised, p.denoise_half = half, p.svgf = svgf, p.adaptive = adaptive;
  };
  auto labels = [](const std::vector<Dispatch>& list) {
    std::vector<std::string> out;
    for (const Dispatch& d : list) out.push_back(d.label);
    return out;
  };

  set_mode(false, true, true, true);
  EXPECT_TRUE(passes::denoise_dispatches(app->world, true).empty());

  // SVGF, A-SVGF, half chain.
  set_mode(true, true, true, true);
  std::vector<Dispatch> list = passes::denoise_dispatches(app->world, true);
  ASSERT_EQ(labels(list), (std::vector<std::string>{"gradient", "svgf_temporal", "denoise_down", "denoise_blur",
                                                    "denoise_blur", "denoise_up"}));
  EXPECT_EQ(list[0].grid, (std::array<std::uint32_t, 2>{1, 1}));  // 7 x 3 tiles
  EXPECT_EQ(list[0].push.u_pass_seed, 31u);
  EXPECT_EQ(list[1].cin.buffer(), s.sv_b.buffer());
  EXPECT_EQ(list[1].cout.buffer(), s.sv_a.buffer());
  EXPECT_EQ(list[1].push.u_temporal_denoise, 1);
  EXPECT_EQ(list[1].push.u_adaptive, 1);
  EXPECT_EQ(list[1].push.u_fp16, 1);
  EXPECT_EQ(list[1].grid, (std::array<std::uint32_t, 2>{3, 2}));
  const std::array<std::pair<const gpu::Subbuffer<float>*, const gpu::Subbuffer<float>*>, 4> chain{
      {{&s.sv_a, &s.svh_a}, {&s.svh_a, &s.svh_b}, {&s.svh_b, &s.svh_a}, {&s.svh_a, &s.sv_a}}};
  for (std::size_t k = 0; k < 4; ++k) {
    const Dispatch& d = list[2 + k];
    EXPECT_EQ(d.cin.buffer(), chain[k].first->buffer()) << k;
    EXPECT_EQ(d.cout.buffer(), chain[k].second->buffer()) << k;
    EXPECT_EQ(d.push.u_pass_seed, 50u + k) << k;
    EXPECT_EQ(d.grid, (k == 3 ? std::array<std::uint32_t, 2>{3, 2} : std::array<std::uint32_t, 2>{2, 1})) << k;
  }
  EXPECT_EQ(list[3].push.u_step, 1);
  EXPECT_EQ(list[4].push.u_step, 2);
  EXPECT_EQ(list[3].push.u_use_lum, 1);
  // History that was not written one frame ago is not reprojected.
  EXPECT_EQ(passes::denoise_dispatches(app->world, false)[1].push.u_temporal_denoise, 0);

  // À-trous loop: steps 1 << i, seeds 50 + i, alternating buffers, the
  // count bounded like prepare bounds it.
  set_mode(true, false, false, false);
  struct Case {
    std::int32_t iters;
    std::size_t dispatches;
  };
  for (const Case c : {Case{5, 5}, Case{4, 4}, Case{0, 0}, Case{-3, 0}, Case{1000, 16}}) {
    app->config_mut<kelvo_core::DenoiseConfig>().denoise_iters = c.iters;
    list = passes::denoise_dispatches(app->world, true);
    ASSERT_EQ(list.size(), 1 + c.dispatches) << c.iters;
    EXPECT_EQ(list[0].push.u_temporal_denoise, 0);
    for (std::size_t i = 0; i < c.dispatches; ++i) {
      const Dispatch& d = list[1 + i];
      EXPECT_EQ(d.label, "atrous");
      EXPECT_EQ(d.push.u_step, 1 << i);
      EXPECT_EQ(d.push.u_pass_seed, 50u + i);
      EXPECT_EQ(d.push.u_first_iter, i == 0 ? 1 : 0);
      EXPECT_EQ(d.push.u_use_lum, 0);
      EXPECT_EQ(d.push.u_swizzle, 1);
      EXPECT_EQ(d.push.u_adaptive_atrous, 1);
      EXPECT_FLOAT_EQ(d.push.u_var_eps, 0.001f);
      EXPECT_EQ(d.cin.buffer(), (i % 2 == 0 ? s.sv_a : s.sv_b).buffer());
      EXPECT_EQ(d.cout.buffer(), (i % 2 == 0 ? s.sv_b : s.sv_a).buffer());
    }
  }
  EXPECT_EQ(passes::atrous_step(40), 1 << 30);
  EXPECT_EQ(passes::atrous_step(-1), 1);
}

TEST_F(DenoiseTest, HistoryIsFreshOnlyWhenWrittenTheFrameBeforeIntoTheSameBuffers) {
  make(8, 4, {});
  Scratch s = app->world.resource<Scratch>();
  HistoryMark mark;
  EXPECT_FALSE(mark.fresh(s, 1));
  mark.wrote(s, 1);
  s.swap_history();
  EXPECT_TRUE(mark.fresh(s, 2));
  EXPECT_FALSE(mark.fresh(s, 3));  // a frame without the denoiser in between
  s.swap_history();
  EXPECT_FALSE(mark.fresh(s, 3));
  // Recreated buffers (a resize or a G-buffer layout change) start afresh.
  mark.wrote(s, 3);
  Scratch recreated;
  ASSERT_TRUE(gpu::run_one_time(device, [&](gpu::CommandBuffer& c) {
                recreated = Scratch::create(device, c, 8, 4, true);
              }).ok());
  recreated.swap_history();
  EXPECT_FALSE(mark.fresh(recreated, 4));
}

// ---- Kernels -------------------------------------------------------------------

TEST_F(DenoiseTest, TemporalBlendRejectsMismatchedHistoryLikeTheHostMirror) {
  const int w = 12, h = 6;
  kelvo_core::DenoiseConfig config;
  config.denoiser = kelvo_core::Denoiser::Svgf;
  config.svgf_alpha = 0.2f;
  config.hist_max = 4;
  config.atrous_fp16 = false;
  make(w, h, config);
  auto node = std::make_unique<PickNode>();
  PickNode* pick = node.get();
  pick->label = "svgf_temporal";
  only_node("denoise", std::move(node));

  Frame f = floor_frame(w, h);
  f.prev = f.cur;
  f.prev[f.at({1, 0})].nrm = glm::vec3(1, 0, 0);          // turned away
  f.prev[f.at({2, 0})].flag = 3.0f;                       // another kind of hit
  f.prev[f.at({3, 0})].pos += glm::vec3(5 * kVoxel, 0, 0);  // too far
  f.prev[f.at({4, 0})].mat = 2.0f;                        // another material
  f.motion[f.at({5, 0})].z = 0.0f;                        // disoccluded
  f.motion[f.at({6, 0})] = glm::vec4(20, 0, 1, 0);        // off-screen
  f.motion[f.at({1, 1})] = glm::vec4(1, 0, 1, 0);         // a neighbour one voxel away: kept
  f.motion[f.at({4, 1})] = glm::vec4(2, 1, 1, 0);
  f.raw[f.at({2, 2})] = glm::vec3(20.0f);                 // a firefly
  f.raw[f.at({5, 2})] = glm::vec3(kNaN, 0.5f, 0.5f);      // a broken sample
  f.raw[f.at({8, 4})] = glm::vec3(kInf);
  for (int i = 0; i < w * h; ++i) {
    f.hist.push_back(colour_of(1000 + i));
    const float m1 = luminance(f.hist.back());
    f.mom.emplace_back(m1, m1 * m1 + 0.01f * float(i % 3), float(i % 5), 0.0f);
  }
  f.hist[f.at({3, 1})] = glm::vec3(kNaN);  // unreadable history
  // Gradient tiles (4 x 2): one changed tile on the right.
  f.grad = std::vector<float>(8, 0.0f);
  f.grad[3] = 0.7f;

  struct Case {
    bool svgf, adaptive, fresh;
  };
  for (const Case c : {Case{true, false, true}, Case{true, true, true}, Case{true, false, false},
                       Case{false, false, true}}) {
    SCOPED_TRACE(std::string("svgf ") + (c.svgf ? "1" : "0") + " adaptive " + (c.adaptive ? "1" : "0") + " fresh " +
                 (c.fresh ? "1" : "0"));
    auto& dc = app->config_mut<kelvo_core::DenoiseConfig>();
    dc.denoiser = c.svgf ? kelvo_core::Denoiser::Svgf : kelvo_core::Denoiser::Atrous;
    dc.adaptive = c.adaptive;
    pick->fresh = c.fresh;
    write_inputs(f);
    run_frame();
    const Scratch& s = app->world.resource<Scratch>();
    const std::vector<glm::vec4> col = col4_of(read_buffer(s.sv_a), std::size_t(w * h), false);
    const std::vector<float> hist = read_buffer(s.hist_prev);  // swapped in Cleanup
    const std::vector<float> mom = read_buffer(s.mom_prev);
    const TemporalSettings ts{c.svgf && c.fresh, c.adaptive, 0.2f, 4};
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const int i = f.at({x, y});
        const TemporalOut want = host_temporal(f, {x, y}, ts);
        const std::string where = std::to_string(x) + "," + std::to_string(y);
        expect_near4(col[i], want.col4, 1e-4f, where);
        expect_near4(glm::vec4(hist[3 * i], hist[3 * i + 1], hist[3 * i + 2], 0), glm::vec4(want.hist, 0), 1e-4f,
                     where);
        expect_near4(glm::vec4(mom[4 * i], mom[4 * i + 1], mom[4 * i + 2], mom[4 * i + 3]), want.mom, 1e-4f, where);
      }
    // The mirror really rejects where the test means it to.
    if (c.svgf && c.fresh && !c.adaptive) {
      for (glm::ivec2 p : {glm::ivec2(1, 0), glm::ivec2(2, 0), glm::ivec2(3, 0), glm::ivec2(4, 0), glm::ivec2(5, 0),
                           glm::ivec2(6, 0), glm::ivec2(3, 1)})
        EXPECT_EQ(mom[4 * f.at(p) + 2], 1.0f) << p.x << "," << p.y;
      EXPECT_EQ(mom[4 * f.at({1, 1}) + 2], std::min(float(f.at({2, 1}) % 5) + 1.0f, 4.0f));
      EXPECT_TRUE(finite(col[f.at({5, 2})]));
    }
  }
  EXPECT_EQ(gpu::validation_error_count(), 0u);
}

TEST_F(DenoiseTest, AtrousStepWeighsTapsLikeTheHostMirror) {
  const int w = 20, h = 10;
  kelvo_core::DenoiseConfig config;
  config.denoiser = kelvo_core::Denoiser::Svgf;
  config.sigma_z = 0.05f;
  make(w, h, config);
  auto node = std::make_unique<PickNode>();
  PickNode* pick = node.get();
  pick->label = "atrous";
  only_node("denoise", std::move(node));

  // A floor meeting a wall at x = 12, sky in one corner, and one broken
  // colour that must not reach any neighbour.
  Frame f = floor_frame(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 12; x < w; ++x) {
      G& g = f.cur[f.at({x, y})];
      if (g.flag != 1.0f) continue;
      g.nrm = glm::vec3(-1, 0, 0);
      g.pos = glm::vec3(12 * kVoxel, (x - 12) * kVoxel, y * kVoxel);
    }
  f.cur[f.at({0, 9})].flag = 0.0f;
  for (int i = 0; i < w * h; ++i) f.col4.emplace_back(colour_of(i) * (i % 4 == 0 ? 2.0f : 1.0f), 0.04f * float(i % 3));
  f.col4[f.at({5, 4})] = glm::vec4(kNaN, 1.0f, 1.0f, 0.0f);

  struct Case {
    int iter;
    bool svgf, swizzle, fp16, adaptive;
    float var_eps;
    float sigma_n = 64.0f, sigma_z = 0.05f;
  };
  for (const Case c : {Case{0, true, false, false, false, 0.0f}, Case{1, false, true, false, false, 0.0f},
                       Case{1, true, true, false, false, 0.0f}, Case{2, true, false, false, true, 0.05f},
                       Case{0, true, true, true, false, 0.0f}, Case{1, true, false, false, false, 0.0f, 0.0f, -1.0f}}) {
    SCOPED_TRACE("iteration " + std::to_string(c.iter) + (c.svgf ? " svgf" : " atrous") +
                 (c.swizzle ? " swizzled" : "") + (c.fp16 ? " fp16" : "") + (c.adaptive ? " adaptive" : "") +
                 " sigma_n " + std::to_string(c.sigma_n) + " sigma_z " + std::to_string(c.sigma_z));
    auto& dc = app->config_mut<kelvo_core::DenoiseConfig>();
    dc.denoiser = c.svgf ? kelvo_core::Denoiser::Svgf : kelvo_core::Denoiser::Atrous;
    dc.denoise_iters = c.iter + 1;
    dc.atrous_swizzle = c.swizzle;
    dc.atrous_fp16 = c.fp16;
    dc.atrous_adaptive = c.adaptive;
    dc.atrous_var_eps = c.var_eps;
    dc.sigma_n = c.sigma_n;
    dc.sigma_z = c.sigma_z;
    pick->nth = c.iter;
    pick->tweak = [](FrameParams& p) { p.denoise_half = false; };
    write_inputs(f, c.fp16);
    run_frame();
    const Scratch& s = app->world.resource<Scratch>();
    const bool into_b = c.iter % 2 == 0;
    const std::vector<glm::vec4> out = col4_of(read_buffer(into_b ? s.sv_b : s.sv_a), std::size_t(w * h), c.fp16);
    const std::vector<float> hist = read_buffer(s.hist_prev);
    // The mirror sees the inputs as the kernel reads them (halves when packed).
    Frame in = f;
    if (c.fp16) in.col4 = col4_of(col4_floats(f.col4, true), f.col4.size(), true);
    const AtrousSettings as{1 << c.iter, c.svgf, c.iter == 0, c.adaptive, c.var_eps, c.sigma_n, c.sigma_z, 4.0f};
    int skipped = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const int i = f.at({x, y});
        const glm::vec4 want = host_atrous(in, {x, y}, as);
        const std::string where = std::to_string(x) + "," + std::to_string(y);
        if (glm::all(glm::isnan(want)) || !finite(want)) {
          // Only the broken pixel itself is passed through as it came.
          EXPECT_EQ(i, f.at({5, 4})) << where;
          continue;
        }
        expect_near4(out[i], want, c.fp16 ? 2e-2f : 1e-4f, where);
        if (as.first) {
          for (int k = 0; k < 3; ++k) EXPECT_NEAR(hist[3 * i + k], out[i][k], c.fp16 ? 1e-3f : 1e-6f) << where;
        }
        if (c.adaptive && want == in.col4[i] && denoised(f.cur[i])) ++skipped;
      }
    if (c.adaptive) {
      EXPECT_GT(skipped, 0);
    }
  }
  EXPECT_EQ(gpu::validation_error_count(), 0u);
}

TEST_F(DenoiseTest, GradientClearsExactlyTheTileGrid) {
  kelvo_core::DenoiseConfig config;
  config.denoiser = kelvo_core::Denoiser::Svgf;
  make(10, 7, config);
  auto node = std::make_unique<PickNode>();
  node->label = "gradient";
  only_node("denoise", std::move(node));
  const Scratch& s = app->world.resource<Scratch>();
  ASSERT_EQ(s.grad.count(), 12u);  // 4 x 3 tiles
  upload(s.grad, std::vector<float>(12, 7.0f));
  run_frame();
  for (float g : read_buffer(app->world.resource<Scratch>().grad)) EXPECT_EQ(g, 0.0f);
  EXPECT_EQ(gpu::validation_error_count(), 0u);
}

// ---- Whole chains --------------------------------------------------------------

TEST_F(DenoiseTest, ChainsKeepAFlatColourFlatAndContainBrokenSamples) {
  const int w = 18, h = 11;
  kelvo_core::DenoiseConfig config;
  make(w, h, config);
  only_node("denoise", std::make_unique<DenoiseNode>());
  Frame f = floor_frame(w, h);
  f.prev = f.cur;
  const glm::vec3 flat(0.5f, 0.4f, 0.3f);
  for (glm::vec3& c : f.raw) c = flat;
  f.raw[f.at({w - 1, h - 1})] = glm::vec3(9.0f);  // sky keeps its own value
  f.raw[f.at({w - 2, h - 1})] = glm::vec3(1e6f);  // sharp glass beyond the half-float range
  f.raw[f.at({7, 5})] = glm::vec3(kNaN);
  f.raw[f.at({2, 2})] = glm::vec3(kInf, 0.0f, 0.0f);

  struct Case {
    kelvo_core::Denoiser denoiser;
    bool half, fp16;
    int iters;
  };
  using kelvo_core::Denoiser;
  for (const Case c : {Case{Denoiser::Svgf, true, true, 5}, Case{Denoiser::Atrous, true, false, 5},
                       Case{Denoiser::Svgf, false, true, 5}, Case{Denoiser::Atrous, false, false, 16},
                       Case{Denoiser::Svgf, false, false, 4}}) {
    SCOPED_TRACE(std::string(c.half ? "half chain" : "à-trous ") + std::to_string(c.iters) + (c.fp16 ? " fp16" : ""));
    auto& dc = app->config_mut<kelvo_core::DenoiseConfig>();
    dc.denoiser = c.denoiser;
    dc.atrous_fp16 = c.fp16;
    dc.denoise_iters = c.iters;
    setenv("DENOISE_HALF", c.half ? "1" : "0", 1);
    // Two frames, so the second one also blends the first one's history.
    for (int frame = 0; frame < 2; ++frame) {
      write_inputs(f);
      run_frame();
    }
    const FrameParams& p = app->world.resource<FrameParams>();
    ASSERT_TRUE(p.denoised);
    const Scratch& s = app->world.resource<Scratch>();
    const std::vector<glm::vec4> out =
        col4_of(read_buffer(p.final_is_a ? s.sv_a : s.sv_b), std::size_t(w * h), c.fp16);
    const float tol = c.fp16 ? 2e-3f : 1e-4f;
    for (int i = 0; i < w * h; ++i) {
      const std::string where = std::to_string(i % w) + "," + std::to_string(i / w);
      ASSERT_TRUE(finite(out[i])) << where;
      if (!denoised(f.cur[i])) continue;
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(out[i][k], flat[k], tol) << where;
    }
    EXPECT_EQ(glm::vec3(out[f.at({w - 1, h - 1})]), glm::vec3(9.0f));
    EXPECT_EQ(out[f.at({w - 1, h - 1})].w, 0.0f);
    EXPECT_EQ(out[f.at({w - 2, h - 1})].x, c.fp16 ? 65504.0f : 1e6f);
  }
  unsetenv("DENOISE_HALF");
  EXPECT_EQ(gpu::validation_error_count(), 0u);
}
