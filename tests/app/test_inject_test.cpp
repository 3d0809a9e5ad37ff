// The self-test pass: the exact-"1" switch, the counter's binding source, the
// pass's place in the graph and its real dispatches on lavapipe, the FrameEnd
// report (once, only after the GPU raised the counter), and the real program
// with the switch on and off.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "app/assembly.hpp"
#include "app/test_inject.hpp"
#include "app/schedule_order.hpp"
#include "platform/ecs/schedule.hpp"
#include "render/render_fixture.hpp"
#include "render/renderer/render_app.hpp"
#include "support/program_run.hpp"

namespace {

namespace fs = std::filesystem;
using kelvo::TestInject;
namespace ti = kelvo::test_inject;

// The exact line setup prints when the switch is on; the program tests count it to show the pass
// is registered once per run.
const char* const kRegistered =
    "[test_inject] registered trivial pass at PassSlot::AfterShade (binding 60 counter)\n";

// Answers only TEST_INJECT, with nullopt meaning unset; every other name reads as unset, so setup
// sees no other setting.
kelvo::env::Lookup lookup_of(std::optional<std::string> value) {
  return [value](std::string_view name) -> std::optional<std::string> {
    if (name == "TEST_INJECT") return value;
    return std::nullopt;
  };
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // Each search restarts one past the previous hit, so overlapping matches also count: "aa" occurs
  // twice in "aaa".
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(TestInjectSwitch, OnlyTheExactTextOneTurnsItOn) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  // Only the exact text "1" turns the pass on; surrounding blanks, a sign, leading zeros, a
  // newline or other yes-like words all leave it off.
  const Case cases[] = {
      {"1", true},     {std::nullopt, false}, {"", false},   {"0", false},     {"true", false},
      {" 1", false},   {"1 ", false},         {"01", false}, {"1\n", false},   {"+1", false},
      {"2", false},    {"yes", false},        {"\xff", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ti::enabled(lookup_of(c.value)), c.on) << (c.value ? "'" + *c.value + "'" : "unset");
}

TEST(TestInjectSchedule, LogRunsInFrameEndAfterPresent) {
  kelvo_core::App app = kelvo::build_app();
  // ordered_keys lists the system keys in run order, and position_of matches part of a key, so the
  // log system is found whatever prefix its key carries.
  const std::vector<std::string> keys = app.schedule.ordered_keys();
  const int log = test_support::position_of(keys, "sys_test_inject_log");
  ASSERT_GE(log, 0);
  EXPECT_LT(test_support::position_of(keys, "sys_present"), log);
}

class TestInjectGpu : public render_test::RenderTest {
 protected:
  // A TestInject resource in a bare world, and a schedule running only the
  // FrameEnd report; returns the lines it printed.
  std::string run_log(ecs::World& world) {
    // A fresh schedule holding only the report system, so everything captured is its output.
    ecs::Schedule s;
    s.add_system(ecs::system<&kelvo::sys_test_inject_log>());
    testing::internal::CaptureStderr();
    s.run(world);
    return testing::internal::GetCapturedStderr();
  }
  // ASSERT_TRUE in a void helper returns only from the helper; the fatal failure is still recorded
  // against the calling test.
  static void set(const gpu::Subbuffer<std::uint32_t>& counter, std::uint32_t v) {
    const std::array<std::uint32_t, 1> data{v};
    ASSERT_TRUE(counter.write(data));
  }
};

TEST_F(TestInjectGpu, CounterStartsAtZeroInHostReadableMemory) {
  const gpu::Subbuffer<std::uint32_t> c = ti::make_counter(device);
  // One element is needed: the single counter. Storage usage lets the shader write it, and
  // host-visible memory lets read_counter read it back.
  EXPECT_EQ(c.count(), 1u);
  EXPECT_TRUE(c.buffer()->usage() & VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
  EXPECT_TRUE(c.buffer()->memory().host_visible());
  EXPECT_EQ(ti::read_counter(c), std::optional<std::uint32_t>(0u));
  // No host mapping means the read is refused, not a zero.
  EXPECT_EQ(ti::read_counter(gpu::Subbuffer<std::uint32_t>()), std::nullopt);
}

TEST_F(TestInjectGpu, SourceOffersExactlyTheCounterAtBinding60) {
  const gpu::Subbuffer<std::uint32_t> c = ti::make_counter(device);
  const kelvo::CounterSource source(c);
  // Each candidate pairs a binding number with its descriptor write, and both must say 60. The
  // range covers exactly one uint32, 4 bytes.
  const kelvo_render::BindingCandidates got = source.binding_candidates();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, 60u);
  EXPECT_EQ(got[0].second.binding, 60u);
  EXPECT_EQ(got[0].second.type, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER);
  EXPECT_EQ(got[0].second.buffer, c.buffer());
  EXPECT_EQ(got[0].second.buffer_info.range, sizeof(std::uint32_t));
}

TEST_F(TestInjectGpu, ShaderDeclaresOnlyTheCounterBindingAndNoPushBlock) {
  make_app(8, 8);
  // Reflecting the compiled shader shows that set 0 holds only the counter binding and that there
  // are no push constants, so the registry-supplied counter is all the pass binds.
  const auto pipeline = app->compile_injected(ti::kShader);
  ASSERT_TRUE(pipeline);
  const auto layout = pipeline->set_layout(0);
  ASSERT_TRUE(layout);
  ASSERT_EQ(layout->bindings().size(), 1u);
  EXPECT_EQ(layout->bindings()[0].binding, 60u);
  EXPECT_EQ(layout->bindings()[0].descriptorType, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER);
  EXPECT_EQ(pipeline->push_constant_size(), 0u);
}

TEST_F(TestInjectGpu, SwitchOffLeavesTheRendererUntouchedAndSilent) {
  make_app(8, 8);
  // The graph order is taken before the refused setups, so the last check can prove nothing was
  // added.
  const std::vector<std::string> before = app->world.resource<kelvo_render::RenderGraph>().ordered_ids();
  for (const char* v : {"0", "true", " 1", "01", ""}) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ti::setup(*app, device, lookup_of(std::string(v))).has_value()) << v;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << v;
  }
  // An unset variable is refused like any wrong text, and the registry still has no injected
  // source.
  EXPECT_FALSE(ti::setup(*app, device, lookup_of(std::nullopt)).has_value());
  EXPECT_TRUE(app->world.resource<kelvo_render::BindingRegistry>().injected.empty());
  EXPECT_EQ(app->world.resource<kelvo_render::RenderGraph>().ordered_ids(), before);
}

