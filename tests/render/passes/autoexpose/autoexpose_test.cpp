// Exposure metering: the histogram pass bins exactly the colour present
// tone-maps (one pixel in four, or one in sixteen of the ray-reconstruction
// output), the adapt pass reduces a histogram to the trimmed log average and
// steps the persisted exposure the way a host mirror of the maths says, the
// nodes record nothing but the readback copy while metering is off, and the
// host reads the scale back one frame late.
#include <gtest/gtest.h>

#include <glm/gtc/packing.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "render/passes/autoexpose/autoexpose.hpp"
#include "render/passes/autoexpose/autoexpose_node.hpp"
#include "render/renderer/buffers.hpp"
#include "render/renderer/frame.hpp"
#include "render/renderer/frame_params.hpp"
#include "render/renderer/graph.hpp"
#include "render/renderer/pipeline_specs.hpp"
#include "render/renderer/scratch.hpp"
#include "render/renderer/timing.hpp"
#include "render/render_fixture.hpp"

using namespace kelvo_render;
using render_test::has_binding;

namespace {

// ---- Host mirrors ------------------------------------------------------------

std::uint32_t host_bin(float lum) {
  if (!(lum >= 1e-5f)) return 0;
  const float t = std::clamp((std::log2(lum) + 10.0f) / 20.0f, 0.0f, 1.0f);
  return std::min<std::uint32_t>(1 + static_cast<std::uint32_t>(std::floor(t * 254.0f)), 255);
}

double host_bin_log_lum(std::uint32_t bin) { return -10.0 + (double(bin) - 1.0) / 254.0 * 20.0; }

struct AeParams {
  float speed_up = 3.0f, speed_down = 1.0f, min_exp = 0.0625f, max_exp = 16.0f, key = 0.18f;
  float trim_low = 0.02f, trim_high = 0.05f;
};

// The trimmed weight kept and the metered average luminance (1.0 when
// nothing is kept).
struct Metered {
  double kept = 0.0;
  double avg = 1.0;
};

Metered host_meter(const std::vector<std::uint32_t>& hist, const AeParams& p) {
  double total = 0.0;
  for (std::uint32_t c : hist) total += c;
  const double low = p.trim_low * total, high = total - p.trim_high * total;
  double cum = 0.0, wsum = 0.0, wcount = 0.0;
  Metered m;
  for (std::uint32_t b = 0; b < hist.size(); ++b) {
    const double c = hist[b];
    if (c > 0.0) {
      const double w = std::max(0.0, std::min(cum + c, high) - std::max(cum, low));
      m.kept += w;
      if (w > 0.0 && b != 0) {
        wsum += host_bin_log_lum(b) * w;
        wcount += w;
      }
    }
    cum += c;
  }
  m.avg = wcount > 0.0 ? std::exp2(wsum / wcount) : 1.0;
  return m;
}

// The exposure after one adapt step; unchanged for an empty histogram.
double host_adapt(const std::vector<std::uint32_t>& hist, const AeParams& p, double prev, double dt) {
  double total = 0.0;
  for (std::uint32_t c : hist) total += c;
  if (total <= 0.0) return prev;
  const double target = std::clamp(p.key / std::max(host_meter(hist, p).avg, 1e-4), double(p.min_exp),
                                    double(p.max_exp));
  const double rate = target < prev ? p.speed_up : p.speed_down;
  const double k = std::clamp(1.0 - std::exp(-rate * dt), 0.0, 1.0);
  return prev + (target - prev) * k;
}

double lum(glm::vec3 c) { return 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b; }

// Records only the adapt dispatch over whatever the histogram holds.
class AdaptOnlyNode : public RenderNode {
 public:
  void run(ecs::World& world, RenderContext& ctx) override {
    graph::record_dispatch(world, ctx, passes::ae_adapt_dispatch(world));
  }
};

// Clears the histogram and records the ray-reconstruction histogram dispatch.
class RrHistNode : public RenderNode {
 public:
  void run(ecs::World& world, RenderContext& ctx) override {
    ctx.cmd->fill_buffer(world.resource<AutoExposure>().hist_buf.bytes(), 0);
    graph::record_dispatch(world, ctx, passes::ae_hist_dispatch(world, true));
  }
};

// Offers one image at binding 55, as the DLSS integration does for its
// ray-reconstruction output.
class RrSource : public BindingSource {
 public:
  explicit RrSource(std::shared_ptr<gpu::Image> image) : image_(std::move(image)) {}
  BindingCandidates binding_candidates() const override {
    return {{55, gpu::DescriptorWrite::storage_image(55, image_)}};
  }

