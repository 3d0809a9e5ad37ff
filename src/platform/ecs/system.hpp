// What a running system sees: the world, the tick it last ran at (for change
// detection), its own local state, and conveniences for resources, queries,
// removed-component notices, messages and deferred commands. A system is any
// callable taking Sys&; one taking World& is an exclusive system.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <typeindex>
#include <unordered_map>

#include "platform/ecs/commands.hpp"
#include "platform/ecs/messages.hpp"
#include "platform/ecs/query.hpp"
#include "platform/ecs/world.hpp"

namespace ecs {

// Per-system state kept by the schedule between runs.
class SystemState {
 public:
  Tick last_run = 0;

  // A value private to this system, default-constructed on first use.
  template <class T>
  T& local() {
    auto& slot = locals_[typeid(T)];
    if (!slot) slot = std::make_shared<T>();
    return *static_cast<T*>(slot.get());
  }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> locals_;
};

class Sys {
 public:
  Sys(World& w, SystemState& state) : world(w), state_(&state) {}

  World& world;

  // The tick of this system's previous run (0 before its first run).
  Tick last_run() const { return state_->last_run; }

  template <class T>
  T& local() {
    return state_->local<T>();
  }

  template <class T>
  const T& res() const {
    return world.resource<T>();
  }
  template <class T>
  ResMut<T> res_mut() {
    return world.resource_mut<T>();
  }
  template <class T>
  const T* opt_res() const {
    return world.get_resource<T>();
  }
  // Whether the resource was written (or inserted) since this system last ran.
  template <class T>
  bool res_changed() const {
    const ChangeTicks* t = world.resource_ticks<T>();
    return t && t->changed_since(last_run());
  }
  template <class T>
  bool res_added() const {
    const ChangeTicks* t = world.resource_ticks<T>();
    return t && t->added_since(last_run());
  }

  template <class... C, class... F>
  Query<C...> query(F... filters) const {
    return Query<C...>(world, last_run(), filters...);
  }

  // Entities whose T was removed or despawned since this system last ran.
  template <class T>
  std::vector<Entity> removed() const {
    return world.removed_since<T>(last_run());
  }

  // This system's unread messages of type T; fatal when the queue is missing.
  template <class T>
  std::vector<T> read() {
    return local<MessageReader<T>>().read(world.resource<Messages<T>>());
  }
  template <class T>
  void send(T message) {
    world.resource_mut<Messages<T>>().bypass_change_detection().send(std::move(message));
  }

  Commands commands() { return Commands(world); }

 private:
  SystemState* state_;
};

// A system with its stable identity: the qualified function name for
// functions, or a chosen name for closures.
struct SystemDesc {
  std::string key;
  std::function<void(Sys&)> run;
};

template <auto F>
std::string key() {
  return function_name<F>();
}

template <auto F>
SystemDesc system() {
  if constexpr (std::is_invocable_v<decltype(F), Sys&>) {
    return {key<F>(), [](Sys& s) { F(s); }};
  } else {
    static_assert(std::is_invocable_v<decltype(F), World&>, "a system takes Sys& or World&");
    return {key<F>(), [](Sys& s) { F(s.world); }};
  }
}

template <class Fn>
SystemDesc system(std::string name, Fn fn) {
  if constexpr (std::is_invocable_v<Fn&, Sys&>) {
    return {std::move(name), std::move(fn)};
  } else {
    static_assert(std::is_invocable_v<Fn&, World&>, "a system takes Sys& or World&");
    return {std::move(name), [f = std::move(fn)](Sys& s) mutable { f(s.world); }};
  }
}

// Sends a message from outside any system; fatal when the queue is missing.
template <class T>
void send_message(World& world, T message) {
  world.resource_mut<Messages<T>>().bypass_change_detection().send(std::move(message));
}

}  // namespace ecs
