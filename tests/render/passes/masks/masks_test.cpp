// Shadow masks: the mask sizes, the slot choice, the filter's step widths,
// one filter step on the GPU against a host mirror, the mask state in a
// running render world (placeholder when off, fresh buffers restart the proxy
// slots, the buffers follow resizes and a moved Auto threshold), and the
// trace pass over a half-roofed floor (dirty slots, round robin, the blend),
// and the shading's read of the masks (maskGather, maskedDirect) against a
// host mirror at full and half mask size.
#include <gtest/gtest.h>

#include <glm/geometric.hpp>
#include <glm/gtc/packing.hpp>
#include <glm/packing.hpp>

#include <algorithm>
#include <array>
#include <functional>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "render/passes/masks/mask_node.hpp"
#include "render/passes/masks/masks.hpp"
#include "render/renderer/core_resources.hpp"
#include "render/renderer/frame_params.hpp"
#include "render/renderer/graph.hpp"
#include "render/renderer/pipeline_key.hpp"
#include "render/renderer/pipeline_specs.hpp"
#include "render/renderer/scratch.hpp"
#include "render/renderer/shader_compile.hpp"
#include "render/render_fixture.hpp"
#include "render/scene/scene_gpu.hpp"

using namespace kelvo_render;
using kelvo_core::MaskConfig;
using kelvo_core::MaskRes;
using kelvo_core::SpecConfig;

