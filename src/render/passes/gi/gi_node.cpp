/*
 * Records the irradiance-cache passes of a frame and keeps the host state they need across frames.
 * GiNode::run first sizes the buffers (filtered cache, estimates, open-touch list) and uploads
 * this frame's open touches. It then records the update twice over that list, and, when the
 * filtered cache has full size, one prefilter dispatch per run from prefilter_plan, after which
 * note_prefiltered consumes the pending changes. GiState holds the buffers and the blur
 * bookkeeping; GiPrepared supplies this frame's sweep cursor and touch count.
 */
#include "render/passes/gi/gi_node.hpp"

#include <cmath>
#include <limits>

#include "core/render_config.hpp"
#include "platform/fatal.hpp"
#include "render/passes/gi/gi_state.hpp"
#include "render/renderer/buffers.hpp"
#include "render/renderer/core_resources.hpp"
#include "render/renderer/frame.hpp"
#include "render/renderer/frame_params.hpp"
#include "render/renderer/scratch.hpp"
#include "render/scene/scene_gpu.hpp"

namespace kelvo_render {
namespace gi {

std::array<std::uint32_t, 2> slot_grid(std::uint64_t invocations) {
  // Groups of 64 threads rounded up: 1000 invocations give (1000 + 63) >> 6 = 16 groups, so 4
  // columns and 4 rows; 65 invocations give 2 groups, ceil(1.41) = 2 columns and 1 row.
  const std::uint64_t g = (invocations + 63) >> 6;
  const double c = std::ceil(std::sqrt(static_cast<double>(g)));
  const std::uint32_t columns = c >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())
                                    ? std::numeric_limits<std::uint32_t>::max()
                                    : static_cast<std::uint32_t>(c);
  // Zero invocations give zero groups and no columns; returning here also keeps the division below
  // from dividing by zero.
  if (columns == 0) return {0, 0};
  return {columns, static_cast<std::uint32_t>((g + columns - 1) / columns)};
}

PipelineHandle update_pipeline(const PipelineSet& set, bool traversal_rq) {
  const PipelineHandle& p = traversal_rq ? set.gi_update_rq : set.gi_update;
  if (!p) kelvo::fatal("gi pass", traversal_rq ? "no gi_update_rq pipeline" : "no gi_update pipeline");
  return p;
}

namespace {
Dispatch slot_dispatch(const ecs::World& world, std::uint32_t seed, std::uint64_t invocations) {
  const Scratch& scratch = world.resource<Scratch>();
  Dispatch d;
  d.cin = scratch.sv_a;
  d.cout = scratch.sv_b;
  d.push = PushConstants{};
  d.push.u_pass_seed = seed;
  d.grid = slot_grid(invocations);
  return d;
}
}  // namespace

Dispatch update_dispatch(const ecs::World& world, std::int32_t step, std::uint32_t invocations) {
  // The scene resource may be absent, and then the pipeline without ray queries is chosen.
  const SceneGpu* scene = world.get_resource<SceneGpu>();
  Dispatch d = slot_dispatch(world, kUpdatePassSeed, invocations);
  d.pipeline = update_pipeline(world.resource<PipelineSet>(), scene && scene->traversal_rq);
  d.push.u_step = step;
  d.label = step == 0 ? "gi_update" : "gi_blend";
  return d;
}

Dispatch prefilter_dispatch(const ecs::World& world, EntryRun run) {
  Dispatch d = slot_dispatch(world, kPrefilterPassSeed, run.count);
  d.pipeline = world.resource<PipelineSet>().gi_prefilter;
  if (!d.pipeline) kelvo::fatal("gi pass", "no gi_prefilter pipeline");
  // The step field carries the index of the run's first entry, and the grid covers run.count
  // invocations.
  d.push.u_step = static_cast<std::int32_t>(run.first);
  d.label = "gi_prefilter";
  return d;
}

std::vector<EntryRun> prefilter_plan(const ecs::World& world) {
  const GiState& s = world.resource<GiState>();
  // An empty surface list has nothing to blur.
  if (s.surf_count == 0) return {};
  const std::uint32_t radius = world.resource<kelvo_core::GiConfig>().gi_read_blend;
  // blurred_with is weak, so a destroyed or rebuilt prefilter pipeline no longer compares equal
  // and forces a full blur, as do a changed radius and the reblur_all set when grow_filtered_cache
  // zeroes a new cache.
  if (s.reblur_all || radius != s.blurred_radius ||
      s.blurred_with.lock() != world.resource<PipelineSet>().gi_prefilter)
    return {{0, s.surf_count}};
  const GiPrepared& plan = world.resource<GiPrepared>();
  // This frame's touched spans plus the spans the scene sync queued since the last blur, each
  // widened by the blur's reach before being mapped to entry runs.
  std::vector<VoxelSpan> changed = touched_spans(s.surface, plan.cursor, plan.touches);
  changed.insert(changed.end(), s.reblur_pending.begin(), s.reblur_pending.end());
  return reblur_runs(s.surface, changed, blur_reach(world.resource<EngineContext>().dim, radius));
}

void note_prefiltered(ecs::World& world) {
  const std::uint32_t radius = world.resource<kelvo_core::GiConfig>().gi_read_blend;
  const PipelineHandle& pipeline = world.resource<PipelineSet>().gi_prefilter;
  // Must follow the recorded prefilter dispatches, because it clears the reblur_pending spans that
  // prefilter_plan reads.
  GiState& s = world.resource_mut<GiState>().write();
  s.reblur_all = false;
  s.reblur_pending.clear();
  s.blurred_radius = radius;
  s.blurred_with = pipeline;
}

bool prefilter_runs(const ecs::World& world) {
  const GiState& s = world.resource<GiState>();
  return s.cache_filtered.count() == s.cache.count();
}

void grow_filtered_cache(ecs::World& world, gpu::CommandBuffer& cmd) {
  // Nothing happens with the switch off or once the filtered cache has full size; the cache is
  // only grown here, never shrunk.
  if (!world.resource<kelvo_core::GiConfig>().gi_prefilter || prefilter_runs(world)) return;
  GiState& s = world.resource_mut<GiState>().write();
  s.cache_filtered = buffers::zero_u32(world.resource<RenderDevice>().device, cmd, s.cache.count());
  // The new buffer holds only zeros, so the next plan blurs the whole list.
  s.reblur_all = true;
}

void grow_estimates(ecs::World& world, std::uint32_t touches) {
  // Four floats per touch, counted in 64 bits so a touch count near the 32-bit limit cannot
  // overflow.
  const std::uint64_t floats = std::uint64_t{touches} * 4;
  const std::shared_ptr<gpu::Device>& device = world.resource<RenderDevice>().device;
  // The old buffers stay alive with the command buffers that still hold them.
  if (world.resource<GiState>().estimates.count() < floats) {
    auto b = gpu::Subbuffer<float>::create(device, static_cast<std::size_t>(floats), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
    if (!b) kelvo::fatal("create gi estimates", b.error().message());
    world.resource_mut<GiState>()->estimates = std::move(b).value();
  }
  // One word more than the touches: word 0 holds the count that upload_open_touches writes, and
  // the list never has more entries than there are touches.
  const std::uint64_t words = std::uint64_t{touches} + 1;
  if (world.resource<GiState>().open_touches.count() < words) {
    auto b = gpu::Subbuffer<std::uint32_t>::create(device, static_cast<std::size_t>(words),
                                                   VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT);
    if (!b) kelvo::fatal("create gi open touches", b.error().message());
    world.resource_mut<GiState>()->open_touches = std::move(b).value();
  }
}

std::uint32_t upload_open_touches(ecs::World& world, gpu::CommandBuffer& cmd) {
  const GiState& s = world.resource<GiState>();
  const GiPrepared& plan = world.resource<GiPrepared>();
  std::vector<std::uint32_t> words = open_touches(s.open_faces, plan.cursor, plan.touches);
  const auto count = static_cast<std::uint32_t>(words.size());
  // The buffer then reads [count, touch, touch, ...]; with no open touches only the count word, 0,
  // is copied.
  words.insert(words.begin(), count);
  const VkBufferCopy region{0, 0, words.size() * sizeof(std::uint32_t)};
  world.resource<RenderDevice>().stager.update_regions(cmd, s.open_touches, words, {&region, 1});
  return count;
}

}  // namespace gi

void GiNode::run(ecs::World& world, RenderContext& ctx) {
  // Frames the planner did not dispatch record nothing and leave all cache state untouched,
  // pending reblur spans included.
  if (!world.resource<FrameParams>().gi_dispatched) return;
  // Growing before prefilter_runs is checked lets a prefilter switched on this frame blur the
  // whole list in this same frame.
  gi::grow_filtered_cache(world, *ctx.cmd);
  gi::grow_estimates(world, world.resource<FrameParams>().gi_touches);
  // Comes after grow_estimates, which may replace open_touches with a larger buffer.
  const std::uint32_t open = gi::upload_open_touches(world, *ctx.cmd);
  // Both steps run over the same open touches; step 0 keeps the estimates that step 1 blends, so
  // this order matters.
  graph::record_dispatch(world, ctx, gi::update_dispatch(world, 0, open));
  graph::record_dispatch(world, ctx, gi::update_dispatch(world, 1, open));
  // Without a full-size filtered cache the pending spans stay queued, since note_prefiltered is
  // not reached.
  if (!gi::prefilter_runs(world)) return;
  for (const gi::EntryRun& run : gi::prefilter_plan(world))
    graph::record_dispatch(world, ctx, gi::prefilter_dispatch(world, run));
  gi::note_prefiltered(world);
}

}  // namespace kelvo_render
