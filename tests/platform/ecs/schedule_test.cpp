/*
 * Tests ecs::Schedule, which orders systems by sets, before/after constraints and insertion order,
 * and runs them over a World. Systems are keyed by function identity, so a template instance such
 * as log_sys<3> can be named as an ordering target from elsewhere. A cycle ends the process when
 * ordered_keys resolves the order. The later tests cover run conditions and change detection
 * measured from each system's previous run. They also cover reads of removed components, deferred
 * commands, messages and exclusive systems.
 */
#include <gtest/gtest.h>

#include "platform/ecs/ecs.hpp"

namespace {

enum class Stage { A, B, C };
enum class Inner { X, Y };

struct Log {
  std::vector<std::string> lines;
};
struct Counter {
  int n = 0;
};
struct Pos {
  float x = 0;
};

// Each N is a separate function and therefore a separate system key.
template <int N>
void log_sys(ecs::Sys& s) {
  s.res_mut<Log>()->lines.push_back(std::to_string(N));
}

// Runs the schedule once on a fresh world holding an empty Log and returns what was logged.
std::vector<std::string> run_once(ecs::Schedule& sched) {
  ecs::World w;
  w.insert_resource(Log{});
  sched.run(w);
  return w.resource<Log>().lines;
}

TEST(Schedule, UnconstrainedSystemsKeepInsertionOrder) {
  ecs::Schedule s;
  s.add_systems({ecs::system<&log_sys<3>>(), ecs::system<&log_sys<1>>(), ecs::system<&log_sys<2>>()});
  EXPECT_EQ(run_once(s), (std::vector<std::string>{"3", "1", "2"}));
}

TEST(Schedule, ChainedAndNestedSetsOrderSystemsAcrossPlugins) {
  ecs::Schedule s;
  s.chain_sets(Stage::A, Stage::B, Stage::C);
  s.configure_set(Inner::X).in_set(Stage::B);
  s.configure_set(Inner::Y).in_set(Stage::B).after(Inner::X);
  // Added in the reverse of their run order.
  s.add_system(ecs::system<&log_sys<5>>()).in_set(Stage::C);
  s.add_system(ecs::system<&log_sys<4>>()).in_set(Inner::Y);
  s.add_system(ecs::system<&log_sys<3>>()).in_set(Inner::X);
  s.add_system(ecs::system<&log_sys<2>>()).in_set(Stage::B).before(Inner::X);
  s.add_system(ecs::system<&log_sys<1>>()).in_set(Stage::A);
  // Another "plugin" orders itself after a template instance by identity.
  s.add_system(ecs::system("after_three", [](ecs::Sys& sys) { sys.res_mut<Log>()->lines.push_back("3b"); }))
      .in_set(Stage::B)
      .after(ecs::system<&log_sys<3>>())
      .before(Inner::Y);
  // Stage A gives 1. In B, 2 precedes X, X holds 3, 3b follows 3 and precedes Y, and Y follows X
  // and holds 4. C gives 5.
  EXPECT_EQ(run_once(s), (std::vector<std::string>{"1", "2", "3", "3b", "4", "5"}));
  EXPECT_EQ(s.ordered_keys().front(), ecs::key<&log_sys<1>>());
}

TEST(Schedule, ChainsHoldThroughSetsWithoutSystems) {
  ecs::Schedule s;
  s.chain_sets(Stage::A, Stage::B, Stage::C);
  s.add_system(ecs::system<&log_sys<3>>()).in_set(Stage::C);
  s.add_system(ecs::system<&log_sys<1>>()).in_set(Stage::A);
  // B has no systems, yet C still follows A through it.
  EXPECT_EQ(run_once(s), (std::vector<std::string>{"1", "3"}));
}

TEST(ScheduleDeathTest, SystemAfterItsOwnSetIsACycle) {
  ecs::Schedule s;
  // The system is in A and must also run after A, so it must run after itself.
  s.add_system(ecs::system<&log_sys<1>>()).in_set(Stage::A).after(Stage::A);
  EXPECT_DEATH(s.ordered_keys(), "system schedule has a cycle");
}

TEST(Schedule, AddSystemsChained) {
  ecs::Schedule s;
  s.add_system(ecs::system<&log_sys<9>>());
  // chain orders the three as listed and the before applies to each of them, so 9 runs last
  // although it was added first.
  s.add_systems({ecs::system<&log_sys<3>>(), ecs::system<&log_sys<2>>(), ecs::system<&log_sys<1>>()})
      .chain()
      .before(ecs::system<&log_sys<9>>());
  EXPECT_EQ(run_once(s), (std::vector<std::string>{"3", "2", "1", "9"}));
}

TEST(ScheduleDeathTest, CycleIsFatal) {
  ecs::Schedule s;
  s.add_system(ecs::system<&log_sys<1>>()).after(ecs::system<&log_sys<2>>());
  s.add_system(ecs::system<&log_sys<2>>()).after(ecs::system<&log_sys<1>>());
  EXPECT_DEATH(s.ordered_keys(), "system schedule has a cycle");
}

TEST(Schedule, RunConditionsOnSystemsAndSets) {
  ecs::Schedule s;
  ecs::World w;
  w.insert_resource(Log{});
  w.insert_resource(Counter{});
  bool gate = false;
  s.configure_set(Stage::B).run_if([&](ecs::World&) { return gate; });
  s.add_system(ecs::system<&log_sys<1>>()).in_set(Stage::B);
  s.add_system(ecs::system<&log_sys<2>>()).run_if([](ecs::World& world) {
    return world.resource<Counter>().n > 0;
  });
  // The set's gate is false and n is 0, so neither system runs.
  s.run(w);
  EXPECT_TRUE(w.resource<Log>().lines.empty());
  gate = true;
  w.resource_mut<Counter>()->n = 1;
  s.run(w);
  // With both conditions true, the systems run in insertion order.
  EXPECT_EQ(w.resource<Log>().lines, (std::vector<std::string>{"1", "2"}));
}

TEST(Schedule, ResourceChangedIsTrueFirstThenOnlyAfterWrites) {
  ecs::Schedule s;
  ecs::World w;
  w.insert_resource(Log{});
  w.insert_resource(Counter{});
  s.add_system(ecs::system<&log_sys<1>>()).run_if(ecs::resource_changed<Counter>());
  s.run(w);
  // Inserting the resource counts as a change for the first run only.
  s.run(w);
  EXPECT_EQ(w.resource<Log>().lines.size(), 1u);
  (void)w.resource_mut<Counter>();  // taking the proxy is not a write
  s.run(w);
  EXPECT_EQ(w.resource<Log>().lines.size(), 1u);
  // A write through the proxy marks the resource as changed.
  w.resource_mut<Counter>()->n = 2;
  s.run(w);
  EXPECT_EQ(w.resource<Log>().lines.size(), 2u);
}

struct Seen {
  std::vector<int> changed_counts;
};

void count_changed(ecs::Sys& s) {
  int& runs = s.local<int>();  // per-system state survives between runs
  ++runs;
  s.res_mut<Seen>()->changed_counts.push_back(static_cast<int>(s.query<Pos>(ecs::Changed<Pos>{}).size()));
  s.res_mut<Counter>()->n = runs;
}

TEST(Schedule, ChangedSinceThisSystemLastRanAndLocalState) {
  ecs::Schedule s;
  ecs::World w;
  w.insert_resource(Counter{});
  w.insert_resource(Seen{});
  ecs::Entity a = w.spawn(Pos{});
  w.spawn(Pos{});
  // The writer runs after the reader, so the reader sees its write next run.
  s.add_system(ecs::system<&count_changed>());
  s.add_system(ecs::system("writer", [a](ecs::Sys& sys) {
    if (sys.world.resource<Counter>().n == 2) sys.world.get_mut<Pos>(a)->x = 1;
  }));
  // Run 1 sees both new entities and run 2 sees none. The writer then fires because n is 2, so run
  // 3 sees one changed entity and run 4 none.
  for (int i = 0; i < 4; ++i) s.run(w);
  EXPECT_EQ(w.resource<Counter>().n, 4);
  EXPECT_EQ(w.resource<Seen>().changed_counts, (std::vector<int>{2, 0, 1, 0}));
  // A write between runs counts as newer than every system's last run.
  w.get_mut<Pos>(a)->x = 5;
  s.run(w);
  EXPECT_EQ(w.resource<Seen>().changed_counts.back(), 1);
}

void removed_reader(ecs::Sys& s) {
  s.res_mut<Counter>()->n += static_cast<int>(s.removed<Pos>().size());
}

TEST(Schedule, RemovedComponentsIncludingDespawnSeenOnce) {
  ecs::Schedule s;
  ecs::World w;
  w.insert_resource(Counter{});
  ecs::Entity a = w.spawn(Pos{});
  ecs::Entity b = w.spawn(Pos{});
  s.add_system(ecs::system<&removed_reader>());
  s.run(w);
  w.remove<Pos>(a);
  w.despawn(b);
  // The removal and the despawn are each reported once, in the second run, and the third run adds
  // nothing.
  s.run(w);
  s.run(w);
  EXPECT_EQ(w.resource<Counter>().n, 2);
}

TEST(Schedule, CommandsApplyAtEndOfRunAndMessagesFlow) {
  ecs::Schedule s;
  ecs::World w;
  w.insert_resource(ecs::Messages<int>{});
  w.insert_resource(Log{});
  s.add_system(ecs::system("spawner", [](ecs::Sys& sys) {
    sys.commands().spawn(Pos{});
    sys.res_mut<Log>()->lines.push_back(std::to_string(sys.query<Pos>().size()));
  }));
  s.add_system(ecs::system("reader", [](ecs::Sys& sys) {
    for (int m : sys.read<int>()) sys.res_mut<Log>()->lines.push_back(std::string("m").append(std::to_string(m)));
  }));
  ecs::send_message(w, 7);
  // The spawner's command applies only after the run, so its own query counts 0, and the reader
  // gets the 7 sent before the run.
  s.run(w);
  w.resource_mut<ecs::Messages<int>>().bypass_change_detection().update();
  // The second run counts the spawned entity and reads no new message, so 7 is logged only once.
  s.run(w);
  EXPECT_EQ(w.resource<Log>().lines, (std::vector<std::string>{"0", "m7", "1"}));
}

TEST(Schedule, ExclusiveSystemSeesItsWritesAtOnce) {
  ecs::Schedule s;
  ecs::World w;
  w.insert_resource(Counter{});
  s.add_system(ecs::system("exclusive", [](ecs::World& world) {
    ecs::Entity e = world.spawn(Pos{2});
    world.resource_mut<Counter>()->n = static_cast<int>(world.get<Pos>(e)->x);
  }));
  // Because the system takes World& directly, it sees its spawn at once, unlike a spawn through
  // commands.
  s.run(w);
  EXPECT_EQ(w.resource<Counter>().n, 2);
}

}  // namespace
