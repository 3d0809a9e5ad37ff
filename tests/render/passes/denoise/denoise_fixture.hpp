// Shared set-up of the denoiser tests: hand-written frames (G-buffer, raw
// colour, motion, history), host mirrors of the temporal and à-trous kernels,
// a node that records one dispatch of the denoiser's own list, and the fixture
// that builds the denoiser's pipelines and writes a frame into the buffers.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <glm/glm.hpp>
#include <glm/gtc/packing.hpp>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "render/passes/denoise/denoise_node.hpp"
#include "render/passes/denoise/denoise_state.hpp"
#include "render/renderer/buffers.hpp"
#include "render/renderer/core_resources.hpp"
#include "render/renderer/frame_params.hpp"
#include "render/renderer/graph.hpp"
#include "render/renderer/pipeline_specs.hpp"
#include "render/renderer/prepare.hpp"
#include "render/renderer/scratch.hpp"
#include "render/render_fixture.hpp"

namespace denoise_test {

using namespace kelvo_render;

// Pixels sit one kVoxel apart in floor_frame, and host_temporal accepts history only within 4 *
// kVoxel (0.25) of the current position.
inline constexpr float kVoxel = 1.0f / 16.0f;
inline constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
inline constexpr float kInf = std::numeric_limits<float>::infinity();

// Rec. 709 luma weights; this one scalar drives the moments, the firefly clamp and the luminance
// edge stop.
inline float luminance(glm::vec3 c) { return glm::dot(c, glm::vec3(0.2126f, 0.7152f, 0.0722f)); }
// Every channel must be finite; the vec3 overload pads with 0, so only the three colour channels
// decide.
inline bool finite(glm::vec4 v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z) && std::isfinite(v.w); }
inline bool finite(glm::vec3 v) { return finite(glm::vec4(v, 0.0f)); }

// A G-buffer record (the 8-float layout).
struct G {
  glm::vec3 pos{0.0f};
  // Compared with a tolerance of 0.5 in host_temporal, so materials 1 and 2 never share history.
  float mat = 1.0f;
  glm::vec3 nrm{0.0f, 1.0f, 0.0f};
  // Only 1 and 3 count as denoised; floor_frame's comment calls 0 sky and 2 sharp glass, and both
  // are left alone.
  float flag = 1.0f;
};
// Pixels outside this set skip the filters: host_temporal passes their raw colour through and
// host_atrous returns them unchanged.
inline bool denoised(const G& g) { return g.flag == 1.0f || g.flag == 3.0f; }

// A repeatable colour in [0.2, 0.8] per channel.
inline glm::vec3 colour_of(int i) {
  // Keeps the fractional part in [0, 1), so each channel lands in [0.2, 0.8) and the same i always
  // gives the same colour.
  auto f = [](float v) { return v - std::floor(v); };
  return glm::vec3(0.2f + 0.6f * f(std::sin(i * 12.9898f) * 43758.5f), 0.2f + 0.6f * f(std::sin(i * 78.233f) * 12345.6f),
                   0.2f + 0.6f * f(std::sin(i * 39.425f) * 24634.6f));
}

// Every vector is row-major with w * h entries, indexed through at(); write_inputs skips the empty
// ones.
struct Frame {
  int w = 0, h = 0;
  std::vector<G> cur, prev;
  std::vector<glm::vec3> raw;
  std::vector<glm::vec4> motion;  // previous - current pixel, validity
  std::vector<glm::vec3> hist;
  // mom holds (first moment, second moment, history length, 0); col4 holds colour with variance in
  // w.
  std::vector<glm::vec4> mom, col4;
  // One value per 3 x 3 pixel tile, ceil(w / 3) by ceil(h / 3) tiles.
  std::vector<float> grad;
  bool in(glm::ivec2 q) const { return q.x >= 0 && q.y >= 0 && q.x < w && q.y < h; }
  // Row-major index: with w = 12, pixel (3, 1) is 15.
  int at(glm::ivec2 q) const { return q.y * w + q.x; }
};

// ---- Host mirrors ------------------------------------------------------------

struct TemporalOut {
  // col4 is the blended colour plus its variance, mom the updated moments, hist the colour alone
  // for the next frame.
  glm::vec4 col4;
  glm::vec4 mom;
  glm::vec3 hist;
};

