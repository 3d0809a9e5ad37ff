// The exposure metering passes. Graph node "autoexpose": with auto exposure
// on, clears the histogram and records the histogram pass over the colour
// the present pass is about to tone-map (or, with ray reconstruction, over its
// HDR output) and the adapt pass that moves the persisted exposure towards
// the metered target; present, recorded later in the same command buffer,
// reads the new value. Graph node "stash_exposure": every frame, copies the
// exposure into the host-readable buffer read back in the next Extract.
// Main thread, inside the graph run.
#pragma once

#include <cstdint>

#include "platform/ecs/world.hpp"
#include "render/renderer/graph.hpp"

namespace kelvo_render {

struct RenderContext;

class AutoExposeNode : public RenderNode {
 public:
  void run(ecs::World& world, RenderContext& ctx) override;
};

class StashExposureNode : public RenderNode {
 public:
  void run(ecs::World& world, RenderContext& ctx) override;
};

namespace passes {

// The ray-reconstruction histogram meters the feature's output only when a
// feature is active, its output image exists and the frame is at least 2
// (before that the output holds no real data).
bool ae_use_rr_hist(bool rr_active, bool rr_output_exists, std::uint32_t frame);

// Whether some binding provider offers the ray-reconstruction output (55).
bool rr_output_offered(const ecs::World& world);

// The histogram dispatch: plain (`ae_hist`, render-size grid, colour input
// as present reads it) or ray-reconstruction (`ae_hist_rr`, output-size grid,
// stride 4). A missing pipeline is fatal.
Dispatch ae_hist_dispatch(const ecs::World& world, bool rr);
// The adapt dispatch: `ae_adapt`, one workgroup. A missing pipeline is fatal.
Dispatch ae_adapt_dispatch(const ecs::World& world);

}  // namespace passes
}  // namespace kelvo_render
