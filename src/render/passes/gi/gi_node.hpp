// The irradiance-cache passes, graph node "gi": the update (one invocation
// per open slot touched this frame: trace and shade the hit with direct light and
// the cache itself, then, in a second dispatch, blend into the slot) and,
// with the prefilter on, the prefilter dispatch (one invocation per surface
// voxel, for its six slots) that writes the tangent-blurred copy shading
// reads. The prefilter blurs the whole list only when its copy cannot be
// trusted; otherwise only the runs of entries whose blur this frame's
// touches and the scene's changes can reach (gi_prefilter_range). Nothing
// is recorded on frames the planner did not dispatch. Main thread, inside
// the graph run.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "platform/ecs/world.hpp"
#include "render/passes/gi/gi_prefilter_range.hpp"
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
// shaders), push all zero but the pass seed (and the step of the update),
// the update's two over `invocations` (the open touches),
// labels "gi_update" (step 0: trace and keep the estimates), "gi_blend"
// (step 1: blend them into the slots) and "gi_prefilter" (a grid for one
// invocation per entry of `run`, its first entry in the step).
Dispatch update_dispatch(const ecs::World& world, std::int32_t step, std::uint32_t invocations);
Dispatch prefilter_dispatch(const ecs::World& world, EntryRun run);

// The runs this frame's prefilter blurs: the whole list on the first blur
// into this filtered cache and after a change of radius or pipeline, else
// the entries within the radius of this frame's touches and of the cells
// the scene sync changed since the last blur.
std::vector<EntryRun> prefilter_plan(const ecs::World& world);

// After the prefilter is recorded: the pending changes are consumed and the
// radius and pipeline the blur was made with are kept.
void note_prefiltered(ecs::World& world);

// The prefilter runs whenever the filtered cache has the size of the cache:
// a shading pipeline built to read it then always reads this frame's blur,
// whatever the switch says now (the pipelines follow the switch only when
// they are rebuilt).
bool prefilter_runs(const ecs::World& world);

// Switching the prefilter on after a start-up without it: the filtered
// cache is grown to full size (a zero fill recorded into `cmd`), so that
// pipelines rebuilt to read it never read past its end.
void grow_filtered_cache(ecs::World& world, gpu::CommandBuffer& cmd);

// Room for this frame's estimates and open touches: the buffers are
// replaced by larger ones when the touches outgrow them.
void grow_estimates(ecs::World& world, std::uint32_t touches);

// Lists this frame's open touches (gi_open_touches) into the buffer at
// binding 72, the copy recorded into `cmd`; returns their count.
std::uint32_t upload_open_touches(ecs::World& world, gpu::CommandBuffer& cmd);

}  // namespace gi
}  // namespace kelvo_render
