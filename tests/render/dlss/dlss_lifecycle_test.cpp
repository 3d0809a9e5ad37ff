// The DLSS life cycle on lavapipe with a stand-in NGX and a device that
// claims the capability: start-up creation, failures at every NGX call, mode
// changes, resizes, evaluation with and without reset and exposure input,
// the ray-reconstruction tone map, the output blits and teardown order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include <glm/glm.hpp>

#include "render/dlss/dlss_state.hpp"
#include "render/dlss/evaluate.hpp"
#include "render/renderer/buffers.hpp"
#include "render/renderer/prepare.hpp"
#include "render/renderer/respec.hpp"
#include "render/dlss/stand_in_ngx.hpp"

namespace {

namespace fs = std::filesystem;
using kelvo_core::Denoiser;
using kelvo_core::DlssMode;
using kelvo_render::DlssState;
using kelvo_render::EngineContext;

// Ends every entry with a newline, so an empty vector gives an empty string; it is used to print
// stand_in's problem list when a check fails.
std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& x : v) s += x + "\n";
  return s;
}

// Each test builds a RenderApp on the shared device with a StandInNgx bound to that device. SetUp
// stages two snippet files in a per-process temporary tree and points DLSS_SNIPPET_DIR at it;
// TearDown removes it again.
class DlssLife : public render_test::RenderTest {
 protected:
  void SetUp() override {
    RenderTest::SetUp();
    stand_in = std::make_shared<dlss_test::StandInNgx>(device);
    // The vendor's files come from `snippet_dir`; the staged copies and NGX's
    // data folder go to `home` rather than beside the test executable.
    root = fs::temp_directory_path() / ("kelvo_dlss_" + std::to_string(::getpid()));
    snippet_dir = root / "src";
    home = root / "home";
    fs::create_directories(snippet_dir);
    fs::create_directories(home);
    // Both files carry a version suffix. The start-up test expects staging to copy each one into
    // home under its versioned name and also under the bare .so name.
    std::ofstream(snippet_dir / "libnvidia-ngx-dlss.so.310.3.0") << "sr";
    std::ofstream(snippet_dir / "libnvidia-ngx-dlssd.so.310.3.0") << "rr";
    // The last argument 1 overwrites any DLSS_SNIPPET_DIR already set, so the runs never see a
    // different snippet folder.
    setenv("DLSS_SNIPPET_DIR", snippet_dir.c_str(), 1);
  }
  void TearDown() override {
    // The GPU must be idle before app.reset() releases the feature and its images.
    if (device) device->wait_idle();
    app.reset();
    if (stand_in) {
      // Checked only after the app is gone. Every handle and parameter block must be released by
      // then, and every init must be matched by a shutdown.
      EXPECT_TRUE(stand_in->problems.empty()) << joined(stand_in->problems);
      EXPECT_EQ(stand_in->live_handles, 0);
      EXPECT_EQ(stand_in->live_params, 0);
      EXPECT_EQ(stand_in->inits, 0);
    }
    stand_in.reset();
    unsetenv("DLSS_SNIPPET_DIR");
    fs::remove_all(root);
    RenderTest::TearDown();
  }

  // The device claims ray queries, and claims the DLSS capability only when capable is true. The
  // runtime resource is inserted before add_plugins, which is where the tests below see start-up
  // creation happen.
  kelvo_render::RenderApp& make(std::uint32_t w, std::uint32_t h, kelvo_core::RenderConfig config,
                                bool capable = true) {
    kelvo_core::DeviceCaps caps;
    caps.dlss = capable;
    caps.ray_query = true;
    app.emplace(kelvo_render::RenderApp::create(device, glm::ivec3(8, 4, 8), glm::vec3(0.0f), caps, w, h));
    app->world.insert_resource(runtime());
    app->add_plugins(kelvo_render::RenderPlugins(config, grid, lights));
    return *app;
  }
  // Only the DLSS mode and render scale differ from the defaults. As the tests show, render_scale
  // sets the size only when no DLSS feature exists: with 0.5 and a 160x96 target, that is 80x48.
  static kelvo_core::RenderConfig with_mode(DlssMode mode, float render_scale = 1.0f) {
    kelvo_core::RenderConfig c;
    c.dlss.dlss_mode = mode;
    c.spec.render_scale = render_scale;
    return c;
  }
  // Pairs the stand_in API with the home folder that receives the staged snippets and NGX's
  // ngx_data folder.
  kelvo_render::NgxRuntime runtime() const { return {stand_in, home}; }
  // Goes through write() to get a mutable DlssState, so tests can clear or set reset directly.
  DlssState& state() { return app->world.resource_mut<DlssState>().write(); }
  // This is the render resolution from EngineContext, not the window target; with DLSS active it
  // is the feature's input size.
  std::pair<std::uint32_t, std::uint32_t> render_size() const {
    const EngineContext& c = app->world.resource<EngineContext>();
    return {c.width, c.height};
  }
  // Frames with output captured from stderr.
  std::string frames_err(const std::shared_ptr<gpu::Image>& target, int n = 1) {
    ::testing::internal::CaptureStderr();
    // Every frame runs while stderr is captured, so the returned text holds the logs of all n
    // frames.
    for (int i = 0; i < n; ++i) frame(target);
    return ::testing::internal::GetCapturedStderr();
  }
  // The image is device-local, with storage, sampled and transfer usage. Tests can therefore fill
  // it by clear or shader, read it back, or hand it over as a guide. value_or_fatal aborts the
  // test if creation fails.
  std::shared_ptr<gpu::Image> storage_image(std::uint32_t w, std::uint32_t h, VkFormat format) {
    return std::move(gpu::Image::create(device, {format, {w, h},
                                                 VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                                                     VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                                                 gpu::MemoryUsage::Device}))
        .value_or_fatal();
  }

