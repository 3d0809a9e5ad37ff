#include "render/renderer/respec.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "platform/fatal.hpp"
#include "render/dlss/dlss_state.hpp"
#include "render/passes/masks/masks.hpp"
#include "render/passes/raster/raster_node.hpp"
#include "render/renderer/buffers.hpp"
#include "render/renderer/core_resources.hpp"
#include "render/renderer/shader_compile.hpp"
#include "render/scene/scene_gpu.hpp"

namespace kelvo_render {

using kelvo_core::Denoiser;
using kelvo_core::TraversalMode;

bool same_target(const SpecTarget& target, const BuiltState& built) {
  return target.spec == built.spec && target.dlss_mode == built.dlss_mode && target.mask_res == built.mask_res &&
         target.shadow_masks == built.shadow_masks;
}

namespace pipelines {

bool CompileChannel::send(CompiledPair pair) {
  std::lock_guard lock(mu_);
  if (!receiver_alive_) return false;
  items_.push_back(std::move(pair));
  return true;
}

std::vector<CompiledPair> CompileChannel::try_drain() {
  std::lock_guard lock(mu_);
  return std::exchange(items_, {});
}

void CompileChannel::close_receiver() {
  std::lock_guard lock(mu_);
  receiver_alive_ = false;
  items_.clear();
}

namespace {

void compile_worker(std::shared_ptr<CompileQueue> queue, std::shared_ptr<CompileChannel> tx,
                    std::shared_ptr<gpu::Device> device) {
  // One compiler for the worker's whole life: creating one takes the
  // process-wide creation lock, compiling does not.
  Compiler compiler = make_compiler();
  for (;;) {
    PipelineKey key;
    {
      std::lock_guard lock(queue->mu);
      if (queue->keys.empty()) break;
      key = std::move(queue->keys.back());
      queue->keys.pop_back();
    }
    PipelineHandle pipeline = compile_with(compiler, device, key.source(), key.perf_opt());
    if (!tx->send({std::move(key), std::move(pipeline)})) break;
  }
  drop_compiler(std::move(compiler));
}

bool any_is_dlss(Denoiser a, Denoiser b) { return (a == Denoiser::Dlss) != (b == Denoiser::Dlss); }

// The pipelines carry the DLSS defines while a feature exists.
bool dlss_on(const ecs::World& world) {
  const auto* d = world.get_resource<DlssState>();
  return d && d->feature;
}
bool dlss_rr(const ecs::World& world) {
  const auto* d = world.get_resource<DlssState>();
  return d && d->feature && d->feature->is_rr();
}

bool live_gi_prefilter(const ecs::World& world) {
  const auto* gi = world.get_resource<kelvo_core::GiConfig>();
  return gi ? gi->gi_prefilter : kelvo_core::GiConfig{}.gi_prefilter;
}

Denoiser live_denoiser(const ecs::World& world) {
  const auto* d = world.get_resource<kelvo_core::DenoiseConfig>();
  return d ? d->denoiser : Denoiser::Off;
}

std::uint32_t current_frame(const ecs::World& world) { return world.resource<EngineContext>().frame; }

}  // namespace

SpawnedCompile spawn_compile(const std::shared_ptr<gpu::Device>& device, std::vector<PipelineKey> keys) {
  SpawnedCompile out;
  out.rx = std::make_shared<CompileChannel>();
  const std::size_t count = std::min(keys.size(), kMaxCompileWorkers);
  auto queue = std::make_shared<CompileQueue>();
  queue->keys = std::move(keys);
  out.workers.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    try {
      out.workers.emplace_back(compile_worker, queue, out.rx, device);
    } catch (const std::system_error& e) {
      kelvo::fatal("failed to spawn thread", e.what());
    }
  }
  return out;
}

}  // namespace pipelines

AsyncPipelineBuild::AsyncPipelineBuild(pipelines::SpawnedCompile spawned, std::size_t total_, SpecTarget target_,
                                       std::uint32_t request_frame_)
    : rx(std::move(spawned.rx)),
      workers(std::move(spawned.workers)),
      total(total_),
      target(std::move(target_)),
      request_frame(request_frame_) {}

AsyncPipelineBuild::~AsyncPipelineBuild() { finish(); }

