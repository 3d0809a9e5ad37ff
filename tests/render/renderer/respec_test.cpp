// Live respecialisation: landing at once from the cache, off-thread compiles
// swapped in after polling, superseded builds, what each setting resizes or
// rebuilds, and the worker threads' life.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "render/renderer/render_app.hpp"
#include "render/renderer/respec.hpp"
#include "render/renderer/scratch.hpp"
#include "render/scene/scene_gpu.hpp"
#include "render/render_fixture.hpp"

namespace {

using namespace kelvo_render;
using kelvo_core::Denoiser;
using kelvo_core::DlssMode;
using kelvo_core::MaskRes;
using kelvo_core::SpecConfig;
using kelvo_core::TraversalMode;

constexpr const char* kSpecVars[] = {"NO_JITTER", "TRACE_PARITY", "SHADOW_BIAS", "SHADOW_DEBUG", "GUIDE_DEBUG"};

const char* const kTinyShader = "#version 450\nlayout(local_size_x = 1) in;\nvoid main() {}\n";

// A distinct tiny standalone key per index, cheap to compile for real.
PipelineKey tiny_key(int i) {
  return PipelineKey(PassBody::Standalone,
                     "#version 450\n// key " + std::to_string(i) + "\nlayout(local_size_x = 1) in;\nvoid main() {}\n");
}

class RespecTest : public render_test::RenderTest {
 protected:
  void SetUp() override {
    render_test::RenderTest::SetUp();
    for (const char* v : kSpecVars) unsetenv(v);
  }

  // A render world holding only what the respecialisation touches, with
  // every key of `spec` cached as a tiny pipeline so nothing compiles unless
  // a test leaves keys out on purpose.
  RenderApp& make_world(SpecConfig spec, bool ray_query = true, bool shadow_masks = false) {
    kelvo_core::DeviceCaps caps;
    caps.ray_query = ray_query;
    app.emplace(RenderApp::create(device, {8, 4, 8}, {0, 0, 0}, caps, 8, 8));
    ecs::World& w = app->world;
    PipelineCache cache(device);
    cache_tiny(cache, spec, shadow_masks);
    PipelineSet set = pipelines::build_pipelines(cache, spec, true, shadow_masks, false, false);
    w.insert_resource(std::move(cache));
    w.insert_resource(std::move(set));
    w.insert_resource(PendingPipeline{});
    w.insert_resource(BuiltState{spec, DlssMode::Off, shadow_masks, MaskRes::Auto, Denoiser::Off});
    w.insert_resource(spec);
    w.insert_resource(kelvo_core::DenoiseConfig{});
    w.insert_resource(kelvo_core::DlssConfig{});
    kelvo_core::MaskConfig mask;
    mask.shadow_masks = shadow_masks;
    w.insert_resource(mask);
    w.insert_resource(kelvo_core::GiConfig{});
    SceneGpu scene;
    scene.traversal_rq = spec.traversal == TraversalMode::Hybrid;
    w.insert_resource(std::move(scene));
    return *app;
  }

  // Caches every key of `spec` as a tiny pipeline, except those whose body
  // is in `leave_out`. One pipeline per call: entries cached by different
  // calls are told apart by pointer.
  void cache_tiny(PipelineCache& cache, const SpecConfig& spec, bool shadow_masks,
                  const std::set<PassBody>& leave_out = {}) {
    const PipelineHandle tiny = render_test::compute_pipeline(device, kTinyShader);
    for (PipelineKey& key : pipelines::pipeline_keys(spec, true, shadow_masks, false, false)) {
      if (leave_out.contains(key.body)) continue;
      cache.insert_compiled(std::move(key), tiny);
    }
  }

  std::string apply_toggles() {
    testing::internal::CaptureStderr();
    pipelines::sys_apply_toggles(app->world);
    return testing::internal::GetCapturedStderr();
  }

