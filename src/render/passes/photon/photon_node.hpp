// Graph node "photon": when the frame's photon switch is on, traces
// photon_dim^2 photons from the sun and the proxy lights through the voxel
// glass ("photon_trace") and blends the deposits into the persistent
// accumulator ("photon_resolve"), which also zeroes them, so they are zero
// between frames and the next trace needs no clear (nor a timestamp of its
// own). With the switch off, or when either dispatch cannot be recorded, it
// records nothing, and shading keeps reading the last accumulator. Main
// thread, inside the graph run.
#pragma once

#include <array>
#include <cstdint>

#include <glm/vec3.hpp>

#include "core/render_config.hpp"
#include "platform/ecs/world.hpp"
#include "render/renderer/graph.hpp"

namespace kelvo_render {

struct RenderContext;

class PhotonNode : public RenderNode {
 public:
  void run(ecs::World& world, RenderContext& ctx) override;

 private:
  // One "[photon]" line per new unusable value of PHOTON_ALPHA or CAUSTIC
  // (the environment can set NaN, infinities and out-of-range weights).
  void report_settings(const kelvo_core::PhotonConfig& config);
  std::uint32_t reported_alpha_ = 0;     // bits of the last value seen
  std::uint32_t reported_strength_ = 0;
  bool reported_skip_ = false;  // the skip line is printed once per run of skipped frames
};

namespace passes {

inline constexpr std::uint32_t kPhotonTraceSeed = 70;
inline constexpr std::uint32_t kPhotonResolveSeed = 71;

// One invocation per photon of the launch grid, 8 x 8 per workgroup.
std::array<std::uint32_t, 2> photon_trace_groups(std::int32_t photon_dim);
// The resolve: one invocation per tile of 8 x 8 voxels of the grid addressed
// as dimX x (dimY * dimZ) (photon::tile_grid), 8 x 8 tiles per workgroup.
std::array<std::uint32_t, 2> photon_resolve_groups(glm::ivec3 dim);

// The trace dispatch: `photon_rq` with ray-query traversal, else `photon`.
// A missing pipeline is fatal.
Dispatch photon_trace_dispatch(const ecs::World& world);
// A caustic strength shading can use: finite and not negative (0 is off).
// Shading reads nothing for other values, and the node traces nothing.
bool caustic_strength_usable(float strength);
// Whether the node records its dispatches this frame: the frame's photon
// switch is on and the caustic strength is usable.
bool photon_frame_on(const ecs::World& world);

// The accumulator's blend weight: clamped to [0, 1], the default 0.1 for a
// non-finite value. Outside that range the blend would diverge, and one NaN
// would stay in the accumulator, which is never cleared.
float photon_blend_weight(float alpha);

// The resolve dispatch with this frame's blend weight; it leaves the deposits
// zero. A missing pipeline is fatal.
Dispatch photon_resolve_dispatch(const ecs::World& world);

}  // namespace passes
}  // namespace kelvo_render
