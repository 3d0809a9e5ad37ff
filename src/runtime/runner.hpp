// The event-loop handler: runs the start-up sequence on the first resume, then
// turns window and device events into input messages and runs one application
// frame per redraw, until the window closes or the application sets ExitFlag.
// Everything runs on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "core/app.hpp"
#include "core/render_config.hpp"
#include "core/window_config.hpp"
#include "runtime/events.hpp"

namespace gpu {
class Device;
}
namespace kelvo_render {
class RenderApp;
}

namespace kelvo_runtime {

// Set by the application to end the program after the current frame.
struct ExitFlag {
  bool value = false;
};

// The one-shot start-up callback: runs once, after the renderer is built and
// before the GUI exists. It receives the new RenderApp, the device (the gpu
// layer's device is also its memory allocator) and the application world.
using Finalize = std::function<void(kelvo_render::RenderApp&, std::shared_ptr<gpu::Device>, ecs::World&)>;

class Runner;
// The device and window start-up (probe, context, window, renderer, finalize,
// GUI, resources). The real one opens a window on the GPU; tests substitute
// their own.
using StartupSequence = std::function<void(Runner&, EventLoopControl&)>;

class Runner {
 public:
  Runner(kelvo_core::App app, kelvo_core::WindowConfig window, kelvo_core::RenderConfig config,
         std::optional<Finalize> finalize, StartupSequence startup);
  ~Runner();

  void resumed(EventLoopControl& loop);
  void window_event(EventLoopControl& loop, const WindowEvent& event);
  void device_event(const DeviceEvent& event);
  void about_to_wait();

  kelvo_core::App app;
  kelvo_core::WindowConfig window;
  kelvo_core::RenderConfig config;
  std::optional<Finalize> finalize;
  bool initialized = false;
  // Releases the start-up's main-thread resources in a safe order (GPU work
  // finished, renderer before window before device); set by the start-up
  // sequence, run when the runner is destroyed.
  std::function<void(ecs::World&)> shutdown;

 private:
  StartupSequence startup_;
};

}  // namespace kelvo_runtime
