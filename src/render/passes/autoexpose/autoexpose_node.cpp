/*
 * Builds and records the metering dispatches. When auto exposure is on, `AutoExposeNode` clears
 * the histogram with a buffer fill. It then picks the plain or ray-reconstruction histogram from
 * the frame's state and records the histogram dispatch, followed by the adapt dispatch, in one
 * command buffer. `StashExposureNode` runs whatever the setting and records the copy of the
 * exposure into the host readback.
 */
#include "render/passes/autoexpose/autoexpose_node.hpp"

#include "core/render_config.hpp"
#include "platform/fatal.hpp"
#include "render/passes/autoexpose/autoexpose.hpp"
#include "render/renderer/frame.hpp"
#include "render/renderer/frame_params.hpp"
#include "render/renderer/pipeline_specs.hpp"
#include "render/renderer/scratch.hpp"
#include "render/renderer/timing.hpp"

namespace kelvo_render {
namespace passes {

namespace {
constexpr std::uint32_t kHistSeed = 90;
constexpr std::uint32_t kAdaptSeed = 91;
constexpr std::int32_t kRrStride = 4;
}  // namespace

bool ae_use_rr_hist(bool rr_active, bool rr_output_exists, std::uint32_t frame) {
  // Example: with a feature active and its output offered, frame 1 gives false and frame 2 gives
  // true.
  return rr_active && rr_output_exists && frame >= 2;
}

bool rr_output_offered(const ecs::World& world) {
  // Gathers every contributor's candidates on each call. It returns true at the first binding
  // numbered 55, whichever provider offers it.
  for (const auto& [binding, write] : world.resource<BindingRegistry>().binding_candidates(world))
    if (binding == 55) return true;
  return false;
}

Dispatch ae_hist_dispatch(const ecs::World& world, bool rr) {
  const FrameParams& params = world.resource<FrameParams>();
  const PipelineSet& set = world.resource<PipelineSet>();
  Dispatch d;
  d.push = PushConstants{};
  d.push.u_pass_seed = kHistSeed;
  // The same buffer present reads, so the metered colour is the presented one.
  const Scratch& scratch = world.resource<Scratch>();
  // final_is_a says which of the pair the denoiser left the final colour in.
  d.cin = params.final_is_a ? scratch.sv_a : scratch.sv_b;
  // The colour-buffer declarations come in pairs, so the plain layout also
  // holds the output side; the pass never writes it. Present's output buffer
  // fills it rather than a stand-in allocated every frame.
  d.cout = scratch.sv_b;
  if (rr) {
    const EngineContext& ctx = world.resource<EngineContext>();
    d.pipeline = set.ae_hist_rr;
    // Rounds up to 8-wide groups: a 1920 x 1080 target gives 240 x 135, and a width of 1921 gives
    // 241.
    d.grid = {(ctx.target_width + 7) / 8, (ctx.target_height + 7) / 8};
    // The ray-reconstruction histogram pushes colour mode 0 and fp16 0 instead of the frame's
    // values. It also sets the target size and stride, which the plain path leaves at their
    // PushConstants{} defaults.
    d.push.u_color_mode = 0;
    d.push.u_fp16 = 0;
    d.push.u_ae_target_res = {static_cast<std::int32_t>(ctx.target_width),
                              static_cast<std::int32_t>(ctx.target_height)};
    d.push.u_ae_stride = kRrStride;
    d.label = "ae_hist_rr";
  } else {
    d.pipeline = set.ae_hist;
    d.grid = {params.gx, params.gy};
    d.push.u_color_mode = params.color_mode;
    d.push.u_fp16 = world.resource<kelvo_core::DenoiseConfig>().atrous_fp16 ? 1 : 0;
    d.label = "ae_hist";
  }
  // Checked after the branch, so a missing pipeline on either path is fatal.
  if (!d.pipeline) kelvo::fatal("auto-exposure pass", "no histogram pipeline");
  return d;
}

Dispatch ae_adapt_dispatch(const ecs::World& world) {
  Dispatch d;
  d.pipeline = world.resource<PipelineSet>().ae_adapt;
  if (!d.pipeline) kelvo::fatal("auto-exposure pass", "no adapt pipeline");
  d.push = PushConstants{};
  d.push.u_pass_seed = kAdaptSeed;
  d.grid = {1, 1};
  d.label = "ae_adapt";
  return d;
}

}  // namespace passes

void AutoExposeNode::run(ecs::World& world, RenderContext& ctx) {
  // With metering off nothing is recorded: exposure_buf keeps its value, and the stash node still
  // copies it.
  if (!world.resource<kelvo_core::ExposureConfig>().auto_exposure) return;
  const AutoExposure& ae = world.resource<AutoExposure>();
  // Cleared on every metered frame before the histogram dispatch, so counts never carry over from
  // an earlier frame.
  ctx.cmd->fill_buffer(ae.hist_buf.bytes(), 0);
  graph::ts_write(world, ctx, "ae_hist_clear");
  const bool rr = passes::ae_use_rr_hist(world.resource<FrameParams>().rr_active, passes::rr_output_offered(world),
                                         world.resource<EngineContext>().frame);
  graph::record_dispatch(world, ctx, passes::ae_hist_dispatch(world, rr));
  graph::record_dispatch(world, ctx, passes::ae_adapt_dispatch(world));
}

void StashExposureNode::run(ecs::World& world, RenderContext& ctx) {
  // Recorded every frame, even with metering off, so the readback always holds the current device
  // value.
  world.resource<AutoExposure>().stash_readback(*ctx.cmd);
}

}  // namespace kelvo_render