namespace {

constexpr float kSentinel = 65504.0f;

// ---- Sizes -------------------------------------------------------------------

TEST(MaskSizes, FullHalfAndAutoAtTheThreshold) {
  struct Case {
    std::uint32_t w, h;
    bool enabled;
    MaskRes res;
    MaskDims want;
  };
  const Case cases[] = {
      {320, 180, true, MaskRes::Full, {320, 180, 1}},
      {321, 181, true, MaskRes::Half, {161, 91, 2}},
      {959, 540, true, MaskRes::Auto, {959, 540, 1}},
      {960, 541, true, MaskRes::Auto, {480, 271, 2}},
      {1920, 1080, false, MaskRes::Half, {1920, 1080, 1}},  // off: no scaling
      {1, 1, true, MaskRes::Half, {1, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    EXPECT_EQ(masks::mask_dims(c.w, c.h, c.enabled, c.res, 960), c.want);
  }
}

TEST(MaskSizes, WordsAreAPlaceholderWhenOffAndSixPerMaskPixelWithTheLine) {
  MaskConfig config;
  testing::internal::CaptureStderr();
  EXPECT_EQ(masks::mask_words(320, 180, false, MaskRes::Full, config, "new"), 1u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  testing::internal::CaptureStderr();
  EXPECT_EQ(masks::mask_words(961, 540, true, MaskRes::Auto, config, "resize"), 481u * 270u * 6u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[masks] resize(): render 961x540 -> mask 481x270 (scale 2, tier Auto, auto_w 960)\n");
}

// ---- Slot choice -------------------------------------------------------------

scene_pack::ProxyMeta light_at(glm::vec3 pos, float power = 1.0f) { return {pos, 0.1f, power}; }

TEST(MaskSlots, SunStaysInSlotZeroAndEqualLightsFillSlotsInListOrderThenStick) {
  // Six lights at the same distance with equal power: the first five win.
  std::vector<scene_pack::ProxyMeta> lights;
  for (int i = 0; i < 6; ++i) lights.push_back(light_at(glm::vec3(1.0f, 0.0f, 0.0f)));
  const SlotChoice first = masks::compute_slots(kInitialSlots, lights, glm::vec3(0.0f));
  EXPECT_EQ(first.slot, (MaskSlots{-2, 0, 1, 2, 3, 4}));
  EXPECT_EQ(first.dirty, 0b111110u);
  const SlotChoice again = masks::compute_slots(first.slot, lights, glm::vec3(0.0f));
  EXPECT_EQ(again.slot, first.slot);
  EXPECT_EQ(again.dirty, 0u);
}

TEST(MaskSlots, ADroppedLightFreesItsSlotForANewcomerWhichAloneIsDirty) {
  std::vector<scene_pack::ProxyMeta> lights;
  for (int i = 0; i < 6; ++i) lights.push_back(light_at(glm::vec3(float(i + 1), 0.0f, 0.0f)));
  // Near lights score higher: 0..4 take slots 1..5.
  const SlotChoice a = masks::compute_slots(kInitialSlots, lights, glm::vec3(0.0f));
  EXPECT_EQ(a.slot, (MaskSlots{-2, 0, 1, 2, 3, 4}));
  // Light 2 fades; light 5 becomes the brightest but the others keep their
  // slots and light 5 takes the one light 2 left.
  lights[2].power = 0.0f;
  lights[5].power = 1000.0f;
  const SlotChoice b = masks::compute_slots(a.slot, lights, glm::vec3(0.0f));
  EXPECT_EQ(b.slot, (MaskSlots{-2, 0, 1, 5, 3, 4}));
  EXPECT_EQ(b.dirty, 1u << 3);
  // Fewer lights than slots: the rest empty, and emptied slots are dirty.
  const std::vector<scene_pack::ProxyMeta> two(lights.begin(), lights.begin() + 2);
  const SlotChoice c = masks::compute_slots(b.slot, two, glm::vec3(0.0f));
  EXPECT_EQ(c.slot, (MaskSlots{-2, 0, 1, -1, -1, -1}));
  EXPECT_EQ(c.dirty, 0b111000u);
  const SlotChoice none = masks::compute_slots(c.slot, {}, glm::vec3(0.0f));
  EXPECT_EQ(none.slot, kInitialSlots);
}

TEST(MaskSlots, ScoreIsPowerTimesRadiusSquaredOverDistanceSquared) {
  EXPECT_FLOAT_EQ(masks::light_score({glm::vec3(0.0f, 2.0f, 0.0f), 0.5f, 8.0f}, glm::vec3(0.0f)), 8.0f * 0.25f / 4.0f);
  // A light on the camera divides by the floor 0.001, not 0.
  EXPECT_FLOAT_EQ(masks::light_score({glm::vec3(0.0f), 1.0f, 1.0f}, glm::vec3(0.0f)), 1000.0f);
}

// The round robin of the trace: a proxy slot is re-traced when
// ((s - 1) + 5 - phase) mod 5 < R with phase = (frame * R) mod 5. Over five
// frames every slot comes up R times (every frame from R = 5 on).
TEST(MaskSlots, RoundRobinVisitsEverySlotRTimesInFiveFrames) {
  for (std::uint32_t r : {1u, 2u, 3u, 5u, 9u}) {
    for (std::uint32_t s = 1; s <= 5; ++s) {
      int visits = 0;
      for (std::uint32_t frame = 7; frame < 12; ++frame) {
        const std::uint32_t phase = (frame * r) % 5;
        if (((s - 1) + 5 - phase) % 5 < r) ++visits;
      }
      EXPECT_EQ(visits, static_cast<int>(std::min(r, 5u))) << "R " << r << " slot " << s;
    }
  }
}

// ---- Filter steps ------------------------------------------------------------

TEST(MaskFilterSteps, EveryRequestedIterationRunsWithADoublingStep) {
  EXPECT_TRUE(masks::filter_steps(0).empty());
  EXPECT_TRUE(masks::filter_steps(-3).empty());
  EXPECT_EQ(masks::filter_steps(2), (std::vector<std::int32_t>{1, 2}));
  // Steps wider than any penumbra or than the mask itself still run: such a
  // pass gives lit pixels the occluder distance of their neighbours.
  const std::vector<std::int32_t> sixteen = masks::filter_steps(16);
  ASSERT_EQ(sixteen.size(), 16u);
  EXPECT_EQ(sixteen[6], 64);
  EXPECT_EQ(sixteen[15], 32768);
  // No more than sixteen: a step of 1 << 31 would overflow.
  EXPECT_EQ(masks::filter_steps(40), sixteen);
}

// ---- GPU ---------------------------------------------------------------------

class RecordNode : public RenderNode {
 public:
  explicit RecordNode(std::function<void(ecs::World&, RenderContext&)> f) : f_(std::move(f)) {}
  void run(ecs::World& world, RenderContext& ctx) override { f_(world, ctx); }

 private:
  std::function<void(ecs::World&, RenderContext&)> f_;
};


glm::vec2 unpack(std::uint32_t w) { return glm::unpackHalf2x16(w); }
std::uint32_t pack(float vis, float t) { return glm::packHalf2x16(glm::vec2(vis, std::min(t, kSentinel))); }

// A unit normal along an axis as the octahedral G-buffer stores it (two
// 16-bit snorms in one float's bits); enough for the axis normals used here.
float pack_oct(glm::vec3 n) {
  n /= std::abs(n.x) + std::abs(n.y) + std::abs(n.z);
  auto snorm = [](float v) {
    return static_cast<std::uint32_t>(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v * 32767.0f))));
  };
  glm::vec2 e(n.x, n.y);
  if (n.z < 0.0f) e = (1.0f - glm::abs(glm::vec2(n.y, n.x))) * glm::vec2(n.x >= 0.0f ? 1.0f : -1.0f, n.y >= 0.0f ? 1.0f : -1.0f);
  const std::uint32_t bits = snorm(e.x) | (snorm(e.y) << 16);
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

struct HostPixel {
  glm::vec3 p, n;
  float flag;
};

class MasksGpuTest : public render_test::RenderTest {
 protected:
  static kelvo_core::RenderConfig masks_on(MaskRes res) {
    kelvo_core::RenderConfig c;
    c.mask.shadow_masks = true;
    c.mask.mask_res = res;
    return c;
  }

  // Writes the G-buffer (material 1 everywhere); with `history` also the
  // previous frame's, so that every surface finds itself again.
  void upload_gbuffer(const std::vector<HostPixel>& g, bool history = false) {
    const Scratch& scratch = app->world.resource<Scratch>();
    std::vector<float> gbuf(scratch.gcur.count(), 0.0f);
    const std::size_t stride = gbuf.size() / g.size();  // 6 octahedral, else 8
    ASSERT_TRUE(stride == 6 || stride == 8);
    for (std::size_t i = 0; i < g.size(); ++i) {
      const HostPixel& px = g[i];
      const std::size_t at = stride * i;
      if (stride == 6) {
        const float rec[6] = {px.p.x, px.p.y, px.p.z, 1.0f, pack_oct(px.n), px.flag};
        std::copy(rec, rec + 6, gbuf.begin() + at);
      } else {
        const float rec[8] = {px.p.x, px.p.y, px.p.z, 1.0f, px.n.x, px.n.y, px.n.z, px.flag};
        std::copy(rec, rec + 8, gbuf.begin() + at);
      }
    }
    upload(scratch.gcur, gbuf);
    if (history) upload(scratch.gprev, gbuf);
  }
};

// The filter step, written out once more on the host for slot 0 (the sun).
std::vector<glm::vec2> host_filter_sun(const std::vector<HostPixel>& g, const std::vector<glm::vec2>& in, int w,
                                       int h, int step, const FrameParams& fp, float sigma_n, float sigma_z) {
  const float kernel[3] = {0.375f, 0.25f, 0.0625f};
  auto denoise = [&](int x, int y) { return g[y * w + x].flag == 1.0f || g[y * w + x].flag == 3.0f; };
  auto inside = [&](int x, int y) { return x >= 0 && y >= 0 && x < w && y < h; };
  std::vector<glm::vec2> out(in.size());
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int i = y * w + x;
      const glm::vec2 self = in[i];
      if (!denoise(x, y)) {
        out[i] = self;
        continue;
      }
      const glm::vec3 P = g[i].p, N = g[i].n;
      float hit = self.y;
      if (hit >= kSentinel) {
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx)
            if (inside(x + dx, y + dy) && denoise(x + dx, y + dy)) hit = std::min(hit, in[(y + dy) * w + x + dx].y);
      }
      const float z = std::max(glm::dot(P - fp.cam_pos, fp.fwd), 0.001f);
      const float pixel = 2.0f * z * fp.tan / static_cast<float>(h);
      const float radius = hit >= kSentinel ? 0.0f : 0.017455f * hit;
      const float r = std::clamp(radius / std::max(pixel, 1e-6f), 0.0f, 40.0f);
      if (r < 0.5f) {
        out[i] = self;
        continue;
      }
      const float sigma2 = std::max(r * r * 0.25f, 0.25f);
      float vs = 0.0f, ws = 0.0f;
      for (int dy = -2; dy <= 2; ++dy) {
        for (int dx = -2; dx <= 2; ++dx) {
          const int qx = x + dx * step, qy = y + dy * step;
          if (!inside(qx, qy) || !denoise(qx, qy)) continue;
          const HostPixel& q = g[qy * w + qx];
          const float wgeo = kernel[std::abs(dx)] * kernel[std::abs(dy)] *
                             std::pow(std::max(glm::dot(N, q.n), 0.0f), sigma_n) *
                             std::exp(-std::abs(glm::dot(P - q.p, N)) / (sigma_z + 1e-6f));
          if (wgeo <= 0.0f) continue;
          const float d2 = static_cast<float>((dx * step) * (dx * step) + (dy * step) * (dy * step));
          const float wt = wgeo * std::exp(-d2 / (2.0f * sigma2));
          vs += in[qy * w + qx].x * wt;
          ws += wt;
        }
      }
      out[i] = glm::vec2(ws > 0.0f ? vs / ws : self.x, hit);
    }
  }
  return out;
}

