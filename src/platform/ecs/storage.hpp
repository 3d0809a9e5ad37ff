// Component storage: one slot per entity index, so iteration follows entity
// index order (spawn order while no index is reused) and stays deterministic.
#pragma once

#include <cstdint>
#include <optional>
#include <typeindex>
#include <vector>

#include "platform/ecs/entity.hpp"

namespace ecs {

class StorageBase {
 public:
  explicit StorageBase(std::type_index type) : type_(type) {}
  virtual ~StorageBase() = default;
  virtual bool contains(std::uint32_t index) const = 0;
  // Drops the component at the index; true when there was one.
  virtual bool erase(std::uint32_t index) = 0;
  std::type_index type() const { return type_; }

 private:
  std::type_index type_;
};

template <class T>
class Storage final : public StorageBase {
 public:
  Storage() : StorageBase(typeid(T)) {}

  bool contains(std::uint32_t index) const override {
    return index < slots_.size() && slots_[index].value.has_value();
  }

  bool erase(std::uint32_t index) override { return take(index).has_value(); }

  T* get(std::uint32_t index) { return contains(index) ? &*slots_[index].value : nullptr; }
  const T* get(std::uint32_t index) const {
    return contains(index) ? &*slots_[index].value : nullptr;
  }
  ChangeTicks* ticks(std::uint32_t index) { return contains(index) ? &slots_[index].ticks : nullptr; }
  const ChangeTicks* ticks(std::uint32_t index) const {
    return contains(index) ? &slots_[index].ticks : nullptr;
  }

  // A new component counts as added and changed; replacing one counts as changed.
  void insert(std::uint32_t index, T value, Tick now) {
    if (index >= slots_.size()) slots_.resize(index + 1);
    Slot& slot = slots_[index];
    if (!slot.value) slot.ticks.added = now;
    slot.ticks.changed = now;
    slot.value.emplace(std::move(value));
  }

  std::optional<T> take(std::uint32_t index) {
    if (!contains(index)) return std::nullopt;
    std::optional<T> out(std::move(slots_[index].value));
    slots_[index].value.reset();
    return out;
  }

 private:
  struct Slot {
    std::optional<T> value;
    ChangeTicks ticks;
  };
  std::vector<Slot> slots_;
};

}  // namespace ecs
