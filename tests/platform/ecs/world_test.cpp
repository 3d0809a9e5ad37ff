/*
 * Tests the ecs World end to end: entity handles with reused indexes and generations, component
 * insert and remove, the Parent/Children hierarchy, change ticks, resources, deferred Commands,
 * filtered Queries and double-buffered Messages. Each test builds its own World, so no state
 * carries between tests. Tests about change detection call increment_change_tick before writing,
 * so a later write stamps a tick greater than one captured earlier. Queries take that earlier tick
 * as the "last seen" point for their Changed and Added filters.
 */
#include <gtest/gtest.h>

#include "platform/ecs/ecs.hpp"

namespace {

// Pos is the only component here with equality, and it is the one passed to set_if_neq below.
struct Pos {
  float x = 0;
  bool operator==(const Pos&) const = default;
};
struct Vel {
  float v = 0;
};
// Tag is an empty marker, used only for its presence in filters and single().
struct Tag {};

TEST(World, SpawnGetInsertRemove) {
  ecs::World w;
  ecs::Entity a = w.spawn(Pos{1}, Vel{2});
  ecs::Entity b = w.spawn(Pos{3});
  EXPECT_TRUE(w.has<Vel>(a));
  EXPECT_FALSE(w.has<Vel>(b));
  EXPECT_EQ(w.get<Pos>(b)->x, 3);
  w.insert(b, Vel{4});
  EXPECT_EQ(w.get<Vel>(b)->v, 4);
  // remove hands back the removed value, so the test checks it still holds 2; a second remove on
  // the same entity yields an empty result.
  auto removed = w.remove<Vel>(a);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->v, 2);
  EXPECT_FALSE(w.has<Vel>(a));
  EXPECT_FALSE(w.remove<Vel>(a));
}

TEST(World, DespawnedIndexIsReusedWithNewGeneration) {
  ecs::World w;
  ecs::Entity a = w.spawn(Pos{1});
  ASSERT_TRUE(w.despawn(a));
  EXPECT_FALSE(w.despawn(a));
  ecs::Entity b = w.spawn(Pos{2});
  // The freed slot is reused, but the generation differs, so the stale handle a is not alive and
  // get on it returns nullptr.
  EXPECT_EQ(a.index, b.index);
  EXPECT_NE(a, b);
  EXPECT_FALSE(w.alive(a));
  EXPECT_EQ(w.get<Pos>(a), nullptr);
  EXPECT_EQ(w.get<Pos>(b)->x, 2);
}

TEST(World, HierarchyStaysConsistentBothWays) {
  ecs::World w;
  ecs::Entity root = w.spawn(Pos{});
  ecs::Entity c1 = w.spawn_child(root, Pos{1});
  ecs::Entity c2 = w.spawn_child(root, Pos{2});
  ecs::Entity g = w.spawn_child(c1, Pos{3});
  // Children keeps the order of spawn_child calls: c1, then c2.
  EXPECT_EQ(w.get<ecs::Children>(root)->entities, (std::vector<ecs::Entity>{c1, c2}));
  EXPECT_EQ(w.get<ecs::Parent>(g)->entity, c1);

  // Despawning a child removes it from its parent's list; its children are orphaned.
  w.despawn(c1);
  EXPECT_EQ(w.get<ecs::Children>(root)->entities, (std::vector<ecs::Entity>{c2}));
  // g loses its Parent component but stays alive, so it no longer hangs under root.
  EXPECT_FALSE(w.has<ecs::Parent>(g));

  // Re-parenting moves the child from one list to the other.
  w.add_child(c2, g);
  // g first goes under c2, then moves to root: c2's list ends empty and g is appended after c2 in
  // root's list.
  w.add_child(root, g);
  EXPECT_TRUE(w.get<ecs::Children>(c2)->entities.empty());
  EXPECT_EQ(w.get<ecs::Children>(root)->entities, (std::vector<ecs::Entity>{c2, g}));

  w.despawn_recursive(root);
  // root, c2 and g are all that remain, and g is back under root, so the recursive despawn reaches
  // every entity.
  EXPECT_EQ(w.entity_count(), 0u);
}

TEST(World, ChangeTicksOnlyOnRealWrites) {
  ecs::World w;
  ecs::Entity e = w.spawn(Pos{1});
  const ecs::Tick inserted = w.ticks<Pos>(e)->changed;
  // At spawn, added and changed carry the same tick.
  EXPECT_EQ(w.ticks<Pos>(e)->added, inserted);

  w.increment_change_tick();
  {
    // Reading through the Mut proxy's get() records no change.
    ecs::Mut<Pos> m = w.get_mut<Pos>(e);
    EXPECT_EQ(m.get().x, 1);  // a read through the proxy
  }
  EXPECT_EQ(w.ticks<Pos>(e)->changed, inserted);
  // set_if_neq with an equal value reports false and leaves the changed tick alone.
  EXPECT_FALSE(w.get_mut<Pos>(e).set_if_neq(Pos{1}));
  EXPECT_EQ(w.ticks<Pos>(e)->changed, inserted);

  // Writing through operator-> stamps the current, later tick on changed; added keeps the insert
  // tick.
  w.get_mut<Pos>(e)->x = 2;
  EXPECT_GT(w.ticks<Pos>(e)->changed, inserted);
  EXPECT_EQ(w.ticks<Pos>(e)->added, inserted);
  EXPECT_FALSE(w.get_mut<Vel>(e));
}

struct MoveOnly {
  std::unique_ptr<int> p;
};

