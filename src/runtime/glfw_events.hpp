// Translation of GLFW's raw callback values into the runner's events
// (events.hpp). Pure functions and one small state machine, so tests check the
// tables without a window. GLFW's key tokens (GLFW_KEY_W, ...) name physical
// key positions (the US layout's labels), independent of the active layout.
#pragma once

#include <optional>

#include "core/input_messages.hpp"
#include "runtime/events.hpp"

namespace kelvo_runtime::glfw {

// GLFW_KEY_UNKNOWN (keys GLFW cannot identify) -> nullopt; the keys the
// application distinguishes -> their code; every other known key -> Other.
std::optional<kelvo_core::KeyCode> translate_key(int glfw_key);
MouseButton translate_button(int glfw_button);

// GLFW_PRESS and GLFW_REPEAT are presses; GLFW_RELEASE is a release.
KeyInput key_event(int key, int scancode, int action, int mods);
MouseInput button_event(int button, int action, int mods);
// Framebuffer size in pixels; negative values (never reported by GLFW) become 0.
Resized resize_event(int width, int height);

// Turns successive cursor positions into relative motion. With the cursor
// disabled and raw motion on, GLFW reports unaccelerated virtual positions,
// so the deltas are the raw device motion; otherwise they are cursor deltas.
// After a reset (cursor mode change, focus change) the next position only
// re-anchors: GLFW moves the cursor when it disables or re-enables it, and
// that jump is not motion.
class MouseDeltaTracker {
 public:
  std::optional<MouseMotion> on_cursor_pos(double x, double y);
  void reset() { anchored_ = false; }

 private:
  bool anchored_ = false;
  double x_ = 0, y_ = 0;
};

}  // namespace kelvo_runtime::glfw
