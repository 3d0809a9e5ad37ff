// Entity identities and change ticks, the two value types every other part of
// the entity-component-system layer is built on.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>

namespace ecs {

// A world-wide counter that advances before every system run and after every
// schedule run; component and resource writes are stamped with it.
using Tick = std::uint64_t;

// A stable handle: the index is reused after a despawn, the generation tells
// the old handle from the new one.
struct Entity {
  std::uint32_t index = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t generation = 0;

  static constexpr Entity null() { return {}; }
  constexpr bool is_null() const { return index == std::numeric_limits<std::uint32_t>::max(); }
  friend constexpr bool operator==(Entity, Entity) = default;
  friend constexpr auto operator<=>(Entity, Entity) = default;
};

// When a component or resource was inserted and when it was last written.
struct ChangeTicks {
  Tick added = 0;
  Tick changed = 0;

  bool added_since(Tick last_run) const { return added > last_run; }
  bool changed_since(Tick last_run) const { return changed > last_run; }
};

}  // namespace ecs

template <>
struct std::hash<ecs::Entity> {
  std::size_t operator()(ecs::Entity e) const noexcept {
    return std::hash<std::uint64_t>{}((std::uint64_t{e.generation} << 32) | e.index);
  }
};
