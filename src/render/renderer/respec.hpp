// Live respecialisation of the pipeline set: once per frame, in Reconcile,
// the settings that shape pipelines, buffer layouts or the DLSS feature are
// compared with what the live set was built for, and the difference lands at
// once when every needed pipeline is cached, otherwise after worker threads
// have compiled the missing ones while the old set keeps rendering. The set is
// only ever replaced whole on the render thread, so no frame mixes pipelines
// of two targets.
//
// Threads: up to four compile workers per build take keys one at a time from
// a locked list and send results over a channel the render thread drains
// without blocking. Workers never see the world; the render thread owns every
// resource here and waits on workers only when a build is dropped.
//
// A change of the DLSS mode or of the ray-reconstruction state replaces the
// DLSS feature before the resize and rebuild, so both follow the new one.
// Not yet present in the renderer and therefore treated as off: the
// shadow-mask state and the raster front-end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/render_config.hpp"
#include "platform/ecs/world.hpp"
#include "platform/gpu/gpu.hpp"
#include "render/renderer/pipeline_key.hpp"
#include "render/renderer/pipeline_specs.hpp"

namespace kelvo_render {

// What the live PipelineSet and screen resources were last built for.
struct BuiltState {
  kelvo_core::SpecConfig spec;
  kelvo_core::DlssMode dlss_mode = kelvo_core::DlssMode::Off;
  bool shadow_masks = false;
  kelvo_core::MaskRes mask_res = kelvo_core::MaskRes::Auto;
  kelvo_core::Denoiser denoiser = kelvo_core::Denoiser::Off;
  bool operator==(const BuiltState&) const = default;
};

// The denoiser is compared separately (it is not part of a target).
bool same_target(const SpecTarget& target, const BuiltState& built);

namespace pipelines {

using CompiledPair = std::pair<PipelineKey, PipelineHandle>;

// An unbounded multi-producer channel of compiled pipelines. A send after the
// receiving end is gone fails, which tells a worker to stop.
class CompileChannel {
 public:
  bool send(CompiledPair pair);
  // Everything that has arrived, without waiting.
  std::vector<CompiledPair> try_drain();
  void close_receiver();

 private:
  std::mutex mu_;
  std::vector<CompiledPair> items_;
  bool receiver_alive_ = true;
};

// Keys waiting to be compiled; filled once by the render thread, consumed
// from the end by the workers.
struct CompileQueue {
  std::mutex mu;
  std::vector<PipelineKey> keys;
};

inline constexpr std::size_t kMaxCompileWorkers = 4;

struct SpawnedCompile {
  std::shared_ptr<CompileChannel> rx;
  std::vector<std::thread> workers;
};

// Starts min(keys, 4) workers compiling `keys` for `device`; the last key is
// compiled first.
SpawnedCompile spawn_compile(const std::shared_ptr<gpu::Device>& device, std::vector<PipelineKey> keys);

}  // namespace pipelines

// One off-thread build in flight. Dropping it waits for every worker (they
// finish their queue first), then releases the channel.
class AsyncPipelineBuild {
 public:
  AsyncPipelineBuild(pipelines::SpawnedCompile spawned, std::size_t total, SpecTarget target,
                     std::uint32_t request_frame);
  AsyncPipelineBuild(AsyncPipelineBuild&&) noexcept = default;
  // Finishes this build's workers before taking over the other's.
  AsyncPipelineBuild& operator=(AsyncPipelineBuild&& other) noexcept;
  AsyncPipelineBuild(const AsyncPipelineBuild&) = delete;
  ~AsyncPipelineBuild();

  std::shared_ptr<pipelines::CompileChannel> rx;
  std::vector<pipelines::CompiledPair> warm;
  std::vector<std::thread> workers;
  std::size_t total = 0;
  SpecTarget target;
  std::uint32_t request_frame = 0;

 private:
  void finish();
};

// At most one build in flight.
struct PendingPipeline {
  std::optional<AsyncPipelineBuild> build;
};

namespace pipelines {

// What the settings ask for now: the live SpecConfig, DlssConfig.dlss_mode
// and MaskConfig.mask_res / shadow_masks (defaults where a record is absent).
SpecTarget live_spec_target(const ecs::World& world);

// The per-frame system of Reconcile (exclusive: it has the whole world).
void sys_apply_toggles(ecs::World& world);

// Non-blocking poll of the pending build; swaps the set in when all results
// have arrived and the settings still ask for the build's target.
void poll_async_build(ecs::World& world);

// Lands a target: ray-query switch, DLSS change, screen resources, BuiltState
// and the pipeline set.
void apply_toggle_changes(ecs::World& world, const SpecTarget& target, const BuiltState& built,
                          bool denoiser_rr_changed, kelvo_core::Denoiser denoiser);

// A new PipelineSet from the current settings, replacing the live one whole.
void rebuild_pipelines_world(ecs::World& world);

}  // namespace pipelines
}  // namespace kelvo_render
