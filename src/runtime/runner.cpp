/*
 * Runs the start-up sequence once, on the first resume, and sets initialized afterwards; every
 * other callback returns early until then, so events that arrive earlier are dropped. A window
 * event goes to the GUI overlay first, then a resize marks the primary swapchain dirty, a close
 * ends the loop, key and left-press events become messages, and a redraw runs one App frame.
 * about_to_wait requests the next redraw, and the destructor runs the shutdown that the start-up
 * installed.
 */
#include "runtime/runner.hpp"

#include "core/input_messages.hpp"
#include "platform/fatal.hpp"
#include "runtime/gui.hpp"
#include "runtime/window.hpp"

namespace kelvo_runtime {

Runner::Runner(kelvo_core::App app_in, kelvo_core::WindowConfig window_in, kelvo_core::RenderConfig config_in,
               std::optional<Finalize> finalize_in, StartupSequence startup)
    : app(std::move(app_in)),
      window(std::move(window_in)),
      config(std::move(config_in)),
      finalize(std::move(finalize_in)),
      startup_(std::move(startup)) {}

Runner::~Runner() {
  // This runs only when the start-up set a shutdown, so a runner that was never resumed releases
  // nothing here.
  if (shutdown) shutdown(app.world);
}

void Runner::resumed(EventLoopControl& loop) {
  if (initialized) return;  // start-up runs once, on the first resume
  startup_(*this, loop);
  initialized = true;
}

void Runner::window_event(EventLoopControl& loop, const WindowEvent& event) {
  if (!initialized) return;  // events before start-up are dropped, not queued
  ecs::World& world = app.world;
  // Every event of any kind reaches the overlay before the runner's own handling below.
  world.resource_mut<Gui>().bypass_change_detection().overlay->on_window_event(event);

  if (std::holds_alternative<Resized>(event)) {
    if (const WindowSet* windows = world.get_resource<WindowSet>(); windows && windows->primary)
      windows->primary->mark_swapchain_dirty();
  } else if (std::holds_alternative<CloseRequested>(event)) {
    loop.exit();
  } else if (const auto* key = std::get_if<KeyInput>(&event)) {
    // Keys without a code send no message.
    if (key->code) ecs::send_message(world, kelvo_core::KeyStroke{*key->code, key->pressed});
  } else if (const auto* button = std::get_if<MouseInput>(&event)) {
    if (button->button == MouseButton::Left && button->pressed) ecs::send_message(world, kelvo_core::GrabClick{});
  } else if (std::holds_alternative<RedrawRequested>(event)) {
    app.run_frame();
    // ExitFlag is read only after the frame, so a frame that sets it still runs to its end before
    // the loop exits.
    if (world.resource<ExitFlag>().value) loop.exit();
  }
}

void Runner::device_event(const DeviceEvent& event) {
  if (!initialized) return;
  if (const auto* motion = std::get_if<MouseMotion>(&event))
    ecs::send_message(app.world,
                      kelvo_core::MouseLook{static_cast<float>(motion->dx), static_cast<float>(motion->dy)});
}

void Runner::about_to_wait() {
  if (!initialized) return;
  const WindowSet& windows = app.world.resource<WindowSet>();
  if (windows.primary) windows.primary->request_redraw();
}

}  // namespace kelvo_runtime