// A narrow step blurs the penumbra; a step wider than the mask blurs nothing
// but still hands lit pixels the nearest occluder distance, so it must run.
class MaskFilterStep : public MasksGpuTest, public testing::WithParamInterface<int> {};

TEST_P(MaskFilterStep, OneFilterStepMatchesTheHostMirror) {
  constexpr int W = 8, H = 4;
  make_app(W, H, masks_on(MaskRes::Full));
  const int kStep = GetParam();
  only_node("under_test", std::make_unique<RecordNode>([kStep](ecs::World& world, RenderContext& ctx) {
    graph::record_dispatch(world, ctx, masks::filter_dispatch(world, kStep));
  }));

  // A wall facing the camera two units away, one column set back 0.3 (an
  // edge the geometric weight must respect) and one sky pixel. A first
  // frame gives the camera basis.
  frame_at(glm::vec3(0.0f));
  const FrameParams cam = app->world.resource<FrameParams>();
  std::vector<HostPixel> g(W * H);
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      HostPixel& px = g[y * W + x];
      px.p = cam.cam_pos + cam.fwd * (x == 5 ? 2.3f : 2.0f) + cam.right * (0.05f * x) + cam.up * (0.05f * y);
      px.n = -cam.fwd;
      px.flag = (x == 7 && y == 3) ? 0.0f : 1.0f;
    }
  }
  upload_gbuffer(g);

  // The sun slot shadowed on the left by an occluder 200 units away (a
  // penumbra of about six mask pixels), lit without occluder on the right;
  // proxy slots hold stale values that the filter must reset (no lights).
  std::vector<std::uint32_t> words(W * H * 6);
  std::vector<glm::vec2> sun(W * H);
  for (int i = 0; i < W * H; ++i) {
    const int x = i % W;
    const bool shadowed = x < 4 || (x == 6 && i / W == 1);
    words[6 * i] = pack(shadowed ? 0.0f : 1.0f, shadowed ? 200.0f : kSentinel);
    sun[i] = unpack(words[6 * i]);
    for (int s = 1; s < 6; ++s) words[6 * i + s] = pack(0.25f, 3.0f);
  }
  upload(app->world.resource<MaskState>().read, words);

  frame_at(glm::vec3(0.0f));
  const std::vector<std::uint32_t> out = read_buffer(app->world.resource<MaskState>().write);
  const FrameParams& fp = app->world.resource<FrameParams>();
  const auto& dn = app->world.resource<kelvo_core::DenoiseConfig>();
  const std::vector<glm::vec2> want = host_filter_sun(g, sun, W, H, kStep, fp, dn.sigma_n, dn.sigma_z);

  int blurred = 0, given_occluder = 0;
  for (int i = 0; i < W * H; ++i) {
    SCOPED_TRACE("pixel " + std::to_string(i));
    const glm::vec2 got = unpack(out[6 * i]);
    const glm::vec2 expect = unpack(pack(want[i].x, want[i].y));
    EXPECT_NEAR(got.x, expect.x, 2e-3f);
    EXPECT_NEAR(got.y, expect.y, 0.05f);
    if (got.x > 0.01f && got.x < 0.99f) ++blurred;
    if (sun[i].y == kSentinel && got.y < kSentinel) ++given_occluder;
    for (int s = 1; s < 6; ++s) {
      const glm::vec2 p = unpack(out[6 * i + s]);
      if (g[i].flag == 0.0f) {
        EXPECT_EQ(out[6 * i + s], words[6 * i + s]) << "a sky pixel is copied";
      } else {
        EXPECT_EQ(p, glm::vec2(1.0f, kSentinel)) << "an empty slot is lit";
      }
    }
  }
  if (kStep < W) {
    EXPECT_GT(blurred, 0) << "the penumbra is wide enough to be filtered";
  }
  EXPECT_GT(given_occluder, 0) << "lit pixels next to the shadow take its occluder distance";
  EXPECT_EQ(gpu::validation_error_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(NarrowAndWiderThanTheMask, MaskFilterStep, testing::Values(2, 16));

TEST_F(MasksGpuTest, MasksOffPlanIsEmptyWithPlaceholderBuffersAndNoDispatch) {
  make_app(20, 9);
  frame_at(glm::vec3(0.0f));
  const MaskPrepared& plan = app->world.resource<MaskPrepared>();
  EXPECT_EQ(plan.slot, (MaskSlots{-1, -1, -1, -1, -1, -1}));
  EXPECT_EQ(plan.dirty, 0u);
  EXPECT_EQ(plan.mask_scale, 1u);
  EXPECT_EQ(plan.mask_w, 20u);
  EXPECT_EQ(plan.mask_h, 9u);
  const MaskState& state = app->world.resource<MaskState>();
  EXPECT_EQ(state.read.count(), 1u);
  EXPECT_EQ(state.write.count(), 1u);
  // The node recorded nothing, so the buffers were not swapped.
  const auto before = state.read.buffer();
  frame_at(glm::vec3(0.0f));
  EXPECT_EQ(app->world.resource<MaskState>().read.buffer(), before);
  EXPECT_EQ(gpu::validation_error_count(), 0u);
}

TEST_F(MasksGpuTest, FreshBuffersRestartTheProxySlotsOnceAndFollowResizesAndTheAutoThreshold) {
  kelvo_core::RenderConfig config = masks_on(MaskRes::Auto);
  config.mask.mask_res_auto_w = 16;
  make_app(16, 9, config);
  lights.nee_lights = {{glm::vec3(0.2f, 1.0f, 0.2f), 0.05f, glm::vec3(1.0f), 1.0f}};
  lights.dirty = true;

  frame_at(glm::vec3(0.0f));
  MaskPrepared plan = app->world.resource<MaskPrepared>();
  EXPECT_EQ(plan.slot, (MaskSlots{-2, 0, -1, -1, -1, -1}));
  EXPECT_EQ(plan.dirty, 0b111110u) << "fresh buffers restart the proxy slots; the sun's bit stays clear";
  EXPECT_EQ(plan.mask_scale, 2u);
  EXPECT_EQ(app->world.resource<MaskState>().read.count(), 8u * 5u * 6u);

  frame_at(glm::vec3(0.0f));
  EXPECT_EQ(app->world.resource<MaskPrepared>().dirty, 0u);
  const FrameParams& fp = app->world.resource<FrameParams>();
  EXPECT_EQ(fp.mask_w, 8u);
  EXPECT_EQ(fp.mask_h, 5u);

  // Moving the Auto threshold above the width makes full-size masks: the
  // buffers follow at once (a half-size buffer would be written past its
  // end). The G-buffer history stays valid, so the new buffers are read as
  // history: they start lit, not shadowed at distance 0 (no pass writes them
  // in this frame, so what they start with can be read back).
  only_node("idle", std::make_unique<RecordNode>([](ecs::World&, RenderContext&) {}));
  app->config_mut<MaskConfig>().mask_res_auto_w = 17;
  frame_at(glm::vec3(0.0f));
  plan = app->world.resource<MaskPrepared>();
  EXPECT_EQ(plan.mask_scale, 1u);
  EXPECT_EQ(plan.dirty, 0b111110u);
  for (const auto* buf : {&app->world.resource<MaskState>().read, &app->world.resource<MaskState>().write}) {
    const std::vector<std::uint32_t> words = read_buffer(*buf);
    ASSERT_EQ(words.size(), 16u * 9u * 6u);
    EXPECT_EQ(std::count(words.begin(), words.end(), pack(1.0f, kSentinel)), std::ptrdiff_t(words.size()));
  }

  // A resize recreates the buffers for the new size and keeps the slots.
  app->resize(40, 20);
  EXPECT_EQ(app->world.resource<MaskState>().read.count(), 40u * 20u * 6u / 4u);
  EXPECT_EQ(app->world.resource<MaskState>().slot, (MaskSlots{-2, 0, -1, -1, -1, -1}));
  frame_at(glm::vec3(0.0f));
  EXPECT_EQ(app->world.resource<MaskPrepared>().dirty, 0b111110u);

  // Changed lights reset the slot table, so the light is assigned afresh.
  lights.nee_lights[0].intensity = 2.0f;
  lights.dirty = true;
  frame_at(glm::vec3(0.0f));
  EXPECT_EQ(app->world.resource<MaskPrepared>().dirty, 1u << 1);
  EXPECT_EQ(gpu::validation_error_count(), 0u);
}

TEST_F(MasksGpuTest, DispatchesNameTheirPipelinesSeedsStepsAndMaskGrid) {
  make_app(20, 9, masks_on(MaskRes::Half));
  frame_at(glm::vec3(0.0f));
  const auto tiny = [&] {
    return render_test::compute_pipeline(device, "#version 460\nlayout(local_size_x = 1) in;\nvoid main() {}\n");
  };
  PipelineSet set;
  set.mask_trace = tiny();
  set.mask_trace_rq = tiny();
  set.mask_filter = tiny();
  app->world.insert_resource(set);

  const Dispatch t = masks::trace_dispatch(app->world);
  EXPECT_EQ(t.pipeline, set.mask_trace);
  EXPECT_EQ(t.push.u_pass_seed, 90u);
  EXPECT_EQ(t.grid, (std::array<std::uint32_t, 2>{2, 1}));  // mask 10 x 5
  EXPECT_EQ(t.label, "shadow_mask");
  app->world.resource_mut<SceneGpu>().write().traversal_rq = true;
  EXPECT_EQ(masks::trace_dispatch(app->world).pipeline, set.mask_trace_rq);
  const Dispatch f = masks::filter_dispatch(app->world, 4);
  EXPECT_EQ(f.pipeline, set.mask_filter);
  EXPECT_EQ(f.push.u_pass_seed, 91u);
  EXPECT_EQ(f.push.u_step, 4);
  EXPECT_EQ(f.label, "shadow_filter");
}

// ---- Trace -------------------------------------------------------------------

// A floor with a roof three voxels up over its left half (x below 0.25).
VoxelGrid roofed_floor() {
  kelvo_core::MaterialRegistry reg;
  reg.add(kelvo_core::Material{});
  reg.add(kelvo_core::Material::diffuse(kelvo_core::Color::gray(0.5f)));
  VoxelGrid g(glm::ivec3(8, 4, 8), glm::vec3(0.0f), std::move(reg));
  for (int z = 0; z < 8; ++z) {
    for (int x = 0; x < 8; ++x) {
      g.voxels[g.index({x, 0, z})] = 1;
      if (x < 4) g.voxels[g.index({x, 3, z})] = 1;
    }
  }
  return g;
}

// The trace pass alone, over 8 x 4 floor points lit from straight above by
// the sun and four small proxy lights: the left four columns lie under the
// roof, whose underside a shadow ray meets 0.124 up; the right four see the
// sky. The points lie close together, so each reprojects onto one of them
// and finds the history that is uploaded before every frame, the same for
// every pixel of a slot; the pass's output is read back from MaskOut.
class MaskTrace : public MasksGpuTest {
 protected:
  static constexpr int W = 8, H = 4;
  static constexpr float kAlpha = 0.25f;
  static constexpr std::uint32_t kRefresh = 2;
  static constexpr float kRoofT = 0.12375f;  // roof underside minus the floor point and its bias

  void SetUp() override {
    MasksGpuTest::SetUp();
    grid = roofed_floor();
    kelvo_core::RenderConfig config = masks_on(MaskRes::Full);
    config.mask.mask_alpha = kAlpha;
    config.mask.mask_refresh = kRefresh;
    config.sky.sun_dir = glm::vec3(0.0f, -1.0f, 0.0f);
    config.sky.sun_color = glm::vec3(1.0f);
    make_app(W, H, config);
    only_node("trace", std::make_unique<RecordNode>([](ecs::World& world, RenderContext& ctx) {
      graph::record_dispatch(world, ctx, masks::trace_dispatch(world));
    }));
    for (int y = 0; y < H; ++y) {
      for (int x = 0; x < W; ++x) {
        const float wx = x < 4 ? 0.14f + 0.02f * x : 0.28f + 0.02f * (x - 4);
        points.push_back({glm::vec3(wx, 1.0f / 16.0f, 0.2f + 0.02f * y), glm::vec3(0.0f, 1.0f, 0.0f), 1.0f});
      }
    }
    // Look at the points from one unit away; the second frame gives the
    // first a previous camera at the same place.
    frame_at(glm::vec3(0.0f));
    cam_pos = glm::vec3(0.24f, 1.0f / 16.0f, 0.23f) - app->world.resource<FrameParams>().fwd;
    frame_at(cam_pos);
  }

  static bool roofed(int i) { return i % W < 4; }

  // One frame of the trace over the points; `prev_flag` is the hit flag of
  // the previous G-buffer (1 as now: history valid). Returns MaskOut.
  std::vector<std::uint32_t> trace(float prev_flag = 1.0f) {
    std::vector<HostPixel> prev = points;
    for (HostPixel& px : prev) px.flag = prev_flag;
    upload_gbuffer(prev, true);
    upload_gbuffer(points);
    std::vector<std::uint32_t> words(W * H * 6);
    for (int i = 0; i < W * H; ++i)
      for (int s = 0; s < 6; ++s) words[6 * i + s] = pack(history[s].x, history[s].y);
    upload(app->world.resource<MaskState>().read, words);
    frame_at(cam_pos);
    return read_buffer(app->world.resource<MaskState>().write);
  }

  // The ray of slot s at pixel i, and that ray blended into the history.
  static glm::vec2 traced(int i) { return roofed(i) ? glm::vec2(0.0f, kRoofT) : glm::vec2(1.0f, kSentinel); }
  glm::vec2 blended(int i, int s) const {
    const glm::vec2 h = history[s], r = traced(i);
    float t = h.y + (r.y - h.y) * kAlpha;
    if (r.y == kSentinel) t = h.y;  // an unblocked ray leaves the occluder distance alone
    else if (h.y == kSentinel) t = r.y;
    return {h.x + (r.x - h.x) * kAlpha, t};
  }

  static void expect_word(std::uint32_t got_word, glm::vec2 want, const std::string& what) {
    const glm::vec2 got = unpack(got_word);
    EXPECT_NEAR(got.x, want.x, 2e-3f) << what;
    if (want.y == kSentinel) {
      EXPECT_EQ(got.y, kSentinel) << what;
    } else {
      EXPECT_NEAR(got.y, want.y, 0.01f * want.y + 2e-3f) << what;
    }
  }

  std::vector<HostPixel> points;
  glm::vec3 cam_pos{0.0f};
  // Per slot: seen shadowed before (slots 0, 1, 3, 4), only ever lit (2),
  // and an empty slot's stale word (5).
  std::array<glm::vec2, 6> history{glm::vec2(0.5f, 0.3f),  glm::vec2(0.5f, 0.3f), glm::vec2(1.0f, kSentinel),
                                   glm::vec2(0.0f, 0.1f),  glm::vec2(0.75f, 0.5f), glm::vec2(0.25f, 2.0f)};
};

TEST_F(MaskTrace, NewSlotsStartOverThenFollowTheRoundRobinAndBlendOnlyRealOccluderDistances) {
  // Four lights, brightest first, so slots 1..4 hold lights 0..3 and slot 5
  // stays empty; they arrive now, so the four slots are dirty.
  for (int k = 0; k < 4; ++k)
    lights.nee_lights.push_back({glm::vec3(0.24f, 3.0f, 0.23f), 0.01f, glm::vec3(1.0f), float(4 - k)});
  lights.dirty = true;
  std::vector<std::uint32_t> out = trace();
  ASSERT_EQ(app->world.resource<MaskPrepared>().slot, (MaskSlots{-2, 0, 1, 2, 3, -1}));
  ASSERT_EQ(app->world.resource<MaskPrepared>().dirty, 0b11110u);
  for (int i = 0; i < W * H; ++i) {
    const std::string at = "pixel " + std::to_string(i) + " slot ";
    expect_word(out[6 * i], blended(i, 0), at + "0: the sun blends every frame");
    for (int s = 1; s <= 4; ++s) expect_word(out[6 * i + s], traced(i), at + std::to_string(s) + ": dirty");
    EXPECT_EQ(out[6 * i + 5], pack(1.0f, kSentinel)) << at << "5: empty";
  }

  // Five quiet frames: each proxy slot is re-traced and blended in the
  // frames the round robin names (R of every five) and otherwise keeps its
  // history word bit for bit.
  std::array<int, 6> refreshed{};
  for (int f = 0; f < 5; ++f) {
    out = trace();
    ASSERT_EQ(app->world.resource<MaskPrepared>().dirty, 0u);
    const std::uint32_t phase = (app->world.resource<EngineContext>().frame * kRefresh) % 5;
    for (int s = 1; s <= 4; ++s) {
      const bool due = (std::uint32_t(s - 1) + 5 - phase) % 5 < kRefresh;
      if (out[6 * 0 + s] != pack(history[s].x, history[s].y)) ++refreshed[s];
      for (int i = 0; i < W * H; ++i) {
        const std::string what = "frame " + std::to_string(f) + " pixel " + std::to_string(i) + " slot " +
                                 std::to_string(s) + (due ? " due" : " kept");
        if (due) {
          expect_word(out[6 * i + s], blended(i, s), what);
        } else {
          EXPECT_EQ(out[6 * i + s], pack(history[s].x, history[s].y)) << what;
        }
      }
    }
    for (int i = 0; i < W * H; ++i) expect_word(out[6 * i], blended(i, 0), "sun, pixel " + std::to_string(i));
  }
  // Pixel 0 lies under the roof: a blend there always changes the word.
  for (int s = 1; s <= 4; ++s) EXPECT_EQ(refreshed[s], int(kRefresh)) << "slot " << s;

  // Without history (the surface was something else last frame) every slot,
  // the sun's included, stores its new ray alone.
  out = trace(3.0f);
  for (int i = 0; i < W * H; ++i)
    for (int s = 0; s <= 4; ++s) expect_word(out[6 * i + s], traced(i), "no history, slot " + std::to_string(s));
  EXPECT_EQ(gpu::validation_error_count(), 0u);
}

// ---- Shading through the masks -----------------------------------------------

// maskGather and maskedDirect inside the shading pass's own source, one
// invocation per render pixel: the gathered visibilities, the masked direct
// light and sun, the unmasked sun and each light's unshadowed contribution.
const char* const kMaskedDirectBody = R"(
layout(std430, set = 0, binding = 11) writeonly buffer TestOut { float outv[]; };
void main() {
  uvec2 pix = gl_GlobalInvocationID.xy;
  if (pix.x >= uint(uResolution.x) || pix.y >= uint(uResolution.y)) return;
  uint idx = uint(pixelIndex(pix));
  vec3 P = gPos(idx);
  vec3 N = gNrm(idx);
  uint mat = uint(gMat(idx));
  uint rng = seedFrom(pix, uFrame * 16u + uPassSeed);
  uint o = idx * 39u;
  float vis[MASK_SLOTS];
  maskGather(idx, P, N, vis);
  for (int s = 0; s < MASK_SLOTS; ++s) outv[o + uint(s)] = vis[s];
  vec3 sun;
  vec3 direct = maskedDirect(idx, P, N, mat, rng, sun);
  vec3 L = -uSunDir;
  vec3 open = dot(N, L) > 0.0 ? evalBRDF(N, L, viewDir(P), getMaterial(mat)) * uSunColor : vec3(0.0);
  for (int c = 0; c < 3; ++c) {
    outv[o + 6u + uint(c)] = direct[c];
    outv[o + 9u + uint(c)] = sun[c];
    outv[o + 12u + uint(c)] = open[c];
  }
  for (int i = 0; i < 8; ++i) {
    vec3 ci = lightContribution(i, P, N, mat);
    for (int c = 0; c < 3; ++c) outv[o + 15u + uint(3 * i + c)] = ci[c];
  }
}
)";