TEST_F(TestInjectGpu, SwitchOnSlotsThePassAfterShadeAndEachFrameAddsOne) {
  make_app(8, 8);
  testing::internal::CaptureStderr();
  // Setup prints the registration line, returns a record whose logged flag is false and creates
  // the counter at 0.
  std::optional<TestInject> inject = ti::setup(*app, device, lookup_of("1"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kRegistered);
  ASSERT_TRUE(inject.has_value());
  EXPECT_FALSE(inject->logged);
  EXPECT_EQ(ti::read_counter(inject->counter), std::optional<std::uint32_t>(0u));

  // The registry's single injected source must offer the same buffer that setup returned, or the
  // pass would bind a different counter from the one the report reads.
  const auto& registry = app->world.resource<kelvo_render::BindingRegistry>();
  ASSERT_EQ(registry.injected.size(), 1u);
  const kelvo_render::BindingCandidates offered = registry.injected[0]->binding_candidates();
  ASSERT_EQ(offered.size(), 1u);
  EXPECT_EQ(offered[0].second.buffer, inject->counter.buffer());

  const std::vector<std::string> ids = app->world.resource<kelvo_render::RenderGraph>().ordered_ids();
  // When an id is missing, find yields the end, so at() returns ids.size(); the ASSERT_LT thus
  // also checks that the pass is present.
  auto at = [&](const std::string& id) { return std::find(ids.begin(), ids.end(), id) - ids.begin(); };
  ASSERT_LT(at("test_inject"), static_cast<long>(ids.size()));
  // Sitting between shade and denoise is where the AfterShade slot puts the pass.
  EXPECT_LT(at("shade"), at("test_inject"));
  EXPECT_LT(at("test_inject"), at("denoise"));

  // Real dispatches: the fixed uniform at 60 must lose to the counter, and one
  // workgroup of 64 invocations must add exactly 1 per frame.
  const auto target = make_image(8, 8);
  frame(target);
  EXPECT_EQ(ti::read_counter(inject->counter), std::optional<std::uint32_t>(1u));
  // The counter is not reset between frames: three frames leave it at 3.
  frame(target);
  frame(target);
  EXPECT_EQ(ti::read_counter(inject->counter), std::optional<std::uint32_t>(3u));
}

TEST_F(TestInjectGpu, LogWaitsForTheFirstIncrementThenReportsOnce) {
  ecs::World world;
  EXPECT_EQ(run_log(world), "");  // no resource: nothing

  const gpu::Subbuffer<std::uint32_t> c = ti::make_counter(device);
  // The record starts with logged false, and a counter of 0 is treated as "not yet run".
  world.insert_resource(TestInject{c, false});
  // Frames whose render was skipped leave the counter at 0: keep waiting.
  EXPECT_EQ(run_log(world), "");
  EXPECT_EQ(run_log(world), "");
  EXPECT_FALSE(world.resource<TestInject>().logged);

  set(c, 2);
  // The report prints the value actually read, here 2, and sets logged so it is not printed again.
  EXPECT_EQ(run_log(world), "[test_inject] injected pass ran: GPU counter = 2\n");
  EXPECT_TRUE(world.resource<TestInject>().logged);
  set(c, 7);
  // Once logged is true, later counter values are ignored.
  EXPECT_EQ(run_log(world), "");
}

TEST_F(TestInjectGpu, RefusedReadIsRetriedSilently) {
  ecs::World world;
  // A default Subbuffer has no host mapping, so every read is refused; logged stays false and the
  // read is retried each frame without output.
  world.insert_resource(TestInject{gpu::Subbuffer<std::uint32_t>(), false});
  EXPECT_EQ(run_log(world), "");
  EXPECT_EQ(run_log(world), "");
  EXPECT_FALSE(world.resource<TestInject>().logged);
}

// The real program under Xvfb.
class TestInjectProgram : public program_run::ProgramTest {
 protected:
  TestInjectProgram() : ProgramTest("test_inject") {}

  // Runs a few frames (the screenshot run ends after frame 4); returns stderr.
  std::string run(const std::string& vars) {
    // SCREENSHOT with SHOT_FRAME=4 makes the program end on its own after frame 4, and the extra
    // variables follow these defaults.
    const program_run::Result r = ProgramTest::run("SCREENSHOT=t.ppm SHOT_FRAME=4 " + vars);
    status_ = r.status;
    return r.err;
  }
  // The value is -1 until run() stores the program's exit status.
  int status_ = -1;
};

TEST_F(TestInjectProgram, OnRegistersOnceAndReportsTheFirstFrame) {
  const std::string err = run("TEST_INJECT=1");
  EXPECT_EQ(status_, 0) << err;
  EXPECT_EQ(err.find("[vk] ERROR"), std::string::npos) << err;
  EXPECT_EQ(count_of(err, kRegistered), 1u) << err;
  EXPECT_EQ(count_of(err, "[test_inject] injected pass ran: GPU counter = "), 1u) << err;
  // The first report shows counter value 1, which means it fired right after the first frame that
  // raised the counter.
  EXPECT_NE(err.find("[test_inject] injected pass ran: GPU counter = 1\n"), std::string::npos) << err;
  EXPECT_LT(err.find(kRegistered), err.find("[test_inject] injected pass ran"));
}

TEST_F(TestInjectProgram, AnyOtherValueRunsWithoutThePass) {
  // The shell quotes keep the leading blank, so the value is " 1", which the switch rejects; no
  // [test_inject] line may appear at all.
  const std::string err = run("TEST_INJECT=' 1'");
  EXPECT_EQ(status_, 0) << err;
  EXPECT_EQ(err.find("[test_inject]"), std::string::npos) << err;
}

}  // namespace
