// The irradiance-cache passes, graph node "gi": the update dispatch (one
// invocation per slot touched this frame: trace, shade the hit with direct
// light and the cache itself, blend into the slot) and, with the prefilter
// on, the prefilter dispatch over every slot that writes the tangent-blurred
// copy shading reads. Nothing is recorded on frames the planner did not
// dispatch. Main thread, inside the graph run.
#pragma once

#include <array>
#include <cstdint>

#include "platform/ecs/world.hpp"
#include "render/renderer/graph.hpp"
#include "render/renderer/pipeline_specs.hpp"

namespace kelvo_render {

struct RenderContext;

class GiNode : public RenderNode {
 public:
  void run(ecs::World& world, RenderContext& ctx) override;
};

namespace gi {

inline constexpr std::uint32_t kUpdatePassSeed = 80;
inline constexpr std::uint32_t kPrefilterPassSeed = 81;

// A 2-D grid of 8 x 8 workgroups holding `invocations` threads: g = groups
// needed, columns = ceil(sqrt(g)) (saturated), rows = ceil(g / columns); the
// shaders flatten the id with the dispatched width.
std::array<std::uint32_t, 2> slot_grid(std::uint64_t invocations);

// `gi_update_rq` when the scene traverses with ray queries, else
// `gi_update`. A missing pipeline is fatal.
PipelineHandle update_pipeline(const PipelineSet& set, bool traversal_rq);

// This frame's dispatches: colour buffers sv_a / sv_b (unused by the
// shaders), push all zero but the pass seed, labels "gi_update" and
// "gi_prefilter".
Dispatch update_dispatch(const ecs::World& world);
Dispatch prefilter_dispatch(const ecs::World& world);

// The prefilter runs when it is switched on and the filtered cache was made
// for it (its size is fixed at start-up).
bool prefilter_runs(const ecs::World& world);

}  // namespace gi
}  // namespace kelvo_render
