/*
 * Tests the input plugin, which turns key, click and mouse-motion messages into held actions, a
 * look delta per frame and cursor grab or release calls. Harness builds an app with the frame
 * stages chained in order, installs the core and input plugins, and provides a GUI-hover callback
 * and a fake window cursor. Each test sends messages, runs whole frames with run_frame, and then
 * checks Input<AppAction>, GrabState and the recorded cursor calls. The last tests call set_grab
 * and apply_input_events directly, without an app.
 */
#include <gtest/gtest.h>

#include "schedule_order.hpp"

#include <string>
#include <vector>

#include "app/frame_stage.hpp"
#include "app/input.hpp"
#include "core/systems.hpp"

namespace {

using namespace kelvo;
using kelvo_core::CursorControl;
using kelvo_core::CursorGrabMode;
using kelvo_core::GrabClick;
using kelvo_core::GuiPointer;
using kelvo_core::Input;
using kelvo_core::KeyCode;
using kelvo_core::KeyStroke;
using kelvo_core::MouseLook;
using kelvo_core::PrimaryCursor;

// A window whose cursor can be locked, confined, both or neither; records calls.
struct FakeCursor : CursorControl {
  // Choosing which grab modes to refuse lets the tests follow set_grab's fallback order.
  bool can_lock = true, can_confine = true;
  // Each call is logged as "grab" plus the mode's integer value, or as "show" or "hide". From the
  // tests, 0 is None, 1 is Confined and 2 is Locked.
  std::vector<std::string> calls;
  CursorGrabMode mode = CursorGrabMode::None;
  bool visible = true;

  bool set_cursor_grab(CursorGrabMode m) override {
    calls.push_back("grab" + std::to_string(static_cast<int>(m)));
    // A refused mode returns false and leaves mode unchanged.
    if (m == CursorGrabMode::Locked && !can_lock) return false;
    if (m == CursorGrabMode::Confined && !can_confine) return false;
    mode = m;
    return true;
  }
  void set_cursor_visible(bool v) override {
    calls.push_back(v ? "show" : "hide");
    visible = v;
  }
};

// The input plugin in the frame stages, with the GUI test and a fake window.
struct Harness {
  // The cursor is shared with the PrimaryCursor resource, so the test can read its log after
  // frames.
  kelvo_core::App app;
  std::shared_ptr<FakeCursor> cursor = std::make_shared<FakeCursor>();
  bool over_gui = false;

