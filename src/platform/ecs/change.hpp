// Mutable access with change detection. Taking the proxy marks nothing; the
// first mutable dereference stamps the changed tick, so a system that only
// looks through a Mut<T> does not make the value appear changed.
#pragma once

#include <cassert>

#include "platform/ecs/entity.hpp"

namespace ecs {

template <class T>
class Mut {
 public:
  Mut() = default;
  Mut(T* value, ChangeTicks* ticks, Tick now) : value_(value), ticks_(ticks), now_(now) {}

  explicit operator bool() const { return value_ != nullptr; }

  // Read without marking.
  const T& get() const { return *value_; }

  // Write access: marks the value changed at the current tick.
  T* operator->() {
    set_changed();
    return value_;
  }
  T& operator*() {
    set_changed();
    return *value_;
  }
  T& write() { return **this; }

  void set_changed() {
    assert(value_);
    ticks_->changed = now_;
  }

  // Assigns and marks only when the value differs.
  template <class U>
  bool set_if_neq(U&& next) {
    if (*value_ == next) return false;
    *value_ = std::forward<U>(next);
    set_changed();
    return true;
  }

  // For writes that other systems must not react to.
  T& bypass_change_detection() { return *value_; }

  const ChangeTicks& ticks() const { return *ticks_; }

 private:
  T* value_ = nullptr;
  ChangeTicks* ticks_ = nullptr;
  Tick now_ = 0;
};

// Resources use the same proxy.
template <class T>
using ResMut = Mut<T>;

}  // namespace ecs
