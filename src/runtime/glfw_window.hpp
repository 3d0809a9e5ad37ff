// The GLFW window: the GLFWwindow, its swapchain renderer (which owns the
// VkSurfaceKHR and the gpu::Swapchain), the cursor modes, and the GLFW
// callbacks that turn the window's input into the runner's events.
#pragma once

#include <functional>
#include <memory>

#include "runtime/events.hpp"
#include "runtime/glfw_events.hpp"
#include "runtime/swapchain_renderer.hpp"
#include "runtime/window.hpp"

struct GLFWwindow;

namespace kelvo_runtime {

class GlfwWindow : public Window {
 public:
  using WindowHandler = std::function<void(const WindowEvent&)>;
  using DeviceHandler = std::function<void(const DeviceEvent&)>;

  // Takes ownership of `window` (destroyed last, after the swapchain renderer).
  GlfwWindow(GLFWwindow* window, std::shared_ptr<SwapchainRenderer> renderer);
  ~GlfwWindow() override;
  GlfwWindow(const GlfwWindow&) = delete;
  GlfwWindow& operator=(const GlfwWindow&) = delete;

  // Installs the GLFW callbacks; every window event goes to `on_window`, the
  // relative mouse motion to `on_device`. Replaces earlier handlers.
  void set_event_handlers(WindowHandler on_window, DeviceHandler on_device);

  // Window
  void request_redraw() override { redraw_ = true; }
  bool take_redraw_request() override;
  std::pair<std::uint32_t, std::uint32_t> inner_size() const override;
  void mark_swapchain_dirty() override;
  std::shared_ptr<SwapchainRenderer> renderer() const override { return renderer_; }

  // CursorControl. Locked = GLFW_CURSOR_DISABLED (with raw mouse motion when
  // GLFW supports it); Confined does not exist in GLFW 3.3 and reports false;
  // None = normal or hidden, by the visibility last asked for.
  bool set_cursor_grab(kelvo_core::CursorGrabMode mode) override;
  void set_cursor_visible(bool visible) override;
  bool raw_motion() const { return raw_motion_; }

  GLFWwindow* handle() const { return window_; }
  // The relative-motion tracker fed by the cursor-position callback.
  glfw::MouseDeltaTracker& mouse() { return mouse_; }

  // The framebuffer-size callback's record of the size inner_size reports.
  void framebuffer_resized(int width, int height);

  // The callbacks' way back to the window (the GLFW user pointer).
  void dispatch(const WindowEvent& event) {
    if (on_window_) on_window_(event);
  }
  void dispatch(const DeviceEvent& event) {
    if (on_device_) on_device_(event);
  }

 private:
  void apply_cursor_mode();
  GLFWwindow* window_ = nullptr;
  std::shared_ptr<SwapchainRenderer> renderer_;
  WindowHandler on_window_;
  DeviceHandler on_device_;
  glfw::MouseDeltaTracker mouse_;
  bool redraw_ = false;
  bool locked_ = false;
  bool visible_ = true;
  bool raw_motion_ = false;
  // Kept from the framebuffer-size callback: asking GLFW is a round trip to
  // the X server, and the renderer asks every frame.
  std::pair<std::uint32_t, std::uint32_t> size_{0, 0};
};

}  // namespace kelvo_runtime