// The previous camera and this frame's G-buffer sample offset: what the
// temporal pass projects a position with when it has no motion vectors.
struct Reprojection {
  CamSnapshot prev;
  glm::vec2 off;
};

// With temporal off no previous pixel is looked up, so every pixel restarts with alpha 1 and
// history length 1.
struct TemporalSettings {
  bool temporal;  // uTemporalDenoise
  bool adaptive;  // uAdaptive
  float alpha;    // uSvgfAlpha
  int hist_max;   // uHistMax
  std::optional<Reprojection> reprojection = std::nullopt;  // unset: the motion image
};

// The previous pixel the motion image names, when it is valid and on screen.
inline std::optional<glm::ivec2> motion_pixel(const Frame& f, glm::ivec2 p) {
  const glm::vec4 m = f.motion[f.at(p)];
  // z is the validity flag; 0.5 or below means no history, as for a disoccluded pixel.
  if (m.z <= 0.5f) return std::nullopt;
  // The offset is rounded to whole pixels: p = (4, 1) with m = (2, 1) gives (6, 2).
  const glm::ivec2 pp = p + glm::ivec2(glm::round(glm::vec2(m)));
  if (!f.in(pp)) return std::nullopt;
  return pp;
}

// The previous pixel `pos` falls in, seen by the previous camera; none behind
// it or off the image once this frame's sample offset is taken off.
inline std::optional<glm::ivec2> reprojected_pixel(const Reprojection& r, glm::ivec2 size, glm::vec3 pos) {
  const glm::vec3 rel = pos - r.prev.pos;
  // Depth along the previous forward axis; positions at or behind the camera (z <= 1e-4) have no
  // history rather than a mirrored one.
  const float z = glm::dot(rel, r.prev.fwd);
  if (z <= 1e-4f) return std::nullopt;
  // Perspective divide by z, then by the half-extents of the frustum, so uv spans [-1, 1] across
  // the image.
  const glm::vec2 uv((glm::dot(rel, r.prev.right) / z) / (r.prev.tan * r.prev.aspect),
                     (glm::dot(rel, r.prev.up) / z) / r.prev.tan);
  // Undoes the test's primary ray uv = (p + 0.5 + off) / size * 2 - 1, leaving p + 0.5, which
  // floors back to p.
  const glm::vec2 sp = (uv * 0.5f + 0.5f) * glm::vec2(size) - r.off;
  // Written as a negated conjunction so a NaN coordinate also fails.
  if (!(sp.x >= 0.0f && sp.y >= 0.0f && sp.x < float(size.x) && sp.y < float(size.y))) return std::nullopt;
  return glm::ivec2(glm::floor(sp));
}

