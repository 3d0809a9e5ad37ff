/*
 * Checks the translation from raw GLFW callback values to the runtime's input types, with no
 * window open. Key and mouse-button codes go through fixed tables. Recognised codes without a
 * mapping of their own become Other, and GLFW_KEY_UNKNOWN gives no code at all. The event builders
 * keep the raw key, scancode, action and mods next to the translated fields. The MouseDeltaTracker
 * test feeds one tracker a sequence of positions, so each expectation depends on the position fed
 * before it.
 */
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include "runtime/glfw_events.hpp"

namespace {

using namespace kelvo_runtime;
using kelvo_core::KeyCode;

TEST(GlfwEvents, KeyTable) {
  // Every key with a named KeyCode; left and right shift map to distinct codes.
  const std::pair<int, KeyCode> table[] = {
      {GLFW_KEY_W, KeyCode::KeyW},           {GLFW_KEY_A, KeyCode::KeyA},
      {GLFW_KEY_S, KeyCode::KeyS},           {GLFW_KEY_D, KeyCode::KeyD},
      {GLFW_KEY_SPACE, KeyCode::Space},      {GLFW_KEY_LEFT_SHIFT, KeyCode::ShiftLeft},
      {GLFW_KEY_RIGHT_SHIFT, KeyCode::ShiftRight}, {GLFW_KEY_LEFT, KeyCode::ArrowLeft},
      {GLFW_KEY_RIGHT, KeyCode::ArrowRight}, {GLFW_KEY_UP, KeyCode::ArrowUp},
      {GLFW_KEY_DOWN, KeyCode::ArrowDown},   {GLFW_KEY_ESCAPE, KeyCode::Escape},
  };
  // Streaming glfw_key labels a failing entry with its raw GLFW number.
  for (auto [glfw_key, code] : table) EXPECT_EQ(glfw::translate_key(glfw_key), code) << glfw_key;
}

TEST(GlfwEvents, OtherKnownKeysAreOtherAndUnknownKeysAreSkipped) {
  // Letters, function, control, keypad, digit, non-US and menu keys are real keys with no mapping
  // of their own, so each becomes Other rather than being dropped.
  for (int key : {GLFW_KEY_Q, GLFW_KEY_E, GLFW_KEY_F1, GLFW_KEY_ENTER, GLFW_KEY_LEFT_CONTROL, GLFW_KEY_KP_5,
                  GLFW_KEY_0, GLFW_KEY_WORLD_1, GLFW_KEY_MENU})
    EXPECT_EQ(glfw::translate_key(key), KeyCode::Other) << key;
  // Only GLFW_KEY_UNKNOWN yields an empty optional, which lets a consumer skip the key.
  EXPECT_EQ(glfw::translate_key(GLFW_KEY_UNKNOWN), std::nullopt);
}

TEST(GlfwEvents, PressRepeatAndReleaseKeepTheRawValues) {
  KeyInput press = glfw::key_event(GLFW_KEY_W, 25, GLFW_PRESS, GLFW_MOD_SHIFT);
  EXPECT_EQ(press.code, KeyCode::KeyW);
  EXPECT_TRUE(press.pressed);
  EXPECT_EQ(press.raw_key, GLFW_KEY_W);
  EXPECT_EQ(press.raw_scancode, 25);
  EXPECT_EQ(press.raw_action, GLFW_PRESS);
  EXPECT_EQ(press.raw_mods, GLFW_MOD_SHIFT);
  KeyInput repeat = glfw::key_event(GLFW_KEY_W, 25, GLFW_REPEAT, 0);
  EXPECT_TRUE(repeat.pressed);  // a repeat is a further press
  EXPECT_EQ(repeat.raw_action, GLFW_REPEAT);
  KeyInput release = glfw::key_event(GLFW_KEY_W, 25, GLFW_RELEASE, 0);
  EXPECT_FALSE(release.pressed);
  // An unknown key still produces an event: the code is empty but the raw scancode is kept.
  KeyInput unknown = glfw::key_event(GLFW_KEY_UNKNOWN, 999, GLFW_PRESS, 0);
  EXPECT_FALSE(unknown.code.has_value());
  EXPECT_EQ(unknown.raw_scancode, 999);
}

TEST(GlfwEvents, ButtonTable) {
  EXPECT_EQ(glfw::translate_button(GLFW_MOUSE_BUTTON_LEFT), MouseButton::Left);
  EXPECT_EQ(glfw::translate_button(GLFW_MOUSE_BUTTON_RIGHT), MouseButton::Right);
  EXPECT_EQ(glfw::translate_button(GLFW_MOUSE_BUTTON_MIDDLE), MouseButton::Middle);
  // Any button past the first three collapses to Other; 4 and 8 are the ends of that range.
  EXPECT_EQ(glfw::translate_button(GLFW_MOUSE_BUTTON_4), MouseButton::Other);
  EXPECT_EQ(glfw::translate_button(GLFW_MOUSE_BUTTON_8), MouseButton::Other);
  MouseInput down = glfw::button_event(GLFW_MOUSE_BUTTON_LEFT, GLFW_PRESS, GLFW_MOD_ALT);
  EXPECT_EQ(down.button, MouseButton::Left);
  EXPECT_TRUE(down.pressed);
  EXPECT_EQ(down.raw_button, GLFW_MOUSE_BUTTON_LEFT);
  EXPECT_EQ(down.raw_action, GLFW_PRESS);
  EXPECT_EQ(down.raw_mods, GLFW_MOD_ALT);
  EXPECT_FALSE(glfw::button_event(GLFW_MOUSE_BUTTON_LEFT, GLFW_RELEASE, 0).pressed);
}

TEST(GlfwEvents, ResizeClampsNegativeToZero) {
  Resized r = glfw::resize_event(640, 480);
  EXPECT_EQ(r.width, 640);
  EXPECT_EQ(r.height, 480);
  // A negative size clamps to zero, and zero passes through unchanged.
  Resized z = glfw::resize_event(-1, 0);
  EXPECT_EQ(z.width, 0);
  EXPECT_EQ(z.height, 0);
}

TEST(GlfwEvents, MouseDeltasFromSuccessivePositions) {
  glfw::MouseDeltaTracker t;
  EXPECT_FALSE(t.on_cursor_pos(100, 100).has_value());  // the first position only anchors
  // The delta is the current position minus the previous one: 103.5 - 100 = 3.5 and 98 - 100 = -2.
  auto m = t.on_cursor_pos(103.5, 98);
  ASSERT_TRUE(m.has_value());
  EXPECT_DOUBLE_EQ(m->dx, 3.5);
  EXPECT_DOUBLE_EQ(m->dy, -2);
  EXPECT_FALSE(t.on_cursor_pos(103.5, 98).has_value());  // no motion, no event
  // Going from (103.5, 98) back to (100, 100) gives the negated deltas -3.5 and 2.
  m = t.on_cursor_pos(100, 100);
  ASSERT_TRUE(m.has_value());
  EXPECT_DOUBLE_EQ(m->dx, -3.5);
  EXPECT_DOUBLE_EQ(m->dy, 2);
  t.reset();  // e.g. the cursor was disabled: GLFW's jump is not motion
  // After reset the next position only anchors again, so the jump from (100, 100) to (5000, -5000)
  // yields no event.
  EXPECT_FALSE(t.on_cursor_pos(5000, -5000).has_value());
  // 5001 - 5000 = 1 and -5000 - (-5000) = 0.
  m = t.on_cursor_pos(5001, -5000);
  ASSERT_TRUE(m.has_value());
  EXPECT_DOUBLE_EQ(m->dx, 1);
  EXPECT_DOUBLE_EQ(m->dy, 0);
}

}  // namespace
