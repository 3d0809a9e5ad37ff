/*
 * Drives Runner by hand, with fakes in place of the event loop, window and GUI, so each callback
 * can be checked without a display. The fixture's start-up callback inserts the fake WindowSet and
 * Gui, and the counting system sets ExitFlag on its third frame. Events delivered before resumed
 * are dropped. After resumed, every window event reaches the GUI and is then translated into the
 * App's message queues, and RedrawRequested runs one frame of the schedule.
 */
#include <gtest/gtest.h>

#include "runtime/gui.hpp"
#include "runtime/runner.hpp"
#include "runtime/window.hpp"

namespace {

using namespace kelvo_runtime;
using kelvo_core::GrabClick;
using kelvo_core::KeyCode;
using kelvo_core::KeyStroke;
using kelvo_core::MouseLook;

// Records exit() so a test can tell whether the runner ended the loop.
struct FakeLoop : EventLoopControl {
  bool ended = false;
  void exit() override { ended = true; }
  bool exiting() const override { return ended; }
};

// Reports a fixed 64 by 32 size and counts redraw requests and dirty marks.
struct FakeWindow : Window {
  int redraws = 0, dirty = 0;
  void request_redraw() override { ++redraws; }
  std::pair<std::uint32_t, std::uint32_t> inner_size() const override { return {64, 32}; }
  void mark_swapchain_dirty() override { ++dirty; }
  bool set_cursor_grab(kelvo_core::CursorGrabMode) override { return true; }
  void set_cursor_visible(bool) override {}
};

// Counts every window event through an int the fixture owns, and never reports the pointer as over
// the GUI.
struct FakeGui : GuiOverlay {
  int* seen;
  explicit FakeGui(int* s) : seen(s) {}
  void on_window_event(const WindowEvent&) override { ++*seen; }
  bool pointer_over_gui() const override { return false; }
};

struct Frames {
  int count = 0;
};

struct RunnerFixture : ::testing::Test {
  FakeLoop loop;
  std::shared_ptr<FakeWindow> win = std::make_shared<FakeWindow>();
  int gui_events = 0;
  int startups = 0;
  std::unique_ptr<Runner> runner;

  void SetUp() override {
    kelvo_core::App app;
    app.insert_resource(ExitFlag{});
    app.insert_resource(Frames{});
    app.insert_resource(ecs::Messages<KeyStroke>{});
    app.insert_resource(ecs::Messages<GrabClick>{});
    app.insert_resource(ecs::Messages<MouseLook>{});
    app.schedule.add_system(ecs::system("count", [](ecs::Sys& s) {
      int n = ++s.res_mut<Frames>()->count;
      if (n == 3) s.res_mut<ExitFlag>()->value = true;
    }));
    // The callback runs inside resumed and inserts the fake window and GUI, as run's real start-up
    // inserts WindowSet and Gui.
    runner = std::make_unique<Runner>(std::move(app), kelvo_core::WindowConfig{}, kelvo_core::RenderConfig{},
                                      std::nullopt, [this](Runner& r, EventLoopControl&) {
                                        ++startups;
                                        r.app.world.insert_resource(WindowSet{win});
                                        r.app.world.insert_resource(Gui{std::make_unique<FakeGui>(&gui_events)});
                                      });
  }
  std::size_t queued_keys() { return runner->app.world.resource<ecs::Messages<KeyStroke>>().len(); }
  int frames() { return runner->app.world.resource<Frames>().count; }
};

TEST_F(RunnerFixture, EventsBeforeStartupAreDroppedAndStartupRunsOnce) {
  runner->window_event(loop, KeyInput{KeyCode::KeyW, true});
  runner->window_event(loop, RedrawRequested{});
  runner->device_event(MouseMotion{1, 2});
  runner->about_to_wait();
  // A second resumed must not run start-up again.
  runner->resumed(loop);
  runner->resumed(loop);
  EXPECT_EQ(startups, 1);
  // The key sent before start-up was dropped, not held and replayed.
  EXPECT_EQ(queued_keys(), 0u);
  EXPECT_EQ(frames(), 0);
  // about_to_wait before start-up requests no redraw.
  EXPECT_EQ(win->redraws, 0);
}

TEST_F(RunnerFixture, TranslatesInputAndGuiSeesEverythingFirst) {
  runner->resumed(loop);
  runner->window_event(loop, KeyInput{KeyCode::KeyW, true});
  runner->window_event(loop, KeyInput{KeyCode::KeyW, true});  // a repeat is another press
  runner->window_event(loop, KeyInput{KeyCode::KeyW, false});
  runner->window_event(loop, KeyInput{std::nullopt, true});   // unidentified keys are skipped
  runner->window_event(loop, MouseInput{MouseButton::Right, true});
  runner->window_event(loop, MouseInput{MouseButton::Left, false});
  runner->window_event(loop, MouseInput{MouseButton::Left, true});
  runner->device_event(MouseMotion{1.5, -2.0});
  runner->window_event(loop, Resized{10, 10});
  // Three KeyStrokes: the press, the repeat and the release of W; the key with no code adds none.
  EXPECT_EQ(queued_keys(), 3u);
  // Of the three button events, only one becomes a GrabClick.
  EXPECT_EQ(runner->app.world.resource<ecs::Messages<GrabClick>>().len(), 1u);
  ecs::MessageReader<MouseLook> looks;
  // The device-level motion reaches MouseLook unchanged, as floats.
  EXPECT_EQ(looks.read(runner->app.world.resource<ecs::Messages<MouseLook>>()),
            (std::vector<MouseLook>{{1.5f, -2.0f}}));
  // Eight window events (four keys, three buttons, one resize) reach the GUI, including the
  // skipped key; the device motion does not.
  EXPECT_EQ(gui_events, 8);
  // The resize marks the swapchain dirty exactly once.
  EXPECT_EQ(win->dirty, 1);
  EXPECT_EQ(frames(), 0);  // a resize does not run a frame by itself
}

TEST_F(RunnerFixture, RedrawRunsAFrameAndExitFlagEndsTheLoop) {
  runner->resumed(loop);
  runner->about_to_wait();
  // about_to_wait only asks the window for a redraw; frames run only on RedrawRequested.
  EXPECT_EQ(win->redraws, 1);
  for (int i = 0; i < 3; ++i) runner->window_event(loop, RedrawRequested{});
  EXPECT_EQ(frames(), 3);
  // The third frame sets ExitFlag, and the runner then calls exit on the loop.
  EXPECT_TRUE(loop.ended);
}

TEST_F(RunnerFixture, CloseEndsTheLoopWithoutExitFlag) {
  runner->resumed(loop);
  runner->window_event(loop, CloseRequested{});
  EXPECT_TRUE(loop.ended);
  // Close ends the loop directly; ExitFlag stays false because no frame ran.
  EXPECT_FALSE(runner->app.world.resource<ExitFlag>().value);
}

}  // namespace