// Largest gradient over the 3 x 3 tiles around p's tile; with w = 12, h = 6 there are 4 x 2 tiles
// and pixel (10, 0) is in tile (3, 0). Tiles off the grid are skipped.
inline float grad_at(const Frame& f, glm::ivec2 p) {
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

inline TemporalOut host_temporal(const Frame& f, glm::ivec2 p, const TemporalSettings& s) {
  const int i = f.at(p);
  glm::vec3 raw = f.raw[i];
  const bool raw_ok = finite(raw);
  // Pixels outside the denoised set keep their raw colour (black if not finite), zero variance and
  // a history length of 1.
  if (!denoised(f.cur[i])) {
    if (!raw_ok) raw = glm::vec3(0.0f);
    const float l = luminance(raw);
    return {glm::vec4(raw, 0.0f), glm::vec4(l, l * l, 1.0f, 0.0f), raw};
  }
  // Gathers luma moments and colour over the eight neighbours that are on screen, denoised and
  // finite; the centre is left out.
  float s1 = 0, s2 = 0, cnt = 0;
  glm::vec3 csum(0.0f);
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx) {
      const glm::ivec2 q = p + glm::ivec2(dx, dy);
      if ((dx == 0 && dy == 0) || !f.in(q) || !denoised(f.cur[f.at(q)]) || !finite(f.raw[f.at(q)])) continue;
      const float l = luminance(f.raw[f.at(q)]);
      s1 += l, s2 += l * l, cnt += 1, csum += f.raw[f.at(q)];
    }
  // A broken centre takes its neighbours' mean colour, or black when none qualify.
  if (!raw_ok) raw = cnt > 0 ? csum / cnt : glm::vec3(0.0f);
  // The pre-clamp colour feeds the early variance fallback below.
  const glm::vec3 unclamped = raw;
  // Needs two neighbours for a spread; a firefly brighter than mean + 2.5 standard deviations is
  // scaled down to that luma, keeping its hue.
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
  std::optional<glm::ivec2> pp;
  // A given reprojection replaces the motion image; with temporal off pp stays empty.
  if (s.temporal) pp = s.reprojection ? reprojected_pixel(*s.reprojection, {f.w, f.h}, g.pos) : motion_pixel(f, p);
  if (pp) {
    const G& q = f.prev[f.at(*pp)];
    // History is kept only for the same flag, normals within about 26 degrees (dot > 0.9), under 4
    // voxels apart and materials closer than 0.5.
    valid = q.flag == g.flag && glm::dot(g.nrm, q.nrm) > 0.9f && glm::distance(g.pos, q.pos) < 4 * kVoxel &&
            std::abs(q.mat - g.mat) < 0.5f;
    if (valid) {
      hcol = f.hist[f.at(*pp)];
      mom = f.mom[f.at(*pp)];
      // History or moments that are not finite, like the NaN history the temporal test plants,
      // count as rejected.
      valid = finite(hcol) && finite(mom);
    }
    // Zeroed history blends away entirely, since alpha is 1 whenever valid is false.
    if (!valid) hcol = glm::vec3(0.0f), mom = glm::vec4(0.0f);
  }
  // Previous length plus one, capped at hist_max (at least 1): stored 3 with hist_max 4 gives 4;
  // negative lengths count as 0.
  float n = valid ? std::min(std::max(mom.z, 0.0f) + 1.0f, float(std::max(s.hist_max, 1))) : 1.0f;
  // Alpha is at least 1 / n, so young history averages evenly: n = 2 gives 0.5 even though the
  // configured alpha is 0.2.
  float alpha = valid ? std::clamp(std::max(s.alpha, 1.0f / n), 0.0f, 1.0f) : 1.0f;
  // A changed tile raises alpha and shortens the history to 1 / alpha: a gradient of 0.7 gives
  // alpha 0.7 and n at most about 1.43.
  if (s.adaptive && valid) {
    alpha = std::clamp(std::max(alpha, grad_at(f, p)), 0.0f, 1.0f);
    n = std::min(n, 1.0f / std::max(alpha, 0.001f));
  }
  const glm::vec3 col = glm::mix(hcol, raw, alpha);
  const float m1 = glm::mix(mom.x, lum, alpha), m2 = glm::mix(mom.y, lum * lum, alpha);
  // Temporal variance from the blended moments, floored at 0.
  float var = std::max(m2 - m1 * m1, 0.0f);
  // Under four frames of history the variance is at least the spatial variance of the neighbours
  // plus the unclamped centre.
  if (n < 4.0f) {
    const float lc = luminance(unclamped), mean = (s1 + lc) / (cnt + 1);
    var = std::max(var, (s2 + lc * lc) / (cnt + 1) - mean * mean);
  }
  return {glm::vec4(col, var), glm::vec4(m1, m2, n, 0.0f), col};
}

// step spaces the taps; use_lum enables the variance prefilter and luminance stop; adaptive_skip
// with var_eps leaves low-variance pixels after the first pass.
struct AtrousSettings {
  int step;
  bool use_lum, first, adaptive_skip;
  float var_eps;
  float sigma_n, sigma_z, sigma_l;
};

// B3-spline weights 3/8, 1/4, 1/16 for offsets 0, 1 and 2, summing to 1; only called with |d| <=
// 2.
inline float b3(int d) { return d == 0 ? 0.375f : (std::abs(d) == 1 ? 0.25f : 0.0625f); }

