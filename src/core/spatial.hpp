// Positions relative to the parent and the world positions derived from them.
// propagate_absolute walks the hierarchy once per frame and writes a world
// position only when it changed, so change-filtered readers (the grid's
// instance stamping) see exactly the entities that moved.
#pragma once

#include <glm/vec3.hpp>

#include "platform/ecs/world.hpp"

namespace kelvo_core {

struct Position {
  glm::vec3 value{0.0f};
  bool operator==(const Position&) const = default;
};

struct AbsolutePosition {
  glm::vec3 value{0.0f};
  bool operator==(const AbsolutePosition&) const = default;
};

namespace spatial {
// Exclusive: walks the whole world from its roots.
void propagate_absolute(ecs::World& world);
}  // namespace spatial

}  // namespace kelvo_core
