/*
 * Prepares and runs the DLSS evaluation each frame. phase_count derives the jitter cycle length
 * from the ratio of target width to render width. dlss_jitter turns a frame number into a
 * sub-pixel offset, and environment variables can shift the frame, add a bias, or rescale and flip
 * each axis. sys_evaluate publishes the phase count, then runs the Ray Reconstruction or Super
 * Resolution path of the live feature. It records whether the output may be shown and whether the
 * history reset has been consumed.
 */
#include "render/dlss/evaluate.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/fatal.hpp"
#include "render/dlss/dlss_state.hpp"
#include "render/renderer/buffers.hpp"
#include "render/renderer/core_resources.hpp"
#include "render/renderer/env_vars.hpp"
#include "render/renderer/prepare.hpp"
#include "render/renderer/scratch.hpp"

namespace kelvo_render::dlss_hook {

namespace {

// Accepts only text that strtof consumes entirely: "0.25" parses, while "0.25x" and "" give
// nothing, so a malformed value falls back to the caller's default.
std::optional<float> parse_float(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  char* end = nullptr;
  const float v = std::strtof(text->c_str(), &end);
  if (end != text->c_str() + text->size()) return std::nullopt;
  return v;
}

// Guards the float-to-integer cast, which is undefined out of range: zero, negatives and NaN give
// 0, and any value from the largest float below 2^32 upward gives UINT32_MAX.
std::uint32_t saturate_u32(float v) {
  if (!(v > 0.0f)) return 0;  // negative and NaN
  if (v >= 4294967040.0f) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

// NaN gives 0, and values beyond the int64 range clamp to its ends instead of reaching an
// out-of-range cast.
std::int64_t saturate_i64(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 9.2233720368547758e18f) return INT64_MAX;
  if (v <= -9.2233720368547758e18f) return INT64_MIN;
  return static_cast<std::int64_t>(v);
}

}  // namespace

std::uint32_t phase_count(std::uint32_t target_w, std::uint32_t render_w) {
  // A render width of 0 is treated as 1. For example, target 3840 with render 1920 gives ratio 2
  // and ceil(8*2*2) = 32 phases; equal widths give 8.
  const float ratio = static_cast<float>(target_w) / static_cast<float>(std::max(render_w, 1u));
  return saturate_u32(std::ceil(8.0f * ratio * ratio));
}

JitterEnv JitterEnv::read() {
  return {env_vars::text("JIT_FOFF"), env_vars::text("JIT_SS0"), env_vars::text("JIT_SX"), env_vars::text("JIT_SY"),
          env_vars::presence("NO_JITTER")};
}

glm::vec2 dlss_jitter(std::uint32_t frame, std::uint32_t phases, const JitterEnv& env) {
  if (env.no_jitter) return {0.0f, 0.0f};
  const std::int64_t off = saturate_i64(parse_float(env.foff).value_or(0.0f));
  // The signed offset wraps through 64 and then 32 bits, so JIT_FOFF=-1 at frame 10 gives f = 9,
  // and at frame 0 gives 4294967295.
  const std::uint32_t f = frame + static_cast<std::uint32_t>(static_cast<std::uint64_t>(off));
  const std::uint32_t i = passes::halton_idx(f, phases);
  const float jx = passes::radical_inverse(i, 2) - 0.5f;
  const float jy = passes::radical_inverse(i, 3) - 0.5f;
  const float s = parse_float(env.ss0).value_or(0.0f);
  const float sx = parse_float(env.sx).value_or(-1.0f);
  // With the defaults s = 0 and sx = sy = -1, each axis is simply negated: jx = 0.25 yields -0.25.
  // The clamp keeps any override within half a pixel.
  const float sy = parse_float(env.sy).value_or(-1.0f);
  return {std::clamp((jx + s) * sx, -0.5f, 0.5f), std::clamp((jy + s) * sy, -0.5f, 0.5f)};
}

void sys_evaluate(ecs::Sys& s) {
  DlssState& state = s.res_mut<DlssState>().bypass_change_detection();
  ExtractOut& out = s.res_mut<ExtractOut>().bypass_change_detection();
  if (!state.feature) {
    // With no feature the published phase count is 0.
    out.phases = 0;
    return;
  }
  const EngineContext& ctx = s.res<EngineContext>();
  const std::uint32_t phases = phase_count(ctx.target_width, ctx.width);
  // The count is published before the frame-0 return, so it is set even before the first
  // evaluation.
  out.phases = phases;
  const std::uint32_t f = ctx.frame;
  if (f == 0) return;  // nothing rendered yet

  const glm::vec2 jitter = dlss_jitter(f, phases, JitterEnv::read());
  // Frame 1 is the first with a rendered image, so it always starts from empty history, whatever
  // the flag says.
  const bool reset = f == 1 || state.reset;
  const ScreenImages& images = s.res<ScreenImages>();
  std::optional<std::string> error;
  if (DlssRr* rr = state.feature->rr()) {
    // install_feature creates rr_hdr for every Ray Reconstruction feature, so its absence here is
    // treated as fatal.
    if (!state.rr_hdr) kelvo::fatal("DLSS evaluate", "ray-reconstruction feature without its HDR output");
    const RrGuides guides{images.rr_color, images.rr_depth,  images.dlss_mv, images.rr_normal,
                          images.demod_guide, images.rr_spec, state.rr_hdr};
    std::optional<float> exposure;
    // The exposure goes to DLSS only when the config enables the exposure input; otherwise
    // evaluate gets nullopt.
    if (s.res<kelvo_core::DlssConfig>().dlss_exposure_input) exposure = out.exposure_scale;
    error = rr->evaluate(guides, jitter.x, jitter.y, reset, exposure);
    if (error) std::fprintf(stderr, "[DLSS-RR] evaluate failed: %s\n", error->c_str());
  } else {
    error = state.feature->sr()->evaluate(s.res<Scratch>().out_view, images.rr_depth, images.dlss_mv, state.output,
                                          jitter.x, jitter.y, reset);
    if (error) std::fprintf(stderr, "[DLSS] evaluate failed: %s\n", error->c_str());
  }
  // The history reset is consumed only by an evaluation that happened; a
  // failed one keeps asking, and its output must not be shown.
  state.output_ready = !error;
  if (!error) state.reset = false;
}

}  // namespace kelvo_render::dlss_hook