inline glm::vec4 host_atrous(const Frame& f, glm::ivec2 p, const AtrousSettings& s) {
  const int i = f.at(p);
  const glm::vec4 self = f.col4[i];
  // Pixels outside the denoised set pass through untouched.
  if (!denoised(f.cur[i])) return self;
  const G& g = f.cur[i];
  float gvar = self.w;
  if (s.use_lum) {
    float sum = 0, ws = 0;
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) {
        const glm::ivec2 q = p + glm::ivec2(dx, dy);
        if (!f.in(q) || !denoised(f.cur[f.at(q)]) || !std::isfinite(f.col4[f.at(q)].w)) continue;
        // 3 x 3 Gaussian of 4/16 at the centre, 2/16 on edges and 1/16 in corners, renormalised
        // over the taps kept.
        const float w = (dx == 0 ? 2.0f : 1.0f) * (dy == 0 ? 2.0f : 1.0f) * 0.0625f;
        sum += f.col4[f.at(q)].w * w, ws += w;
      }
    gvar = sum / std::max(ws, 1e-6f);
  }
  // The luminance stop widens with the standard deviation; the 1e-4 keeps zero variance from
  // dividing by zero.
  const float sig_l = std::max(s.sigma_l, 0.0f) * std::sqrt(std::max(gvar, 0.0f)) + 1e-4f;
  // Without use_lum gvar is the pixel's own variance; the first pass never skips.
  if (s.adaptive_skip && !s.first && gvar < s.var_eps) return self;
  const float lc = luminance(glm::vec3(self));
  glm::vec3 cs(0.0f);
  float vs = 0, ws = 0;
  for (int dy = -2; dy <= 2; ++dy)
    for (int dx = -2; dx <= 2; ++dx) {
      // Taps sit step pixels apart, so step 4 reaches 8 pixels out.
      const glm::ivec2 q = p + glm::ivec2(dx, dy) * s.step;
      if (!f.in(q) || !denoised(f.cur[f.at(q)])) continue;
      const glm::vec4 c = f.col4[f.at(q)];
      if (!finite(c)) continue;
      const G& gq = f.cur[f.at(q)];
      // A zero exponent keeps every normal; negative scales count as 0.
      const float wn = s.sigma_n > 0 ? std::pow(std::max(glm::dot(g.nrm, gq.nrm), 0.0f), s.sigma_n) : 1.0f;
      // Distance from the centre's plane, so taps on the same plane weigh 1 however far they lie
      // sideways; a negative sigma_z counts as 0, leaving almost no weight for any offset.
      const float wz = std::exp(-std::abs(glm::dot(g.pos - gq.pos, g.nrm)) / (std::max(s.sigma_z, 0.0f) + 1e-6f));
      const float wl = s.use_lum ? std::exp(-std::abs(lc - luminance(glm::vec3(c))) / sig_l) : 1.0f;
      const float w = b3(dx) * b3(dy) * wn * wz * wl;
      // Variance accumulates with squared weights and is divided by ws squared, the variance of a
      // weighted mean.
      cs += glm::vec3(c) * w, vs += c.w * w * w, ws += w;
    }
  if (ws > 0) return glm::vec4(cs / ws, vs / (ws * ws));
  // With no usable tap a finite pixel keeps its value and a broken one becomes zero.
  return finite(self) ? self : glm::vec4(0.0f);
}

// The tolerance is absolute below magnitude 1 and relative above it: want 50 with rel 1e-4 allows
// 0.005.
inline void expect_near4(glm::vec4 got, glm::vec4 want, float rel, const std::string& where) {
  for (int c = 0; c < 4; ++c)
    EXPECT_NEAR(got[c], want[c], rel * std::max(1.0f, std::abs(want[c]))) << where << " channel " << c;
}

// ---- Fixture -----------------------------------------------------------------

// Records the nth dispatch with `label` of the node's own list, after letting
// the test adjust the frame's flags.
class PickNode : public RenderNode {
 public:
  std::string label;
  int nth = 0;
  bool fresh = true;
  // Runs before the list is built, so the dispatch recorded sees the adjusted flags.
  std::function<void(FrameParams&)> tweak;
  void run(ecs::World& world, RenderContext& ctx) override {
    if (tweak) tweak(world.resource_mut<FrameParams>().write());
    // Counts only dispatches with a matching label, so at most one is recorded; a nth past the
    // last match records nothing.
    int k = 0;
    for (const Dispatch& d : passes::denoise_dispatches(world, fresh))
      if (d.label == label && k++ == nth) graph::record_dispatch(world, ctx, d);
  }
};

