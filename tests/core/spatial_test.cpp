/*
 * Tests propagate_absolute, which gives each positioned entity reached from a positioned root an
 * AbsolutePosition. That value is the sum of the Positions down its parent chain. A value that has
 * not changed is not rewritten, so the change tick records only real moves. Position itself is
 * never altered.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/spatial.hpp"

namespace {

using kelvo_core::AbsolutePosition;
using kelvo_core::Position;
using kelvo_core::spatial::propagate_absolute;

glm::vec3 abs_of(const ecs::World& w, ecs::Entity e) { return w.get<AbsolutePosition>(e)->value; }

// A three-level chain whose offsets lie on separate axes, so each sum shows which ancestors it
// includes.
struct Tree : ::testing::Test {
  ecs::World w;
  ecs::Entity root = w.spawn(Position{{1, 0, 0}});
  ecs::Entity child = w.spawn_child(root, Position{{0, 2, 0}});
  ecs::Entity grandchild = w.spawn_child(child, Position{{0, 0, 3}});
};

TEST_F(Tree, SumsFromTheRootDown) {
  propagate_absolute(w);
  EXPECT_EQ(abs_of(w, grandchild), glm::vec3(1, 2, 3));
  EXPECT_EQ(abs_of(w, child), glm::vec3(1, 2, 0));
}

TEST_F(Tree, UnmovedEntitiesAreNotMarkedMovedParentMovesAllDescendants) {
  propagate_absolute(w);
  const ecs::Tick first = w.ticks<AbsolutePosition>(grandchild)->changed;
  // Advancing the tick between passes is what lets a rewrite show up as a later tick.
  w.increment_change_tick();
  propagate_absolute(w);
  EXPECT_EQ(w.ticks<AbsolutePosition>(grandchild)->changed, first);

  w.increment_change_tick();
  w.get_mut<Position>(root)->value.x = 5;
  propagate_absolute(w);
  EXPECT_GT(w.ticks<AbsolutePosition>(grandchild)->changed, first);
  EXPECT_EQ(abs_of(w, grandchild), glm::vec3(5, 2, 3));
  EXPECT_EQ(w.get<Position>(grandchild)->value, glm::vec3(0, 0, 3));
}

TEST_F(Tree, ChildOfParentWithoutPositionGetsNothing) {
  ecs::Entity bare = w.spawn();
  ecs::Entity orphanish = w.spawn_child(bare, Position{{1, 1, 1}});
  // late is added after the fixture, below grandchild, and gets (1, 2, 3) + (1, 1, 1).
  ecs::Entity late = w.spawn_child(grandchild, Position{{1, 1, 1}});
  propagate_absolute(w);
  EXPECT_FALSE(w.has<AbsolutePosition>(orphanish));
  EXPECT_EQ(abs_of(w, late), glm::vec3(2, 3, 4));
}

TEST_F(Tree, NanCoordinateRewritesEveryFrame) {
  // NaN never equals itself, so the value counts as changed on every pass.
  w.get_mut<Position>(grandchild)->value.z = std::nanf("");
  propagate_absolute(w);
  const ecs::Tick first = w.ticks<AbsolutePosition>(grandchild)->changed;
  w.increment_change_tick();
  propagate_absolute(w);
  EXPECT_GT(w.ticks<AbsolutePosition>(grandchild)->changed, first);
}

}  // namespace