  Harness() {
    // Stages run in this chained order each frame; Input comes after Time and before Camera and
    // Grab.
    app.schedule.chain_sets(FrameStage::Time, FrameStage::Input, FrameStage::Camera, FrameStage::Grab,
                            FrameStage::Resize, FrameStage::Render, FrameStage::Hud, FrameStage::Present,
                            FrameStage::FrameEnd);
    app.schedule.configure_set(kelvo_core::CoreSet::Time).in_set(FrameStage::Time);
    app.schedule.configure_set(kelvo_core::CoreSet::Camera).in_set(FrameStage::Camera);
    app.schedule.configure_set(kelvo_core::CoreSet::Propagate).in_set(FrameStage::Resize);
    app.add_plugins(kelvo_core::CorePlugin{}, InputPlugin{});
    // The callback reads over_gui on every call, so a test can change hover state between frames.
    app.insert_resource(GuiPointer{[this] { return over_gui; }});
    app.insert_resource(PrimaryCursor{cursor});
  }
  // Helpers queue messages that the next frame's systems read.
  void key(KeyCode c, bool pressed) { ecs::send_message(app.world, KeyStroke{c, pressed}); }
  void click() { ecs::send_message(app.world, GrabClick{}); }
  void move(float dx, float dy) { ecs::send_message(app.world, MouseLook{dx, dy}); }
  bool grabbed() const { return app.world.resource<GrabState>().grabbed; }
  const Input<AppAction>& input() const { return app.world.resource<Input<AppAction>>(); }
  void frame() { app.run_frame(); }
};

TEST(Input, ActionOrdinalsAndKeyTable) {
  // The ordinals are fixed, with MoveForward at 0 and PitchDown at 9.
  EXPECT_EQ(static_cast<int>(AppAction::MoveForward), 0);
  EXPECT_EQ(static_cast<int>(AppAction::PitchDown), 9);
  EXPECT_EQ(key_action(KeyCode::KeyW), AppAction::MoveForward);
  EXPECT_EQ(key_action(KeyCode::KeyS), AppAction::MoveBack);
  EXPECT_EQ(key_action(KeyCode::KeyA), AppAction::StrafeLeft);
  EXPECT_EQ(key_action(KeyCode::KeyD), AppAction::StrafeRight);
  EXPECT_EQ(key_action(KeyCode::Space), AppAction::MoveUp);
  EXPECT_EQ(key_action(KeyCode::ShiftLeft), AppAction::MoveDown);
  EXPECT_EQ(key_action(KeyCode::ArrowLeft), AppAction::YawLeft);
  EXPECT_EQ(key_action(KeyCode::ArrowRight), AppAction::YawRight);
  EXPECT_EQ(key_action(KeyCode::ArrowUp), AppAction::PitchUp);
  EXPECT_EQ(key_action(KeyCode::ArrowDown), AppAction::PitchDown);
  // Escape, right shift and unmapped keys produce no action.
  EXPECT_FALSE(key_action(KeyCode::Escape));
  EXPECT_FALSE(key_action(KeyCode::ShiftRight));
  EXPECT_FALSE(key_action(KeyCode::Other));
}

TEST(Input, PluginInstallsControllerAndBindings) {
  Harness h;
  const auto& b = h.app.world.resource<kelvo_core::CameraBindings<AppAction>>();
  EXPECT_EQ(b.forward, AppAction::MoveForward);
  EXPECT_EQ(b.strafe_right, AppAction::StrafeRight);
  EXPECT_EQ(b.pitch_down, AppAction::PitchDown);
  EXPECT_FALSE(h.grabbed());
  const auto keys = h.app.schedule.ordered_keys();
  auto pos = [&](std::string_view part) { return test_support::position_of(keys, part); };
  // Message buffers must update after the time tick and before input is read, and the camera
  // update must come before the grab is applied.
  ASSERT_GE(pos("sys_events_update"), 0);
  EXPECT_LT(pos("sys_tick"), pos("sys_events_update"));
  EXPECT_LT(pos("sys_events_update"), pos("sys_input"));
  EXPECT_LT(pos("sys_input"), pos("sys_camera_update"));
  EXPECT_LT(pos("sys_camera_update"), pos("sys_apply_grab"));
}

TEST(Input, FirstFrameReleasesCursorThenIdleFramesLeaveIt) {
  Harness h;
  h.frame();
  // The first frame always applies the released state, "grab0" then "show", even with no input.
  EXPECT_EQ(h.cursor->calls, (std::vector<std::string>{"grab0", "show"}));
  h.cursor->calls.clear();
  h.frame();
  h.frame();
  // Later frames without a change make no cursor calls.
  EXPECT_TRUE(h.cursor->calls.empty());
}

TEST(Input, HoldAndReleaseAcrossFrames) {
  Harness h;
  h.key(KeyCode::KeyW, true);
  h.frame();
  EXPECT_TRUE(h.input().held(AppAction::MoveForward));
  h.frame();
  h.frame();
  // A held action stays held across frames until its release stroke arrives.
  EXPECT_TRUE(h.input().held(AppAction::MoveForward));  // held until the release
  h.key(KeyCode::KeyW, false);
  h.frame();
  EXPECT_FALSE(h.input().held(AppAction::MoveForward));
}

TEST(Input, RightShiftDoesNothingLeftShiftMovesDown) {
  Harness h;
  h.key(KeyCode::ShiftRight, true);
  h.frame();
  EXPECT_FALSE(h.input().held(AppAction::MoveDown));
  // An unmapped key adds nothing to held_map.
  EXPECT_TRUE(h.input().held_map.empty());
  h.key(KeyCode::ShiftLeft, true);
  h.frame();
  EXPECT_TRUE(h.input().held(AppAction::MoveDown));
}

TEST(Input, ClickOverGuiDoesNotGrabClickElsewhereDoes) {
  Harness h;
  h.frame();
  h.cursor->calls.clear();
  h.over_gui = true;
  // A click while the pointer is over the GUI is consumed: no grab and no cursor calls.
  h.click();
  h.frame();
  EXPECT_FALSE(h.grabbed());
  EXPECT_TRUE(h.cursor->calls.empty());
  h.over_gui = false;
  h.frame();  // the consumed click is not seen again
  EXPECT_FALSE(h.grabbed());
  h.click();
  h.frame();
  EXPECT_TRUE(h.grabbed());
  // A grab tries Locked ("grab2") and then hides the cursor.
  EXPECT_EQ(h.cursor->calls, (std::vector<std::string>{"grab2", "hide"}));
  EXPECT_EQ(h.cursor->mode, CursorGrabMode::Locked);
  EXPECT_FALSE(h.cursor->visible);
}

TEST(Input, MotionCountsFromTheGrabbingFrameNotInTheEscapeFrame) {
  Harness h;
  h.move(5, 5);
  h.frame();
  // Motion before the grab is discarded.
  EXPECT_EQ(h.input().look(), glm::vec2(0.0f));  // not grabbed: discarded

  h.click();
  h.move(3, -1);
  h.move(1, 2);
  // In the grabbing frame, motion sums to (3 + 1, -1 + 2) = (4, 1).
  h.frame();
  EXPECT_TRUE(h.grabbed());
  EXPECT_EQ(h.input().look(), glm::vec2(4, 1));

  h.frame();
  EXPECT_EQ(h.input().look(), glm::vec2(0.0f));  // reset every frame

  h.move(2, 2);
  h.frame();
  EXPECT_EQ(h.input().look(), glm::vec2(2, 2));

  h.key(KeyCode::Escape, true);
  h.move(7, 7);
  // Motion in the frame where Escape releases the grab is dropped.
  h.frame();
  EXPECT_FALSE(h.grabbed());
  EXPECT_EQ(h.input().look(), glm::vec2(0.0f));
}

TEST(Input, MouseLookTurnsTheCameraWhileGrabbed) {
  Harness h;
  h.app.world.spawn(kelvo_core::Position{}, kelvo_core::Camera{});
  h.click();
  h.move(100, 0);
  h.frame();
  auto q = h.app.world.resource<GrabState>();
  ASSERT_TRUE(q.grabbed);
  ecs::Query<kelvo_core::Camera> cams(h.app.world, 0);
  ASSERT_EQ(cams.size(), 1u);
  const auto* cam = h.app.world.get<kelvo_core::Camera>(cams.entities()[0]);
  // The yaw asserted here is -π/2 + 0.25 after 100 px of rightward motion, so that motion raised
  // yaw by 0.25.
  EXPECT_NEAR(cam->yaw, -std::numbers::pi_v<float> / 2 + 0.25f, 1e-6);
}

TEST(Input, EscapeAndClickInOneFrameLeaveGrabbed) {
  Harness h;
  h.key(KeyCode::Escape, true);
  h.click();
  h.frame();
  // When Escape and a click arrive in one frame, the click wins and the cursor ends up grabbed.
  EXPECT_TRUE(h.grabbed());
  h.click();  // already grabbed: not a change
  h.frame();
  h.cursor->calls.clear();
  h.click();
  h.frame();
  // Clicking while already grabbed makes no cursor calls.
  EXPECT_TRUE(h.cursor->calls.empty());
}

TEST(Input, EscapeWhileReleasedReappliesTheRelease) {
  Harness h;
  h.frame();
  h.cursor->calls.clear();
  h.key(KeyCode::Escape, true);
  h.frame();
  EXPECT_FALSE(h.grabbed());
  // Escape while already released still repeats the release calls.
  EXPECT_EQ(h.cursor->calls, (std::vector<std::string>{"grab0", "show"}));
  h.cursor->calls.clear();
  h.key(KeyCode::Escape, false);  // a release does nothing
  h.frame();
  EXPECT_TRUE(h.cursor->calls.empty());
}

TEST(Input, KeysWorkWhileOverGuiAndUngrabbed) {
  Harness h;
  h.over_gui = true;
  h.key(KeyCode::ArrowUp, true);
  h.frame();
  // Key actions are not blocked by GUI hover or by the released state.
  EXPECT_TRUE(h.input().held(AppAction::PitchUp));
}

TEST(Input, UnchangedFrameDoesNotMarkGrabState) {
  Harness h;
  h.frame();
  const ecs::Tick before = h.app.world.resource_ticks<GrabState>()->changed;
  h.key(KeyCode::KeyA, true);
  h.move(1, 1);
  h.frame();
  // Keys and motion that do not change the grab leave GrabState's change tick alone.
  EXPECT_EQ(h.app.world.resource_ticks<GrabState>()->changed, before);
}

TEST(Input, SetGrabFallsBackToConfinedThenGivesUp) {
  FakeCursor confined;
  confined.can_lock = false;
  set_grab(confined, true);
  // Locked is refused, so Confined is tried next. The cursor is hidden whichever mode is accepted.
  EXPECT_EQ(confined.calls, (std::vector<std::string>{"grab2", "grab1", "hide"}));
  EXPECT_EQ(confined.mode, CursorGrabMode::Confined);

  FakeCursor neither;
  neither.can_lock = neither.can_confine = false;
  set_grab(neither, true);
  EXPECT_EQ(neither.calls, (std::vector<std::string>{"grab2", "grab1", "hide"}));
  EXPECT_EQ(neither.mode, CursorGrabMode::None);
  // When both modes are refused, mode stays None but the cursor is still hidden.
  EXPECT_FALSE(neither.visible);  // free but hidden
}

TEST(Input, NoPrimaryWindowNoGrabCall) {
  Harness h;
  h.app.world.remove_resource<PrimaryCursor>();
  h.click();
  h.frame();  // must not crash
  // Without a PrimaryCursor resource the grab decision still updates GrabState; only the cursor
  // calls are skipped.
  EXPECT_TRUE(h.grabbed());
  EXPECT_TRUE(h.cursor->calls.empty());
}

TEST(Input, MessagesLiveTwoUpdatesAndAreReadOnce) {
  Harness h;
  h.key(KeyCode::KeyD, true);
  h.frame();
  h.key(KeyCode::KeyD, false);
  h.frame();
  EXPECT_FALSE(h.input().held(AppAction::StrafeRight));
  // A message sent before the previous frame's update is gone after two updates.
  h.frame();
  h.frame();
  // After two more updates the KeyStroke buffer is empty, so a message survives at most two buffer
  // updates.
  EXPECT_EQ(h.app.world.resource<ecs::Messages<KeyStroke>>().len(), 0u);
}

TEST(Input, PureFunctionReturnsWriteBackOnlyOnDecision) {
  Input<AppAction> in;
  std::vector<KeyStroke> keys{{KeyCode::KeyW, true}};
  // Only the call that changes released to grabbed returns a value. Keys alone, a call with the
  // GUI flag set, and a call that is already grabbed return nothing.
  EXPECT_FALSE(apply_input_events(keys, 0, {}, false, GrabState{false}, in));
  EXPECT_EQ(apply_input_events({}, 2, {}, false, GrabState{false}, in), GrabState{true});
  EXPECT_FALSE(apply_input_events({}, 1, {}, true, GrabState{false}, in));
  EXPECT_FALSE(apply_input_events({}, 1, {}, false, GrabState{true}, in));
}

}  // namespace