AsyncPipelineBuild& AsyncPipelineBuild::operator=(AsyncPipelineBuild&& other) noexcept {
  if (this == &other) return *this;
  finish();
  rx = std::move(other.rx);
  warm = std::move(other.warm);
  workers = std::move(other.workers);
  total = other.total;
  target = std::move(other.target);
  request_frame = other.request_frame;
  return *this;
}

void AsyncPipelineBuild::finish() {
  // Workers finish their queue before the channel goes, so no result is cut
  // short and no thread outlives the build.
  for (std::thread& t : workers)
    if (t.joinable()) t.join();
  workers.clear();
  if (rx) rx->close_receiver();
  rx.reset();
}

namespace pipelines {

SpecTarget live_spec_target(const ecs::World& world) {
  SpecTarget t;
  if (const auto* spec = world.get_resource<kelvo_core::SpecConfig>()) t.spec = *spec;
  if (const auto* dlss = world.get_resource<kelvo_core::DlssConfig>()) t.dlss_mode = dlss->dlss_mode;
  if (const auto* mask = world.get_resource<kelvo_core::MaskConfig>()) {
    t.mask_res = mask->mask_res;
    t.shadow_masks = mask->shadow_masks;
  }
  return t;
}

void sys_apply_toggles(ecs::World& world) {
  if (world.resource<PendingPipeline>().build) {
    poll_async_build(world);
    return;
  }
  // The ray-query correction comes before the comparison: a Hybrid setting
  // that the set was already built for (start-up on a device without ray
  // queries) must still be turned back, not compared equal and kept.
  if (world.resource<kelvo_core::SpecConfig>().traversal == TraversalMode::Hybrid &&
      !world.resource<EngineContext>().caps.ray_query) {
    world.resource_mut<kelvo_core::SpecConfig>()->traversal = TraversalMode::Compute;
  }
  const SpecTarget target = live_spec_target(world);
  const BuiltState built = world.resource<BuiltState>();
  const Denoiser denoiser = live_denoiser(world);
  const bool rr_changed = any_is_dlss(denoiser, built.denoiser);
  if (same_target(target, built) && !rr_changed) return;

  if (target.dlss_mode != built.dlss_mode || rr_changed) {
    apply_toggle_changes(world, target, built, rr_changed, denoiser);
    return;
  }

  // Without a live set (a render world built without the pipelines plugin)
  // there is nothing to respecialise; the rest of the landing still applies.
  std::vector<PipelineKey> missing;
  if (world.contains_resource<PipelineSet>()) {
    const PipelineCache& cache = world.resource<PipelineCache>();
    for (PipelineKey& key :
         pipeline_keys(target.spec, live_gi_prefilter(world), target.shadow_masks, dlss_on(world),
                       dlss_rr(world))) {
      if (!cache.contains(key)) missing.push_back(std::move(key));
    }
  }
  if (missing.empty()) {
    apply_toggle_changes(world, target, built, false, denoiser);
    return;
  }

  const std::uint32_t frame = current_frame(world);
  const std::shared_ptr<gpu::Device> device = world.resource<PipelineCache>().device();
  const std::size_t total = missing.size();
  SpawnedCompile spawned = spawn_compile(device, std::move(missing));
  const std::size_t worker_count = spawned.workers.size();
  world.resource_mut<PendingPipeline>().write().build.emplace(std::move(spawned), total, target, frame);
  std::fprintf(stderr,
               "[async_pipeline] frame %u: respecialize requested; %zu pipeline(s) compiling off-thread on %zu "
               "worker(s); render thread returns immediately (old set stays live)\n",
               frame, total, worker_count);
}

void poll_async_build(ecs::World& world) {
  {
    AsyncPipelineBuild& build = *world.resource_mut<PendingPipeline>().write().build;
    for (CompiledPair& pair : build.rx->try_drain()) build.warm.push_back(std::move(pair));
    if (build.warm.size() < build.total) return;
  }
  // Moved out so the pending slot is empty whatever the landing does; the
  // build is dropped (workers joined) at the end of this function.
  AsyncPipelineBuild build = std::move(*world.resource_mut<PendingPipeline>().write().build);
  world.resource_mut<PendingPipeline>().write().build.reset();
  {
    PipelineCache& cache = world.resource_mut<PipelineCache>().write();
    for (CompiledPair& pair : build.warm) cache.insert_compiled(std::move(pair.first), std::move(pair.second));
  }
  const std::uint32_t frame = current_frame(world);
  const std::uint32_t took = frame - build.request_frame;
  if (live_spec_target(world) == build.target) {
    const BuiltState built = world.resource<BuiltState>();
    const Denoiser denoiser = live_denoiser(world);
    // A denoiser switch into or out of Dlss made while the build ran still
    // has to create or drop the ray-reconstruction feature.
    apply_toggle_changes(world, build.target, built, any_is_dlss(denoiser, built.denoiser), denoiser);
    std::fprintf(stderr,
                 "[async_pipeline] frame %u: %zu pipeline(s) ready after %u frame(s) of off-thread compile; atomic "
                 "whole-set swap (render thread never blocked)\n",
                 frame, build.total, took);
  } else {
    std::fprintf(stderr,
                 "[async_pipeline] frame %u: target superseded by a newer flip (flip storm); %zu result(s) cached, "
                 "re-deriving toward live next frame\n",
                 frame, build.total);
  }
}

void apply_toggle_changes(ecs::World& world, const SpecTarget& target, const BuiltState& built,
                          bool denoiser_rr_changed, Denoiser denoiser) {
  if (auto scene = world.get_resource_mut<SceneGpu>())
    scene->write().traversal_rq = target.spec.traversal == TraversalMode::Hybrid;

  const bool dlss_changed = denoiser_rr_changed || target.dlss_mode != built.dlss_mode;
  if (dlss_changed && world.contains_resource<DlssState>()) dlss_hook::apply_dlss_mode_world(world);

  const kelvo_core::SpecConfig& a = target.spec;
  const kelvo_core::SpecConfig& b = built.spec;
  const bool resize = dlss_changed || a.gbuf_oct != b.gbuf_oct || a.render_scale != b.render_scale ||
                      target.shadow_masks != built.shadow_masks || target.mask_res != built.mask_res;
  // Every setting that changes a key's define text rebuilds the set; without
  // no_skip, taa_alpha and taa_noclamp here their freshly compiled keys would
  // sit in the cache while the old set stayed live.
  const bool rebuild = dlss_changed || a.shadow_sw != b.shadow_sw || a.motion_vec != b.motion_vec ||
                       a.gbuf_oct != b.gbuf_oct || a.raster != b.raster || a.meshlet != b.meshlet ||
                       a.no_skip != b.no_skip || a.taa_alpha != b.taa_alpha || a.taa_noclamp != b.taa_noclamp ||
                       target.shadow_masks != built.shadow_masks;

  if (world.contains_resource<MaskState>()) {
    MaskState& masks = world.resource_mut<MaskState>().write();
    if (target.shadow_masks != built.shadow_masks) masks.enabled = target.shadow_masks;
    if (target.mask_res != built.mask_res) masks.res = target.mask_res;
  }

  world.insert_resource(BuiltState{target.spec, target.dlss_mode, target.shadow_masks, target.mask_res, denoiser});

  if (resize) {
    const EngineContext& ctx = world.resource<EngineContext>();
    buffers::resize_world(world, ctx.target_width, ctx.target_height);
  }
  if (rebuild) rebuild_pipelines_world(world);
}

void rebuild_pipelines_world(ecs::World& world) {
  // Without every pass body embedded a build could only fail to compile; the
  // renderer then runs without a set, as at start-up.
  if (!world.contains_resource<PipelineSet>()) return;
  const kelvo_core::SpecConfig spec = world.resource<kelvo_core::SpecConfig>();
  const bool gi_prefilter = live_gi_prefilter(world);
  const auto* mask = world.get_resource<kelvo_core::MaskConfig>();
  const bool shadow_masks = mask ? mask->shadow_masks : false;
  PipelineSet set = build_pipelines(world.resource_mut<PipelineCache>().write(), spec, gi_prefilter, shadow_masks,
                                    dlss_on(world), dlss_rr(world));
  world.insert_resource(std::move(set));
  raster::apply_setting(world);
}

}  // namespace pipelines
}  // namespace kelvo_render
