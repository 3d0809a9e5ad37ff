/*
 * Tests the GPU timing helpers and how they are wired into the renderer. The helpers build a mask
 * from the count of valid timestamp bits and turn tick differences under that mask into
 * milliseconds. They sum each frame's intervals under the label that closes them, fold those sums
 * into a running average, and print a table on report frames. Timing::absorb chains the last three
 * steps for one frame's stamps and labels. The fixture tests run whole frames with a node that
 * dispatches under fixed labels. They check the stamps each frame wrote, the stamps left pending
 * for the next frame's read, and the stage order of the timing systems.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "render/renderer/frame.hpp"
#include "render/renderer/graph.hpp"
#include "render/renderer/timing.hpp"
#include "render/render_fixture.hpp"

namespace {

using namespace kelvo_render;
using render_test::RenderTest;

// The low 36 bits set, 2^36 - 1. Tests below also use it as the wrap point of a counter narrower
// than 64 bits.
constexpr std::uint64_t kMask36 = (std::uint64_t{1} << 36) - 1;

TEST(TimingMask, FromValidBits) {
  EXPECT_EQ(timing::valid_mask(36), kMask36);
  EXPECT_EQ(timing::valid_mask(1), 1u);
  // 63 and 64 are the edges near the word width. 64 must give all ones, which (1 << 64) - 1 cannot
  // give because a shift by the full width is undefined in C++.
  EXPECT_EQ(timing::valid_mask(63), ~std::uint64_t{0} >> 1);
  EXPECT_EQ(timing::valid_mask(64), ~std::uint64_t{0});
}

// A family with no valid timestamp bits has no timestamps: timing is off with
// one line, rather than on with meaningless stamps.
TEST_F(RenderTest, NoValidTimestampBitsMeansNoTiming) {
  // Both creations write to stderr. Capturing around them lets the test check the two messages in
  // the order they were written.
  testing::internal::CaptureStderr();
  const std::optional<Timing> none = Timing::create(device, 0);
  const std::optional<Timing> some = Timing::create(device, 36);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(none);
  ASSERT_TRUE(some);
  EXPECT_EQ(some->valid_mask, kMask36);
  // rfind with start 0 returns 0 only if the text begins with this prefix. The period printed
  // after "timestamp_period=" depends on the device, so only the start of that line is pinned.
  EXPECT_EQ(err.rfind("[GPU_TIMING] unavailable — the queue family reports no valid timestamp bits; running "
                      "without GPU timing\n[GPU_TIMING] on — timestamp_period=",
                      0),
            0u)
      << err;
}

TEST(TimingInterval, TicksTimesPeriodInMilliseconds) {
  struct Case {
    const char* what;
    std::uint64_t earlier, later, mask;
    float period_ns;
    double ms;
  };
  // Worked cases. "plain": (3,001,000 - 1,000) ticks × 1 ns = 3 ms. "bits above the mask": the
  // masked stamps are 100 and 2,000,100, giving 2 ms. "full 64 bits": 2,000,000 ticks up to the
  // wrap plus 1,000,000 after it give 3 ms.
  const Case cases[] = {
      {"plain", 1000, 3'001'000, ~std::uint64_t{0}, 1.0f, 3.0},
      {"period scales", 0, 1'000'000, ~std::uint64_t{0}, 83.333336f, 83.333336},
      {"zero interval", 77, 77, kMask36, 52.08f, 0.0},
      {"bits above the mask ignored", (std::uint64_t{5} << 40) | 100, (std::uint64_t{9} << 40) | 2'000'100, kMask36,
       1.0f, 2.0},
      // The 36-bit counter passes 2^36 between the stamps: 1,000 ticks
      // up to the wrap to 0, then 500,000 more.
      {"wrap under a 36-bit mask", kMask36 - 999, 500'000, kMask36, 1.0f, 0.501},
      {"wrap of the full 64 bits", ~std::uint64_t{0} - 1'999'999, 1'000'000, ~std::uint64_t{0}, 1.0f, 3.0},
  };
  // The tolerance is 1e-6 ms absolute below 1 ms and relative above it, so the 83 ms case is held
  // to the same relative precision.
  for (const Case& c : cases)
    EXPECT_NEAR(timing::interval_ms(c.earlier, c.later, c.mask, c.period_ns), c.ms, 1e-6 * std::max(1.0, c.ms))
        << c.what;
}

TEST(TimingFrameSums, IntervalsGoToTheClosingLabelAndRepeatsAreSummed) {
  // ns = ticks with period 1; 1 ms = 1e6 ticks.
  const std::vector<std::uint64_t> t = {0, 1'000'000, 1'500'000, 2'000'000, 4'000'000, 4'250'000};
  // Interval i runs from stamp i-1 to stamp i and is credited to labels[i]. "start" only opens the
  // first interval and never receives time.
  const std::vector<std::string> labels = {"start", "initial", "atrous", "atrous", "present", "atrous"};
  // Expected: initial 1 ms; atrous 0.5 (1.0→1.5) + 0.5 (1.5→2.0) + 0.25 (4.0→4.25) = 1.25 ms;
  // present 2 ms. The late atrous adds to its existing entry, and entries keep the order in which
  // labels first appear.
  const auto sums = timing::frame_sums(t, labels, ~std::uint64_t{0}, 1.0f);
  ASSERT_EQ(sums.size(), 3u);
  EXPECT_EQ(sums[0].first, "initial");
  EXPECT_NEAR(sums[0].second, 1.0, 1e-12);
  EXPECT_EQ(sums[1].first, "atrous");
  EXPECT_NEAR(sums[1].second, 0.5 + 0.5 + 0.25, 1e-12);
  EXPECT_EQ(sums[2].first, "present");
  EXPECT_NEAR(sums[2].second, 2.0, 1e-12);

  // One stamp or none forms no interval, so the result is empty.
  EXPECT_TRUE(timing::frame_sums({5}, {"start"}, ~std::uint64_t{0}, 1.0f).empty());
  EXPECT_TRUE(timing::frame_sums({}, {}, ~std::uint64_t{0}, 1.0f).empty());
}

TEST(TimingEma, FirstValueThenAStepOfOneTenth) {
  struct Case {
    const char* what;
    std::vector<std::vector<std::pair<std::string, double>>> frames;
    std::map<std::string, double> ema;
    std::vector<std::string> order;
  };
  // Each row gives the frame sums folded in turn, then the expected averages and the expected
  // first-seen order. For example, the second frame gives 0.9 × 4 + 0.1 × 14 = 5.0.
  const Case cases[] = {
      {"first sight stores the sum", {{{"a", 4.0}}}, {{"a", 4.0}}, {"a"}},
      {"second frame moves a tenth", {{{"a", 4.0}}, {{"a", 14.0}}}, {{"a", 0.9 * 4.0 + 0.1 * 14.0}}, {"a"}},
      {"a frame without the label keeps it", {{{"a", 2.0}, {"b", 1.0}}, {{"b", 3.0}}},
       {{"a", 2.0}, {"b", 0.9 * 1.0 + 0.1 * 3.0}}, {"a", "b"}},
      {"order is first appearance", {{{"z", 1.0}}, {{"a", 1.0}, {"z", 1.0}}}, {{"z", 1.0}, {"a", 1.0}}, {"z", "a"}},
      {"an empty frame changes nothing", {{{"a", 2.0}}, {}}, {{"a", 2.0}}, {"a"}},
  };
  for (const Case& c : cases) {
    std::map<std::string, double> ema;
    std::vector<std::string> order;
    // ema and order are fresh for each case, so no case sees another's labels.
    for (const auto& f : c.frames) timing::fold_ema(ema, order, f);
    ASSERT_EQ(ema.size(), c.ema.size()) << c.what;
    for (const auto& [k, v] : c.ema) EXPECT_NEAR(ema.at(k), v, 1e-12) << c.what << " " << k;
    EXPECT_EQ(order, c.order) << c.what;
  }
}

TEST(TimingReport, DueEveryHundredthFrameButNotZero) {
  // 4,294,967,200 is the largest multiple of 100 that fits in uint32. 4,294,967,295, the top of
  // the range, is not a multiple.
  for (std::uint32_t f : {100u, 200u, 300u, 4'294'967'200u}) EXPECT_TRUE(timing::report_due(f)) << f;
  for (std::uint32_t f : {0u, 1u, 99u, 101u, 150u, 4'294'967'295u}) EXPECT_FALSE(timing::report_due(f)) << f;
}

TEST(TimingReport, TableOfAveragesAndShares) {
  const std::map<std::string, double> ema = {{"initial", 1.0}, {"a_label_longer_than_15", 2.0}, {"shade", 1.0}};
  const std::vector<std::string> order = {"shade", "a_label_longer_than_15", "initial"};
  // Rows follow order, not the map's sorted keys. Shares are each value over the total of 4 ms. A
  // label wider than the name column pushes its numbers right and is not cut.
  EXPECT_EQ(timing::report(200, ema, order),
            "\n[GPU_TIMING] per-pass GPU time (EMA), frame 200:\n"
            "  shade             1.000 ms   25.0%\n"
            "  a_label_longer_than_15   2.000 ms   50.0%\n"
            "  initial           1.000 ms   25.0%\n"
            "  TOTAL             4.000 ms  (GPU work / frame)\n");

  // Nothing measured yet: shares read 0.0%, not nan.
  EXPECT_EQ(timing::report(100, {{"start", 0.0}}, {"start"}),
            "\n[GPU_TIMING] per-pass GPU time (EMA), frame 100:\n"
            "  start             0.000 ms    0.0%\n"
            "  TOTAL             0.000 ms  (GPU work / frame)\n");
  // No labels yet: the total reads 0.000, never -0.000.
  EXPECT_EQ(timing::report(300, {}, {}),
            "\n[GPU_TIMING] per-pass GPU time (EMA), frame 300:\n"
            "  TOTAL             0.000 ms  (GPU work / frame)\n");
}

TEST(TimingReport, SharesAddUpToAHundred) {
  const std::map<std::string, double> ema = {{"a", 0.123}, {"b", 3.3}, {"c", 0.77}, {"d", 1.0 / 3.0}};
  // The shares are printed to one decimal each, so four of them can miss 100 by a few tenths. The
  // 0.2 tolerance allows for that.
  const std::string text = timing::report(100, ema, {"a", "b", "c", "d"});
  std::istringstream in(text);
  std::string line;
  double shares = 0.0;
  int rows = 0;
  while (std::getline(in, line)) {
    // Only pass rows end in '%'. The header, the TOTAL row and the blank first line are skipped.
    if (line.empty() || line.back() != '%') continue;
    // The share is the text after the last "ms". std::stod reads past the spaces and stops at the
    // '%'.
    shares += std::stod(line.substr(line.rfind("ms") + 2));
    ++rows;
  }
  EXPECT_EQ(rows, 4);
  EXPECT_NEAR(shares, 100.0, 0.2);
}

TEST(TimingAbsorb, FoldsFramesAndReportsOnlyOnReportFrames) {
  Timing t;
  t.period_ns = 10.0f;
  t.valid_mask = kMask36;
  // Frame 99: only "start" (no interval) changes nothing.
  EXPECT_FALSE(t.absorb(99, {123}, {"start"}));
  EXPECT_TRUE(t.ema.empty());
  // 100,000 ticks of 10 ns = 1 ms, across the counter's wrap.
  const std::optional<std::string> r = t.absorb(100, {kMask36 - 49'999, 50'000}, {"start", "pass"});
  ASSERT_TRUE(r);
  EXPECT_NE(r->find("frame 100:"), std::string::npos);
  EXPECT_NE(r->find("  pass              1.000 ms  100.0%\n"), std::string::npos) << *r;
  EXPECT_NEAR(t.ema.at("pass"), 1.0, 1e-9);
  // 1,100,000 ticks × 10 ns = 11 ms, giving an average of 0.9 × 1 + 0.1 × 11 = 2.0. Frame 101 is
  // not a report frame, so it returns nothing.
  EXPECT_FALSE(t.absorb(101, {0, 1'100'000}, {"start", "pass"}));
  EXPECT_NEAR(t.ema.at("pass"), 0.9 * 1.0 + 0.1 * 11.0, 1e-9);
  // "start" closes no interval, so it never enters order.
  EXPECT_EQ(t.order, std::vector<std::string>{"pass"});
}

// Dispatches a trivial compute shader under fixed labels and notes how many
// stamps the frame held afterwards.
class LabelledNode : public RenderNode {
 public:
  LabelledNode(std::shared_ptr<gpu::ComputePipeline> p, std::vector<std::string> labels,
               std::shared_ptr<std::vector<std::uint32_t>> seen)
      : pipeline_(std::move(p)), labels_(std::move(labels)), seen_(std::move(seen)) {}
  void run(ecs::World& world, RenderContext& ctx) override {
    // One 4×1 dispatch per label. With timing on, the fixture expects each dispatch to add one
    // stamp after the frame's "start" stamp.
    for (const std::string& label : labels_) graph::record_dispatch(world, ctx, Dispatch{pipeline_, {}, {}, {}, {4, 1}, label});
    // ts_idx is read after all dispatches. The tests expect 6 with timing on ("start" plus five
    // labels) and 0 with it off.
    seen_->push_back(ctx.ts_idx);
  }

 private:
  std::shared_ptr<gpu::ComputePipeline> pipeline_;
  std::vector<std::string> labels_;
  // Shared with the fixture, so the counts outlive the node, which is consumed along with its
  // graph.
  std::shared_ptr<std::vector<std::uint32_t>> seen_;
};

class TimingApp : public RenderTest {
 protected:
  // Builds a 4×4 app with timing on or off, then runs the given number of frames on one 4×4
  // target. Returns the stamp count seen in each frame.
  std::shared_ptr<std::vector<std::uint32_t>> run_frames(bool gpu_timing, int frames) {
    kelvo_core::RenderConfig config;
    config.timing.gpu_timing = gpu_timing;
    make_app(4, 4, config);
    // A minimal compute shader that writes shared memory and hits a barrier, so each dispatch is
    // real GPU work.
    auto pipeline = render_test::compute_pipeline(device, R"(#version 450
layout(local_size_x = 64) in;
shared float s[64];
void main() { s[gl_LocalInvocationIndex] = float(gl_GlobalInvocationID.x); barrier(); }
)");
    auto seen = std::make_shared<std::vector<std::uint32_t>>();
    // Only the labelled node runs: the frame's stamps are exactly its own.
    RenderGraph g;
    g.add_node("labelled", {}, {}, {}, std::make_unique<LabelledNode>(pipeline, labels, seen));
    app->world.insert_resource(std::move(g));
    auto target = make_image(4, 4);
    for (int i = 0; i < frames; ++i) {
      // The graph is consumed by each run; put the node back.
      if (i > 0) {
        RenderGraph again;
        again.add_node("labelled", {}, {}, {}, std::make_unique<LabelledNode>(pipeline, labels, seen));
        app->world.insert_resource(std::move(again));
      }
      frame(target);
    }
    return seen;
  }
  // Three "atrous" dispatches test that repeated labels are summed under one entry.
  const std::vector<std::string> labels = {"initial", "atrous", "atrous", "atrous", "present"};
};

TEST_F(TimingApp, OnReadsBackStartAndTheDispatchLabels) {
  testing::internal::CaptureStderr();
  auto seen = run_frames(true, 3);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[GPU_TIMING] on — timestamp_period="), std::string::npos) << err;
  EXPECT_NE(err.find(" ns/tick, valid_bits="), std::string::npos) << err;
  EXPECT_EQ(err.find("per-pass GPU time"), std::string::npos);  // no report before frame 100

  // "start" is query 0, then one stamp per dispatch.
  EXPECT_EQ(*seen, (std::vector<std::uint32_t>{6, 6, 6}));
  // The Timing resource exists only because timing was turned on; the off test checks that it is
  // absent.
  const Timing& t = app->world.resource<Timing>();
  ASSERT_TRUE(t.pool);
  EXPECT_EQ(t.pool->count(), kMaxTimestamps);
  EXPECT_EQ(t.valid_mask, timing::valid_mask(device->timestamp_valid_bits()));
  EXPECT_FLOAT_EQ(t.period_ns, device->timestamp_period());
  // Frame 3's stamps wait for frame 4's read.
  ASSERT_TRUE(t.pending);
  // pending holds the frame's labels in stamp order and the number of stamps written, here six.
  EXPECT_EQ(t.pending->first, (std::vector<std::string>{"start", "initial", "atrous", "atrous", "atrous", "present"}));
  EXPECT_EQ(t.pending->second, 6u);
  // Frames 1 and 2 were read: each label closes intervals, "start" none.
  EXPECT_EQ(t.order, (std::vector<std::string>{"initial", "atrous", "present"}));
  // The values come from a real device, so only their range is checked, not exact times.
  for (const auto& [label, ms] : t.ema) {
    EXPECT_TRUE(std::isfinite(ms)) << label;
    EXPECT_GE(ms, 0.0) << label;
    EXPECT_LT(ms, 10'000.0) << label;  // no wrapped difference
  }
  EXPECT_EQ(gpu::validation_error_count(), 0u);
}

TEST_F(TimingApp, OffLeavesNoTimingAndWritesNoStamps) {
  testing::internal::CaptureStderr();
  auto seen = run_frames(false, 2);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("[GPU_TIMING]"), std::string::npos) << err;
  EXPECT_FALSE(app->world.contains_resource<Timing>());
  // The timing config resource stays even when the Timing resource is absent.
  EXPECT_TRUE(app->world.contains_resource<kelvo_core::TimingConfig>());
  EXPECT_EQ(*seen, (std::vector<std::uint32_t>{0, 0}));
  EXPECT_EQ(gpu::validation_error_count(), 0u);
}

TEST_F(RenderTest, TimingSystemsSitInTheirStages) {
  make_app(2, 2);
  // ordered_keys lists the systems in run order, so index comparisons give their order in the
  // schedule.
  const std::vector<std::string> keys = app->schedule.ordered_keys();
  auto at = [&](const std::string& name) {
    // Keys are matched by suffix, so any prefix on the stored name does not matter.
    auto it = std::find_if(keys.begin(), keys.end(), [&](const std::string& k) { return k.ends_with(name); });
    EXPECT_NE(it, keys.end()) << name;
    // If a name is missing, the returned index equals the key count. The comparisons still run
    // after the failed EXPECT_NE.
    return it - keys.begin();
  };
  // Required order: frame advance, reading the previous frame's stamps, prepare, the begin stamp,
  // then running the graph.
  EXPECT_LT(at("sys_frame_advance"), at("sys_read_prev"));
  EXPECT_LT(at("sys_read_prev"), at("sys_prepare"));
  EXPECT_LT(at("sys_ts_begin"), at("sys_run_graph"));
  EXPECT_LT(at("sys_prepare"), at("sys_ts_begin"));
}

}  // namespace
