/*
 * Builds the shadow-mask trace and filter dispatches and records them in order. After each one,
 * MaskState's read and write buffers are swapped, so every pass reads what the previous one wrote.
 */
#include "render/passes/masks/mask_node.hpp"

#include <utility>

#include "core/render_config.hpp"
#include "platform/fatal.hpp"
#include "render/passes/masks/masks.hpp"
#include "render/renderer/frame.hpp"
#include "render/renderer/frame_params.hpp"
#include "render/renderer/pipeline_specs.hpp"
#include "render/renderer/scratch.hpp"
#include "render/scene/scene_gpu.hpp"

namespace kelvo_render {
namespace masks {

namespace {

Dispatch mask_dispatch(const ecs::World& world, PipelineHandle pipeline, const char* label) {
  // The label names the missing pipeline in the fatal message.
  if (!pipeline) kelvo::fatal("shadow-mask pass", std::string("no pipeline for ") + label);
  const FrameParams& params = world.resource<FrameParams>();
  const Scratch& scratch = world.resource<Scratch>();
  Dispatch d;
  d.pipeline = std::move(pipeline);
  // Not declared by the mask bodies; named so every dispatch record is whole.
  d.cin = scratch.sv_a;
  d.cout = scratch.sv_b;
  d.push = PushConstants{};
  // One group per 8x8 mask tile, rounded up; a 1919x1080 mask gives 240x135 groups.
  d.grid = {(params.mask_w + 7) >> 3, (params.mask_h + 7) >> 3};
  d.label = label;
  return d;
}

}  // namespace

Dispatch trace_dispatch(const ecs::World& world) {
  const PipelineSet& set = world.resource<PipelineSet>();
  const SceneGpu* scene = world.get_resource<SceneGpu>();
  // A world without a SceneGpu falls back to mask_trace.
  const bool rq = scene && scene->traversal_rq;
  Dispatch d = mask_dispatch(world, rq ? set.mask_trace_rq : set.mask_trace, "shadow_mask");
  d.push.u_pass_seed = kMaskTraceSeed;
  return d;
}

Dispatch filter_dispatch(const ecs::World& world, std::int32_t step) {
  Dispatch d = mask_dispatch(world, world.resource<PipelineSet>().mask_filter, "shadow_filter");
  d.push.u_pass_seed = kMaskFilterSeed;
  d.push.u_step = step;
  return d;
}

}  // namespace masks

void MaskNode::run(ecs::World& world, RenderContext& ctx) {
  // When disabled, nothing is recorded and the buffers are not swapped.
  if (!world.resource<MaskState>().enabled) return;
  auto swap = [&world] {
    MaskState& m = world.resource_mut<MaskState>().write();
    std::swap(m.read, m.write);
  };
  graph::record_dispatch(world, ctx, masks::trace_dispatch(world));
  swap();
  const std::int32_t iters = world.resource<kelvo_core::MaskConfig>().mask_iters;
  // Each filter dispatch is built after the previous swap. With iters zero or below, only the
  // trace runs; in every case there is one swap per dispatch, so the newest result ends in read.
  for (std::int32_t step : masks::filter_steps(iters)) {
    graph::record_dispatch(world, ctx, masks::filter_dispatch(world, step));
    swap();
  }
}

}  // namespace kelvo_render
