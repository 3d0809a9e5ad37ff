// The shading pass, graph node "shade": turns the G-buffer into the frame's
// HDR colour as three terms (demodulated illumination, diffuse guide and the
// extra terms that bypass the denoiser) plus the direct-light luminance for
// the temporal gradient. Direct light is next-event estimation over the proxy
// lights and the analytic sun; indirect light, caustics and reflections come
// from the cache, photon and glossy domains the shader includes. The node
// only picks the pipeline and records one full-screen dispatch through
// graph::record_dispatch. Main thread, inside the graph run.
#pragma once

#include <cstdint>

#include "platform/ecs/world.hpp"
#include "render/renderer/graph.hpp"
#include "render/renderer/pipeline_specs.hpp"

namespace kelvo_render {

struct RenderContext;

class ShadeNode : public RenderNode {
 public:
  void run(ecs::World& world, RenderContext& ctx) override;
};

namespace passes {

// Keeps the shading pass's random stream apart from the other passes'.
inline constexpr std::uint32_t kShadePassSeed = 99;

// `shade_rq` when the scene traverses with ray queries, else `shade`. A
// missing pipeline is fatal.
PipelineHandle shade_pipeline(const PipelineSet& set, bool traversal_rq);

// This frame's dispatch: colour buffers sv_a and sv_b (the shader declares
// neither), u_pass_seed 99 and every other push member 0, the full-screen
// grid (gx, gy), label "shade".
Dispatch shade_dispatch(const ecs::World& world);

}  // namespace passes
}  // namespace kelvo_render