 private:
  std::shared_ptr<gpu::Image> image_;
};

class AutoExposeTest : public render_test::RenderTest {
 protected:
  // Metering on, the system's denoiser off so that present (and so the
  // histogram) reads the raw image re-modulated by the guide.
  static kelvo_core::RenderConfig metered_config(bool on = true) {
    kelvo_core::RenderConfig c;
    c.exposure.auto_exposure = on;
    c.denoise.denoiser = kelvo_core::Denoiser::Off;
    return c;
  }

  void metering_nodes() {
    std::vector<std::pair<std::string, std::unique_ptr<RenderNode>>> n;
    n.emplace_back("autoexpose", std::make_unique<AutoExposeNode>());
    n.emplace_back("stash_exposure", std::make_unique<StashExposureNode>());
    only_nodes(std::move(n));
  }

  void install_ae_set() {
    PipelineCache cache(device);
    const PipelineSpecs specs = pipelines::pipeline_specs(kelvo_core::SpecConfig{}, false, false, false, false);
    PipelineSet set;
    set.ae_hist = cache.specialize(specs.ae_hist);
    set.ae_hist_rr = cache.specialize(specs.ae_hist_rr);
    set.ae_adapt = cache.specialize(specs.ae_adapt);
    app->world.insert_resource(std::move(set));
  }

  // The screen images are storage-only; transferable stand-ins of the three
  // colour terms, with guide 1 and extra 0 unless written.
  void transferable_screen_images() {
    ScreenImages img = app->world.resource<ScreenImages>();
    const auto [w, h] = app->resolution();
    auto make = [&, w = w, h = h] {
      return std::move(gpu::Image::create(device, {VK_FORMAT_R32G32B32A32_SFLOAT,
                                                   {w, h},
                                                   VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                                                   gpu::MemoryUsage::Device}))
          .value_or_fatal();
    };
    img.raw3 = make();
    img.demod_guide = make();
    img.demod_extra = make();
    fill_rgba32f(img.demod_guide, std::vector<glm::vec3>(std::size_t{w} * h, glm::vec3(1.0f)));
    fill_rgba32f(img.demod_extra, std::vector<glm::vec3>(std::size_t{w} * h, glm::vec3(0.0f)));
    app->world.insert_resource(std::move(img));
  }

  void set_raw(const std::vector<glm::vec3>& rgb) { fill_rgba32f(app->world.resource<ScreenImages>().raw3, rgb); }

  void frame_dt(float dt) { frame_at(glm::vec3(0.0f), dt); }

  const AutoExposure& ae() { return app->world.resource<AutoExposure>(); }
  float device_exposure() { return read_buffer(ae().exposure_buf).at(0); }
  std::vector<std::uint32_t> hist() { return read_buffer(ae().hist_buf); }
  float exposure_scale() { return app->world.resource<ExtractOut>().exposure_scale; }
  kelvo_core::ExposureConfig& exposure_config() {
    return app->world.resource_mut<kelvo_core::ExposureConfig>().bypass_change_detection();
  }
};

}  // namespace

// ---- Host-side rules -----------------------------------------------------------