  std::shared_ptr<dlss_test::StandInNgx> stand_in;
  fs::path root, snippet_dir, home;
};

// ------------------------------------------------------------------ start-up

TEST_F(DlssLife, StartUpCreatesTheConfiguredFeatureAtItsRenderSize) {
  struct Case {
    DlssMode mode;
    bool rr;
    std::uint32_t rw, rh;
    const char* line;
  };
  // The render scale of 0.5 is ignored once DLSS sets the size. For Quality, 160x96 times about
  // 2/3 gives 106.7 by 64, rounded to 107x64; DLAA stays native; RrBalanced gives 93x56.
  const Case cases[] = {
      {DlssMode::Quality, false, 107, 64,
       "[DLSS] Super Resolution Quality (upscaled): render 107x64 -> target 160x96\n"},
      {DlssMode::Dlaa, false, 160, 96, "[DLSS] Super Resolution Dlaa (native): render 160x96 -> target 160x96\n"},
      {DlssMode::RrBalanced, true, 93, 56,
       "[DLSS] Ray Reconstruction Balanced (upscaled): render 93x56 -> target 160x96\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(name(c.mode));
    // The log is cleared so that calls() shows only this case's start-up sequence.
    stand_in->log.clear();
    ::testing::internal::CaptureStderr();
    make(160, 96, with_mode(c.mode, 0.5f));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    // NGX is initialised, then asked for capability parameters and optimal settings, and only then
    // asked to create the RR or SR feature.
    EXPECT_EQ(stand_in->calls(), c.rr ? "init get_capability_parameters get_optimal_settings create_dlssd"
                                      : "init get_capability_parameters get_optimal_settings create_dlss");
    ASSERT_TRUE(state().feature);
    EXPECT_EQ(state().feature->is_rr(), c.rr);
    // A freshly created feature always asks for a history reset on its first evaluation.
    EXPECT_TRUE(state().reset);
    EXPECT_EQ(render_size(), std::make_pair(c.rw, c.rh));
    // Later plugins made their screen resources at the feature's size.
    EXPECT_EQ(app->world.resource<kelvo_render::Scratch>().out_view->extent().width, c.rw);
    // The output is created at the 160-pixel target width in RGBA8, whatever the render size.
    ASSERT_TRUE(state().output);
    EXPECT_EQ(state().output->extent().width, 160u);
    EXPECT_EQ(state().output->format(), VK_FORMAT_R8G8B8A8_UNORM);
    // Only ray reconstruction gets the rr_hdr image and the one extra binding candidate.
    EXPECT_EQ(state().rr_hdr != nullptr, c.rr);
    EXPECT_EQ(kelvo_render::dlss_hook::dlss_binding_candidates(app->world).size(), c.rr ? 1u : 0u);
    // The Quality preset hint goes under a different key for RR and SR; the values are those
    // stand_in recorded.
    const std::string hint_key = c.rr ? "RayReconstruction.Hint.Render.Preset.Quality" : "DLSS.Hint.Render.Preset.Quality";
    EXPECT_EQ(stand_in->hints[hint_key], c.rr ? 5u : 11u);
    if (c.rr) {
      // RR creation sets its input width to the render width, while SR creation is checked for the
      // 160-pixel target width.
      EXPECT_EQ(stand_in->last_rr_create.create_flags, 3);
      EXPECT_EQ(stand_in->last_rr_create.roughness_mode, 1u);
      EXPECT_EQ(stand_in->last_rr_create.use_hw_depth, 0u);
      EXPECT_EQ(stand_in->last_rr_create.in_width, c.rw);
    } else {
      EXPECT_EQ(stand_in->last_sr_create.create_flags, 0xa);
      EXPECT_EQ(stand_in->last_sr_create.target_width, 160u);
    }
    // The project id handed to init is 32 characters long.
    EXPECT_EQ(stand_in->last_init.project_id.size(), 32u);
    // Teardown: the feature's own objects, then NGX shut down last.
    stand_in->log.clear();
    device->wait_idle();
    app.reset();
    // Teardown releases the feature, then its parameters, and shuts NGX down last.
    EXPECT_EQ(stand_in->calls(), "release_feature destroy_parameters shutdown");
  }
  // The staged copies and NGX's data folder are in the runtime's home.
  for (const char* f : {"libnvidia-ngx-dlss.so.310.3.0", "libnvidia-ngx-dlss.so", "libnvidia-ngx-dlssd.so.310.3.0",
                        "libnvidia-ngx-dlssd.so"})
    EXPECT_TRUE(fs::is_regular_file(home / f)) << f;
  // Init is pointed at the ngx_data folder inside home, not at a folder next to the executable.
  EXPECT_TRUE(fs::is_directory(home / "ngx_data"));
  EXPECT_EQ(stand_in->last_init.data_path, (home / "ngx_data").string());
}

TEST_F(DlssLife, WithoutTheCapabilityStartUpIsSilentAndAModeChangeSaysSo) {
  ::testing::internal::CaptureStderr();
  make(160, 96, with_mode(DlssMode::Quality, 0.5f), /*capable=*/false);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("[DLSS]"), std::string::npos) << err;
  EXPECT_FALSE(state().feature);
  // Without the capability the 0.5 render scale applies: 160x96 gives 80x48.
  EXPECT_EQ(render_size(), std::make_pair(80u, 48u));

  app->config_mut<kelvo_core::DlssConfig>().dlss_mode = DlssMode::RrQuality;
  auto target = make_image(160, 96);
  err = frames_err(target, 2);
  // The first and last "[DLSS]" positions coincide, so over two frames the refusal is logged
  // exactly once. The next check rules out both being npos.
  EXPECT_EQ(err.find("[DLSS] requested but device lacks NGX extensions; ignoring\n"), err.rfind("[DLSS]")) << err;
  EXPECT_NE(err.find("[DLSS] requested but device lacks NGX extensions; ignoring\n"), std::string::npos) << err;
  // NGX is never called on a device without the capability.
  EXPECT_TRUE(stand_in->log.empty());
  EXPECT_FALSE(state().feature);
  EXPECT_EQ(render_size(), std::make_pair(80u, 48u));
}

