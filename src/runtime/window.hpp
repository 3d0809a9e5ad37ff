// The window set: the program's windows, one of them primary. Each window can
// be asked for a redraw, reports its inner size in physical pixels, controls
// its cursor, and owns the swapchain renderer that is marked for re-creation on
// resize. Abstract so the runner's logic is tested without a window system;
// the GLFW window is GlfwWindow (glfw_window.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "core/input_messages.hpp"

namespace kelvo_runtime {

class SwapchainRenderer;

class Window : public kelvo_core::CursorControl {
 public:
  virtual void request_redraw() = 0;
  // Whether a redraw was requested since the last call (clears the request).
  // The event loop delivers RedrawRequested when this is true.
  virtual bool take_redraw_request() { return false; }
  // Inner size in physical pixels (framebuffer size).
  virtual std::pair<std::uint32_t, std::uint32_t> inner_size() const = 0;
  // The swapchain is rebuilt on the next acquisition.
  virtual void mark_swapchain_dirty() = 0;
  // The window's swapchain renderer; null for windows without one (tests).
  virtual std::shared_ptr<SwapchainRenderer> renderer() const { return nullptr; }
};

// Main-thread resource of the application world.
struct WindowSet {
  std::shared_ptr<Window> primary;
};

}  // namespace kelvo_runtime
