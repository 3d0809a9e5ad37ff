// Queries: the live entities that hold every listed component and pass every
// filter, in entity index order. The result is a snapshot, so the world may be
// changed while iterating it. Change filters compare against the tick at which
// the querying system last ran.
#pragma once

#include <functional>
#include <tuple>
#include <vector>

#include "platform/ecs/world.hpp"

namespace ecs {

template <class T>
struct With {
  bool operator()(const World& w, Entity e, Tick) const { return w.has<T>(e); }
};
template <class T>
struct Without {
  bool operator()(const World& w, Entity e, Tick) const { return !w.has<T>(e); }
};
template <class T>
struct Changed {
  bool operator()(const World& w, Entity e, Tick last_run) const {
    const ChangeTicks* t = w.ticks<T>(e);
    return t && t->changed_since(last_run);
  }
};
template <class T>
struct Added {
  bool operator()(const World& w, Entity e, Tick last_run) const {
    const ChangeTicks* t = w.ticks<T>(e);
    return t && t->added_since(last_run);
  }
};
// True when any member filter is; members must be of the kinds above.
template <class... F>
struct Or {
  bool operator()(const World& w, Entity e, Tick last_run) const {
    return (F{}(w, e, last_run) || ...);
  }
};

enum class SingleKind { None, One, Many };

struct Single {
  SingleKind kind = SingleKind::None;
  Entity entity;
  explicit operator bool() const { return kind == SingleKind::One; }
};

template <class... C>
class Query {
 public:
  template <class... F>
  Query(const World& world, Tick last_run, F... filters) : world_(&world) {
    (void)last_run;  // unused when there are no filters
    const std::uint32_t n = world.index_capacity();
    for (std::uint32_t i = 0; i < n; ++i) {
      std::optional<Entity> e = world.entity_at(i);
      if (!e) continue;
      if (!(world.template has<C>(*e) && ...)) continue;
      if (!(filters(world, *e, last_run) && ...)) continue;
      entities_.push_back(*e);
    }
  }

  auto begin() const { return entities_.begin(); }
  auto end() const { return entities_.end(); }
  std::size_t size() const { return entities_.size(); }
  bool empty() const { return entities_.empty(); }
  const std::vector<Entity>& entities() const { return entities_; }

  // Calls f(entity, const C&...) for each match. Writes go through
  // World::get_mut so that only real writes mark changes.
  template <class Fn>
  void each(Fn&& f) const {
    for (Entity e : entities_) f(e, *world_->template get<C>(e)...);
  }

  // Whether exactly one entity matches, and which.
  Single single() const {
    if (entities_.empty()) return {SingleKind::None, {}};
    if (entities_.size() > 1) return {SingleKind::Many, {}};
    return {SingleKind::One, entities_.front()};
  }

 private:
  const World* world_;
  std::vector<Entity> entities_;
};

}  // namespace ecs
