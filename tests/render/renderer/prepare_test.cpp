/*
 * Tests the per-frame preparation: sub-pixel sample offsets from a Halton sequence, the choice of
 * denoise path, prepare_frame's group counts, switches and limit clamping with once-only stderr
 * notes, and render_dims' scaling of an output size to fit device limits. The PrepareTest fixture
 * builds a render app with the settings plugins, runs sys_prepare as the Prepare stage does, and
 * reads uniform blocks back byte for byte to check fields. FrameVarsGuard clears the variables
 * read every frame for the life of each test and restores them afterwards.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <numbers>
#include <string>
#include <tuple>

#include <glm/geometric.hpp>

#include "render/renderer/buffers.hpp"
#include "render/renderer/prepare.hpp"
#include "render/renderer/scratch.hpp"
#include "render/render_fixture.hpp"

namespace {

using namespace kelvo_render;
using kelvo_core::Denoiser;

// Environment variables read on every frame: NO_JITTER affects the offset and DENOISE_HALF the
// denoise chain.
const char* const kFrameVars[] = {"NO_JITTER", "DENOISE_HALF"};

// Clears the variables read every frame and restores them afterwards.
class FrameVarsGuard {
 public:
  // Saves and clears each variable so the shell environment cannot change the expected offsets or
  // denoise mode.
  FrameVarsGuard() {
    for (const char* v : kFrameVars) {
      if (const char* old = std::getenv(v)) saved_[v] = old;
      unsetenv(v);
    }
  }
  // Unsets before restoring, so a value a test set is removed when there was none before.
  ~FrameVarsGuard() {
    for (const char* v : kFrameVars) {
      unsetenv(v);
      if (auto it = saved_.find(v); it != saved_.end()) setenv(v, it->second.c_str(), 1);
    }
  }

 private:
  std::map<std::string, std::string> saved_;
};

// Per-component tolerance, since offsets are sums of float fractions such as 1/6.
void expect_vec2(glm::vec2 got, glm::vec2 want, const std::string& what) {
  EXPECT_NEAR(got.x, want.x, 1e-6f) << what;
  EXPECT_NEAR(got.y, want.y, 1e-6f) << what;
}

TEST(SampleOffset, HaltonJitterPlusTheRotatedGridSubSample) {
  // halton_idx adds one to the frame, so 0xffffffff wraps to 0; with a cycle of 8 the frame is
  // taken modulo 8 first, so frame 7 gives 8 and frame 8 gives 1.
  EXPECT_EQ(passes::halton_idx(0, 0), 1u);
  EXPECT_EQ(passes::halton_idx(0xffffffffu, 0), 0u);  // wraps
  EXPECT_EQ(passes::halton_idx(7, 8), 8u);
  EXPECT_EQ(passes::halton_idx(8, 8), 1u);
  // radical_inverse mirrors the index's digits about the point: 3 is 11 in base 2, giving 0.11 =
  // 0.75; 5 is 12 in base 3, giving 0.21 = 2/3 + 1/9 = 7/9.
  EXPECT_FLOAT_EQ(passes::radical_inverse(0, 2), 0.0f);
  EXPECT_FLOAT_EQ(passes::radical_inverse(3, 2), 0.75f);
  EXPECT_FLOAT_EQ(passes::radical_inverse(5, 3), 7.0f / 9.0f);

  // Frame 0 uses index 1: jitter (0, -1/6).
  expect_vec2(passes::gbuffer_sample_offset(0, false, 0, false), {-0.25f, -0.25f - 1.0f / 6.0f}, "frame 0");
  expect_vec2(passes::gbuffer_sample_offset(0, true, 0, false), {0.0f, -1.0f / 6.0f}, "frame 0 dlss");
  // Frame 1 uses index 2: radical inverses 0.25 and 2/3, minus 0.5 each, give jitter (-0.25, 1/6).
  expect_vec2(passes::gbuffer_sample_offset(1, false, 0, false), {-0.5f, 1.0f / 6.0f - 0.25f}, "frame 1");
  expect_vec2(passes::gbuffer_sample_offset(5, false, 0, true), {-0.25f, -0.25f}, "no jitter");
  expect_vec2(passes::gbuffer_sample_offset(5, true, 0, true), {0.0f, 0.0f}, "no jitter dlss");
  // With a cycle of 8, frames 7 and 15 share an index and so an offset.
  expect_vec2(passes::gbuffer_sample_offset(7, true, 8), passes::gbuffer_sample_offset(15, true, 8), "cycle of 8");
  // Index 0 gives radical inverses of 0, so the jitter is (-0.5, -0.5) and with the sub-sample
  // (-0.75, -0.75).
  expect_vec2(passes::gbuffer_sample_offset(0xffffffffu, false, 0, false), {-0.75f, -0.75f}, "index 0");
}

TEST(DenoiseMode, PathsFollowTheDenoiserFeatureAndHalfSwitch) {
  struct Case {
    Denoiser denoiser;
    bool rr, half;
    int iters;
    bool adaptive_cfg;
    passes::DenoiseMode want;
  };
  // want: denoised, denoise_half, svgf, adaptive, color_mode, final_is_a
  const Case cases[] = {
      {Denoiser::Svgf, false, false, 5, true, {true, false, true, true, 2, false}},
      {Denoiser::Svgf, false, false, 4, true, {true, false, true, true, 2, true}},
      {Denoiser::Svgf, false, true, 5, false, {true, true, true, false, 2, true}},
      {Denoiser::Atrous, false, false, 3, true, {true, false, false, false, 2, false}},
      {Denoiser::Atrous, false, false, 0, true, {true, false, false, false, 2, true}},
      {Denoiser::Dlss, false, true, 5, true, {false, false, false, false, 0, true}},  // SR only: raw colour
      {Denoiser::Svgf, true, true, 5, true, {false, false, false, false, 0, true}},   // ray reconstruction
      {Denoiser::Off, false, false, 5, true, {false, false, false, false, 0, true}},
  };
  // From the table: SVGF and A-trous denoise unless ray reconstruction is on, DLSS and Off never
  // do, and without denoising color_mode is 0 and the result is in A. With denoising, odd
  // iteration counts (5, 3) end in B and even ones (4, 0) in A; the half chain applies only to
  // SVGF with the half switch, and then the result is in A.
  for (const Case& c : cases) {
    kelvo_core::DenoiseConfig cfg;
    cfg.denoiser = c.denoiser;
    cfg.adaptive = c.adaptive_cfg;
    const passes::DenoiseMode m = passes::denoise_mode(cfg, c.rr, c.half, c.iters);
    const std::string what = std::string(kelvo_core::name(c.denoiser)) + " iters " + std::to_string(c.iters);
    EXPECT_EQ(m.denoised, c.want.denoised) << what;
    EXPECT_EQ(m.denoise_half, c.want.denoise_half) << what;
    EXPECT_EQ(m.svgf, c.want.svgf) << what;
    EXPECT_EQ(m.adaptive, c.want.adaptive) << what;
    EXPECT_EQ(m.color_mode, c.want.color_mode) << what;
    EXPECT_EQ(m.final_is_a, c.want.final_is_a) << what;
  }
}

// Inputs of prepare_frame with default settings.
struct Inputs {
  EngineContext ctx;
  kelvo_core::DenoiseConfig denoise;
  kelvo_core::ShadeConfig shade;
  kelvo_core::SkyConfig sky;
  kelvo_core::ExposureConfig exposure;
  kelvo_core::PhotonConfig photon;
  kelvo_core::GiConfig gi;
  kelvo_core::MaskConfig mask;
  kelvo_core::Camera cam;
  // Each test edits the fields and calls get() again, so prepare_frame sees the current settings.
  passes::PrepareInputs get() const {
    return {.ctx = ctx, .denoise = denoise, .shade = shade, .sky = sky, .exposure = exposure,
            .photon = photon, .gi = gi, .mask = mask, .cam = cam};
  }
};

TEST(PrepareFrame, SizesSwitchesAndLowerBounds) {
  Inputs in;
  in.ctx.width = in.ctx.height = 1;
  passes::BoundNotes notes;
  // A 1x1 frame still dispatches one group each way, and photons are on with the default settings.
  passes::PreparedFrame f = passes::prepare_frame(in.get(), notes);
  EXPECT_EQ(f.params.gx, 1u);
  EXPECT_EQ(f.params.gy, 1u);
  EXPECT_TRUE(f.params.photon_on);

  in.ctx.width = 17;
  in.ctx.height = 9;
  in.mask.mask_refresh = 0;
  in.gi.gi_spp = 0;
  // Photons are off when caustic strength is 0 or photon_dim is not positive.
  for (auto [strength, dim] : {std::pair{0.0f, 128}, std::pair{2.0f, 0}, std::pair{2.0f, -4}}) {
    in.photon.caustic_strength = strength;
    in.photon.photon_dim = dim;
    f = passes::prepare_frame(in.get(), notes);
    EXPECT_FALSE(f.params.photon_on) << strength << " " << dim;
    EXPECT_EQ(f.records.photon.u_photon_dim, dim);  // the block is still written
    EXPECT_EQ(f.records.photon.u_caustic_strength, strength);
  }
  // 17x9 gives 3x2 groups, rounding up by tiles of 8: 17/8 becomes 3, 9/8 becomes 2.
  EXPECT_EQ(f.params.gx, 3u);
  EXPECT_EQ(f.params.gy, 2u);
  EXPECT_FLOAT_EQ(f.params.aspect, 17.0f / 9.0f);
  // mask_refresh of 0 or -3 and gi_spp of 0 are all raised to 1.
  EXPECT_EQ(f.records.mask.u_mask_refresh, 1u);
  in.mask.mask_refresh = -3;
  EXPECT_EQ(passes::prepare_frame(in.get(), notes).records.mask.u_mask_refresh, 1u);
  EXPECT_EQ(f.records.gi_update.u_gi_spp, 1u);
  // Without the planners: masks off at the render size, no cache update.
  EXPECT_EQ(f.params.mask_w, 17u);
  EXPECT_EQ(f.params.mask_h, 9u);
  EXPECT_EQ(f.records.mask.u_mask_dim, (std::array<int32_t, 2>{17, 9}));
  EXPECT_EQ(f.records.mask.u_mask_slot, (std::array<int32_t, 6>{-1, -1, -1, -1, -1, -1}));
  EXPECT_EQ(f.records.mask.u_mask_scale, 1);
  EXPECT_EQ(f.records.gi.u_gi_rays, 0u);
}

TEST(PrepareFrame, LoopAndDispatchCountsAreBoundedAndReportedOnce) {
  Inputs in;
  in.ctx.width = in.ctx.height = 8;
  in.shade.refl_samples = 1000;
  in.shade.nee_det = 500;  // bounded by the light count in the shader: copied
  in.gi.gi_spp = 1u << 30;
  in.photon.photon_dim = std::numeric_limits<int32_t>::max();
  in.denoise.denoiser = Denoiser::Atrous;
  in.denoise.denoise_iters = 17;  // odd, bounded to 16 (even)
  passes::BoundNotes notes;
  testing::internal::CaptureStderr();
  // Both calls share one notes object, which remembers the values already reported.
  passes::PreparedFrame f = passes::prepare_frame(in.get(), notes);
  passes::prepare_frame(in.get(), notes);  // same values: no new lines
  std::string err = testing::internal::GetCapturedStderr();
  // Sample, cache and photon counts are lowered to their limits.
  EXPECT_EQ(f.records.glossy.u_refl_samples, kelvo_core::kMaxReflSamples);
  EXPECT_EQ(f.records.light.u_nee_det, 500);
  EXPECT_EQ(f.records.gi_update.u_gi_spp, kelvo_core::kMaxGiSpp);
  EXPECT_EQ(f.records.photon.u_photon_dim, kelvo_core::kMaxPhotonDim);
  // denoise_iterations gives the same bounded count, the even limit rather than 17.
  EXPECT_EQ(passes::denoise_iterations(in.denoise, notes), kelvo_core::kMaxDenoiseIters);
  // Each clamp logs one line naming the setting, the value and the limit, and only once across
  // both calls.
  for (const char* line : {"[config] REFL_SAMPLES 1000 is above the limit 64; using 64\n",
                           "[config] GI_SPP 1073741824 is above the limit 4096; using 4096\n",
                           "[config] PHOTON_DIM 2147483647 is above the limit 4096; using 4096\n",
                           "[config] ITERS 17 is above the limit 16; using 16\n"}) {
    const size_t at = err.find(line);
    EXPECT_NE(at, std::string::npos) << line << err;
    EXPECT_EQ(err.find(line, at + 1), std::string::npos) << "twice: " << line;
  }
  // Four lines in all: nee_det is copied unclamped and logs nothing.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 4) << err;

  // A new out-of-range value is reported again; values within are untouched.
  in.shade.refl_samples = 65;
  testing::internal::CaptureStderr();
  passes::prepare_frame(in.get(), notes);
  err = testing::internal::GetCapturedStderr();
  // A different out-of-range value of the same setting is logged again.
  EXPECT_EQ(err, "[config] REFL_SAMPLES 65 is above the limit 64; using 64\n");
  in.shade.refl_samples = -2;  // the shader treats it as one sample
  // Values below the range pass through unchanged rather than being raised.
  EXPECT_EQ(passes::prepare_frame(in.get(), notes).records.glossy.u_refl_samples, -2);
}

TEST(RenderDims, SizeBeyondTheDeviceIsScaledDownToFit) {
  // As lavapipe reports them: 16384 a side, a 128 MiB storage-buffer range,
  // 23.6 GiB of memory (the range is the tighter byte bound: 4194304 pixels).
  const buffers::RenderSizeLimit lavapipe{16384, 134217728, 25323495424ull};
  const buffers::RenderSizeLimit side_only{16384, 0, 0};
  // max_pixels takes the tightest byte bound: 134217728 bytes / 32 bytes a pixel = 4194304.
  EXPECT_EQ(lavapipe.max_pixels(), 4194304u);
  testing::internal::CaptureStderr();
  // Sizes that fit are only scaled by the render scale, and nothing is logged.
  EXPECT_EQ(buffers::render_dims(1920, 1080, 0.5f, lavapipe), std::make_pair(960u, 540u));
  EXPECT_EQ(buffers::render_dims(2560, 1600, 1.0f, lavapipe), std::make_pair(2560u, 1600u));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  struct Case {
    uint32_t w, h;
    float scale;
    buffers::RenderSizeLimit limit;
    uint32_t rw, rh;
    const char* bound;  // the bound the message names
  };
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {1920, 1080, 100.0f, side_only, 16384, 9216, "16384 pixels a side"},
      {1080, 1920, inf, side_only, 9216, 16384, "16384 pixels a side"},
      {4000, 1, 10.0f, side_only, 16384, 4, "16384 pixels a side"},
      {20000, 100, 1.0f, side_only, 16384, 81, "16384 pixels a side"},
      {3840, 2160, 1.0f, lavapipe, 2730, 1536, "4194304 pixels (a 32-byte screen buffer a pixel within the "
                                               "134217728-byte storage-buffer range"},
      {1280, 720, 30.0f, lavapipe, 2730, 1536, "16384 pixels a side (largest image) and at most 4194304 pixels"},
      {1280, 720, 1e30f, lavapipe, 2730, 1536, "RENDER_SCALE 1e+30"},
      {1280, 720, inf, lavapipe, 2730, 1536, "RENDER_SCALE inf"},
      {65536, 65536, 1.0f, lavapipe, 2048, 2048, "at most 4194304 pixels"},
      {1280, 720, 1.0f, {16384, 0, 1ull << 30}, 1280, 720, ""},                    // 1 GiB: room for 1048576
      {1920, 1080, 1.0f, {16384, 0, 1ull << 30}, 1365, 768, "half the 1073741824-byte device memory"},
  };
  // Scaling keeps the aspect ratio and rounds down: 1920x1080 at 100x is cut to 16384 wide and
  // 16384*1080/1920 = 9216 high; 3840x2160 within 4194304 pixels gives 1536 high and 1536*16/9 =
  // 2730.67, so 2730 wide; 20000x100 gives 100*16384/20000 = 81.92, so 81.
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    const auto got = buffers::render_dims(c.w, c.h, c.scale, c.limit);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, std::make_pair(c.rw, c.rh)) << c.w << "x" << c.h << "@" << c.scale;
    // Every result stays within max_pixels; a zero max_pixels means no pixel bound, as for
    // side_only.
    EXPECT_LE(std::uint64_t{got.first} * got.second, c.limit.max_pixels() ? c.limit.max_pixels() : ~0ull);
    // An empty bound means the size fits and no message is expected.
    if (*c.bound == '\0') {
      EXPECT_EQ(err, "");
      continue;
    }
    // Every message starts with the same prefix, names the bound that applied and ends with the
    // chosen size.
    EXPECT_EQ(err.rfind("[config] render size ", 0), 0u) << err;
    EXPECT_NE(err.find(c.bound), std::string::npos) << err;
    EXPECT_NE(err.find("; rendering at " + std::to_string(c.rw) + "x" + std::to_string(c.rh) + "\n"),
              std::string::npos)
        << err;
  }
}

// Whatever the output and scale, every screen buffer of the bounded render
// size fits one storage-buffer binding, with either G-buffer layout.
TEST(RenderDims, EveryScreenBufferOfTheBoundedSizeFitsTheRange) {
  const buffers::RenderSizeLimit lavapipe{16384, 134217728, 25323495424ull};
  testing::internal::CaptureStderr();
  for (auto [w, h, scale] : {std::tuple{3840u, 2160u, 1.0f}, std::tuple{7680u, 4320u, 1.0f},
                             std::tuple{65536u, 65536u, 1.0f}, std::tuple{1280u, 720u, 100.0f},
                             std::tuple{100000u, 3u, 1.0f}, std::tuple{2730u, 1536u, 1.0f}}) {
    const auto [rw, rh] = buffers::render_dims(w, h, scale, lavapipe);
    for (bool oct : {false, true}) {
      // Each count is multiplied by 4 bytes and must fit the storage-buffer range, with either
      // G-buffer layout.
      const ScratchSizes z = ScratchSizes::of(rw, rh, oct);
      for (std::uint64_t floats : {z.g, 6 * z.n, 4 * z.n, 4 * z.nh, z.t})
        EXPECT_LE(floats * 4, lavapipe.buffer_range) << w << "x" << h << " -> " << rw << "x" << rh;
    }
  }
  // Discards the scale-down messages these sizes produce.
  testing::internal::GetCapturedStderr();
}

// A render app with the plugins that hold the settings and the frame
// parameters (the scene is not needed to prepare a frame).
class PrepareTest : public render_test::RenderTest {
 protected:
  // Builds an app of the given output size with every plugin prepare reads, copying each part of
  // the RenderConfig into its plugin.
  RenderApp& make_view_app(uint32_t w, uint32_t h, const kelvo_core::RenderConfig& c = {}) {
    app.emplace(RenderApp::create(device, glm::ivec3(8, 4, 8), glm::vec3(1.0f, 2.0f, 3.0f), {}, w, h));
    DlssPlugin dlss;
    dlss.render_scale = c.spec.render_scale;
    BuffersPlugin buffers_plugin;
    buffers_plugin.photon = c.photon;
    GiPlugin gi;
    gi.config = c.gi;
    AutoExposePlugin ae;
    ae.config = c.exposure;
    MasksPlugin masks;
    masks.config = c.mask;
    ViewPlugin view;
    view.denoise = c.denoise;
    view.shade = c.shade;
    view.sky = c.sky;
    FramePlugin frame_plugin;
    app->add_plugins(dlss, buffers_plugin, gi, ae, masks, view, frame_plugin);
    return *app;
  }
  // One run of the system, as the Prepare stage runs it.
  const FrameParams& prepare() {
    // The fixture's SystemState is reused on every call, so successive runs share it.
    ecs::Sys s(app->world, state);
    passes::sys_prepare(s);
    return app->world.resource<FrameParams>();
  }
  template <class T>
  T read_block(const UniformBlock& b) {
    EXPECT_TRUE(b && *b);
    EXPECT_EQ(b->size(), sizeof(T));
    const std::vector<std::byte> bytes = b->read();
    T out{};
    EXPECT_EQ(bytes.size(), sizeof(T));
    std::memcpy(&out, bytes.data(), std::min(bytes.size(), sizeof(T)));
    return out;
  }
  // Constructed with the fixture, so the frame variables stay cleared for the whole test.
  FrameVarsGuard vars;
  ecs::SystemState state;
};

TEST_F(PrepareTest, PlaceholderHoldsFourteenBlocksAndTheDefaultView) {
  make_view_app(40, 30);
  const FrameParams& p = app->world.resource<FrameParams>();
  // Before any prepare run, FrameParams holds a 1x1 placeholder whose fourteen blocks already have
  // their final sizes.
  EXPECT_EQ(p.w, 1u);
  EXPECT_EQ(p.gx, 1u);
  EXPECT_EQ(p.fwd, glm::vec3(0, 0, -1));
  EXPECT_TRUE(p.final_is_a);
  EXPECT_EQ(p.mask_w, 1u);
  const std::pair<const UniformBlock*, size_t> blocks[] = {
      {&p.common_ubo, 156}, {&p.dyn_ubo, 4},    {&p.denoise_ubo, 12}, {&p.svgf_ubo, 8},
      {&p.present_ubo, 8},  {&p.autoexpose_ubo, 32}, {&p.light_ubo, 56}, {&p.glossy_ubo, 8},
      {&p.glass_ubo, 4},    {&p.photon_ubo, 24}, {&p.mask_ubo, 48},   {&p.gi_ubo, 16},
      {&p.gi_update_ubo, 44}, {&p.gi_surf_ubo, 4}};
  for (const auto& [b, size] : blocks) {
    ASSERT_TRUE(*b && **b);
    EXPECT_EQ((*b)->size(), size);
  }
  // sys_prepare runs in Prepare: after the frame advance, before the graph.
  const std::vector<std::string> keys = app->schedule.ordered_keys();
  auto at = [&](const std::string& name) {
    auto it = std::find_if(keys.begin(), keys.end(), [&](const std::string& k) { return k.ends_with(name); });
    EXPECT_NE(it, keys.end()) << name;
    return it - keys.begin();
  };
  EXPECT_LT(at("sys_frame_advance"), at("sys_prepare"));
  EXPECT_LT(at("sys_prepare"), at("sys_run_graph"));
}

TEST_F(PrepareTest, FrameFromTheRenderWorldWithEveryBlockWrittenWhole) {
  kelvo_core::RenderConfig c;
  c.shade.refl_samples = 3;
  c.shade.nee_det = 1;
  c.shade.glass_rough = 0.25f;
  c.sky.sky_horizon = {0.1f, 0.2f, 0.3f};
  c.sky.sun_dir = {0.0f, -1.0f, 0.0f};
  c.sky.sun_color = {5.0f, 4.0f, 3.0f};
  c.exposure.ev = -1.5f;
  c.exposure.auto_exposure = true;
  c.exposure.ae_key = 0.25f;
  c.gi.gi_spp = 4;
  c.gi.gi_read_blend = 3;
  c.gi.glossy_cache_cutoff = 0.7f;
  c.mask.mask_refresh = 0;
  c.mask.mask_alpha = 0.3f;
  c.denoise.sigma_n = 32.0f;
  c.denoise.hist_max = 12;
  c.photon.photon_dim = 64;
  make_view_app(40, 30, c);
  {
    // Frame 0 and a previous camera are set directly, so the common block shows both the current
    // and the previous view.
    auto ctx = app->world.resource_mut<EngineContext>();
    ctx->frame = 0;
    ctx->prev_cam.pos = {9.0f, 8.0f, 7.0f};
    ctx->prev_cam.tan = 0.5f;
    auto input = app->world.resource_mut<FrameInput>();
    input->cam_pos = {1.0f, 2.0f, 3.0f};
    input->dt = 0.02f;
  }
  const size_t live_before = app->world.resource<RenderDevice>().uniform_alloc->live_slices();
  const FrameParams& p = prepare();

  EXPECT_EQ(p.w, 40u);
  EXPECT_EQ(p.h, 30u);
  // 40x30 by tiles of 8 gives 5x4 groups.
  EXPECT_EQ(p.gx, 5u);
  EXPECT_EQ(p.gy, 4u);
  EXPECT_FLOAT_EQ(p.aspect, 40.0f / 30.0f);
  // The default camera (yaw -pi/2, pitch 0, 60 degree field of view) looks
  // down -Z with +X to the right.
  EXPECT_NEAR(glm::distance(p.fwd, glm::vec3(0, 0, -1)), 0.0f, 1e-6f);
  EXPECT_NEAR(glm::distance(p.right, glm::vec3(1, 0, 0)), 0.0f, 1e-6f);
  EXPECT_NEAR(glm::distance(p.up, glm::vec3(0, 1, 0)), 0.0f, 1e-6f);
  EXPECT_FLOAT_EQ(p.tan, std::tan(std::numbers::pi_v<float> / 6.0f));
  EXPECT_EQ(p.cam_pos, glm::vec3(1, 2, 3));
  EXPECT_EQ(p.cam_pos_v, glm::vec3(1, 2, 3));
  // Frame 0 without DLSS: the Halton jitter plus the (-0.25, -0.25) sub-sample.
  expect_vec2(p.off, {-0.25f, -0.25f - 1.0f / 6.0f}, "frame 0");
  // These settings leave the frame undenoised, so color_mode is 0.
  EXPECT_FALSE(p.denoised);
  EXPECT_EQ(p.color_mode, 0);
  EXPECT_TRUE(p.photon_on);
  EXPECT_EQ(p.mask_w, 40u);

  const params::Common common = read_block<params::Common>(p.common_ubo);
  EXPECT_EQ(common.u_resolution, (std::array<int32_t, 2>{40, 30}));
  EXPECT_EQ(common.u_grid_dim, (std::array<int32_t, 3>{8, 4, 8}));
  EXPECT_EQ(common.u_grid_origin, (std::array<float, 3>{1, 2, 3}));
  EXPECT_EQ(common.u_voxel_size, 0.0625f);
  EXPECT_EQ(common.u_frame, 0u);
  EXPECT_EQ(common.u_cam_pos, (std::array<float, 3>{1, 2, 3}));
  EXPECT_EQ(common.u_cam_forward, (std::array<float, 3>{p.fwd.x, p.fwd.y, p.fwd.z}));
  EXPECT_EQ(common.u_tan_half_fov, p.tan);
  EXPECT_EQ(common.u_aspect, p.aspect);
  // Only pos and tan of the previous camera were set; its forward and aspect keep their values of
  // -Z and 1.
  EXPECT_EQ(common.u_prev_cam_pos, (std::array<float, 3>{9, 8, 7}));
  EXPECT_EQ(common.u_prev_cam_forward, (std::array<float, 3>{0, 0, -1}));
  EXPECT_EQ(common.u_prev_tan_half_fov, 0.5f);
  EXPECT_EQ(common.u_prev_aspect, 1.0f);

  const params::Mask mask = read_block<params::Mask>(p.mask_ubo);
  // mask_refresh 0 is raised to 1 here as well.
  EXPECT_EQ(mask.u_mask_refresh, 1u);
  EXPECT_EQ(mask.u_mask_alpha, 0.3f);
  EXPECT_EQ(mask.u_mask_dim, (std::array<int32_t, 2>{40, 30}));
  const params::Gi gi = read_block<params::Gi>(p.gi_ubo);
  EXPECT_EQ(gi.u_gi_read_blend, 3u);
  EXPECT_EQ(read_block<params::GiUpdate>(p.gi_update_ubo).u_gi_spp, 4u);
  EXPECT_EQ(read_block<params::GiSurf>(p.gi_surf_ubo).u_gi_surf_count, 0u);
  EXPECT_EQ(read_block<params::Dyn>(p.dyn_ubo).u_dyn_count, 0u);
  EXPECT_EQ(read_block<params::Denoise>(p.denoise_ubo).u_sigma_n, 32.0f);
  EXPECT_EQ(read_block<params::Svgf>(p.svgf_ubo).u_hist_max, 12);
  const params::Present present = read_block<params::Present>(p.present_ubo);
  EXPECT_EQ(present.u_ev, -1.5f);
  EXPECT_EQ(present.u_auto_exposure, 1);
  const params::Glossy glossy = read_block<params::Glossy>(p.glossy_ubo);
  EXPECT_EQ(glossy.u_refl_samples, 3);
  EXPECT_EQ(glossy.u_glossy_cache_cutoff, 0.7f);
  EXPECT_EQ(read_block<params::Glass>(p.glass_ubo).u_glass_rough, 0.25f);
  const params::Photon photon = read_block<params::Photon>(p.photon_ubo);
  EXPECT_EQ(photon.u_photon_dim, 64);
  EXPECT_EQ(photon.u_caustic_strength, 2.0f);
  const params::Light light = read_block<params::Light>(p.light_ubo);
  EXPECT_EQ(light.u_num_lights, 0);
  EXPECT_EQ(light.u_sky_horizon, (std::array<float, 3>{0.1f, 0.2f, 0.3f}));
  EXPECT_EQ(light.u_sun_color, (std::array<float, 3>{5, 4, 3}));
  EXPECT_EQ(light.u_nee_det, 1);
  const params::AutoExpose ae = read_block<params::AutoExpose>(p.autoexpose_ubo);
  EXPECT_EQ(ae.u_ae_key, 0.25f);
  EXPECT_EQ(ae.u_ae_speed_up, 3.0f);
  EXPECT_EQ(ae.u_dt, 0.02f);

  // Every frame carves fourteen new blocks and releases the previous ones.
  EXPECT_EQ(app->world.resource<RenderDevice>().uniform_alloc->live_slices(), live_before);
  // Three more runs keep the live count steady, so nothing accumulates across frames.
  for (int i = 0; i < 3; ++i) prepare();
  EXPECT_EQ(app->world.resource<RenderDevice>().uniform_alloc->live_slices(), live_before);
}

TEST_F(PrepareTest, OffsetsOfTheFirstFramesAndTheEnvironmentSwitches) {
  make_view_app(16, 16);
  // Jitter for frames 0 to 3 from indices 1 to 4: index 3 gives 0.75 and 1/9, so (0.25, -7/18);
  // index 4 gives 0.125 and 4/9, so (-0.375, -1/18).
  const glm::vec2 want[] = {{0.0f, -1.0f / 6.0f}, {-0.25f, 1.0f / 6.0f}, {0.25f, -7.0f / 18.0f},
                            {-0.375f, -1.0f / 18.0f}};
  for (uint32_t frame = 0; frame < 4; ++frame) {
    app->world.resource_mut<EngineContext>()->frame = frame;
    // Each expected offset also carries the (-0.25, -0.25) sub-sample, and u_frame follows the
    // frame number.
    expect_vec2(prepare().off, want[frame] - glm::vec2(0.25f), "frame " + std::to_string(frame));
    EXPECT_EQ(read_block<params::Common>(app->world.resource<FrameParams>().common_ubo).u_frame, frame);
  }
  // Set but empty still counts: the jitter goes and only the sub-sample remains.
  setenv("NO_JITTER", "", 1);
  expect_vec2(prepare().off, {-0.25f, -0.25f}, "NO_JITTER");
  unsetenv("NO_JITTER");

  auto& denoise = app->config_mut<kelvo_core::DenoiseConfig>();
  denoise.denoiser = Denoiser::Svgf;
  denoise.denoise_iters = 5;
  EXPECT_TRUE(prepare().denoise_half);  // unset: half-resolution chain
  // DENOISE_HALF=0 selects the full-resolution chain, where 5 iterations end in B with color_mode
  // 2.
  setenv("DENOISE_HALF", "0", 1);
  const FrameParams& full = prepare();
  EXPECT_FALSE(full.denoise_half);
  EXPECT_FALSE(full.final_is_a);
  EXPECT_EQ(full.color_mode, 2);
  // Only the exact text 0 turns the half chain off; 00 keeps it on.
  setenv("DENOISE_HALF", "00", 1);
  EXPECT_TRUE(prepare().denoise_half);
}

TEST_F(PrepareTest, AnInfiniteRenderScaleStaysWithinTheDeviceLimits) {
  app.emplace(RenderApp::create(device, glm::ivec3(8, 4, 8), glm::vec3(0.0f), {}, 64, 32));
  DlssPlugin dlss;
  // An infinite render scale must still end within the device's limits.
  dlss.render_scale = std::numeric_limits<float>::infinity();
  testing::internal::CaptureStderr();
  app->add_plugins(dlss);
  const std::string err = testing::internal::GetCapturedStderr();
  const auto [w, h] = app->resolution();
  const buffers::RenderSizeLimit limit = buffers::render_size_limit(*device);
  EXPECT_EQ(limit.max_side, device->limits().maxImageDimension2D);
  EXPECT_EQ(limit.buffer_range, device->limits().maxStorageBufferRange);
  EXPECT_LE(std::max(w, h), limit.max_side);
  EXPECT_LE(std::uint64_t{w} * h, limit.max_pixels());
  // 64x32 output: the bounded size keeps width twice the height.
  EXPECT_EQ(w, 2 * h);  // the output's aspect ratio
  // The logged requested size is saturated at the 32-bit maximum, then the output size and scale
  // are named.
  EXPECT_EQ(err.rfind("[config] render size 4294967295x4294967295 (output 64x32, RENDER_SCALE inf)", 0), 0u) << err;
}

}  // namespace
