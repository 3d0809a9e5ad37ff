/*
 * Builds the present pass's single dispatch from this frame's FrameParams, the scratch colour pair
 * and the denoise settings. `PresentNode::run` records it each frame through
 * graph::record_dispatch.
 */
#include "render/passes/present/present_node.hpp"

#include "core/render_config.hpp"
#include "platform/fatal.hpp"
#include "render/renderer/frame.hpp"
#include "render/renderer/frame_params.hpp"
#include "render/renderer/scratch.hpp"

namespace kelvo_render {
namespace passes {

Dispatch present_dispatch(const ecs::World& world) {
  const FrameParams& params = world.resource<FrameParams>();
  const Scratch& scratch = world.resource<Scratch>();
  const kelvo_core::DenoiseConfig& denoise = world.resource<kelvo_core::DenoiseConfig>();
  Dispatch d;
  d.pipeline = world.resource<PipelineSet>().present;
  if (!d.pipeline) kelvo::fatal("present pass", "no present pipeline");
  d.cin = params.final_is_a ? scratch.sv_a : scratch.sv_b;
  d.cout = scratch.sv_b;
  d.push = PushConstants{};
  d.push.u_color_mode = params.color_mode;
  d.push.u_fp16 = denoise.atrous_fp16 ? 1 : 0;
  // The width is FrameParams' gx as given; the height is rounded up to whole groups, e.g. h = 1080
  // gives (1080 + 31) / 32 = 34.
  d.grid = {params.gx, (params.h + kPresentRowsPerGroup - 1) / kPresentRowsPerGroup};
  d.label = "present";
  return d;
}

}  // namespace passes

void PresentNode::run(ecs::World& world, RenderContext& ctx) {
  graph::record_dispatch(world, ctx, passes::present_dispatch(world));
}

}  // namespace kelvo_render
