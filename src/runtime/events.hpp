// The window shell's events as the runner sees them. The GLFW layer fills
// them; tests build them by hand, so the runner's rules are checked without a
// window. Key and button events keep the shell's raw values for the GUI.
#pragma once

#include <optional>
#include <variant>

#include "core/input_messages.hpp"

namespace kelvo_runtime {

struct Resized {
  int width = 0;
  int height = 0;
};
struct CloseRequested {};
struct KeyInput {
  // The physical key, when the shell could identify it.
  std::optional<kelvo_core::KeyCode> code;
  bool pressed = false;  // repeats arrive as further presses
  int raw_key = 0, raw_scancode = 0, raw_action = 0, raw_mods = 0;
};
enum class MouseButton { Left, Right, Middle, Other };
struct MouseInput {
  MouseButton button = MouseButton::Other;
  bool pressed = false;
  int raw_button = 0, raw_action = 0, raw_mods = 0;
};
struct CharInput {
  unsigned codepoint = 0;
};
struct Scrolled {
  double dx = 0, dy = 0;
};
struct FocusChanged {
  bool focused = false;
};
struct CursorEntered {
  bool entered = false;
};
struct RedrawRequested {};

using WindowEvent = std::variant<Resized, CloseRequested, KeyInput, MouseInput, CharInput, Scrolled,
                                 FocusChanged, CursorEntered, RedrawRequested>;

struct MouseMotion {
  double dx = 0, dy = 0;
};
using DeviceEvent = std::variant<MouseMotion>;

// What the runner may ask of the event loop.
class EventLoopControl {
 public:
  virtual ~EventLoopControl() = default;
  virtual void exit() = 0;
  virtual bool exiting() const = 0;
};

}  // namespace kelvo_runtime
