// Keyboard, mouse and mouse grab. `InputPlugin` installs the
// first-person camera controller with the application's ten actions, the three
// input message queues the runtime fills, the grab state, and
// three systems: `sys_events_update` advances the queues, `sys_input` maps keys
// to actions, decides grab and release and sums the mouse motion, and
// `sys_apply_grab` hands the grab to the primary window's cursor. The camera
// moves in the core's `sys_camera_update`, which reads the state
// written here. Main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/app.hpp"
#include "core/camera.hpp"
#include "core/input.hpp"
#include "core/input_messages.hpp"

namespace kelvo {

// The camera actions; the action type of Input and CameraBindings.
enum class AppAction : std::uint32_t {
  MoveForward = 0,
  MoveBack = 1,
  StrafeLeft = 2,
  StrafeRight = 3,
  MoveUp = 4,
  MoveDown = 5,
  YawLeft = 6,
  YawRight = 7,
  PitchUp = 8,
  PitchDown = 9,
};

// Whether the mouse is captured for looking; false at start.
struct GrabState {
  bool grabbed = false;
  bool operator==(const GrabState&) const = default;
};

// Each binding field mapped to the action of the same name.
kelvo_core::CameraBindings<AppAction> app_camera_bindings();

// The key table: the action of a key, or nothing (Escape and every key not in
// the table, ShiftRight included).
std::optional<AppAction> key_action(kelvo_core::KeyCode code);

// Sets the action's held state from one key stroke; keys without an action
// are ignored.
void apply_input(kelvo_core::Input<AppAction>& input, const kelvo_core::KeyStroke& key);

// One frame of input: keys (Escape press releases the
// grab), then clicks (grab unless the pointer is over the GUI), then the mouse
// motion, which counts only while grabbed after the keys and clicks. Returns
// the GrabState to write back when the grab was decided this frame (an Escape
// press or a grabbing click), nothing otherwise, so that an untouched
// GrabState is not marked changed.
std::optional<GrabState> apply_input_events(std::span<const kelvo_core::KeyStroke> keys,
                                            std::size_t clicks,
                                            std::span<const kelvo_core::MouseLook> motion,
                                            bool over_gui, GrabState current,
                                            kelvo_core::Input<AppAction>& input);

// Locks the cursor (confines it when locking fails; a second failure is
// ignored) or frees it, then hides it while grabbed and shows it otherwise.
void set_grab(kelvo_core::CursorControl& window, bool grab);

// FrameStage::Input: advances the KeyStroke, GrabClick and MouseLook queues.
void sys_events_update(ecs::Sys& s);
// FrameStage::Input, after sys_events_update: apply_input_events over the
// unread messages, the GUI pointer test, GrabState and Input<AppAction>.
void sys_input(ecs::Sys& s);
// FrameStage::Grab, only when GrabState changed: set_grab on the primary
// window's cursor; without one nothing happens.
void sys_apply_grab(ecs::Sys& s);

struct InputPlugin {
  void build(kelvo_core::App& app) const;
};

}  // namespace kelvo
