/*
 * Builds the one full-screen compute dispatch of the shading pass, choosing between two pipelines
 * by the scene's traversal mode; the node records it through graph::record_dispatch.
 */
#include "render/passes/shade/shade_node.hpp"

#include "platform/fatal.hpp"
#include "render/renderer/frame.hpp"
#include "render/renderer/frame_params.hpp"
#include "render/renderer/scratch.hpp"
#include "render/scene/scene_gpu.hpp"

namespace kelvo_render {
namespace passes {

PipelineHandle shade_pipeline(const PipelineSet& set, bool traversal_rq) {
  const PipelineHandle& p = traversal_rq ? set.shade_rq : set.shade;
  if (!p) kelvo::fatal("shade pass", traversal_rq ? "no shade_rq pipeline" : "no shade pipeline");
  return p;
}

Dispatch shade_dispatch(const ecs::World& world) {
  const FrameParams& params = world.resource<FrameParams>();
  const Scratch& scratch = world.resource<Scratch>();
  const SceneGpu* scene = world.get_resource<SceneGpu>();
  Dispatch d;
  // Without a SceneGpu resource the plain shade pipeline is used.
  d.pipeline = shade_pipeline(world.resource<PipelineSet>(), scene && scene->traversal_rq);
  d.cin = scratch.sv_a;
  d.cout = scratch.sv_b;
  // Every push field starts value-initialised before only the seed is set.
  d.push = PushConstants{};
  d.push.u_pass_seed = kShadePassSeed;
  // The dispatch grid comes from FrameParams, so it follows the current render size.
  d.grid = {params.gx, params.gy};
  d.label = "shade";
  return d;
}

}  // namespace passes

void ShadeNode::run(ecs::World& world, RenderContext& ctx) {
  graph::record_dispatch(world, ctx, passes::shade_dispatch(world));
}

}  // namespace kelvo_render
