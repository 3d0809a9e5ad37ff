// Action-based input state, generic over the application's action type: which
// actions are held and this frame's mouse motion.
#pragma once

#include <unordered_map>

#include <glm/vec2.hpp>

namespace kelvo_core {

template <class A>
struct Input {
  std::unordered_map<A, bool> held_map;
  glm::vec2 look_delta{0.0f};  // x to the right, y downwards, raw motion units

  void set(A action, bool held) { held_map[action] = held; }
  bool held(A action) const {
    auto it = held_map.find(action);
    return it != held_map.end() && it->second;
  }
  glm::vec2 look() const { return look_delta; }
  void add_look(glm::vec2 delta) { look_delta += delta; }
  void clear_look() { look_delta = glm::vec2(0.0f); }
};

}  // namespace kelvo_core
