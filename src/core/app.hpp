// The application frame: one world, one schedule, built from plugins. The
// runtime runs the schedule once per redraw on the main thread.
#pragma once

#include <tuple>
#include <utility>

#include "platform/ecs/ecs.hpp"

namespace kelvo_core {

class App;

namespace app {
// A plugin adds resources and systems to an App once, when it is added.
template <class P>
concept Plugin = requires(const P& plugin, App& app) { plugin.build(app); };
}  // namespace app

class App {
 public:
  ecs::World world;
  ecs::Schedule schedule;

  // Builds each plugin at once, in order; a tuple builds its members in order.
  template <class... P>
  App& add_plugins(const P&... plugins) {
    (build_plugin(plugins), ...);
    return *this;
  }

  template <class T>
  App& insert_resource(T value) {
    world.insert_resource(std::move(value));
    return *this;
  }

  template <class T>
  App& init_resource() {
    world.init_resource<T>();
    return *this;
  }

  void run_frame() { schedule.run(world); }

 private:
  template <app::Plugin P>
  void build_plugin(const P& plugin) {
    plugin.build(*this);
  }
  template <class... P>
  void build_plugin(const std::tuple<P...>& plugins) {
    std::apply([this](const auto&... p) { (build_plugin(p), ...); }, plugins);
  }
};

}  // namespace kelvo_core