class DenoiseTest : public render_test::RenderTest {
 protected:
  // The 8-float G-buffer and (unless asked otherwise) motion vectors, so
  // every input is written by hand; the denoiser's pipelines compiled for
  // those settings. Without motion vectors the temporal pass finds its
  // history by reprojecting with the previous camera.
  void make(int w, int h, kelvo_core::DenoiseConfig denoise, bool motion_vec = true) {
    kelvo_core::RenderConfig config;
    // The uncompressed 8-float layout, which gbuffer() writes directly.
    config.spec.gbuf_oct = false;
    config.spec.motion_vec = motion_vec;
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
    // The screen images are copied, raw3 and motion replaced with RGBA32F storage images that
    // fill_rgba can write at 16 bytes per pixel, and the set inserted back.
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

  // Eight floats per pixel in G's field order.
  static std::vector<float> gbuffer(const std::vector<G>& px) {
    std::vector<float> out;
    for (const G& g : px)
      out.insert(out.end(), {g.pos.x, g.pos.y, g.pos.z, g.mat, g.nrm.x, g.nrm.y, g.nrm.z, g.flag});
    return out;
  }

  // Three floats per pixel, the layout read back from hist_prev as 3 * i.
  static std::vector<float> flat(const std::vector<glm::vec3>& v) {
    std::vector<float> out;
    for (glm::vec3 c : v) out.insert(out.end(), {c.r, c.g, c.b});
    return out;
  }

  // With fp16, two halves are packed into each 32-bit word and bit-copied into a float, so two
  // floats per pixel go through the same upload as four.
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

  // Inverse of col4_floats; v must hold 4n floats, or 2n when packed.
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

  struct TemporalRead {
    std::vector<glm::vec4> col, mom;
  };

  // The temporal pass's colour, history and moments of the last frame, each
  // compared pixel by pixel with the host mirror. The history and moment
  // pairs were swapped in Cleanup, so what it wrote is now "prev".
  TemporalRead expect_temporal_like_mirror(const Frame& f, const TemporalSettings& ts) {
    const Scratch& s = app->world.resource<Scratch>();
    const std::size_t n = std::size_t(f.w * f.h);
    // Colour and moments are read as full floats, so callers run with atrous_fp16 off, as the
    // temporal tests do.
    TemporalRead got{col4_of(read_buffer(s.sv_a), n, false), col4_of(read_buffer(s.mom_prev), n, false)};
    const std::vector<float> hist = read_buffer(s.hist_prev);
    for (int y = 0; y < f.h; ++y)
      for (int x = 0; x < f.w; ++x) {
        const int i = f.at({x, y});
        const TemporalOut want = host_temporal(f, {x, y}, ts);
        const std::string where = std::to_string(x) + "," + std::to_string(y);
        expect_near4(got.col[i], want.col4, 1e-4f, where);
        expect_near4(glm::vec4(hist[3 * i], hist[3 * i + 1], hist[3 * i + 2], 0), glm::vec4(want.hist, 0), 1e-4f,
                     where);
        expect_near4(got.mom[i], want.mom, 1e-4f, where);
      }
    return got;
  }
};

// A floor of opaque voxels with a little height noise, one sky pixel and one
// sharp-glass pixel in the last row.
inline Frame floor_frame(int w, int h) {
  Frame f;
  f.w = w, f.h = h;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      G g;
      // Height noise of 0 to 0.04 from (7x + 3y) % 5: pixel (1, 0) gives 7 % 5 = 2, so 0.02, well
      // within the 4-voxel history test.
      g.pos = glm::vec3(x * kVoxel, 0.01f * float((x * 7 + y * 3) % 5), y * kVoxel);
      f.cur.push_back(g);
      f.raw.push_back(colour_of(y * w + x));
      // A zero, valid motion vector, so each pixel's history is its own previous pixel.
      f.motion.emplace_back(0.0f, 0.0f, 1.0f, 0.0f);
    }
  // The last two pixels of the last row leave the denoised set, with flags 0 and 2.
  f.cur[f.at({w - 1, h - 1})].flag = 0.0f;
  f.cur[f.at({w - 2, h - 1})].flag = 2.0f;
  return f;
}


}  // namespace denoise_test
