/*
 * Implements the world's non-template parts: entity slots with generations and a free list,
 * parent-child links, the removal log and the command queue. despawn and add_child keep Parent and
 * Children consistent, and component removals go through log_removed so removed_since can report
 * them.
 */
#include "platform/ecs/world.hpp"

#include <algorithm>

namespace ecs {

World::~World() = default;

Entity World::spawn() {
  std::uint32_t index;
  // Freed indices are reused last-in first-out; despawn already bumped that slot's generation, so
  // old handles to the index fail alive.
  if (!free_indices_.empty()) {
    index = free_indices_.back();
    free_indices_.pop_back();
  } else {
    index = static_cast<std::uint32_t>(slots_.size());
    slots_.push_back({});
  }
  slots_[index].alive = true;
  ++live_count_;
  return {index, slots_[index].generation};
}

bool World::alive(Entity e) const {
  // Example: after despawning {3,0}, slot 3 holds generation 1, so a stale {3,0} is rejected even
  // once index 3 is reused.
  return e.index < slots_.size() && slots_[e.index].alive && slots_[e.index].generation == e.generation;
}

std::optional<Entity> World::entity_at(std::uint32_t index) const {
  if (index >= slots_.size() || !slots_[index].alive) return std::nullopt;
  return Entity{index, slots_[index].generation};
}

std::vector<Entity> World::entities() const {
  std::vector<Entity> out;
  out.reserve(live_count_);
  for (std::uint32_t i = 0; i < slots_.size(); ++i)
    if (slots_[i].alive) out.push_back({i, slots_[i].generation});
  return out;
}

void World::detach_from_parent(Entity child) {
  std::optional<Parent> parent = remove<Parent>(child);
  if (!parent) return;
  if (Mut<Children> children = get_mut<Children>(parent->entity)) {
    auto& list = children->entities;
    list.erase(std::remove(list.begin(), list.end(), child), list.end());
  }
}

void World::add_child(Entity parent, Entity child) {
  if (!alive(parent) || !alive(child)) fatal("add child", "entity is not alive");
  if (parent == child) fatal("add child", "an entity cannot be its own parent");
  // Detaching first drops the child from any previous parent's Children list, so it never appears
  // under two parents.
  detach_from_parent(child);
  insert(child, Parent{parent});
  if (Mut<Children> children = get_mut<Children>(parent)) {
    children->entities.push_back(child);
  } else {
    insert(parent, Children{{child}});
  }
}

bool World::despawn(Entity e) {
  if (!alive(e)) return false;
  detach_from_parent(e);
  if (const Children* children = get<Children>(e)) {
    for (Entity child : std::vector<Entity>(children->entities)) remove<Parent>(child);
  }
  for (auto& [type, storage] : storages_) {
    if (storage->erase(e.index)) log_removed(type, e);
  }
  slots_[e.index].alive = false;
  // Bumping the generation invalidates every existing handle to this entity before its index
  // returns to the free list.
  ++slots_[e.index].generation;
  free_indices_.push_back(e.index);
  --live_count_;
  return true;
}

void World::despawn_recursive(Entity e) {
  if (!alive(e)) return;
  if (const Children* children = get<Children>(e)) {
    for (Entity child : std::vector<Entity>(children->entities)) despawn_recursive(child);
  }
  despawn(e);
}

// Each removal is stamped with the current change tick; removed_since reports entries strictly
// after a tick, and prune_removed drops those at or before it.
void World::log_removed(std::type_index type, Entity e) { removed_[type].emplace_back(e, change_tick_); }

std::vector<Entity> World::removed_since(std::type_index type, Tick tick) const {
  std::vector<Entity> out;
  auto it = removed_.find(type);
  if (it == removed_.end()) return out;
  for (const auto& [e, at] : it->second)
    if (at > tick) out.push_back(e);
  return out;
}

void World::prune_removed(Tick tick) {
  for (auto& [type, log] : removed_) {
    std::erase_if(log, [tick](const auto& entry) { return entry.second <= tick; });
  }
}

void World::push_command(std::unique_ptr<Command> command) { commands_.push_back(std::move(command)); }

void World::apply_commands() {
  // Index loop: applying a command may queue more.
  for (std::size_t i = 0; i < commands_.size(); ++i) {
    // Moving into a local keeps the command valid even if apply queues more and commands_
    // reallocates.
    std::unique_ptr<Command> command = std::move(commands_[i]);
    command->apply(*this);
  }
  commands_.clear();
}

}  // namespace ecs
