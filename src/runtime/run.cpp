#include "runtime/run.hpp"

#include <GLFW/glfw3.h>

#include <chrono>
#include <cstdio>

#include "core/input_messages.hpp"
#include "core/time.hpp"
#include "platform/fatal.hpp"
#include "platform/gpu/cpu_device.hpp"
#include "render/renderer/render_app.hpp"
#include "runtime/bootstrap.hpp"
#include "runtime/context.hpp"
#include "runtime/glfw_window.hpp"
#include "runtime/gui.hpp"
#include "runtime/imgui_overlay.hpp"
#include "runtime/window.hpp"

namespace kelvo_runtime {

namespace {

class GlfwLoop : public EventLoopControl {
 public:
  void exit() override { exiting_ = true; }
  bool exiting() const override { return exiting_; }

 private:
  bool exiting_ = false;
};

void print_glfw_error(int code, const char* text) {
  std::fprintf(stderr, "[glfw] error %d: %s\n", code, text ? text : "");
}

}  // namespace

void start_up(Runner& runner, EventLoopControl& loop, const RunOptions& options) {
  ecs::World& world = runner.app.world;
  // 2-4. Capabilities, context, window. The device threads are asked for
  // before the first Vulkan instance.
  gpu::request_cpu_device_threads();
  const kelvo_core::DeviceCaps caps = bootstrap::probe_device_caps();
  VulkanContext context = bootstrap::create_context(caps);
  WindowSet windows = bootstrap::create_window(context, runner.window);
  // 5. The primary window's size in physical pixels is the render size.
  if (!windows.primary) kelvo::fatal("no primary window");
  const auto [width, height] = windows.primary->inner_size();
  // 6. The device is also the queue's owner and the memory allocator.
  std::shared_ptr<gpu::Device> device = context.device;
  // 7-8. Renderer, then the one-shot finalize.
  std::optional<kelvo_render::RenderApp> render_app;
  if (options.build_renderer) {
    render_app.emplace(bootstrap::build_renderer(world, device, caps, width, height, runner.config));
    if (runner.finalize) {
      Finalize finalize = std::move(*runner.finalize);
      runner.finalize.reset();
      if (finalize) finalize(*render_app, device, world);
    }
  }
  // 9. The GUI overlay on the primary window's swapchain renderer.
  std::shared_ptr<SwapchainRenderer> swapchain = windows.primary->renderer();
  if (!swapchain) kelvo::fatal("the primary window has no swapchain renderer");
  auto* glfw_window = dynamic_cast<GlfwWindow*>(windows.primary.get());
  if (!glfw_window) kelvo::fatal("the primary window is not a GLFW window");
  auto overlay = std::make_unique<ImguiOverlay>(glfw_window->handle(), device, swapchain);
  ImguiOverlay* gui = overlay.get();
  // 10. The first frame's time step measures from here.
  world.resource_mut<kelvo_core::Time>()->last_frame = kelvo_core::Time::Clock::now();
  // 11. Main-thread resources, in order; then the two input-side handles.
  std::shared_ptr<Window> primary = windows.primary;
  world.insert_resource(std::move(context));
  world.insert_resource(std::move(windows));
  world.insert_resource(Gui{std::move(overlay)});
  if (render_app) world.insert_resource(std::move(*render_app));
  world.insert_resource(kelvo_core::PrimaryCursor{primary});
  world.insert_resource(kelvo_core::GuiPointer{[gui] { return gui->pointer_over_gui(); }});
  // The window's events now reach the runner.
  glfw_window->set_event_handlers([&runner, &loop](const WindowEvent& e) { runner.window_event(loop, e); },
                                  [&runner](const DeviceEvent& e) { runner.device_event(e); });
  runner.shutdown = shut_down;
}

void shut_down(ecs::World& world) {
  std::shared_ptr<gpu::Device> device;
  if (const auto* context = world.get_resource<VulkanContext>()) device = context->device;
  if (device) device->wait_idle();
  world.remove_resource<kelvo_render::RenderApp>();
  world.remove_resource<kelvo_core::GuiPointer>();
  world.remove_resource<Gui>();
  world.remove_resource<kelvo_core::PrimaryCursor>();
  world.remove_resource<WindowSet>();
  if (device) device->wait_idle();
  world.remove_resource<VulkanContext>();
}

void run(kelvo_core::App app, kelvo_core::WindowConfig window, kelvo_core::RenderConfig config,
         std::optional<Finalize> finalize, const RunOptions& options) {
  // 1. ExitFlag, false.
  app.world.insert_resource(ExitFlag{});
  // 2. The event loop: GLFW.
  glfwSetErrorCallback(print_glfw_error);
  if (glfwInit() != GLFW_TRUE) {
    const char* why = nullptr;
    glfwGetError(&why);
    kelvo::fatal("create event loop", why ? why : "glfwInit failed");
  }
  if (finalize && !*finalize) finalize.reset();
  {
    GlfwLoop loop;
    // 3-4. The loop polls (never blocks); the runner starts uninitialised.
    Runner runner(std::move(app), std::move(window), std::move(config), std::move(finalize),
                  [&options](Runner& r, EventLoopControl& l) { start_up(r, l, options); });
    // 5. The loop: the one resume, then events, idle, redraws.
    runner.resumed(loop);
    while (!loop.exiting()) {
      glfwPollEvents();
      if (loop.exiting()) break;
      runner.about_to_wait();
      const WindowSet* windows = runner.app.world.get_resource<WindowSet>();
      if (windows && windows->primary && windows->primary->take_redraw_request())
        runner.window_event(loop, RedrawRequested{});
    }
    // The runner's shutdown releases the GPU resources and the window here.
  }
  glfwTerminate();
}

}  // namespace kelvo_runtime
