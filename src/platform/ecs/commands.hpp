// Deferred world changes. Systems queue them; the schedule applies them, in
// the order they were queued, at the end of its run. A spawn reserves its
// entity at once (alive, still without components), so the caller can link
// or refer to it before the components arrive.
#pragma once

#include <memory>
#include <tuple>
#include <utility>

#include "platform/ecs/world.hpp"

namespace ecs {

namespace detail {
template <class F>
struct FnCommand final : Command {
  explicit FnCommand(F f) : fn(std::move(f)) {}
  void apply(World& world) override { fn(world); }
  F fn;
};
}  // namespace detail

class Commands {
 public:
  explicit Commands(World& world) : world_(&world) {}

  // Queues any operation on the world.
  template <class F>
  void add(F fn) {
    world_->push_command(std::make_unique<detail::FnCommand<F>>(std::move(fn)));
  }

  template <class... C>
  Entity spawn(C... components) {
    Entity e = world_->spawn();
    add([e, comps = std::make_tuple(std::move(components)...)](World& w) mutable {
      std::apply([&](auto&... c) { (w.insert(e, std::move(c)), ...); }, comps);
    });
    return e;
  }

  template <class... C>
  Entity spawn_child(Entity parent, C... components) {
    Entity e = spawn(std::move(components)...);
    add([parent, e](World& w) {
      if (w.alive(parent) && w.alive(e)) w.add_child(parent, e);
    });
    return e;
  }

  template <class T>
  void insert(Entity e, T value) {
    add([e, v = std::move(value)](World& w) mutable {
      if (w.alive(e)) w.insert(e, std::move(v));
    });
  }

  template <class T>
  void remove(Entity e) {
    add([e](World& w) { w.remove<T>(e); });
  }

  void despawn(Entity e) {
    add([e](World& w) { w.despawn(e); });
  }

  void despawn_recursive(Entity e) {
    add([e](World& w) { w.despawn_recursive(e); });
  }

  template <class T>
  void insert_resource(T value) {
    add([v = std::move(value)](World& w) mutable { w.insert_resource(std::move(v)); });
  }

 private:
  World* world_;
};

}  // namespace ecs
