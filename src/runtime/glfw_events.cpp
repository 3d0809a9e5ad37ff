/*
 * Turns GLFW's raw key, button, framebuffer-size and cursor-position values into the runner's
 * event structs, keeping the raw values so the GUI can replay them into its own GLFW back-end.
 * MouseDeltaTracker holds the only state, the last cursor position, and turns each new position
 * into a delta.
 */
#include "runtime/glfw_events.hpp"

#include <GLFW/glfw3.h>

namespace kelvo_runtime::glfw {

std::optional<kelvo_core::KeyCode> translate_key(int key) {
  using kelvo_core::KeyCode;
  switch (key) {
    case GLFW_KEY_UNKNOWN: return std::nullopt;
    case GLFW_KEY_W: return KeyCode::KeyW;
    case GLFW_KEY_A: return KeyCode::KeyA;
    case GLFW_KEY_S: return KeyCode::KeyS;
    case GLFW_KEY_D: return KeyCode::KeyD;
    case GLFW_KEY_SPACE: return KeyCode::Space;
    case GLFW_KEY_LEFT_SHIFT: return KeyCode::ShiftLeft;
    case GLFW_KEY_RIGHT_SHIFT: return KeyCode::ShiftRight;
    case GLFW_KEY_LEFT: return KeyCode::ArrowLeft;
    case GLFW_KEY_RIGHT: return KeyCode::ArrowRight;
    case GLFW_KEY_UP: return KeyCode::ArrowUp;
    case GLFW_KEY_DOWN: return KeyCode::ArrowDown;
    case GLFW_KEY_ESCAPE: return KeyCode::Escape;
    default: return KeyCode::Other;
  }
}

MouseButton translate_button(int button) {
  switch (button) {
    case GLFW_MOUSE_BUTTON_LEFT: return MouseButton::Left;
    case GLFW_MOUSE_BUTTON_RIGHT: return MouseButton::Right;
    case GLFW_MOUSE_BUTTON_MIDDLE: return MouseButton::Middle;
    default: return MouseButton::Other;
  }
}

KeyInput key_event(int key, int scancode, int action, int mods) {
  KeyInput e;
  e.code = translate_key(key);
  // A held key arrives as GLFW_REPEAT and counts as a press; only GLFW_RELEASE gives false.
  e.pressed = action == GLFW_PRESS || action == GLFW_REPEAT;
  e.raw_key = key;
  e.raw_scancode = scancode;
  e.raw_action = action;
  e.raw_mods = mods;
  return e;
}

MouseInput button_event(int button, int action, int mods) {
  MouseInput e;
  e.button = translate_button(button);
  // Buttons have no repeat action, so only GLFW_PRESS is a press.
  e.pressed = action == GLFW_PRESS;
  e.raw_button = button;
  e.raw_action = action;
  e.raw_mods = mods;
  return e;
}

Resized resize_event(int width, int height) {
  return Resized{width > 0 ? width : 0, height > 0 ? height : 0};
}

std::optional<MouseMotion> MouseDeltaTracker::on_cursor_pos(double x, double y) {
  // The first position after construction or reset only anchors; positions (100, 50) then (103,
  // 48) yield one motion of (3, -2).
  if (!anchored_) {
    anchored_ = true;
    x_ = x;
    y_ = y;
    return std::nullopt;
  }
  MouseMotion m{x - x_, y - y_};
  x_ = x;
  y_ = y;
  // An unchanged position emits nothing, so consumers never get zero motion.
  if (m.dx == 0.0 && m.dy == 0.0) return std::nullopt;
  return m;
}

}  // namespace kelvo_runtime::glfw