TEST(AutoExposeRules, RayReconstructionHistogramNeedsFeatureOutputAndSecondFrame) {
  struct Case {
    bool rr_active, output;
    std::uint32_t frame;
    bool want;
  };
  const Case cases[] = {
      {true, true, 0, false},  {true, true, 1, false},  {true, true, 2, true},   {true, true, 1000, true},
      {false, true, 5, false}, {true, false, 5, false}, {false, false, 5, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(passes::ae_use_rr_hist(c.rr_active, c.output, c.frame), c.want)
        << c.rr_active << " " << c.output << " " << c.frame;
}

TEST(AutoExposeRules, HostScaleIsManualStopsTimesMeteredScaleOnlyWhenOn) {
  struct Case {
    float ev;
    bool on;
    float last;
    float want;
  };
  const Case cases[] = {
      {0.0f, false, 5.0f, 1.0f}, {1.0f, false, 5.0f, 2.0f}, {-2.0f, false, 5.0f, 0.25f},
      {0.0f, true, 5.0f, 5.0f},  {1.0f, true, 0.5f, 1.0f},  {-1.0f, true, 3.0f, 1.5f},
  };
  for (const Case& c : cases)
    EXPECT_FLOAT_EQ(autoexpose::exposure_scale(c.ev, c.on, c.last), c.want) << c.ev << " " << c.on;
}

// The worked numbers the maths must reproduce.
TEST(AutoExposeRules, HostMirrorReproducesTheReferenceNumbers) {
  // Luminance 0.18 lands in bin 96, whose lower edge is about 0.174.
  EXPECT_EQ(host_bin(0.18f), 96u);
  EXPECT_NEAR(std::exp2(host_bin_log_lum(96)), 0.1745, 5e-4);
  std::vector<std::uint32_t> h(256, 0);
  h[96] = 100;
  EXPECT_NEAR(0.18 / host_meter(h, AeParams{}).avg, 1.0315, 1e-3);
  // Trims 0.02 and 0.05 keep 93 of 100 samples in one bin.
  EXPECT_NEAR(host_meter(h, AeParams{}).kept, 93.0, 1e-6);
  // One step at rate 3 and 1/60 s goes 4.9 % of the way; at rate 1, 1.65 %.
  EXPECT_NEAR(1.0 - std::exp(-3.0 / 60.0), 0.0488, 1e-4);
  EXPECT_NEAR(1.0 - std::exp(-1.0 / 60.0), 0.0165, 1e-4);
  // Bin edges: near-black, the clamped ends.
  EXPECT_EQ(host_bin(0.0f), 0u);
  EXPECT_EQ(host_bin(9e-6f), 0u);
  EXPECT_EQ(host_bin(std::exp2(-10.0f)), 1u);
  EXPECT_EQ(host_bin(2e-5f), 1u);  // below 2^-10, clamped to the first bin
  EXPECT_EQ(host_bin(1e6f), 255u);
  EXPECT_EQ(host_bin(std::numeric_limits<float>::quiet_NaN()), 0u);
}

// ---- GPU ------------------------------------------------------------------------

TEST_F(AutoExposeTest, PipelinesDeclareWhatTheContributorsOffer) {
  make_app(8, 8, metered_config());
  install_ae_set();
  const PipelineSet& set = app->world.resource<PipelineSet>();
  ASSERT_TRUE(set.ae_hist && set.ae_hist_rr && set.ae_adapt);
  EXPECT_TRUE(has_binding(*set.ae_hist, 53));
  EXPECT_TRUE(has_binding(*set.ae_hist, 10));
  EXPECT_FALSE(has_binding(*set.ae_hist, 54));  // the histogram never touches the exposure
  EXPECT_FALSE(has_binding(*set.ae_hist, 55));
  EXPECT_TRUE(has_binding(*set.ae_hist_rr, 53));
  EXPECT_TRUE(has_binding(*set.ae_hist_rr, 55));
  EXPECT_FALSE(has_binding(*set.ae_hist_rr, 10));
  EXPECT_TRUE(has_binding(*set.ae_adapt, 53));
  EXPECT_TRUE(has_binding(*set.ae_adapt, 54));
  EXPECT_TRUE(has_binding(*set.ae_adapt, 62));

  // The contributor offers 53 then 54, the state's own buffers.
  const BindingCandidates c = autoexpose::ae_binding_candidates(app->world);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].first, 53u);
  EXPECT_EQ(c[1].first, 54u);
  EXPECT_EQ(ae().hist_buf.count(), 256u);
  EXPECT_EQ(ae().exposure_buf.count(), 1u);
  // Created state: zero histogram, exposure 1.0 on the device and the host.
  EXPECT_EQ(hist(), std::vector<std::uint32_t>(256, 0));
  EXPECT_EQ(device_exposure(), 1.0f);
  ASSERT_EQ(ae().exposure_readback.mapped().size(), 1u);
  EXPECT_EQ(ae().exposure_readback.mapped()[0], 1.0f);
  EXPECT_EQ(ae().last_exposure, 1.0f);
  EXPECT_EQ(gpu::validation_error_count(), 0u);
}

