/*
 * Checks how App builds plugins and holds resources, and how advance_time derives Time's dt and
 * its smoothed frame_ms and fps. add_plugins builds its arguments left to right and expands a
 * tuple in member order. init_resource keeps a value that is already present, while
 * insert_resource replaces it. The Time tests trace the averages from zero, where each step keeps
 * 0.9 of the old average.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/app.hpp"
#include "core/systems.hpp"
#include "core/time.hpp"

namespace {

using kelvo_core::App;
using kelvo_core::Time;

struct Trace {
  std::vector<int> built;
};

// Inserts Trace only if it is absent and then records 1, so it can run before any other plugin.
struct First {
  void build(App& app) const { app.init_resource<Trace>().world.resource_mut<Trace>()->built.push_back(1); }
};
// Relies on First's resource, as a later member of a tuple may.
struct Second {
  void build(App& app) const { app.world.resource_mut<Trace>()->built.push_back(2); }
};

TEST(App, TuplesBuildInOrderAndAddingTwiceBuildsTwice) {
  App app;
  // The tuple builds First and then Second, and the repeated First is not skipped, which gives 1,
  // 2, 1.
  app.add_plugins(std::make_tuple(First{}, Second{}), First{});
  EXPECT_EQ(app.world.resource<Trace>().built, (std::vector<int>{1, 2, 1}));
}

TEST(App, InitKeepsPresentValueInsertReplaces) {
  App app;
  app.insert_resource(Trace{{7}});
  app.init_resource<Trace>();
  EXPECT_EQ(app.world.resource<Trace>().built, (std::vector<int>{7}));
  app.insert_resource(Trace{{8}});
  EXPECT_EQ(app.world.resource<Trace>().built, (std::vector<int>{8}));
}

TEST(App, CorePluginTicksTheClockEachFrame) {
  App app;
  app.add_plugins(kelvo_core::CorePlugin{});
  // Backdating the last tick by 20 ms makes the next dt at least 0.02 s. With the averages
  // starting at zero, frame_ms then gets at least 0.1 x 20 = 2 ms.
  app.world.resource_mut<Time>()->last_frame -= std::chrono::milliseconds(20);
  app.run_frame();
  EXPECT_GT(app.world.resource<Time>().dt, 0.015f);
  EXPECT_GT(app.world.resource<Time>().frame_ms, 1.5f);
}

TEST(Time, MovingAveragesFromZero) {
  Time t;
  const auto start = t.last_frame;
  kelvo_core::advance_time(t, start + std::chrono::milliseconds(10));
  EXPECT_FLOAT_EQ(t.dt, 0.01f);
  EXPECT_FLOAT_EQ(t.frame_ms, 1.0f);  // 100 x dt in milliseconds
  EXPECT_FLOAT_EQ(t.fps, 10.0f);      // 0.1 / dt

  // Twenty 10 ms steps from zero leave 1 - 0.9^20 of the steady 10 ms and 100 fps.
  for (int i = 2; i <= 20; ++i) kelvo_core::advance_time(t, start + std::chrono::milliseconds(10 * i));
  EXPECT_NEAR(t.frame_ms, 10.0f * (1.0f - std::pow(0.9f, 20.0f)), 1e-3);
  EXPECT_NEAR(t.fps, 100.0f * (1.0f - std::pow(0.9f, 20.0f)), 1e-2);
}

TEST(Time, ClockNotLaterGivesZeroAndOnlyDecays) {
  Time t;
  t.fps = 50.0f;
  t.frame_ms = 20.0f;
  // With dt 0, each average takes a zero sample: 0.9 x 50 = 45 and 0.9 x 20 = 18.
  kelvo_core::advance_time(t, t.last_frame);
  EXPECT_EQ(t.dt, 0.0f);
  EXPECT_FLOAT_EQ(t.fps, 45.0f);
  EXPECT_FLOAT_EQ(t.frame_ms, 18.0f);
  kelvo_core::advance_time(t, t.last_frame - std::chrono::seconds(1));
  EXPECT_EQ(t.dt, 0.0f);
}

}  // namespace
