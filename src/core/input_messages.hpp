// What crosses between the runtime's window shell and the application's input
// handling: the three input messages the runtime writes
// into the application world's message queues, the physical key codes they
// carry, and the two small window-side interfaces the input plugin consults
// (the GUI's pointer test and the primary window's cursor). The runtime
// implements the interfaces over GLFW and the GUI library; tests implement
// them with plain values, so the input logic runs headless.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace kelvo_core {

// Physical key positions, named after the W3C UI Events KeyboardEvent code
// values. Only the keys the application distinguishes are listed; the runtime
// writes every other key it can identify as `Other` (keys it cannot identify
// are not written at all).
enum class KeyCode : std::uint16_t {
  Other = 0,
  KeyW,
  KeyA,
  KeyS,
  KeyD,
  Space,
  ShiftLeft,
  ShiftRight,
  ArrowLeft,
  ArrowRight,
  ArrowUp,
  ArrowDown,
  Escape,
};

// One key press (repeats included) or release.
struct KeyStroke {
  KeyCode code = KeyCode::Other;
  bool pressed = false;
  bool operator==(const KeyStroke&) const = default;
};

// The left mouse button went down over the window.
struct GrabClick {
  bool operator==(const GrabClick&) const = default;
};

// Raw relative mouse motion in the device's units (x right, y down).
struct MouseLook {
  float dx = 0.0f;
  float dy = 0.0f;
  bool operator==(const MouseLook&) const = default;
};

// The GUI's answer to "is the pointer over one of your areas (panel or
// window)?". Main-thread resource inserted by the runtime with the GUI
// overlay; when it is absent (before start-up, headless) the pointer counts as
// not over the GUI.
struct GuiPointer {
  std::function<bool()> over_gui;
  bool pointer_over_gui() const { return over_gui && over_gui(); }
};

// How the window shell holds the cursor.
enum class CursorGrabMode : std::uint8_t { None = 0, Confined = 1, Locked = 2 };

// The primary window's cursor, as the input plugin drives it.
class CursorControl {
 public:
  virtual ~CursorControl() = default;
  // Asks the window shell for a grab mode; false when it cannot give it.
  virtual bool set_cursor_grab(CursorGrabMode mode) = 0;
  virtual void set_cursor_visible(bool visible) = 0;
};

// Main-thread resource: the primary window's cursor. The runtime inserts it
// with the window set; an empty handle (or no resource) means there is no
// primary window, and the grab is not applied.
struct PrimaryCursor {
  std::shared_ptr<CursorControl> window;
};

}  // namespace kelvo_core
