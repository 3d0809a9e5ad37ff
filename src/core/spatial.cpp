/*
 * Computes each entity's world position by walking the parent hierarchy depth-first from the root
 * entities, adding each child's local Position to its parent's world position. The world position
 * is written only when it differs, so AbsolutePosition's changed tick moves only for entities that
 * actually moved.
 */
#include "core/spatial.hpp"

#include <utility>
#include <vector>

#include "platform/ecs/query.hpp"

namespace kelvo_core::spatial {

namespace {
// Exact comparison on purpose: a NaN component always counts as different,
// so such an entity is rewritten every frame.
bool same(const glm::vec3& a, const glm::vec3& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }
}  // namespace

void propagate_absolute(ecs::World& world) {
  // Roots are entities with a Position and no Parent; their world position is their local one.
  std::vector<std::pair<ecs::Entity, glm::vec3>> stack;
  for (ecs::Entity e : ecs::Query<Position>(world, 0, ecs::Without<ecs::Parent>{}))
    stack.emplace_back(e, world.get<Position>(e)->value);

  std::vector<std::pair<ecs::Entity, glm::vec3>> children;
  while (!stack.empty()) {
    auto [entity, world_pos] = stack.back();
    stack.pop_back();

    children.clear();
    if (const ecs::Children* list = world.get<ecs::Children>(entity)) {
      for (ecs::Entity child : list->entities)
        if (const Position* p = world.get<Position>(child)) children.emplace_back(child, p->value);
    }

    if (ecs::Mut<AbsolutePosition> abs = world.get_mut<AbsolutePosition>(entity)) {
      if (!same(abs.get().value, world_pos)) abs->value = world_pos;
    } else {
      world.insert(entity, AbsolutePosition{world_pos});
    }

    // A child without a Position is never pushed, so neither it nor its subtree gets a world
    // position.
    for (const auto& [child, local] : children) stack.emplace_back(child, world_pos + local);
  }
}

}  // namespace kelvo_core::spatial
