// The world: entities with typed components, typed resources, the parent-child
// relation, the log of removed components and the queue of deferred commands.
// Every operation is immediate; only Commands defer. Single-threaded: one
// world is used from the thread that owns it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/ecs/change.hpp"
#include "platform/ecs/entity.hpp"
#include "platform/ecs/storage.hpp"
#include "platform/ecs/type_name.hpp"
#include "platform/fatal.hpp"

namespace ecs {
using kelvo::fatal;

class World;

// The parent link of a child entity.
struct Parent {
  Entity entity;
};

// A parent's ordered children; kept consistent with Parent by the world.
struct Children {
  std::vector<Entity> entities;
};

// One deferred operation; see Commands.
struct Command {
  virtual ~Command() = default;
  virtual void apply(World& world) = 0;
};

class World {
 public:
  World() = default;
  World(const World&) = delete;
  World& operator=(const World&) = delete;
  World(World&&) = default;
  World& operator=(World&&) = default;
  ~World();

  // --- entities ---
  Entity spawn();
  template <class... C>
  Entity spawn(C... components) {
    Entity e = spawn();
    (insert(e, std::move(components)), ...);
    return e;
  }
  // Spawns an entity and appends it to the parent's children.
  template <class... C>
  Entity spawn_child(Entity parent, C... components) {
    Entity e = spawn(std::move(components)...);
    add_child(parent, e);
    return e;
  }
  // Links child under parent (detaching it from a previous parent first).
  void add_child(Entity parent, Entity child);
  // Removes every component (each removal is logged) and detaches the entity
  // from its parent; its children lose their parent link. False when not alive.
  bool despawn(Entity e);
  // Despawns the entity and all its descendants.
  void despawn_recursive(Entity e);
  bool alive(Entity e) const;
  std::size_t entity_count() const { return live_count_; }
  // Every live entity in index order.
  std::vector<Entity> entities() const;
  // The live entity at an index, if any (used by queries).
  std::optional<Entity> entity_at(std::uint32_t index) const;
  std::uint32_t index_capacity() const { return static_cast<std::uint32_t>(slots_.size()); }

  // --- components ---
  template <class T>
  bool has(Entity e) const {
    const Storage<T>* s = storage<T>();
    return alive(e) && s && s->contains(e.index);
  }
  template <class T>
  const T* get(Entity e) const {
    const Storage<T>* s = storage<T>();
    return alive(e) && s ? s->get(e.index) : nullptr;
  }
  // A proxy that marks the component changed on its first write; empty when
  // the entity has no such component.
  template <class T>
  Mut<T> get_mut(Entity e) {
    Storage<T>* s = storage<T>();
    if (!alive(e) || !s || !s->contains(e.index)) return {};
    return Mut<T>(s->get(e.index), s->ticks(e.index), change_tick_);
  }
  template <class T>
  const ChangeTicks* ticks(Entity e) const {
    const Storage<T>* s = storage<T>();
    return alive(e) && s ? s->ticks(e.index) : nullptr;
  }
  template <class T>
  void insert(Entity e, T value) {
    if (!alive(e)) fatal("insert component on a despawned entity", type_name<T>());
    storage_or_create<T>().insert(e.index, std::move(value), change_tick_);
  }
  template <class T>
  std::optional<T> remove(Entity e) {
    Storage<T>* s = storage<T>();
    if (!alive(e) || !s) return std::nullopt;
    std::optional<T> out = s->take(e.index);
    if (out) log_removed(typeid(T), e);
    return out;
  }