  // Frames of the system until the pending build has landed (or 120 s).
  std::string poll_until_landed() {
    std::string err;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (app->world.resource<PendingPipeline>().build && std::chrono::steady_clock::now() < deadline) {
      app->world.resource_mut<EngineContext>()->frame += 1;
      err += apply_toggles();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return err;
  }

  const PipelineSet& set() const { return app->world.resource<PipelineSet>(); }
  const PipelineCache& cache() const { return app->world.resource<PipelineCache>(); }
  PipelineHandle cached(const PipelineKey& key) {
    return app->world.resource_mut<PipelineCache>()->specialize(key);
  }
};

SpecConfig plain_spec() {
  SpecConfig s;
  s.gbuf_oct = false;
  s.taa_alpha = 0.1f;
  return s;
}

TEST_F(RespecTest, TraversalFlipSwitchesVariantsWithoutCompilingOrRebuilding) {
  make_world(plain_spec());
  const PipelineSet before = set();
  app->world.resource_mut<PipelineSet>()->present = nullptr;  // marker: a rebuild fills it again
  for (TraversalMode mode : {TraversalMode::Hybrid, TraversalMode::Compute, TraversalMode::Hybrid}) {
    app->world.resource_mut<SpecConfig>()->traversal = mode;
    EXPECT_EQ(apply_toggles(), "");
    EXPECT_EQ(app->world.resource<SceneGpu>().traversal_rq, mode == TraversalMode::Hybrid);
    EXPECT_FALSE(app->world.resource<PendingPipeline>().build);
    EXPECT_EQ(app->world.resource<BuiltState>().spec.traversal, mode);
    // Both variants were already in the set: it is neither rebuilt nor
    // compiled for.
    EXPECT_EQ(set().present, nullptr);
    EXPECT_EQ(set().initial_rq, before.initial_rq);
  }
  EXPECT_FALSE(app->world.contains_resource<Scratch>());  // no resize either
  EXPECT_EQ(gpu::validation_error_count(), 0u);
}

TEST_F(RespecTest, HybridWithoutRayQueriesFallsBackToComputeSilently) {
  struct Case {
    TraversalMode built;  // what the set was built for (start-up setting)
    TraversalMode asked;
  };
  for (Case c : {Case{TraversalMode::Compute, TraversalMode::Hybrid}, Case{TraversalMode::Hybrid, TraversalMode::Hybrid}}) {
    SpecConfig spec = plain_spec();
    spec.traversal = c.built;
    make_world(spec, /*ray_query=*/false);
    app->world.resource_mut<SpecConfig>()->traversal = c.asked;
    EXPECT_EQ(apply_toggles(), "");
    EXPECT_EQ(app->world.resource<SpecConfig>().traversal, TraversalMode::Compute);
    // Even a set built for Hybrid at start-up stops dispatching ray queries.
    EXPECT_FALSE(app->world.resource<SceneGpu>().traversal_rq);
    EXPECT_EQ(app->world.resource<BuiltState>().spec.traversal, TraversalMode::Compute);
    EXPECT_FALSE(app->world.resource<PendingPipeline>().build);
    app.reset();
  }
}

TEST_F(RespecTest, UnchangedSettingsDoNothing) {
  make_world(plain_spec());
  const PipelineSet before = set();
  // The panel rewrites every record each frame; equal values are no change.
  app->world.insert_resource(plain_spec());
  kelvo_core::DenoiseConfig d;
  d.denoiser = Denoiser::Atrous;  // no ray-reconstruction change
  app->world.insert_resource(d);
  app->world.resource_mut<SceneGpu>()->traversal_rq = true;  // marker: landing would reset it
  EXPECT_EQ(apply_toggles(), "");
  EXPECT_TRUE(app->world.resource<SceneGpu>().traversal_rq);
  EXPECT_EQ(set().present, before.present);
  EXPECT_EQ(app->world.resource<BuiltState>().denoiser, Denoiser::Off);
}

// Every needed key is cached, so each change lands in the same frame; what
// it resizes and rebuilds depends on the setting.
TEST_F(RespecTest, CachedChangesLandAtOnceResizingAndRebuildingAsNeeded) {
  struct Case {
    const char* name;
    void (*edit)(ecs::World&);
    bool resize, rebuild;
  };
  const Case cases[] = {
      {"render_scale", [](ecs::World& w) { w.resource_mut<SpecConfig>()->render_scale = 0.5f; }, true, false},
      {"gbuf_oct", [](ecs::World& w) { w.resource_mut<SpecConfig>()->gbuf_oct = true; }, true, true},
      {"shadow_sw", [](ecs::World& w) { w.resource_mut<SpecConfig>()->shadow_sw = true; }, false, true},
      {"motion_vec", [](ecs::World& w) { w.resource_mut<SpecConfig>()->motion_vec = true; }, false, true},
      {"raster", [](ecs::World& w) { w.resource_mut<SpecConfig>()->raster = true; }, false, true},
      {"meshlet", [](ecs::World& w) { w.resource_mut<SpecConfig>()->meshlet = true; }, false, true},
      {"no_skip", [](ecs::World& w) { w.resource_mut<SpecConfig>()->no_skip = true; }, false, true},
      {"taa_alpha", [](ecs::World& w) { w.resource_mut<SpecConfig>()->taa_alpha = 0.25f; }, false, true},
      {"taa_noclamp", [](ecs::World& w) { w.resource_mut<SpecConfig>()->taa_noclamp = true; }, false, true},
      {"shadow_masks", [](ecs::World& w) { w.resource_mut<kelvo_core::MaskConfig>()->shadow_masks = true; }, true,
       true},
      {"mask_res", [](ecs::World& w) { w.resource_mut<kelvo_core::MaskConfig>()->mask_res = MaskRes::Half; }, true,
       false},
      {"dlss_mode", [](ecs::World& w) { w.resource_mut<kelvo_core::DlssConfig>()->dlss_mode = DlssMode::Dlaa; },
       true, true},
      {"denoiser Dlss", [](ecs::World& w) { w.resource_mut<kelvo_core::DenoiseConfig>()->denoiser = Denoiser::Dlss; },
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_world(plain_spec());
    // Whatever the change asks for is cached beforehand.
    c.edit(app->world);
    const SpecTarget target = pipelines::live_spec_target(app->world);
    cache_tiny(app->world.resource_mut<PipelineCache>().write(), target.spec, target.shadow_masks);
    app->world.resource_mut<PipelineSet>()->present = nullptr;  // marker: a rebuild fills it again

    EXPECT_EQ(apply_toggles(), "");
    EXPECT_FALSE(app->world.resource<PendingPipeline>().build);
    EXPECT_EQ(app->world.contains_resource<Scratch>(), c.resize);
    EXPECT_EQ(set().present != nullptr, c.rebuild);
    if (c.rebuild) {
      const PipelineSpecs want = pipelines::pipeline_specs(target.spec, true, target.shadow_masks, false, false);
      EXPECT_EQ(set().present, cached(want.present));
      EXPECT_EQ(set().initial, cached(want.initial));
      EXPECT_EQ(set().initial_raster != nullptr, target.spec.raster);
    }
    const BuiltState& built = app->world.resource<BuiltState>();
    EXPECT_TRUE(same_target(target, built));
    EXPECT_EQ(built.denoiser, app->world.resource<kelvo_core::DenoiseConfig>().denoiser);
    if (c.resize) {
      // Only the render scale changes the render size of the 8 x 8 output.
      EXPECT_EQ(app->world.resource<EngineContext>().width, target.spec.render_scale == 0.5f ? 4u : 8u);
    }
    // Settled: the next frame finds nothing to do.
    EXPECT_EQ(apply_toggles(), "");
    EXPECT_EQ(gpu::validation_error_count(), 0u);
    device->wait_idle();
    app.reset();
  }
}

TEST_F(RespecTest, TaaAlphaChangeCompilesMissingKeysOffThreadThenSwapsTheWholeSet) {
  make_world(plain_spec());
  const PipelineSet before = set();
  SpecConfig next = plain_spec();
  next.taa_alpha = 0.25f;
  // Three cheap bodies are left for the workers; the rest of the new keys
  // are already cached.
  const std::set<PassBody> real = {PassBody::DenoiseDown, PassBody::DenoiseUp, PassBody::AutoexposeAdapt};
  cache_tiny(app->world.resource_mut<PipelineCache>().write(), next, false, real);
  app->world.resource_mut<EngineContext>()->frame = 41;
  app->world.insert_resource(next);

  EXPECT_EQ(apply_toggles(),
            "[async_pipeline] frame 41: respecialize requested; 3 pipeline(s) compiling off-thread on 3 worker(s); "
            "render thread returns immediately (old set stays live)\n");
  ASSERT_TRUE(app->world.resource<PendingPipeline>().build);
  // The old set keeps rendering and nothing is recorded as built yet.
  EXPECT_EQ(set().present, before.present);
  EXPECT_EQ(app->world.resource<BuiltState>().spec.taa_alpha, 0.1f);

  const std::string err = poll_until_landed();
  ASSERT_FALSE(app->world.resource<PendingPipeline>().build) << "build did not finish";
  const std::uint32_t frame = app->world.resource<EngineContext>().frame;
  EXPECT_EQ(err, "[async_pipeline] frame " + std::to_string(frame) +
                     ": 3 pipeline(s) ready after " + std::to_string(frame - 41) +
                     " frame(s) of off-thread compile; atomic whole-set swap (render thread never blocked)\n");
  const PipelineSpecs want = pipelines::pipeline_specs(next, true, false, false, false);
  for (const PipelineKey* k : {&want.denoise_down, &want.denoise_up, &want.ae_adapt}) EXPECT_TRUE(cache().contains(*k));
  EXPECT_EQ(set().denoise_down, cached(want.denoise_down));
  EXPECT_EQ(set().ae_adapt, cached(want.ae_adapt));
  EXPECT_EQ(set().present, cached(want.present));
  EXPECT_NE(set().present, before.present);
  EXPECT_EQ(app->world.resource<BuiltState>().spec, next);
  EXPECT_EQ(apply_toggles(), "");
  EXPECT_EQ(gpu::validation_error_count(), 0u);
}

TEST_F(RespecTest, SettingMovedOnDuringBuildCachesResultsButSwapsNothing) {
  make_world(plain_spec());
  const PipelineSet before = set();
  SpecConfig next = plain_spec();
  next.taa_noclamp = true;
  cache_tiny(app->world.resource_mut<PipelineCache>().write(), next, false, {PassBody::DenoiseUp});
  app->world.insert_resource(next);
  EXPECT_NE(apply_toggles().find("1 pipeline(s) compiling off-thread on 1 worker(s)"), std::string::npos);
  app->world.insert_resource(plain_spec());  // flipped back before the build is in

  const std::string err = poll_until_landed();
  ASSERT_FALSE(app->world.resource<PendingPipeline>().build);
  const std::uint32_t frame = app->world.resource<EngineContext>().frame;
  EXPECT_EQ(err, "[async_pipeline] frame " + std::to_string(frame) +
                     ": target superseded by a newer flip (flip storm); 1 result(s) cached, re-deriving toward "
                     "live next frame\n");
  EXPECT_TRUE(cache().contains(pipelines::pipeline_specs(next, true, false, false, false).denoise_up));
  EXPECT_EQ(set().present, before.present);
  EXPECT_EQ(app->world.resource<BuiltState>().spec, plain_spec());
  // The live settings equal what is built: the next frame is quiet.
  EXPECT_EQ(apply_toggles(), "");
  // Flipping again now finds every key cached and lands at once.
  app->world.insert_resource(next);
  EXPECT_EQ(apply_toggles(), "");
  EXPECT_EQ(app->world.resource<BuiltState>().spec, next);
  EXPECT_EQ(set().denoise_up, cached(pipelines::pipeline_specs(next, true, false, false, false).denoise_up));
}

TEST_F(RespecTest, SpawnStartsAtMostFourWorkersAndEveryKeyArrivesOnce) {
  struct Case {
    int keys;
    std::size_t workers;
  };
  for (Case c : {Case{1, 1}, Case{3, 3}, Case{4, 4}, Case{9, 4}}) {
    std::vector<PipelineKey> keys;
    for (int i = 0; i < c.keys; ++i) keys.push_back(tiny_key(i));
    pipelines::SpawnedCompile s = pipelines::spawn_compile(device, keys);
    EXPECT_EQ(s.workers.size(), c.workers) << c.keys;
    std::vector<pipelines::CompiledPair> got;
    for (std::thread& t : s.workers) t.join();
    got = s.rx->try_drain();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(c.keys));
    std::set<std::string> seen;
    for (const auto& [key, pipeline] : got) {
      EXPECT_NE(pipeline, nullptr);
      seen.insert(key.defines);
    }
    EXPECT_EQ(seen.size(), got.size());
    EXPECT_TRUE(s.rx->try_drain().empty());
  }
}

TEST_F(RespecTest, ClosedChannelRefusesSendsSoAWorkerStops) {
  auto rx = std::make_shared<pipelines::CompileChannel>();
  EXPECT_TRUE(rx->send({tiny_key(0), nullptr}));
  rx->close_receiver();
  EXPECT_FALSE(rx->send({tiny_key(1), nullptr}));
  EXPECT_TRUE(rx->try_drain().empty());
}

TEST_F(RespecTest, DroppingAPendingBuildJoinsItsWorkers) {
  const long baseline = device.use_count();
  {
    PendingPipeline pending;
    std::vector<PipelineKey> keys;
    for (int i = 0; i < 6; ++i) keys.push_back(tiny_key(100 + i));
    pending.build.emplace(pipelines::spawn_compile(device, keys), keys.size(), SpecTarget{}, 0u);
    // Workers hold a device handle each while they run.
    EXPECT_GT(device.use_count(), baseline);
    pending.build.reset();
    // Reset returned only after every worker ended: their device handles
    // and the compiled pipelines on the released channel are all gone.
    EXPECT_EQ(device.use_count(), baseline);
  }
  // The same through the render world: removing the resource with a build
  // in flight joins the workers too.
  make_world(plain_spec());
  const long with_world = device.use_count();
  std::vector<PipelineKey> keys;
  for (int i = 0; i < 5; ++i) keys.push_back(tiny_key(200 + i));
  app->world.resource_mut<PendingPipeline>()->build.emplace(pipelines::spawn_compile(device, keys), keys.size(),
                                                            SpecTarget{}, 0u);
  EXPECT_TRUE(app->world.remove_resource<PendingPipeline>());
  EXPECT_EQ(device.use_count(), with_world);
  EXPECT_EQ(gpu::validation_error_count(), 0u);
}

}  // namespace