// ------------------------------------------------------------- failures

TEST_F(DlssLife, CreationFailsAtEachCallWithItsTextAndReleasesWhatWasMade) {
  struct Case {
    bool rr;
    // The zero_size case makes the optimal size 0 x 0 by zeroing stand_in's MaxQuality scale; as
    // the error text shows, the Quality preset is asked of NGX as MaxQuality.
    const char* fail_at;  // "" with zero_size: a 0 x 0 optimal size
    bool zero_size;
    const char* error;
    const char* calls;
  };
  // Cleanup runs in reverse. A failed init leaves nothing to undo, a failed capability query is
  // followed by shutdown, and any later failure destroys the parameters before shutdown. RR
  // reports some failures with texts of its own, including the handle state and the
  // FeatureInitResult stand_in returns.
  const Case cases[] = {
      {false, "init", false, "NGX System::new failed: Fail", "init"},
      {false, "get_capability_parameters", false, "get_capability_parameters failed: Fail",
       "init get_capability_parameters shutdown"},
      {false, "get_optimal_settings", false, "get_optimal_settings failed: Fail",
       "init get_capability_parameters get_optimal_settings destroy_parameters shutdown"},
      {false, "", true, "get_optimal_settings failed: The requested quality level isn't supported: MaxQuality",
       "init get_capability_parameters get_optimal_settings destroy_parameters shutdown"},
      {false, "create_dlss", false, "create_super_sampling_feature failed: Fail",
       "init get_capability_parameters get_optimal_settings create_dlss destroy_parameters shutdown"},
      {true, "init", false, "NGX System::new failed: Fail", "init"},
      {true, "get_capability_parameters", false, "NVSDK_NGX_VULKAN_GetCapabilityParameters failed",
       "init get_capability_parameters shutdown"},
      {true, "", true, "HELPERS_NGX_DLSS_GET_OPTIMAL_SETTINGS (RR) failed",
       "init get_capability_parameters get_optimal_settings destroy_parameters shutdown"},
      {true, "create_dlssd", false,
       "HELPERS_NGX_VULKAN_CREATE_DLSSD_EXT1 failed: Fail (handle_null=true, FeatureInitResult=0x2a)",
       "init get_capability_parameters get_optimal_settings create_dlssd destroy_parameters shutdown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rr ? "RR " : "SR ") + c.fail_at);
    stand_in->log.clear();
    stand_in->fail_at = {c.fail_at};
    // The MaxQuality scale is saved and restored around the call, so only the zero_size case sees
    // the 0 x 0 size.
    const float kept = stand_in->scale[ngx::PerfQuality::MaxQuality];
    if (c.zero_size) stand_in->scale[ngx::PerfQuality::MaxQuality] = 0.0f;
    ::testing::internal::CaptureStderr();
    auto made = kelvo_render::dlss_hook::create_dlss(runtime(), device, 160, 96,
                                                     {c.rr, kelvo_render::DlssPreset::Quality});
    const std::string err = ::testing::internal::GetCapturedStderr();
    stand_in->scale[ngx::PerfQuality::MaxQuality] = kept;
    EXPECT_FALSE(made);
    // Every failure yields exactly one line: the cause in brackets and the fallback to
    // render_scale.
    EXPECT_EQ(err, std::string("[DLSS] create failed (") + c.error + "); falling back to render_scale\n");
    EXPECT_EQ(stand_in->calls(), c.calls);
    // Even a failed creation must leave no parameter block alive and no init without its shutdown.
    EXPECT_EQ(stand_in->live_params, 0);
    EXPECT_EQ(stand_in->inits, 0);
  }
  // No run-time files to stage: NGX is never called.
  stand_in->fail_at.clear();
  stand_in->log.clear();
  // With no snippet files, staging fails before NGX is touched, so even init is not in the log.
  fs::remove(snippet_dir / "libnvidia-ngx-dlss.so.310.3.0");
  fs::remove(snippet_dir / "libnvidia-ngx-dlssd.so.310.3.0");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(kelvo_render::dlss_hook::create_dlss(runtime(), device, 160, 96, {}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[DLSS] create failed (no DLSS snippets could be staged); falling back to render_scale\n");
  EXPECT_TRUE(stand_in->log.empty());
}

// ------------------------------------------------------- live changes

TEST_F(DlssLife, ModeChangesReplaceTheFeatureAndTheRenderSizeFollows) {
  // DLSS starts off with a render scale of 0.5, so the render size is 80x48 until a mode change.
  make(160, 96, with_mode(DlssMode::Off, 0.5f));
  // The passes are left out: what matters here is the feature, its images
  // and the sizes (the pipelines are still rebuilt for every change).
  app->world.insert_resource(kelvo_render::RenderGraph{});
  auto target = make_image(160, 96);
  frame(target);
  EXPECT_FALSE(state().feature);
  EXPECT_EQ(render_size(), std::make_pair(80u, 48u));

  struct Step {
    const char* what;
    DlssMode mode;
    Denoiser denoiser;
    const char* calls;
    // 0 means no feature, 1 a Super Resolution feature and 2 a Ray Reconstruction feature.
    int kind;  // 0 none, 1 SR, 2 RR
    std::uint32_t rw, rh;
  };
  // Moving between SR and RR tears NGX down completely and initialises it again. Performance
  // renders at half size, 80x48; Off falls back to render_scale. The Dlss denoiser with the mode
  // off still creates RR at native size, 160x96.
  const Step steps[] = {
      {"off to SR", DlssMode::Quality, Denoiser::Off,
       "init get_capability_parameters get_optimal_settings create_dlss", 1, 107, 64},
      {"SR to RR", DlssMode::RrQuality, Denoiser::Off,
       "release_feature destroy_parameters shutdown init get_capability_parameters get_optimal_settings create_dlssd",
       2, 107, 64},
      {"RR to SR drops rr_hdr", DlssMode::Performance, Denoiser::Off,
       "release_feature destroy_parameters shutdown init get_capability_parameters get_optimal_settings create_dlss",
       1, 80, 48},
      {"SR to off drops output", DlssMode::Off, Denoiser::Off, "release_feature destroy_parameters shutdown", 0, 80,
       48},
      {"denoiser Dlss with mode off: RR at DLAA", DlssMode::Off, Denoiser::Dlss,
       "init get_capability_parameters get_optimal_settings create_dlssd", 2, 160, 96},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    stand_in->log.clear();
    app->config_mut<kelvo_core::DlssConfig>().dlss_mode = s.mode;
    app->config_mut<kelvo_core::DenoiseConfig>().denoiser = s.denoiser;
    ::testing::internal::CaptureStderr();
    frame(target);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The replacement happens in Reconcile; this frame then evaluates.
    const std::string calls = stand_in->calls();
    // Only the prefix is compared, since the same frame goes on to evaluate the new feature and
    // appends further calls.
    EXPECT_EQ(calls.substr(0, std::string(s.calls).size()), s.calls) << calls;
    EXPECT_EQ(state().feature.has_value(), s.kind != 0);
    if (s.kind) {
      EXPECT_EQ(state().feature->is_rr(), s.kind == 2);
    }
    EXPECT_EQ(state().output != nullptr, s.kind != 0);
    EXPECT_EQ(state().rr_hdr != nullptr, s.kind == 2);
    EXPECT_EQ(render_size(), std::make_pair(s.rw, s.rh));
    // BuiltState must record the mode the pipelines were rebuilt for.
    EXPECT_EQ(app->world.resource<kelvo_render::BuiltState>().dlss_mode, s.mode);
    EXPECT_EQ(err.find("evaluate failed"), std::string::npos) << err;
  }
}

TEST_F(DlssLife, ResizeKeepsTheFeatureForTheSameTargetAndRecreatesItForAnother) {
  // With render scale 1.0, Quality at 160x96 renders at 107x64.
  make(160, 96, with_mode(DlssMode::Quality));
  const kelvo_render::DlssSr* first = state().feature->sr();
  // reset is cleared first, so the check after resize shows whether resize set it again.
  state().reset = false;
  stand_in->log.clear();
  // A resize to the same target keeps the very same feature object, with no NGX calls and no
  // history reset.
  app->resize(160, 96);
  EXPECT_EQ(state().feature->sr(), first);
  EXPECT_FALSE(state().reset);
  EXPECT_TRUE(stand_in->log.empty());

  ::testing::internal::CaptureStderr();
  // A new target means a new feature: 240x136 times about 2/3 gives 160 by 90.7, which rounds to
  // 160x91.
  app->resize(240, 136);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[DLSS] resize: render 160x91 -> target 240x136\n"), std::string::npos) << err;
  EXPECT_EQ(stand_in->calls(),
            "release_feature destroy_parameters shutdown init get_capability_parameters get_optimal_settings "
            "create_dlss");
  EXPECT_TRUE(state().reset);
  EXPECT_EQ(render_size(), std::make_pair(160u, 91u));
  EXPECT_EQ(state().output->extent().width, 240u);
  // The screen images follow the new render height even with an SR feature.
  EXPECT_EQ(app->world.resource<kelvo_render::ScreenImages>().rr_depth->extent().height, 91u);

  // When recreation fails, DLSS is dropped with its output. With render scale 1.0 the render size
  // becomes the whole 200x120 target.
  stand_in->fail_at = {"create_dlss"};
  ::testing::internal::CaptureStderr();
  app->resize(200, 120);
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[DLSS] create failed (create_super_sampling_feature failed: Fail); falling back to "
                     "render_scale\n[DLSS] resize recreate failed; DLSS disabled\n"),
            std::string::npos)
      << err;
  EXPECT_FALSE(state().feature);
  EXPECT_FALSE(state().output);
  EXPECT_EQ(render_size(), std::make_pair(200u, 120u));
}

// ------------------------------------------------------------ evaluation

TEST_F(DlssLife, SuperResolutionEvaluatesOneFrameBehindAndReachesTheWindow) {
  make(160, 96, with_mode(DlssMode::Quality));
  ASSERT_EQ(render_size(), std::make_pair(107u, 64u));
  // The path tracer's output stands in as a known pattern; the passes are
  // taken out so nothing overwrites it.
  auto colour = storage_image(107, 64, VK_FORMAT_R8G8B8A8_UNORM);
  // Each texel is unique per position: red is 2x (at most 212), green is 3y (at most 189), blue is
  // 7 and alpha is opaque, so every value fits in a byte.
  std::vector<uint8_t> pattern(107 * 64 * 4);
  for (uint32_t y = 0; y < 64; ++y)
    for (uint32_t x = 0; x < 107; ++x) {
      uint8_t* p = &pattern[(y * 107 + x) * 4];
      p[0] = static_cast<uint8_t>(x * 2);
      p[1] = static_cast<uint8_t>(y * 3);
      p[2] = 7;
      p[3] = 255;
    }
  fill_image(colour, pattern);
  // The pattern image replaces the path tracer's output view, and the empty RenderGraph keeps any
  // pass from writing over it.
  app->world.resource_mut<kelvo_render::Scratch>()->out_view = colour;
  app->world.insert_resource(kelvo_render::RenderGraph{});
  auto target = make_image(160, 96, VK_FORMAT_R8G8B8A8_UNORM);

  // The stand-in's nearest upscale, flipped by the DLSS blit.
  std::vector<uint8_t> upscaled(160 * 96 * 4);
  for (uint32_t y = 0; y < 96; ++y)
    for (uint32_t x = 0; x < 160; ++x) {
      // This is nearest-neighbour sampling clamped to the last texel. For example, x = 159 gives
      // 159*107/160 = 106 and y = 95 gives 95*64/96 = 63.
      const uint32_t sx = std::min(x * 107 / 160, 106u), sy = std::min(y * 64 / 96, 63u);
      // Source row y lands on row 95 - y, because the blit to the window flips the image
      // vertically.
      std::copy_n(&pattern[(sy * 107 + sx) * 4], 4, &upscaled[((95 - y) * 160 + x) * 4]);
    }

  // Evaluation runs one frame behind, so the first frame has nothing to upscale and the window
  // shows the path tracer's image.
  frame(target);  // frame 0: nothing to evaluate yet, the path tracer's frame shows
  EXPECT_TRUE(stand_in->log.back() != "evaluate_dlss");
  const std::vector<uint8_t> path_traced = read_image(target);
  EXPECT_NE(path_traced, upscaled);
  // The jitter sequence has 18 phases, which the jitter checks below rely on.
  EXPECT_EQ(app->world.resource<kelvo_render::ExtractOut>().phases, 18u);

  struct Step {
    const char* what;
    bool fail;
    bool set_reset;
    bool want_reset_passed;
    bool want_reset_after;
    bool shows_dlss;
  };
  // The failing step also sets reset by hand. A failure must pass that reset and keep it asked
  // for, and the next success passes it and clears it.
  const Step steps[] = {
      {"first evaluation resets", false, false, true, false, true},
      {"then history is kept", false, false, false, false, true},
      {"a failed evaluation keeps asking for a reset and shows the path tracer", true, true, true, true, false},
      {"the next success consumes the reset", false, false, true, false, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    stand_in->fail_at.clear();
    if (s.fail) stand_in->fail_at = {"evaluate_dlss"};
    if (s.set_reset) state().reset = true;
    // The frame counter is read before the frame runs, because the jitter handed over is the one
    // for the frame being evaluated.
    const std::uint32_t evaluated = app->world.resource<EngineContext>().frame;
    const std::string err = frames_err(target);
    EXPECT_EQ(stand_in->log.back(), "evaluate_dlss");
    EXPECT_EQ(stand_in->last_sr_eval.reset, s.want_reset_passed);
    EXPECT_EQ(state().reset, s.want_reset_after);
    const glm::vec2 j = kelvo_render::dlss_hook::dlss_jitter(evaluated, 18, kelvo_render::dlss_hook::JitterEnv::read());
    EXPECT_FLOAT_EQ(stand_in->last_sr_eval.jitter_x, j.x);
    EXPECT_FLOAT_EQ(stand_in->last_sr_eval.jitter_y, j.y);
    // The render subrect covers the full 107-pixel render width.
    EXPECT_EQ(stand_in->last_sr_eval.render_subrect.width, 107u);
    if (s.fail) {
      EXPECT_EQ(err, "[DLSS] evaluate failed: DLSS evaluate: Fail\n");
    } else {
      EXPECT_EQ(err.find("evaluate failed"), std::string::npos) << err;
    }
    // After a failed evaluation the window falls back to the path tracer's image instead of the
    // upscaled one.
    EXPECT_EQ(read_image(target), s.shows_dlss ? upscaled : path_traced);
  }
}

TEST_F(DlssLife, TheRealPassesFeedBothKindsWithValidGuides) {
  // The passes compiled with the DLSS defines write every guide; the
  // stand-in checks each one's binding, size and layout at evaluation.
  for (DlssMode mode : {DlssMode::Quality, DlssMode::RrQuality}) {
    SCOPED_TRACE(name(mode));
    kelvo_core::RenderConfig config = with_mode(mode);
    // A blue sky gradient gives the path tracer something neither black nor white to trace.
    config.sky.sky_horizon = glm::vec3(0.6f, 0.7f, 0.9f);
    config.sky.sky_zenith = glm::vec3(0.2f, 0.4f, 0.8f);
    make(160, 96, config);
    auto target = make_image(160, 96, VK_FORMAT_R8G8B8A8_UNORM);
    // Three frames let evaluation run, one frame behind, on guides the passes really wrote.
    const std::string err = frames_err(target, 3);
    EXPECT_EQ(err.find("evaluate failed"), std::string::npos) << err;
    EXPECT_EQ(stand_in->log.back(), mode == DlssMode::Quality ? "evaluate_dlss" : "evaluate_dlssd");
    const std::vector<uint8_t> px = read_image(target);
    // The sky, path-traced, upscaled by the stand-in and blitted: neither
    // black nor saturated.
    EXPECT_TRUE(std::any_of(px.begin(), px.end(), [](uint8_t v) { return v != 0 && v != 255; }));
    // The GPU is idled and the app dropped before the next mode builds a fresh one.
    device->wait_idle();
    app.reset();
  }
}

// Host mirror of the ray-reconstruction tone map.
glm::vec3 agx(glm::vec3 c) {
  const glm::mat3 inset(glm::vec3(0.842479062253094, 0.0423282422610123, 0.0423756549057051),
                        glm::vec3(0.0784335999999992, 0.878468636469772, 0.0784336),
                        glm::vec3(0.0784336, 0.0784336, 0.879142973793104));
  const glm::mat3 outset(glm::vec3(1.19687900512017, -0.0528968517574562, -0.0529716355144438),
                         glm::vec3(-0.0980208811401368, 1.15190312990417, -0.0980434501171241),
                         glm::vec3(-0.0990297440797205, -0.0989611768448433, 1.15107367264116));
  // The colour is moved into the inset space before the per-channel curve and moved back by outset
  // at the end.
  c = inset * c;
  for (int i = 0; i < 3; ++i) {
    // log2 is clamped to [-12.47393, 4.026069] and then rescaled to [0, 1]. A zero channel gives
    // log2 = -inf, which clamps to the low end, so x = 0.
    float x = std::clamp(std::log2(c[i]), -12.47393f, 4.026069f);
    x = (x + 12.47393f) / (4.026069f + 12.47393f);
    const float x2 = x * x, x4 = x2 * x2;
    // This is a degree-six polynomial in x. At x = 0 it gives -0.00232, which the final clamp
    // turns into 0.
    c[i] = 15.5f * x4 * x2 - 40.14f * x4 * x + 31.96f * x4 - 6.868f * x2 * x + 0.4298f * x2 + 0.1191f * x - 0.00232f;
  }
  return glm::clamp(outset * c, 0.0f, 1.0f);
}

TEST_F(DlssLife, RayReconstructionIsToneMappedWithTheExposureAndReachesTheWindow) {
  kelvo_core::RenderConfig config = with_mode(DlssMode::RrQuality);
  config.dlss.dlss_exposure_input = true;
  make(160, 96, config);
  app->world.insert_resource(kelvo_render::RenderGraph{});
  // A constant HDR colour guide.
  const glm::vec3 hdr(0.18f, 0.5f, 1.0f);
  // The shader writes the same constant as hdr. Its local size is 1, so the dispatch runs one
  // invocation per texel of rr_color.
  auto fill = render_test::compute_pipeline(device, R"(#version 450
layout(local_size_x = 1) in;
layout(set = 0, binding = 0, rgba16f) uniform writeonly image2D img;
void main() { imageStore(img, ivec2(gl_GlobalInvocationID.xy), vec4(0.18, 0.5, 1.0, 1.0)); }
)");
  const auto& rr_color = app->world.resource<kelvo_render::ScreenImages>().rr_color;
  const std::array writes{gpu::DescriptorWrite::storage_image(0, rr_color)};
  auto set = std::move(app->world.resource<kelvo_render::RenderDevice>().desc_alloc->allocate(fill->set_layout(0),
                                                                                              writes))
                 .value_or_fatal();
  ASSERT_TRUE(gpu::run_one_time(device, [&](gpu::CommandBuffer& c) {
                c.bind_pipeline(fill);
                c.bind_descriptor_set(0, set);
                c.dispatch(rr_color->extent().width, rr_color->extent().height);
              }).ok());
  auto target = make_image(160, 96, VK_FORMAT_R8G8B8A8_UNORM);
  frame(target);
  // The second frame is the first one with something to evaluate, so it carries the creation
  // reset.
  frame(target);
  EXPECT_EQ(stand_in->log.back(), "evaluate_dlssd");
  ASSERT_TRUE(stand_in->last_rr_eval.exposure.has_value());
  EXPECT_TRUE(stand_in->last_rr_eval.reset);
  const float exposure = app->world.resource<kelvo_render::ExtractOut>().exposure_scale;
  // The expected pixel is the host tone map of the HDR colour scaled by the frame's exposure. A
  // tolerance of 1.5 covers half-float and 8-bit rounding.
  const glm::vec3 want = agx(hdr * exposure) * 255.0f;
  const std::vector<uint8_t> px = read_image(target);
  for (std::size_t i = 0; i < px.size(); i += 4) {
    ASSERT_NEAR(px[i + 0], want.r, 1.5) << i / 4;
    ASSERT_NEAR(px[i + 1], want.g, 1.5) << i / 4;
    ASSERT_NEAR(px[i + 2], want.b, 1.5) << i / 4;
  }
  // The exposure input switched off: no exposure texture is handed over.
  app->config_mut<kelvo_core::DlssConfig>().dlss_exposure_input = false;
  frame(target);
  EXPECT_FALSE(stand_in->last_rr_eval.exposure.has_value());
  EXPECT_FALSE(stand_in->last_rr_eval.reset);
}

// Every ray-reconstruction guide with a value of its own in texel (0, 0), so
// that an image handed in another image's slot shows in what the stand-in
// reads. Values are exact in half floats; missing channels read as (0, 0, 1).
struct GuideFill {
  // A pointer to the ScreenImages member that this guide's image replaces.
  std::shared_ptr<gpu::Image> kelvo_render::ScreenImages::*field;
  const char* slot;
  VkFormat format;
  glm::vec4 value;
};
// Every value differs from the others in every slot. A swapped image or a dropped channel
// therefore shows up as a mismatch at texel (0, 0).
const GuideFill kGuideFills[] = {
    {&kelvo_render::ScreenImages::rr_color, "color", VK_FORMAT_R16G16B16A16_SFLOAT, {0.25f, 0.5f, 0.75f, 1.0f}},
    {&kelvo_render::ScreenImages::rr_depth, "depth", VK_FORMAT_R32_SFLOAT, {3.5f, 0.0f, 0.0f, 1.0f}},
    {&kelvo_render::ScreenImages::dlss_mv, "motion", VK_FORMAT_R16G16_SFLOAT, {-1.5f, 2.25f, 0.0f, 1.0f}},
    {&kelvo_render::ScreenImages::rr_normal, "normal", VK_FORMAT_R16G16B16A16_SFLOAT, {0.125f, 0.625f, 0.875f, 0.375f}},
    {&kelvo_render::ScreenImages::demod_guide, "albedo", VK_FORMAT_R32G32B32A32_SFLOAT, {0.1f, 0.2f, 0.3f, 0.4f}},
    {&kelvo_render::ScreenImages::rr_spec, "spec", VK_FORMAT_R16G16B16A16_SFLOAT, {0.5f, 0.25f, 0.125f, 1.0f}},
};

TEST_F(DlssLife, RayReconstructionGetsEachGuideInItsSlotWithTheFramesExposureAndJitter) {
  kelvo_core::RenderConfig config = with_mode(DlssMode::RrQuality);
  config.dlss.dlss_exposure_input = true;
  make(160, 96, config);
  app->world.insert_resource(kelvo_render::RenderGraph{});
  const auto [rw, rh] = render_size();
  for (const GuideFill& g : kGuideFills) {
    // Each guide gets its own image at the render size, cleared to its value and then installed
    // through the member pointer.
    auto image = storage_image(rw, rh, g.format);
    ASSERT_TRUE(gpu::run_one_time(device, [&](gpu::CommandBuffer& c) {
                  c.clear_image(image, {{g.value.x, g.value.y, g.value.z, g.value.w}});
                }).ok());
    app->world.resource_mut<kelvo_render::ScreenImages>().write().*g.field = image;
  }
  auto target = make_image(160, 96, VK_FORMAT_R8G8B8A8_UNORM);
  frame(target);  // nothing to evaluate yet

  // A new exposure every frame: a value left over from an earlier upload, or
  // none at all, shows.
  for (float ev : {1.5f, -0.75f, 0.0f}) {
    SCOPED_TRACE(ev);
    app->config_mut<kelvo_core::ExposureConfig>().ev = ev;
    const std::uint32_t evaluated = app->world.resource<EngineContext>().frame;
    frame(target);
    ASSERT_EQ(stand_in->log.back(), "evaluate_dlssd");
    const std::map<std::string, glm::vec4> seen = stand_in->seen();
    for (const GuideFill& g : kGuideFills) {
      for (int i = 0; i < 4; ++i) EXPECT_NEAR(seen.at(g.slot)[i], g.value[i], 1e-6f) << g.slot << "[" << i << "]";
    }
    // The exposure texture holds 2^ev: 1.5 gives about 2.83, -0.75 about 0.59 and 0 gives 1.
    EXPECT_FLOAT_EQ(seen.at("exposure").x, std::exp2(ev));
    EXPECT_EQ(stand_in->last_rr_eval.exposure_scale, 1.0f);  // the scale travels in the texture only
    // The jitter handed over undoes the sample offset the path tracer used
    // for the evaluated frame.
    const std::uint32_t phases = app->world.resource<kelvo_render::ExtractOut>().phases;
    ASSERT_EQ(phases, 18u);
    const glm::vec2 offset = kelvo_render::passes::gbuffer_sample_offset(evaluated, true, phases, false);
    // A zero offset would make the negation check pass trivially, so both components must be
    // non-zero.
    ASSERT_NE(offset.x, 0.0f);
    ASSERT_NE(offset.y, 0.0f);
    EXPECT_FLOAT_EQ(stand_in->last_rr_eval.jitter_x, -offset.x);
    EXPECT_FLOAT_EQ(stand_in->last_rr_eval.jitter_y, -offset.y);
    EXPECT_EQ(stand_in->last_rr_eval.render_subrect.width, rw);
    EXPECT_EQ(stand_in->last_rr_eval.render_subrect.height, rh);
  }
}

TEST_F(DlssLife, RayReconstructionChecksEveryViewBeforeRecordingAnything) {
  make(160, 96, with_mode(DlssMode::RrQuality));
  app->world.insert_resource(kelvo_render::RenderGraph{});
  kelvo_render::DlssRr& rr = *state().feature->rr();
  const auto [rw, rh] = rr.render_resolution();
  ASSERT_EQ(rw, 107u);
  // A second device supplies an image whose view belongs to a different VkDevice.
  auto other_device = std::move(gpu::Device::create(instance, gpu_test::full_config(features))).value_or_fatal();
  // Every guide is at the 107x64 render size and the output is at the 160x96 target; each case
  // spoils just one or two of them.
  auto guides = [&] {
    kelvo_render::RrGuides g;
    g.color = storage_image(rw, rh, VK_FORMAT_R16G16B16A16_SFLOAT);
    g.depth = storage_image(rw, rh, VK_FORMAT_R32_SFLOAT);
    g.motion = storage_image(rw, rh, VK_FORMAT_R16G16_SFLOAT);
    g.normal = storage_image(rw, rh, VK_FORMAT_R16G16B16A16_SFLOAT);
    g.albedo = storage_image(rw, rh, VK_FORMAT_R32G32B32A32_SFLOAT);
    g.spec = storage_image(rw, rh, VK_FORMAT_R16G16B16A16_SFLOAT);
    g.output = storage_image(160, 96, VK_FORMAT_R16G16B16A16_SFLOAT);
    return g;
  };
  using Slot = std::shared_ptr<gpu::Image> kelvo_render::RrGuides::*;
  struct Case {
    const char* what;
    std::function<void(kelvo_render::RrGuides&)> spoil;
    std::string error;
  };
  // Checks run in a fixed order, so the first failing slot names the error. With normal and spec
  // both wrong, normal is the one reported.
  const Case cases[] = {
      {"depth too small", [&](auto& g) { g.depth = storage_image(80, 48, VK_FORMAT_R32_SFLOAT); },
       "depth: 80x48 does not match the 107x64 DLSS was created for"},
      {"output at the render size", [&](auto& g) { g.output = storage_image(rw, rh, VK_FORMAT_R16G16B16A16_SFLOAT); },
       "output: 107x64 does not match the 160x96 DLSS was created for"},
      {"normal and spec both wrong: normal is checked first",
       [&](auto& g) {
         g.spec = storage_image(rw + 1, rh, VK_FORMAT_R16G16B16A16_SFLOAT);
         g.normal = storage_image(rw, rh + 1, VK_FORMAT_R16G16B16A16_SFLOAT);
       },
       "normal: 107x65 does not match the 107x64 DLSS was created for"},
      {"albedo on another device",
       [&](auto& g) {
         g.albedo = std::move(gpu::Image::create(other_device, {VK_FORMAT_R32G32B32A32_SFLOAT, {rw, rh},
                                                                VK_IMAGE_USAGE_STORAGE_BIT, gpu::MemoryUsage::Device}))
                        .value_or_fatal();
       },
       "albedo: image view is on a different VkDevice than this DLSS feature"},
      {"a depth format in the specular-albedo slot",
       [&](auto& g) {
         g.spec = std::move(gpu::Image::create(device, {VK_FORMAT_D32_SFLOAT, {rw, rh}, VK_IMAGE_USAGE_SAMPLED_BIT,
                                                        gpu::MemoryUsage::Device}))
                      .value_or_fatal();
       },
       "spec: format VkFormat(" + std::to_string(VK_FORMAT_D32_SFLOAT) +
           ") is not a plain color format (evaluate() hardcodes COLOR-aspect barriers)"},
      {"colour too large", [&](auto& g) { g.color = storage_image(160, 96, VK_FORMAT_R16G16B16A16_SFLOAT); },
       "color: 160x96 does not match the 107x64 DLSS was created for"},
  };
  const Slot slots[] = {&kelvo_render::RrGuides::color,  &kelvo_render::RrGuides::depth,
                        &kelvo_render::RrGuides::motion, &kelvo_render::RrGuides::normal,
                        &kelvo_render::RrGuides::albedo, &kelvo_render::RrGuides::spec,
                        &kelvo_render::RrGuides::output};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kelvo_render::RrGuides g = guides();
    c.spoil(g);
    stand_in->log.clear();
    // Every case passes the same jitter, reset flag and final scalar; only the guides differ.
    const std::optional<std::string> error = rr.evaluate(g, 0.25f, -0.25f, true, 2.0f);
    EXPECT_EQ(error.value_or("(none)"), c.error);
    // Nothing reached the upscaler, and no barrier or upload was recorded.
    EXPECT_TRUE(stand_in->log.empty()) << stand_in->calls();
    // Every image is still in UNDEFINED layout, which shows that no barrier was recorded before
    // the check failed.
    for (Slot slot : slots) EXPECT_EQ((g.*slot)->layout(), VK_IMAGE_LAYOUT_UNDEFINED);
  }
  // The same guides unspoilt pass.
  EXPECT_EQ(rr.evaluate(guides(), 0.25f, -0.25f, true, 2.0f).value_or("(none)"), "(none)");
  EXPECT_EQ(stand_in->log.back(), "evaluate_dlssd");

  // Through the frame: the failure is one tagged line, and the history reset
  // stays asked for.
  app->world.resource_mut<kelvo_render::ScreenImages>().write().rr_depth =
      storage_image(80, 48, VK_FORMAT_R32_SFLOAT);
  auto target = make_image(160, 96, VK_FORMAT_R8G8B8A8_UNORM);
  // This first frame has nothing to evaluate yet; the captured frame after it is the one whose
  // evaluation fails.
  frame(target);
  stand_in->log.clear();
  const std::string err = frames_err(target);
  EXPECT_EQ(err, "[DLSS-RR] evaluate failed: depth: 80x48 does not match the 107x64 DLSS was created for\n");
  EXPECT_TRUE(stand_in->log.empty()) << stand_in->calls();
  // Because the failed evaluation consumed nothing, reset stays asked for until an evaluation
  // succeeds.
  EXPECT_TRUE(state().reset);
}

}  // namespace