  // --- resources (move-only types allowed; all resources are main-thread) ---
  template <class T>
  void insert_resource(T value) {
    auto& slot = resources_[typeid(T)];
    if (slot.value) {
      *static_cast<T*>(slot.value.get()) = std::move(value);
    } else {
      slot.value = ResourcePtr(new T(std::move(value)), [](void* p) { delete static_cast<T*>(p); });
      slot.ticks.added = change_tick_;
    }
    slot.ticks.changed = change_tick_;
  }
  // Inserts T's default unless the world already holds a T.
  template <class T>
  T& init_resource() {
    if (!contains_resource<T>()) insert_resource(T{});
    return *get_resource_mut_unmarked<T>();
  }
  template <class T>
  bool contains_resource() const {
    auto it = resources_.find(typeid(T));
    return it != resources_.end() && it->second.value;
  }
  // Missing resources are a broken invariant: fatal, naming the type.
  template <class T>
  const T& resource() const {
    const T* r = get_resource<T>();
    if (!r) fatal("missing resource", type_name<T>());
    return *r;
  }
  template <class T>
  ResMut<T> resource_mut() {
    auto it = resources_.find(typeid(T));
    if (it == resources_.end() || !it->second.value) fatal("missing resource", type_name<T>());
    return ResMut<T>(static_cast<T*>(it->second.value.get()), &it->second.ticks, change_tick_);
  }
  template <class T>
  const T* get_resource() const {
    auto it = resources_.find(typeid(T));
    return it != resources_.end() && it->second.value ? static_cast<const T*>(it->second.value.get())
                                                        : nullptr;
  }
  template <class T>
  std::optional<ResMut<T>> get_resource_mut() {
    if (!contains_resource<T>()) return std::nullopt;
    return resource_mut<T>();
  }
  template <class T>
  const ChangeTicks* resource_ticks() const {
    auto it = resources_.find(typeid(T));
    return it != resources_.end() && it->second.value ? &it->second.ticks : nullptr;
  }
  // Moves the resource out of the world (to move it into another world and
  // back); nullopt when absent.
  template <class T>
  std::optional<T> take_resource() {
    auto it = resources_.find(typeid(T));
    if (it == resources_.end() || !it->second.value) return std::nullopt;
    std::optional<T> out(std::move(*static_cast<T*>(it->second.value.get())));
    resources_.erase(it);
    return out;
  }
  template <class T>
  bool remove_resource() {
    return resources_.erase(typeid(T)) > 0;
  }

  // --- ticks ---
  Tick change_tick() const { return change_tick_; }
  Tick increment_change_tick() { return ++change_tick_; }

  // --- removed components ---
  // Entities whose T was removed (or despawned) after the given tick.
  template <class T>
  std::vector<Entity> removed_since(Tick tick) const {
    return removed_since(typeid(T), tick);
  }
  std::vector<Entity> removed_since(std::type_index type, Tick tick) const;
  // Forgets removals at or before the tick.
  void prune_removed(Tick tick);

  // --- deferred commands ---
  void push_command(std::unique_ptr<Command> command);
  // Applies queued commands in order, including ones queued while applying.
  void apply_commands();
  std::size_t pending_commands() const { return commands_.size(); }

 private:
  struct EntitySlot {
    std::uint32_t generation = 0;
    bool alive = false;
  };
  using ResourcePtr = std::unique_ptr<void, void (*)(void*)>;
  struct ResourceSlot {
    ResourcePtr value{nullptr, [](void*) {}};
    ChangeTicks ticks;
  };

  template <class T>
  Storage<T>* storage() {
    auto it = storages_.find(typeid(T));
    return it == storages_.end() ? nullptr : static_cast<Storage<T>*>(it->second.get());
  }
  template <class T>
  const Storage<T>* storage() const {
    auto it = storages_.find(typeid(T));
    return it == storages_.end() ? nullptr : static_cast<const Storage<T>*>(it->second.get());
  }
  template <class T>
  Storage<T>& storage_or_create() {
    auto& s = storages_[typeid(T)];
    if (!s) s = std::make_unique<Storage<T>>();
    return static_cast<Storage<T>&>(*s);
  }
  template <class T>
  T* get_resource_mut_unmarked() {
    auto it = resources_.find(typeid(T));
    return static_cast<T*>(it->second.value.get());
  }
  void log_removed(std::type_index type, Entity e);
  void detach_from_parent(Entity child);

  std::vector<EntitySlot> slots_;
  std::vector<std::uint32_t> free_indices_;
  std::size_t live_count_ = 0;
  std::unordered_map<std::type_index, std::unique_ptr<StorageBase>> storages_;
  std::unordered_map<std::type_index, ResourceSlot> resources_;
  std::unordered_map<std::type_index, std::vector<std::pair<Entity, Tick>>> removed_;
  std::vector<std::unique_ptr<Command>> commands_;
  Tick change_tick_ = 1;
};

}  // namespace ecs