double luma(glm::dvec3 c) { return 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b; }

// Eight coloured lights over a floor patch at y = 0.2 with nothing between:
// five take slots; two more and a faint one under the floor (no light from
// it reaches the floor, only the wall pixel) form the tail. The G-buffer has a
// step down (column 5), a wall pixel facing +x (2, 1) and a sky pixel
// (6, 2), which is the texel of a half-size mask pixel.
class MaskedDirect : public MasksGpuTest, public testing::WithParamInterface<MaskRes> {
 protected:
  static constexpr int W = 8, H = 4, kLights = 8, kStride = 39;

  void SetUp() override {
    MasksGpuTest::SetUp();
    kelvo_core::RenderConfig config = masks_on(GetParam());
    config.sky.sun_dir = glm::normalize(glm::vec3(-0.3f, -1.0f, -0.2f));
    config.sky.sun_color = glm::vec3(0.9f, 0.8f, 0.7f);
    make_app(W, H, config);
    for (int i = 0; i < kLights; ++i) {
      const bool under = i == kLights - 1;
      lights.nee_lights.push_back({glm::vec3(0.05f + 0.06f * i, under ? -0.6f : 0.8f + 0.05f * i, 0.1f + 0.03f * i),
                                   0.02f, glm::vec3(1.0f, 0.5f + 0.05f * i, 0.2f + 0.1f * i),
                                   under ? 0.1f : 1.0f + 0.3f * i});
    }
    lights.dirty = true;
    for (int y = 0; y < H; ++y) {
      for (int x = 0; x < W; ++x) {
        HostPixel px{glm::vec3(0.1f + 0.04f * x, x == 5 ? 0.15f : 0.2f, 0.1f + 0.04f * y), glm::vec3(0, 1, 0), 1.0f};
        if (x == 2 && y == 1) px.n = glm::vec3(1, 0, 0);
        if (x == 6 && y == 2) px.flag = 0.0f;
        g.push_back(px);
      }
    }
    kelvo_render::Dispatch d;
    const SpecConfig& spec = app->world.resource<SpecConfig>();
    const std::string defines = pipelines::pipeline_specs(spec, false, true, false, false).shade.defines;
    d.pipeline = pipelines::compile_source(device, assemble(defines, includes(PassBody::Shade), kMaskedDirectBody),
                                           false);
    out = gpu::Subbuffer<float>::create(device, std::size_t{W} * H * kStride,
                                        VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT)
              .value_or_fatal();
    d.cin = app->world.resource<Scratch>().sv_a;
    d.cout = out;
    d.label = "masked_direct";
    only_node("masked_direct", std::make_unique<RecordNode>([d](ecs::World& world, RenderContext& ctx) {
      graph::record_dispatch(world, ctx, d);
    }));
  }

