// Graph node "mask": records the shadow-mask trace and the filter steps of
// the frame. After every dispatch the read and write buffers of MaskState
// are swapped, so each pass reads binding 51 and writes 52, and the newest
// result ends in `read`, where shading and the next frame's trace find it.
// Main thread, inside the graph run.
#pragma once

#include <cstdint>

#include "platform/ecs/world.hpp"
#include "render/renderer/graph.hpp"

namespace kelvo_render {

struct RenderContext;

inline constexpr std::uint32_t kMaskTraceSeed = 90;
inline constexpr std::uint32_t kMaskFilterSeed = 91;

class MaskNode : public RenderNode {
 public:
  void run(ecs::World& world, RenderContext& ctx) override;
};

namespace masks {

// The trace dispatch: `mask_trace_rq` with ray-query traversal, else
// `mask_trace`; a missing pipeline is fatal.
Dispatch trace_dispatch(const ecs::World& world);
// One filter step of width `step`.
Dispatch filter_dispatch(const ecs::World& world, std::int32_t step);

}  // namespace masks
}  // namespace kelvo_render
