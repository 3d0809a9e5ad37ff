/*
 * Turns the frame's denoise settings into an ordered list of compute dispatches and records them.
 * `denoise_dispatches` returns an empty list when the frame is not denoised. Otherwise it emits a
 * gradient pass (adaptive only), then the temporal pass, then either the half-resolution
 * down/blur/up chain or an à-trous loop that ping-pongs between sv_a and sv_b. `DenoiseNode` asks
 * its history tracker whether the history is fresh, records the list, and marks the history
 * written only when it recorded something.
 */
#include "render/passes/denoise/denoise_node.hpp"

#include <algorithm>

#include "core/render_config.hpp"
#include "platform/fatal.hpp"
#include "render/renderer/core_resources.hpp"
#include "render/renderer/frame.hpp"
#include "render/renderer/frame_params.hpp"
#include "render/renderer/pipeline_specs.hpp"
#include "render/renderer/prepare.hpp"
#include "render/renderer/scratch.hpp"

namespace kelvo_render {
namespace passes {
namespace {

// Turns a missing pipeline into a fatal error that names it, so no dispatch is built with an empty
// pipeline.
PipelineHandle need(const PipelineHandle& p, const char* name) {
  if (!p) kelvo::fatal("denoise pass", std::string("no ") + name + " pipeline");
  return p;
}

// Push constants start from PushConstants{}, so any field the caller does not set keeps its
// default.
Dispatch make(const PipelineHandle& pipeline, const gpu::Subbuffer<float>& cin, const gpu::Subbuffer<float>& cout,
              std::array<std::uint32_t, 2> grid, const char* label) {
  Dispatch d;
  d.pipeline = pipeline;
  d.cin = cin;
  d.cout = cout;
  d.push = PushConstants{};
  d.grid = grid;
  d.label = label;
  return d;
}

}  // namespace

// Example: i = 0 gives 1 and i = 3 gives 8. Negative i clamps to 0, and i above 30 clamps to 30,
// which keeps the shift within a signed 32-bit value.
std::int32_t atrous_step(std::int32_t i) { return std::int32_t{1} << std::clamp(i, 0, 30); }

std::vector<Dispatch> denoise_dispatches(const ecs::World& world, bool history_fresh) {
  const FrameParams& p = world.resource<FrameParams>();
  std::vector<Dispatch> list;
  if (!p.denoised) return list;
  const Scratch& s = world.resource<Scratch>();
  const PipelineSet& set = world.resource<PipelineSet>();
  const kelvo_core::DenoiseConfig& config = world.resource<kelvo_core::DenoiseConfig>();
  const std::int32_t fp16 = config.atrous_fp16 ? 1 : 0;
  const std::int32_t use_lum = p.svgf ? 1 : 0;
  const std::array<std::uint32_t, 2> full{p.gx, p.gy};
  // Half size rounded up, then rounded up to groups of 8: w = 1921 gives 961, then 121.
  const std::array<std::uint32_t, 2> half{(((p.w + 1) >> 1) + 7) >> 3, (((p.h + 1) >> 1) + 7) >> 3};

  if (p.adaptive) {
    // One third of the size rounded up, then rounded up to groups of 8: w = 1920 gives 640, then
    // 80.
    const std::array<std::uint32_t, 2> tiles{((p.w + 2) / 3 + 7) >> 3, ((p.h + 2) / 3 + 7) >> 3};
    // The gradient declares no colour buffer; the pair is named anyway.
    Dispatch d = make(need(set.gradient, "gradient"), s.sv_b, s.sv_a, tiles, "gradient");
    d.push.u_pass_seed = kGradientSeed;
    list.push_back(std::move(d));
  }

  Dispatch t = make(need(set.temporal, "temporal"), s.sv_b, s.sv_a, full, "svgf_temporal");
  t.push.u_pass_seed = kTemporalSeed;
  // The temporal pass filters only with SVGF on and a fresh history; otherwise the flag is 0.
  t.push.u_temporal_denoise = p.svgf && history_fresh ? 1 : 0;
  t.push.u_adaptive = p.adaptive ? 1 : 0;
  t.push.u_fp16 = fp16;
  list.push_back(std::move(t));

  if (p.denoise_half) {
    // Reads sv_a, which the temporal pass just wrote.
    Dispatch down = make(need(set.denoise_down, "denoise_down"), s.sv_a, s.svh_a, half, "denoise_down");
    down.push.u_pass_seed = kDenoiseDownSeed;
    down.push.u_fp16 = fp16;
    list.push_back(std::move(down));
    // The two blurs go svh_a to svh_b, then back to svh_a, with steps 1 and 2, so the result ends
    // in svh_a, which the up pass reads.
    for (std::int32_t k = 0; k < 2; ++k) {
      Dispatch blur = make(need(set.denoise_blur, "denoise_blur"), k == 0 ? s.svh_a : s.svh_b,
                           k == 0 ? s.svh_b : s.svh_a, half, "denoise_blur");
      blur.push.u_pass_seed = kDenoiseBlurSeed + static_cast<std::uint32_t>(k);
      blur.push.u_step = k + 1;
      blur.push.u_use_lum = use_lum;
      blur.push.u_fp16 = fp16;
      list.push_back(std::move(blur));
    }
    Dispatch up = make(need(set.denoise_up, "denoise_up"), s.svh_a, s.sv_a, full, "denoise_up");
    up.push.u_pass_seed = kDenoiseUpSeed;
    up.push.u_fp16 = fp16;
    list.push_back(std::move(up));
    // The half-resolution chain replaces the à-trous loop; the up pass leaves the result in sv_a.
    return list;
  }

  // The same bound prepare applies, so final_is_a names the buffer the loop
  // really ends in.
  const std::int32_t iterations = std::clamp(config.denoise_iters, 0, kelvo_core::kMaxDenoiseIters);
  for (std::int32_t i = 0; i < iterations; ++i) {
    const bool even = i % 2 == 0;
    // Iterations start from the temporal output in sv_a. Even iterations write sv_b and odd ones
    // write sv_a, so 3 iterations end in sv_b, 2 end in sv_a, and 0 leave sv_a untouched.
    Dispatch a = make(need(set.atrous, "atrous"), even ? s.sv_a : s.sv_b, even ? s.sv_b : s.sv_a, full, "atrous");
    a.push.u_pass_seed = kAtrousSeed + static_cast<std::uint32_t>(i);
    a.push.u_step = atrous_step(i);
    a.push.u_use_lum = use_lum;
    // Only the first iteration is flagged.
    a.push.u_first_iter = i == 0 ? 1 : 0;
    a.push.u_swizzle = config.atrous_swizzle ? 1 : 0;
    a.push.u_fp16 = fp16;
    a.push.u_adaptive_atrous = config.atrous_adaptive ? 1 : 0;
    a.push.u_var_eps = config.atrous_var_eps;
    list.push_back(std::move(a));
  }
  return list;
}

}  // namespace passes

void DenoiseNode::run(ecs::World& world, RenderContext& ctx) {
  const std::uint32_t frame = world.resource<EngineContext>().frame;
  const Scratch& scratch = world.resource<Scratch>();
  // Freshness is asked before anything is recorded, so it reflects the history state from earlier
  // frames.
  std::vector<Dispatch> list = passes::denoise_dispatches(world, history_.fresh(scratch, frame));
  for (const Dispatch& d : list) graph::record_dispatch(world, ctx, d);
  // An empty list (frame not denoised) leaves the history's record unchanged.
  if (!list.empty()) history_.wrote(world.resource<Scratch>(), frame);
}

}  // namespace kelvo_render