  // The visibility stored for slot s at mask pixel m.
  static float stored_vis(int m, int s) { return unpack(pack(std::fmod(0.37f * m + 0.23f * s + 0.1f, 1.0f), 1.0f)).x; }

  // maskGather written out once more: the pixel's own mask pixel at full
  // size; at half size the 2 x 2 mask pixels around it, bilinear and
  // weighted by how well their geometry matches, or the nearest one when
  // none of them is a surface.
  std::array<float, 6> host_gather(int x, int y, int mw, int mh, int scale) const {
    std::array<float, 6> v{};
    if (scale == 1) {
      for (int s = 0; s < 6; ++s) v[s] = stored_vis(y * mw + x, s);
      return v;
    }
    const HostPixel& self = g[y * W + x];
    const glm::vec2 h = (glm::vec2(x, y) + 0.5f) / 2.0f - 0.5f, base = glm::floor(h), f = h - base;
    std::array<double, 6> sum{};
    double wsum = 0.0;
    for (int j = 0; j < 2; ++j) {
      for (int i = 0; i < 2; ++i) {
        const glm::ivec2 q = glm::ivec2(base) + glm::ivec2(i, j);
        if (q.x < 0 || q.y < 0 || q.x >= mw || q.y >= mh) continue;
        const HostPixel& t = g[std::min(q.y * 2, H - 1) * W + std::min(q.x * 2, W - 1)];
        if (t.flag != 1.0f) continue;
        const double bw = (i == 0 ? 1.0 - f.x : f.x) * (j == 0 ? 1.0 - f.y : f.y);
        const double w = bw * std::pow(std::max(glm::dot(self.n, t.n), 0.0f), 8.0) *
                             std::exp(-std::abs(glm::dot(self.p - t.p, self.n)) / (2.0 / 16.0 + 1e-6)) +
                         1e-4;
        for (int s = 0; s < 6; ++s) sum[s] += w * stored_vis(q.y * mw + q.x, s);
        wsum += w;
      }
    }
    const glm::ivec2 near = glm::clamp(glm::ivec2(h + 0.5f), glm::ivec2(0), glm::ivec2(mw - 1, mh - 1));
    for (int s = 0; s < 6; ++s)
      v[s] = wsum > 0.0 ? float(sum[s] / wsum) : stored_vis(near.y * mw + near.x, s);
    return v;
  }