TEST_F(AutoExposeTest, GraphRegistersBothNodesBetweenDenoiseAndPresent) {
  make_app(8, 8, metered_config());
  const RenderGraph& g = app->world.resource<RenderGraph>();
  auto find = [&](const std::string& id) -> const GraphEntry* {
    for (const GraphEntry& e : g.entries)
      if (e.id == id) return &e;
    return nullptr;
  };
  const GraphEntry* a = find("autoexpose");
  const GraphEntry* s = find("stash_exposure");
  ASSERT_TRUE(a && s);
  EXPECT_EQ(a->deps, std::vector<std::string>{"denoise"});
  EXPECT_EQ(a->reads, (std::vector<Res>{Res::Color, Res::RrHdr, Res::Exposure}));
  EXPECT_EQ(a->writes, std::vector<Res>{Res::Exposure});
  EXPECT_EQ(s->deps, std::vector<std::string>{"autoexpose"});
  EXPECT_EQ(s->reads, std::vector<Res>{Res::Exposure});
  EXPECT_TRUE(s->writes.empty());
  const std::vector<std::string> ids = g.ordered_ids();
  auto pos = [&](const std::string& id) { return std::find(ids.begin(), ids.end(), id) - ids.begin(); };
  EXPECT_LT(pos("shade"), pos("denoise"));
  EXPECT_LT(pos("denoise"), pos("autoexpose"));
  EXPECT_LT(pos("autoexpose"), pos("stash_exposure"));
  EXPECT_LT(pos("stash_exposure"), pos("present"));
  EXPECT_TRUE(graph::color_reads_before_write(g.order, g.entries).empty());
}

TEST_F(AutoExposeTest, DispatchesCarryTheirPipelinesGridsAndPushValues) {
  make_app(20, 12, metered_config());
  install_ae_set();
  const Scratch& s = app->world.resource<Scratch>();
  for (bool final_is_a : {true, false}) {
    for (bool fp16 : {false, true}) {
      {
        FrameParams& fp = app->world.resource_mut<FrameParams>().write();
        fp.final_is_a = final_is_a;
        fp.color_mode = 2;
        fp.gx = 3;
        fp.gy = 2;
        app->world.resource_mut<kelvo_core::DenoiseConfig>().write().atrous_fp16 = fp16;
      }
      const Dispatch d = passes::ae_hist_dispatch(app->world, false);
      EXPECT_EQ(d.pipeline, app->world.resource<PipelineSet>().ae_hist);
      EXPECT_EQ(d.cin.buffer(), (final_is_a ? s.sv_a : s.sv_b).buffer());
      EXPECT_EQ(d.push.u_pass_seed, 90u);
      EXPECT_EQ(d.push.u_color_mode, 2);
      EXPECT_EQ(d.push.u_fp16, fp16 ? 1 : 0);
      EXPECT_EQ(d.push.u_ae_target_res, (std::array<std::int32_t, 2>{0, 0}));
      EXPECT_EQ(d.push.u_ae_stride, 0);
      EXPECT_EQ(d.grid, (std::array<std::uint32_t, 2>{3, 2}));
      EXPECT_EQ(d.label, "ae_hist");

      // The ray-reconstruction variant works at the output size, whatever
      // the denoiser stores.
      const Dispatch r = passes::ae_hist_dispatch(app->world, true);
      EXPECT_EQ(r.pipeline, app->world.resource<PipelineSet>().ae_hist_rr);
      EXPECT_EQ(r.push.u_pass_seed, 90u);
      EXPECT_EQ(r.push.u_color_mode, 0);
      EXPECT_EQ(r.push.u_fp16, 0);
      EXPECT_EQ(r.push.u_ae_target_res, (std::array<std::int32_t, 2>{20, 12}));
      EXPECT_EQ(r.push.u_ae_stride, 4);
      EXPECT_EQ(r.grid, (std::array<std::uint32_t, 2>{3, 2}));
      EXPECT_EQ(r.label, "ae_hist_rr");
    }
  }
  const Dispatch a = passes::ae_adapt_dispatch(app->world);
  EXPECT_EQ(a.pipeline, app->world.resource<PipelineSet>().ae_adapt);
  EXPECT_EQ(a.push.u_pass_seed, 91u);
  EXPECT_EQ(a.push.u_color_mode, 0);
  EXPECT_EQ(a.grid, (std::array<std::uint32_t, 2>{1, 1}));
  EXPECT_EQ(a.label, "ae_adapt");
}