TEST(World, Resources) {
  ecs::World w;
  w.insert_resource(Pos{1});
  // init_resource does not overwrite a resource that is already present.
  w.init_resource<Pos>();
  EXPECT_EQ(w.resource<Pos>().x, 1);  // init keeps the present value
  w.insert_resource(Pos{5});
  EXPECT_EQ(w.resource<Pos>().x, 5);  // insert replaces
  EXPECT_EQ(w.get_resource<Vel>(), nullptr);

  w.insert_resource(MoveOnly{std::make_unique<int>(7)});
  // take_resource removes the resource and hands it back as an optional, so a move-only type can
  // leave one World and enter another.
  std::optional<MoveOnly> taken = w.take_resource<MoveOnly>();
  ASSERT_TRUE(taken);
  EXPECT_FALSE(w.contains_resource<MoveOnly>());

  ecs::World other;  // moving a resource into another world and back
  other.insert_resource(std::move(*taken));
  w.insert_resource(std::move(*other.take_resource<MoveOnly>()));
  EXPECT_EQ(*w.resource<MoveOnly>().p, 7);
}

TEST(WorldDeathTest, MissingResourceNamesTheType) {
  ecs::World w;
  EXPECT_DEATH((void)w.resource<Vel>(), "missing resource.*Vel");
  // send_message needs a Messages<int> resource; with none inserted it aborts, and the message
  // names that type.
  EXPECT_DEATH(ecs::send_message(w, 5), "missing resource.*Messages<int>");
}

TEST(Commands, SpawnReservesAtOnceAndAppliesLater) {
  ecs::World w;
  ecs::Entity parent = w.spawn(Pos{});
  ecs::Commands cmd(w);
  ecs::Entity e = cmd.spawn(Pos{1}, Tag{});
  ecs::Entity child = cmd.spawn_child(e, Pos{2});
  // spawn reserves the entity at once, so it is alive and usable as a parent, but its components
  // arrive only when apply_commands runs.
  EXPECT_TRUE(w.alive(e));
  EXPECT_FALSE(w.has<Pos>(e));
  cmd.insert(parent, Vel{3});
  cmd.remove<Pos>(parent);
  // One apply_commands runs every queued spawn, insert and remove in this test's queue.
  w.apply_commands();
  EXPECT_TRUE(w.has<Tag>(e));
  EXPECT_EQ(w.get<ecs::Parent>(child)->entity, e);
  EXPECT_TRUE(w.has<Vel>(parent));
  EXPECT_FALSE(w.has<Pos>(parent));

  cmd.despawn_recursive(e);
  w.apply_commands();
  EXPECT_FALSE(w.alive(e));
  EXPECT_FALSE(w.alive(child));
}

TEST(Query, FiltersAndSingle) {
  ecs::World w;
  ecs::Entity a = w.spawn(Pos{1}, Vel{});
  ecs::Entity b = w.spawn(Pos{2}, Tag{});
  ecs::Entity c = w.spawn(Pos{3});
  using ecs::Query;
  // The second argument is the last-seen tick; entities() returns matches in spawn order a, b, c.
  EXPECT_EQ((Query<Pos>(w, 0).entities()), (std::vector<ecs::Entity>{a, b, c}));
  EXPECT_EQ((Query<Pos>(w, 0, ecs::With<Vel>{}).entities()), (std::vector<ecs::Entity>{a}));
  EXPECT_EQ((Query<Pos>(w, 0, ecs::Without<Tag>{}).entities()), (std::vector<ecs::Entity>{a, c}));
  EXPECT_EQ((Query<Pos>(w, 0, ecs::Or<ecs::With<Vel>, ecs::With<Tag>>{}).entities()),
            (std::vector<ecs::Entity>{a, b}));

  // seen is captured first, and the tick is advanced again, so the writes below come after seen.
  const ecs::Tick seen = w.increment_change_tick();
  w.increment_change_tick();
  w.get_mut<Pos>(b)->x = 9;
  w.insert(c, Vel{});
  // Only b's Pos was written; c got a new Vel but its Pos did not change.
  EXPECT_EQ((Query<Pos>(w, seen, ecs::Changed<Pos>{}).entities()), (std::vector<ecs::Entity>{b}));
  // a's Vel was added before seen, so only c's counts as added.
  EXPECT_EQ((Query<Vel>(w, seen, ecs::Added<Vel>{}).entities()), (std::vector<ecs::Entity>{c}));

  EXPECT_EQ((Query<Tag>(w, 0).single().kind), ecs::SingleKind::One);
  // Vel is on a and on c, so single() reports Many.
  EXPECT_EQ((Query<Vel>(w, 0).single().kind), ecs::SingleKind::Many);
  EXPECT_EQ((Query<Vel>(w, 0, ecs::With<Tag>{}).single().kind), ecs::SingleKind::None);

  float sum = 0;
  // Only a (x=1) and c (x=3) carry both Pos and Vel, giving a sum of 4.
  Query<Pos, Vel>(w, 0).each([&](ecs::Entity, const Pos& p, const Vel&) { sum += p.x; });
  EXPECT_EQ(sum, 4);
}

TEST(Messages, EachReaderSeesEachMessageOnceAcrossTwoUpdates) {
  ecs::Messages<int> q;
  ecs::MessageReader<int> early, late;
  q.send(1);
  EXPECT_EQ(early.read(q), (std::vector<int>{1}));
  q.update();
  q.send(2);
  // early's cursor is past message 1, so it sees only 2; late has read nothing yet and gets both.
  EXPECT_EQ(early.read(q), (std::vector<int>{2}));
  EXPECT_EQ(late.read(q), (std::vector<int>{1, 2}));
  q.update();
  q.update();  // two updates without reading drop the messages
  q.send(3);
  EXPECT_EQ(early.read(q), (std::vector<int>{3}));
  // Both updates dropped 1 and 2, so late gets only message 3.
  EXPECT_TRUE(late.read(q).size() == 1);
}

}  // namespace