  std::vector<HostPixel> g;
  gpu::Subbuffer<float> out;
};

TEST_P(MaskedDirect, SlottedLightsThroughTheirMaskAndOneTailRayForTheRest) {
  frame_at(glm::vec3(0.2f, 0.5f, 1.5f));  // takes the lights and picks the slots
  const MaskPrepared& plan = app->world.resource<MaskPrepared>();
  const int mw = int(plan.mask_w), mh = int(plan.mask_h), scale = int(plan.mask_scale);
  ASSERT_EQ(scale, GetParam() == MaskRes::Half ? 2 : 1);
  std::array<bool, kLights> slotted{};
  for (int s = 1; s < 6; ++s) {
    ASSERT_GE(plan.slot[s], 0);
    slotted[plan.slot[s]] = true;
  }
  ASSERT_FALSE(slotted[kLights - 1]) << "the light under the floor is too faint for a slot";

  std::vector<std::uint32_t> words(std::size_t(mw) * mh * 6);
  for (int m = 0; m < mw * mh; ++m)
    for (int s = 0; s < 6; ++s) words[6 * m + s] = pack(stored_vis(m, s), 1.0f);
  upload(app->world.resource<MaskState>().read, words);
  upload_gbuffer(g);
  frame_at(glm::vec3(0.2f, 0.5f, 1.5f));
  const std::vector<float> r = read_buffer(out);

  std::array<int, kLights> picked{};
  for (int i = 0; i < W * H; ++i) {
    if (g[i].flag != 1.0f) continue;
    SCOPED_TRACE("pixel " + std::to_string(i));
    const float* o = r.data() + std::size_t(i) * kStride;
    const std::array<float, 6> want_vis = host_gather(i % W, i / W, mw, mh, scale);
    for (int s = 0; s < 6; ++s) EXPECT_NEAR(o[s], want_vis[s], 1e-4f) << "slot " << s;
    auto vec = [&](int at) { return glm::dvec3(o[at], o[at + 1], o[at + 2]); };
    const glm::dvec3 direct = vec(6), sun = vec(9), open_sun = vec(12);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(sun[c], open_sun[c] * o[0], 1e-6 + 1e-5 * open_sun[c]);

    // The slotted lights times their visibility; what is left is the tail.
    glm::dvec3 tail = direct;
    for (int s = 1; s < 6; ++s) tail -= vec(15 + 3 * plan.slot[s]) * double(o[s]);
    double total = 0.0;
    for (int l = 0; l < kLights; ++l)
      if (!slotted[l]) total += luma(vec(15 + 3 * l));
    ASSERT_GT(total, 0.0);
    if (g[i].n.y > 0.0f) {
      EXPECT_EQ(luma(vec(15 + 3 * (kLights - 1))), 0.0) << "nothing reaches the floor from under it";
    }
    // One unslotted light, weighted by the total over its own share.
    int which = -1;
    for (int l = 0; l < kLights; ++l) {
      const double p = luma(vec(15 + 3 * l));
      if (slotted[l] || p <= 0.0) continue;
      const glm::dvec3 want = vec(15 + 3 * l) * (total / p);
      if (glm::all(glm::lessThanEqual(glm::abs(tail - want), 1e-4 * glm::abs(want) + 1e-6))) which = l;
    }
    ASSERT_GE(which, 0) << "tail (" << tail.r << ", " << tail.g << ", " << tail.b << ") is no single light";
    ++picked[which];
  }
  for (int l = 0; l < kLights - 1; ++l)
    if (!slotted[l]) {
      EXPECT_GT(picked[l], 0) << "tail light " << l << " is never drawn";
    }
  EXPECT_EQ(gpu::validation_error_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(FullAndHalfSize, MaskedDirect, testing::Values(MaskRes::Full, MaskRes::Half));

}  // namespace