// A uniform grey frame: every metered pixel (both coordinates even, edges of a
// size that does not fill the workgroups included) lands in bin 96, and the
// exposure steps towards 0.18 / 0.1745 at the rising rate; the host sees the
// value one frame late, starting from 1.0.
TEST_F(AutoExposeTest, UniformGreyFrameMetersBin96AndHostLagsOneFrame) {
  constexpr std::uint32_t kW = 15, kH = 7;
  make_app(kW, kH, metered_config());
  install_ae_set();
  metering_nodes();
  transferable_screen_images();
  set_raw(std::vector<glm::vec3>(kW * kH, glm::vec3(0.18f)));

  const float dt = 1.0f / 60.0f;
  frame_dt(dt);
  EXPECT_EQ(gpu::validation_error_count(), 0u);
  EXPECT_FLOAT_EQ(exposure_scale(), 1.0f);  // the first frame reads back the initial 1.0
  std::vector<std::uint32_t> want(256, 0);
  want[96] = ((kW + 1) / 2) * ((kH + 1) / 2);  // 8 x 4
  EXPECT_EQ(hist(), want);
  const double e1 = host_adapt(want, AeParams{}, 1.0, dt);
  EXPECT_GT(e1, 1.0);
  EXPECT_NEAR(device_exposure(), e1, 1e-5);

  frame_dt(dt);
  EXPECT_NEAR(exposure_scale(), e1, 1e-6);  // the previous frame's adapted value
  const double e2 = host_adapt(want, AeParams{}, e1, dt);
  EXPECT_NEAR(device_exposure(), e2, 1e-5);
  EXPECT_EQ(hist(), want);  // cleared every frame, not accumulated

  // Manual stops multiply the metered scale on the host.
  exposure_config().ev = 1.0f;
  frame_dt(dt);
  EXPECT_NEAR(exposure_scale(), 2.0 * e2, 1e-5);
  EXPECT_EQ(gpu::validation_error_count(), 0u);
}

// A mixed frame with black, NaN, very bright and ordinary pixels: the
// histogram matches the host binning sample for sample, and a long time step
// lands the exposure on the trimmed target.
TEST_F(AutoExposeTest, MixedFrameMatchesHostHistogramAndTrimmedTarget) {
  constexpr std::uint32_t kW = 16, kH = 10;
  make_app(kW, kH, metered_config());
  install_ae_set();
  metering_nodes();
  transferable_screen_images();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<glm::vec3> raw(kW * kH), guide(kW * kH, glm::vec3(1.0f)), extra(kW * kH, glm::vec3(0.0f));
  for (std::uint32_t i = 0; i < raw.size(); ++i) {
    switch (i % 7) {
      case 0: raw[i] = glm::vec3(0.0f); break;
      case 1: raw[i] = glm::vec3(nan, 0.2f, 0.2f); break;
      case 2: raw[i] = glm::vec3(5000.0f); break;
      case 3: raw[i] = glm::vec3(0.9f, 0.1f, 0.3f); break;
      default: raw[i] = glm::vec3(0.01f * float(i % 23 + 1)); break;
    }
    guide[i] = glm::vec3(0.5f + 0.05f * float(i % 5));
    extra[i] = glm::vec3(0.0f, 0.001f * float(i % 3), 0.0f);
  }
  const ScreenImages& img = app->world.resource<ScreenImages>();
  fill_rgba32f(img.raw3, raw);
  fill_rgba32f(img.demod_guide, guide);
  fill_rgba32f(img.demod_extra, extra);

  std::vector<std::uint32_t> want(256, 0);
  for (std::uint32_t y = 0; y < kH; y += 2)
    for (std::uint32_t x = 0; x < kW; x += 2) {
      const std::uint32_t i = y * kW + x;
      ++want[host_bin(float(lum(raw[i] * guide[i] + extra[i])))];
    }
  frame_dt(1000.0f);  // k = 1: the exposure becomes the target
  EXPECT_EQ(gpu::validation_error_count(), 0u);
  EXPECT_EQ(hist(), want);
  EXPECT_GT(want[0], 0u);
  EXPECT_GT(want[255], 0u);
  const double target = host_adapt(want, AeParams{}, 1.0, 1000.0);
  EXPECT_NEAR(device_exposure(), target, 1e-4 * target);
}

