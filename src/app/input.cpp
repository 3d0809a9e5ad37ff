/*
 * Turns raw input messages into camera actions and the mouse grab. In the Input stage,
 * sys_events_update first advances the three message queues. sys_input then reads their messages,
 * passes keys to Input<AppAction>, decides grab or release through apply_input_events and stores
 * GrabState only when that decision was made. sys_apply_grab runs in the later Grab stage only
 * when GrabState changed, and hands the grab to the primary window's cursor.
 */
#include "app/input.hpp"

#include "app/frame_stage.hpp"

namespace kelvo {

using kelvo_core::GrabClick;
using kelvo_core::KeyCode;
using kelvo_core::KeyStroke;
using kelvo_core::MouseLook;

kelvo_core::CameraBindings<AppAction> app_camera_bindings() {
  return {
      .forward = AppAction::MoveForward,
      .back = AppAction::MoveBack,
      .strafe_left = AppAction::StrafeLeft,
      .strafe_right = AppAction::StrafeRight,
      .move_up = AppAction::MoveUp,
      .move_down = AppAction::MoveDown,
      .yaw_left = AppAction::YawLeft,
      .yaw_right = AppAction::YawRight,
      .pitch_up = AppAction::PitchUp,
      .pitch_down = AppAction::PitchDown,
  };
}

std::optional<AppAction> key_action(KeyCode code) {
  switch (code) {
    case KeyCode::KeyW: return AppAction::MoveForward;
    case KeyCode::KeyS: return AppAction::MoveBack;
    case KeyCode::KeyA: return AppAction::StrafeLeft;
    case KeyCode::KeyD: return AppAction::StrafeRight;
    case KeyCode::Space: return AppAction::MoveUp;
    case KeyCode::ShiftLeft: return AppAction::MoveDown;
    case KeyCode::ArrowLeft: return AppAction::YawLeft;
    case KeyCode::ArrowRight: return AppAction::YawRight;
    case KeyCode::ArrowUp: return AppAction::PitchUp;
    case KeyCode::ArrowDown: return AppAction::PitchDown;
    default: return std::nullopt;  // Escape, ShiftRight, Other
  }
}

// Passes key.pressed as the held state, so a press sets the action and a release clears it.
void apply_input(kelvo_core::Input<AppAction>& input, const KeyStroke& key) {
  if (auto action = key_action(key.code)) input.set(*action, key.pressed);
}

std::optional<GrabState> apply_input_events(std::span<const KeyStroke> keys, std::size_t clicks,
                                            std::span<const MouseLook> motion, bool over_gui,
                                            GrabState current, kelvo_core::Input<AppAction>& input) {
  // Works on a copy; the caller writes GrabState back only when the returned optional holds a
  // value.
  bool grabbed = current.grabbed;
  bool changed = false;

  // Keys work whether or not the mouse is grabbed or over the GUI.
  for (const KeyStroke& key : keys) {
    // Escape never reaches apply_input, and an Escape release is dropped without effect.
    if (key.code == KeyCode::Escape) {
      if (key.pressed) {
        grabbed = false;
        changed = true;  // also when already released: the release is reapplied
      }
      continue;
    }
    apply_input(input, key);
  }

  // Clicks over the GUI are consumed without effect.
  if (clicks > 0 && !over_gui) {
    // changed is set only on a real transition to grabbed. If Escape is pressed and then a click
    // arrives in the same frame, the frame ends grabbed with changed true.
    if (!grabbed) changed = true;
    grabbed = true;
  }

  // The grab is decided before the motion is read.
  input.clear_look();
  // Look input is cleared every frame, so deltas do not carry over. In a frame whose Escape press
  // releases the grab, that frame's motion is discarded.
  if (grabbed)
    for (const MouseLook& m : motion) input.add_look({m.dx, m.dy});

  if (changed) return GrabState{grabbed};
  return std::nullopt;
}

void set_grab(kelvo_core::CursorControl& window, bool grab) {
  using kelvo_core::CursorGrabMode;
  if (grab) {
    // Tries Locked first and falls back to Confined only when locking fails.
    if (!window.set_cursor_grab(CursorGrabMode::Locked))
      (void)window.set_cursor_grab(CursorGrabMode::Confined);  // a second failure is ignored
  } else {
    (void)window.set_cursor_grab(CursorGrabMode::None);
  }
  // Visibility follows the requested grab, whether or not a grab mode succeeded.
  window.set_cursor_visible(!grab);
}

void sys_events_update(ecs::Sys& s) {
  s.res_mut<ecs::Messages<KeyStroke>>().bypass_change_detection().update();
  s.res_mut<ecs::Messages<GrabClick>>().bypass_change_detection().update();
  s.res_mut<ecs::Messages<MouseLook>>().bypass_change_detection().update();
}

void sys_input(ecs::Sys& s) {
  const std::vector<KeyStroke> keys = s.read<KeyStroke>();
  const std::vector<GrabClick> clicks = s.read<GrabClick>();
  const std::vector<MouseLook> motion = s.read<MouseLook>();
  const auto* gui = s.opt_res<kelvo_core::GuiPointer>();
  const bool over_gui = gui && gui->pointer_over_gui();

  // Only the number of GrabClick messages is used; their contents are not read.
  ecs::ResMut<GrabState> grab = s.res_mut<GrabState>();
  ecs::ResMut<kelvo_core::Input<AppAction>> input = s.res_mut<kelvo_core::Input<AppAction>>();
  std::optional<GrabState> next =
      apply_input_events(keys, clicks.size(), motion, over_gui, grab.get(), *input);
  // Assigning through ResMut marks GrabState changed, which is the run condition of
  // sys_apply_grab.
  if (next) *grab = *next;  // marks GrabState changed, so sys_apply_grab runs
}

void sys_apply_grab(ecs::Sys& s) {
  const auto* cursor = s.opt_res<kelvo_core::PrimaryCursor>();
  if (!cursor || !cursor->window) return;  // no primary window
  set_grab(*cursor->window, s.res<GrabState>().grabbed);
}

void InputPlugin::build(kelvo_core::App& app) const {
  app.add_plugins(kelvo_core::FpsCameraController<AppAction>{app_camera_bindings()});
  app.init_resource<GrabState>();
  app.init_resource<ecs::Messages<KeyStroke>>();
  app.init_resource<ecs::Messages<GrabClick>>();
  app.init_resource<ecs::Messages<MouseLook>>();
  // Chained so that the queues advance before sys_input reads them within the same Input stage.
  app.schedule
      .add_systems({ecs::system<&sys_events_update>(), ecs::system<&sys_input>()})
      .chain()
      .in_set(FrameStage::Input);
  app.schedule.add_system(ecs::system<&sys_apply_grab>())
      .in_set(FrameStage::Grab)
      .run_if(ecs::resource_changed<GrabState>());
}

}  // namespace kelvo
