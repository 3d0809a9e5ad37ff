/*
 * Chooses the pipeline of the initial visibility pass and builds its single full-screen dispatch;
 * InitialNode::run hands that dispatch to graph::record_dispatch.
 */
#include "render/passes/initial/initial_node.hpp"

#include "platform/fatal.hpp"
#include "render/passes/raster/raster_node.hpp"
#include "render/renderer/frame.hpp"
#include "render/renderer/frame_params.hpp"
#include "render/renderer/scratch.hpp"
#include "render/scene/scene_gpu.hpp"

namespace kelvo_render {
namespace passes {

PipelineHandle initial_pipeline(const PipelineSet& set, bool traversal_rq, bool raster) {
  // The raster front-end takes precedence; ray-query traversal then only picks between its two
  // variants.
  if (raster) {
    const PipelineHandle& p = traversal_rq ? set.initial_raster_rq : set.initial_raster;
    if (!p) kelvo::fatal("initial pass", "raster front-end without its initial pipeline");
    return p;
  }
  const PipelineHandle& p = traversal_rq ? set.initial_rq : set.initial;
  if (!p) kelvo::fatal("initial pass", traversal_rq ? "no initial_rq pipeline" : "no initial pipeline");
  return p;
}

Dispatch initial_dispatch(const ecs::World& world) {
  const FrameParams& params = world.resource<FrameParams>();
  const Scratch& scratch = world.resource<Scratch>();
  const bool rq = world.resource<SceneGpu>().traversal_rq;
  const RasterHolder* holder = world.get_resource<RasterHolder>();
  // The raster front-end counts only when a RasterHolder exists and has a front-end set.
  const bool raster = holder && holder->frontend;
  Dispatch d;
  d.pipeline = initial_pipeline(world.resource<PipelineSet>(), rq, raster);
  d.cin = scratch.sv_a;
  d.cout = scratch.sv_b;
  d.push = PushConstants{};  // u_pass_seed 0, everything else 0
  d.grid = {params.gx, params.gy};
  d.label = "initial";
  return d;
}

}  // namespace passes

void InitialNode::run(ecs::World& world, RenderContext& ctx) {
  graph::record_dispatch(world, ctx, passes::initial_dispatch(world));
}

}  // namespace kelvo_render