// Adapt over hand-written histograms: the trim, the near-black bin, the
// clamps, the two rates and the empty histogram.
TEST_F(AutoExposeTest, AdaptStepMatchesHostMirrorOverHandWrittenHistograms) {
  make_app(8, 8, metered_config());
  install_ae_set();
  std::vector<std::pair<std::string, std::unique_ptr<RenderNode>>> n;
  n.emplace_back("adapt", std::make_unique<AdaptOnlyNode>());
  only_nodes(std::move(n));

  struct Case {
    std::string name;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> bins;  // (bin, count)
    float prev, dt;
  };
  const std::vector<Case> cases = {
      {"grey rises slowly", {{96, 100}}, 1.0f, 1.0f / 60.0f},
      {"bright falls fast", {{200, 50}, {210, 50}}, 1.0f, 1.0f / 60.0f},
      {"dark clamps to max", {{host_bin(0.0018f), 64}}, 1.0f, 1000.0f},
      {"very bright clamps to min", {{255, 10}}, 1.0f, 1000.0f},
      {"outliers trimmed", {{1, 2}, {96, 93}, {255, 5}}, 2.0f, 0.5f},
      {"trim boundary inside bins", {{50, 1}, {96, 60}, {150, 39}}, 0.5f, 0.1f},
      {"all near-black meters 1.0", {{0, 500}}, 1.0f, 1000.0f},
      {"black takes its low trim", {{0, 10}, {100, 990}}, 1.0f, 1000.0f},
      {"zero time step keeps exposure", {{255, 40}}, 3.0f, 0.0f},
      {"empty histogram keeps exposure", {}, 2.5f, 1000.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint32_t> h(256, 0);
    for (auto [b, count] : c.bins) h[b] += count;
    upload(ae().hist_buf, h);
    upload(ae().exposure_buf, std::vector<float>{c.prev});
    frame_dt(c.dt);
    const double want = host_adapt(h, AeParams{}, c.prev, c.dt);
    EXPECT_NEAR(device_exposure(), want, 2e-5 * std::max(1.0, want));
    EXPECT_EQ(hist(), h);  // the adapt pass only reads the counts
  }
  EXPECT_EQ(gpu::validation_error_count(), 0u);

  // Spot checks that do not go through the mirror.
  std::vector<std::uint32_t> h(256, 0);
  h[host_bin(0.0018f)] = 64;
  upload(ae().hist_buf, h);
  upload(ae().exposure_buf, std::vector<float>{1.0f});
  frame_dt(1000.0f);
  EXPECT_FLOAT_EQ(device_exposure(), 16.0f);
  h.assign(256, 0);
  h[0] = 500;
  upload(ae().hist_buf, h);
  frame_dt(1000.0f);
  EXPECT_NEAR(device_exposure(), 0.18f, 1e-6f);  // key / 1.0
  h.assign(256, 0);
  upload(ae().hist_buf, h);
  frame_dt(1000.0f);
  EXPECT_NEAR(device_exposure(), 0.18f, 1e-6f);
}

// Metering off: no metering work or stamps, the histogram untouched, the
// host scale 2^ev alone, yet the readback copy still runs so that turning
// metering back on resumes from the persisted scale.
TEST_F(AutoExposeTest, OffRecordsOnlyTheReadbackAndOnResumesThePersistedScale) {
  kelvo_core::RenderConfig config = metered_config(false);
  config.exposure.ev = 1.0f;
  config.timing.gpu_timing = true;
  make_app(8, 8, config);
  install_ae_set();
  metering_nodes();
  transferable_screen_images();
  set_raw(std::vector<glm::vec3>(64, glm::vec3(0.18f)));

  const std::vector<std::uint32_t> marker(256, 7);
  upload(ae().hist_buf, marker);
  upload(ae().exposure_buf, std::vector<float>{3.0f});
  frame_dt(1.0f / 60.0f);
  EXPECT_FLOAT_EQ(exposure_scale(), 2.0f);
  EXPECT_EQ(hist(), marker);
  EXPECT_FLOAT_EQ(device_exposure(), 3.0f);
  ASSERT_EQ(ae().exposure_readback.mapped().size(), 1u);
  EXPECT_FLOAT_EQ(ae().exposure_readback.mapped()[0], 3.0f);  // copied although metering is off
  EXPECT_FLOAT_EQ(ae().last_exposure, 1.0f);                 // not read while off
  const Timing& t = app->world.resource<Timing>();
  ASSERT_TRUE(t.pending.has_value());
  for (const char* label : {"ae_hist_clear", "ae_hist", "ae_hist_rr", "ae_adapt"})
    EXPECT_EQ(std::count(t.pending->first.begin(), t.pending->first.end(), label), 0) << label;

  // On again: the first frame reads back the persisted 3.0 and meters.
  exposure_config().auto_exposure = true;
  frame_dt(1.0f / 60.0f);
  EXPECT_FLOAT_EQ(ae().last_exposure, 3.0f);
  EXPECT_FLOAT_EQ(exposure_scale(), 6.0f);
  std::vector<std::uint32_t> want(256, 0);
  want[96] = 16;
  EXPECT_EQ(hist(), want);
  EXPECT_NEAR(device_exposure(), host_adapt(want, AeParams{}, 3.0, 1.0 / 60.0), 1e-5);
  const std::vector<std::string>& labels = app->world.resource<Timing>().pending->first;
  auto at = [&](const char* l) { return std::find(labels.begin(), labels.end(), l) - labels.begin(); };
  ASSERT_LT(at("ae_adapt"), static_cast<std::ptrdiff_t>(labels.size()));
  EXPECT_LT(at("ae_hist_clear"), at("ae_hist"));
  EXPECT_LT(at("ae_hist"), at("ae_adapt"));
  EXPECT_EQ(gpu::validation_error_count(), 0u);
}

// The ray-reconstruction variant meters one pixel in sixteen of the output
// image, inside the output size only.
TEST_F(AutoExposeTest, RayReconstructionHistogramMetersEveryFourthPixelOfTheOutput) {
  constexpr std::uint32_t kW = 13, kH = 9;  // partial workgroups on both axes
  make_app(kW, kH, metered_config());
  install_ae_set();
  std::vector<std::pair<std::string, std::unique_ptr<RenderNode>>> n;
  n.emplace_back("rr_hist", std::make_unique<RrHistNode>());
  only_nodes(std::move(n));

  auto image = std::move(gpu::Image::create(device, {VK_FORMAT_R16G16B16A16_SFLOAT,
                                                     {kW, kH},
                                                     VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                                                     gpu::MemoryUsage::Device}))
                   .value_or_fatal();
  std::vector<std::uint8_t> bytes(std::size_t{kW} * kH * 8);
  std::vector<float> lums(std::size_t{kW} * kH);
  for (std::uint32_t i = 0; i < kW * kH; ++i) {
    const float v = 0.001f * std::exp2(float(i % 17));
    lums[i] = float(lum(glm::vec3(glm::unpackHalf1x16(glm::packHalf1x16(v)))));
    const std::uint16_t h[4] = {glm::packHalf1x16(v), glm::packHalf1x16(v), glm::packHalf1x16(v), 0};
    std::memcpy(bytes.data() + 8 * i, h, 8);
  }
  fill_image(image, bytes);
  app->register_binding_source(std::make_unique<RrSource>(image));
  EXPECT_TRUE(passes::rr_output_offered(app->world));

  frame_dt(1.0f / 60.0f);
  EXPECT_EQ(gpu::validation_error_count(), 0u);
  std::vector<std::uint32_t> want(256, 0);
  std::uint32_t samples = 0;
  for (std::uint32_t y = 0; y < kH; y += 4)
    for (std::uint32_t x = 0; x < kW; x += 4) {
      ++want[host_bin(lums[y * kW + x])];
      ++samples;
    }
  EXPECT_EQ(samples, 4u * 3u);
  EXPECT_EQ(hist(), want);
}

TEST_F(AutoExposeTest, NoRayReconstructionOutputIsOfferedWithoutDlss) {
  make_app(8, 8, metered_config());
  EXPECT_FALSE(passes::rr_output_offered(app->world));
}
