/*
 * Checks the renderer's per-frame scratch storage. First the pure size arithmetic of
 * ScratchSizes::of and buffers::render_dims is checked against tables. Then, through a RenderTest
 * app, it checks the buffer counts that result, zero fill, the ping-pong history swaps and the
 * binding numbers offered for descriptor writes.
 */
#include <gtest/gtest.h>

#include "render/renderer/buffers.hpp"
#include "render/renderer/scratch.hpp"
#include "render/render_fixture.hpp"

namespace {

using namespace kelvo_render;
using render_test::RenderTest;

TEST(ScratchSizes, Table) {
  struct Case {
    uint32_t w, h;
    bool oct;
    uint64_t n, g, nh, t;
  };
  // The rows fit n = w·h, g = n×6 with oct and n×8 without, nh = ceil(w/2)·ceil(h/2) and t =
  // ceil(w/3)·ceil(h/3). For example, 7×5 gives nh = 4·3 = 12 and t = 3·2 = 6. The 0×0 row holds n
  // and t at 1 but lets nh fall to 0.
  const Case cases[] = {
      {1, 1, true, 1, 6, 1, 1},       {5, 3, true, 15, 90, 6, 2},   {5, 3, false, 15, 120, 6, 2},
      {7, 5, false, 35, 280, 12, 6},  {7, 5, true, 35, 210, 12, 6}, {0, 0, true, 1, 6, 0, 1},
      {1920, 1080, true, 2073600, 12441600, 518400, 230400},
  };
  for (const Case& c : cases) {
    const ScratchSizes z = ScratchSizes::of(c.w, c.h, c.oct);
    EXPECT_EQ(z.n, c.n) << c.w << "x" << c.h;
    EXPECT_EQ(z.g, c.g) << c.w << "x" << c.h;
    EXPECT_EQ(z.nh, c.nh) << c.w << "x" << c.h;
    EXPECT_EQ(z.t, c.t) << c.w << "x" << c.h;
  }
}

TEST(RenderDims, ScaleRoundsAndNeverReachesZero) {
  struct Case {
    uint32_t w, h;
    float scale;
    uint32_t rw, rh;
  };
  // Halves round up: 3×5 at 0.5 is 1.5 and 2.5, which gives 2×3. A nonzero side stays at least 1
  // even at scale 0, while a 0×0 input stays 0×0.
  const Case cases[] = {
      {1920, 1080, 0.5f, 960, 540}, {1920, 1080, 1.0f, 1920, 1080}, {1, 1, 0.3333f, 1, 1},
      {0, 0, 1.0f, 0, 0},           {3, 5, 0.5f, 2, 3},             {10, 10, 0.0f, 1, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(buffers::render_dims(c.w, c.h, c.scale), std::make_pair(c.rw, c.rh)) << c.w << "x" << c.h << "@"
                                                                                    << c.scale;
}

TEST_F(RenderTest, ScratchBuffersAreSizedAndZeroFilled) {
  for (bool oct : {true, false}) {
    kelvo_core::RenderConfig config;
    config.spec.gbuf_oct = oct;
    make_app(5, 3, config);
    const Scratch& s = app->world.resource<Scratch>();
    // 5×3 is 15 pixels. gmod stays 15×6 whatever oct is, and sv_a and mom_cur hold 4 per pixel.
    // svh_b and geo_h hold 4 and 3 per cell of the 6-cell half grid, and grad has t = 2 entries.
    const size_t per_px = oct ? 6 : 8;
    EXPECT_EQ(s.gcur.count(), 15 * per_px);
    EXPECT_EQ(s.gprev.count(), 15 * per_px);
    EXPECT_EQ(s.gmod.count(), 90u);
    EXPECT_EQ(s.sv_a.count(), 60u);
    EXPECT_EQ(s.svh_b.count(), 24u);
    EXPECT_EQ(s.geo_h.count(), 18u);
    EXPECT_EQ(s.mom_cur.count(), 60u);
    EXPECT_EQ(s.luma_prev.count(), 15u);
    EXPECT_EQ(s.grad.count(), 2u);
    EXPECT_EQ(s.out_view->format(), VK_FORMAT_R8G8B8A8_UNORM);
    const std::vector<float> g = read_buffer(s.gcur);
    EXPECT_TRUE(std::all_of(g.begin(), g.end(), [](float v) { return v == 0.0f; }));
  }
}

TEST_F(RenderTest, HistoryPairsSwapOncePerFrame) {
  make_app(2, 2);
  // Yields an empty pointer when the binding is not offered, so a missing binding compares as
  // null.
  auto bound_at = [&](uint32_t binding) {
    for (const auto& [n, w] : scratch::scratch_binding_candidates(app->world))
      if (n == binding) return w.buffer;
    return std::shared_ptr<gpu::Buffer>();
  };
  const auto gcur = bound_at(4), gprev = bound_at(5), hist_prev = bound_at(12), taa_cur = bound_at(31);
  const auto gmod = bound_at(22);
  const auto sv_a = app->world.resource<Scratch>().sv_a.buffer();
  auto target = make_image(2, 2);
  frame(target);
  EXPECT_EQ(bound_at(5), gcur);  // what the frame wrote as current is read as previous
  EXPECT_EQ(bound_at(4), gprev);
  EXPECT_EQ(bound_at(13), hist_prev);
  EXPECT_EQ(bound_at(30), taa_cur);
  EXPECT_EQ(bound_at(22), gmod);  // single-buffered ones stay
  EXPECT_EQ(app->world.resource<Scratch>().sv_a.buffer(), sv_a);
  // A second frame swaps each pair back, so current and previous alternate every frame.
  frame(target);
  EXPECT_EQ(bound_at(5), gprev);
  EXPECT_EQ(bound_at(4), gcur);
}

TEST_F(RenderTest, ScratchOffersItsBindingsInOrder) {
  make_app(2, 2);
  std::vector<uint32_t> numbers;
  VkDescriptorType out_view_type = VK_DESCRIPTOR_TYPE_MAX_ENUM;
  for (const auto& [n, w] : scratch::scratch_binding_candidates(app->world)) {
    numbers.push_back(n);
    if (n == 21) out_view_type = w.type;
  }
  EXPECT_EQ(numbers, (std::vector<uint32_t>{32, 4, 5, 12, 13, 14, 15, 21, 22, 26, 27, 28, 30, 31}));
  EXPECT_EQ(out_view_type, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE);
}

}  // namespace
