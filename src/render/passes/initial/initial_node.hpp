// The primary visibility pass, graph node "initial": the first compute pass
// of every frame. One full-screen dispatch of the `initial` body resolves the
// surface each pixel's jittered sample sees, through glass included, and
// writes the G-buffer, the glass modulation, the motion vectors and the DLSS
// guides (the shader does no lighting; shading is the next pass). The node
// only picks the pipeline and records the dispatch through
// graph::record_dispatch; the pipeline keys choose its defines. Main thread, inside the graph run.
#pragma once

#include "platform/ecs/world.hpp"
#include "render/renderer/graph.hpp"
#include "render/renderer/pipeline_specs.hpp"

namespace kelvo_render {

struct RenderContext;

class InitialNode : public RenderNode {
 public:
  void run(ecs::World& world, RenderContext& ctx) override;
};

namespace passes {

// The pipeline the pass dispatches: `initial_rq` when the scene traverses
// with ray queries, else `initial`; with a raster front-end the raster
// variants, whose absence is fatal. A missing pipeline is fatal.
PipelineHandle initial_pipeline(const PipelineSet& set, bool traversal_rq, bool raster);

// This frame's dispatch: colour buffers sv_a and sv_b (the shader declares
// neither), push all zero, the full-screen grid (gx, gy), label "initial".
Dispatch initial_dispatch(const ecs::World& world);

}  // namespace passes
}  // namespace kelvo_render
