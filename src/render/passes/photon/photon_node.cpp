/*
 * Builds and records the photon node's two compute dispatches, the trace and the resolve. The
 * `passes` functions size the workgroup grids, pick the pipelines, sanitise the blend weight and
 * caustic strength, and fill the push constants. `PhotonNode::run` reports unusable settings,
 * checks `photon_frame_on`, prepares both dispatches and records them trace first, only when both
 * could be prepared. The node's `reported_` fields keep each warning to one line per new value or
 * per stretch of skipped frames.
 */
#include "render/passes/photon/photon_node.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <optional>

#include "core/render_config.hpp"
#include "platform/fatal.hpp"
#include "render/passes/photon/photon_buffers.hpp"
#include "render/renderer/frame.hpp"
#include "render/renderer/frame_params.hpp"
#include "render/renderer/pipeline_specs.hpp"
#include "render/renderer/prepare.hpp"
#include "render/renderer/scratch.hpp"
#include "render/scene/scene_gpu.hpp"

namespace kelvo_render {
namespace passes {

namespace {

// Negative counts are clamped to 0, then rounded up to whole groups of 8: n = 20 gives (20 + 7) /
// 8 = 3, n = 0 gives 0.
std::uint32_t groups_of(std::int64_t n) { return static_cast<std::uint32_t>((std::max<std::int64_t>(n, 0) + 7) / 8); }

// Both dispatches carry the colour pair; neither shader declares it.
Dispatch with_colour_pair(const ecs::World& world) {
  // Input sv_a, output sv_b, and a value-initialised push block, so only the members each dispatch
  // sets afterwards are non-zero.
  const Scratch& scratch = world.resource<Scratch>();
  Dispatch d;
  d.cin = scratch.sv_a;
  d.cout = scratch.sv_b;
  d.push = PushConstants{};
  return d;
}

}  // namespace

// A square launch: photon_dim 100 gives 13 x 13 groups, i.e. 104 x 104 invocations.
std::array<std::uint32_t, 2> photon_trace_groups(std::int32_t photon_dim) {
  return {groups_of(photon_dim), groups_of(photon_dim)};
}

std::array<std::uint32_t, 2> photon_resolve_groups(glm::ivec3 dim) {
  const std::array<std::uint64_t, 2> tiles = photon::tile_grid(dim);
  // Example: dim (20, 8, 4) gives tiles {3, 4}, hence {1, 1} workgroups.
  return {groups_of(static_cast<std::int64_t>(tiles[0])), groups_of(static_cast<std::int64_t>(tiles[1]))};
}

Dispatch photon_trace_dispatch(const ecs::World& world) {
  const SceneGpu* scene = world.get_resource<SceneGpu>();
  // Without a SceneGpu resource the plain `photon` pipeline is chosen.
  const bool rq = scene && scene->traversal_rq;
  const PipelineSet& set = world.resource<PipelineSet>();
  Dispatch d = with_colour_pair(world);
  d.pipeline = rq ? set.photon_rq : set.photon;
  if (!d.pipeline) kelvo::fatal("photon pass", rq ? "no photon_rq pipeline" : "no photon pipeline");
  d.push.u_pass_seed = kPhotonTraceSeed;
  // The same bound the Photon block's launch side gets.
  d.grid = photon_trace_groups(std::min(world.resource<kelvo_core::PhotonConfig>().photon_dim, kelvo_core::kMaxPhotonDim));
  d.label = "photon_trace";
  return d;
}

bool caustic_strength_usable(float strength) { return std::isfinite(strength) && strength >= 0.0f; }

bool photon_frame_on(const ecs::World& world) {
  // An infinite strength switches the photons on, but shading reads nothing
  // from them.
  return world.resource<FrameParams>().photon_on &&
         caustic_strength_usable(world.resource<kelvo_core::PhotonConfig>().caustic_strength);
}

float photon_blend_weight(float alpha) {
  // NaN and infinities fall back to the default-constructed config's weight; finite values are
  // clamped, so 1.5 becomes 1 and -0.2 becomes 0.
  if (!std::isfinite(alpha)) return kelvo_core::PhotonConfig{}.photon_alpha;
  return std::clamp(alpha, 0.0f, 1.0f);
}

Dispatch photon_resolve_dispatch(const ecs::World& world) {
  Dispatch d = with_colour_pair(world);
  d.pipeline = world.resource<PipelineSet>().photon_resolve;
  if (!d.pipeline) kelvo::fatal("photon pass", "no photon_resolve pipeline");
  d.push.u_pass_seed = kPhotonResolveSeed;
  d.push.u_photon_alpha = photon_blend_weight(world.resource<kelvo_core::PhotonConfig>().photon_alpha);
  d.grid = photon_resolve_groups(world.resource<EngineContext>().dim);
  d.label = "photon_resolve";
  return d;
}

}  // namespace passes

void PhotonNode::report_settings(const kelvo_core::PhotonConfig& config) {
  const float alpha = passes::photon_blend_weight(config.photon_alpha);
  // Compared bitwise so that a NaN is reported once, not every frame.
  if (std::bit_cast<std::uint32_t>(config.photon_alpha) != reported_alpha_ && alpha != config.photon_alpha)
    std::fprintf(stderr, "[photon] PHOTON_ALPHA %g is not a blend weight in [0, 1]; blending with %g\n",
                 config.photon_alpha, alpha);
  // The bits are stored every frame, also for usable values, so returning to a bad value after a
  // good one prints again.
  reported_alpha_ = std::bit_cast<std::uint32_t>(config.photon_alpha);
  // Same scheme as the alpha: a line only when the bits changed and the value is unusable.
  if (std::bit_cast<std::uint32_t>(config.caustic_strength) != reported_strength_ &&
      !passes::caustic_strength_usable(config.caustic_strength))
    std::fprintf(stderr, "[photon] CAUSTIC %g is not a finite strength of 0 or more; caustics off\n",
                 config.caustic_strength);
  reported_strength_ = std::bit_cast<std::uint32_t>(config.caustic_strength);
}

void PhotonNode::run(ecs::World& world, RenderContext& ctx) {
  report_settings(world.resource<kelvo_core::PhotonConfig>());
  // The settings are reported before this check, so warnings still appear while the photons are
  // off.
  if (!passes::photon_frame_on(world)) return;
  // The resolve is what zeroes the deposits: a trace without it would leave
  // them to add up with the next frame's. So both are recorded, or neither,
  // and the accumulator then keeps its content as with the photons off.
  std::optional<graph::PreparedDispatch> trace =
      graph::prepare_dispatch(world, ctx, passes::photon_trace_dispatch(world));
  std::optional<graph::PreparedDispatch> resolve =
      graph::prepare_dispatch(world, ctx, passes::photon_resolve_dispatch(world));
  // The line names photon_trace whenever the trace failed, even if the resolve failed too.
  if (!trace || !resolve) {
    if (!reported_skip_)
      std::fprintf(stderr, "[photon] '%s' cannot be recorded; both photon dispatches skipped\n",
                   trace ? "photon_resolve" : "photon_trace");
    reported_skip_ = true;
    return;
  }
  // Cleared on success, so the next run of failed frames prints its line again.
  reported_skip_ = false;
  // Trace before resolve: the resolve blends and then zeroes what the trace deposited.
  graph::record_prepared(world, ctx, *trace);
  graph::record_prepared(world, ctx, *resolve);
}

}  // namespace kelvo_render
