/*
 * Binds one GLFWwindow to a GlfwWindow through GLFW's user pointer: the free callbacks recover the
 * object and forward translated input to the handlers given to set_event_handlers, window events
 * to one and relative mouse motion to the other. The constructor records the framebuffer size and
 * installs only the resize callback, so inner_size is right before any handler exists. Cursor grab
 * and visibility both go through apply_cursor_mode, which resets the mouse tracker whenever the
 * mode actually changes.
 */
#include "runtime/glfw_window.hpp"

#include <GLFW/glfw3.h>

namespace kelvo_runtime {

namespace {

// A callback after the window object is gone (never expected) does nothing.
GlfwWindow* self(GLFWwindow* w) { return static_cast<GlfwWindow*>(glfwGetWindowUserPointer(w)); }
// Declares s in the calling callback and returns early when the user pointer is null, which the
// destructor sets before destroying the window.
#define KELVO_SELF_OR_RETURN(w) \
  GlfwWindow* s = self(w);      \
  if (!s) return

void on_key(GLFWwindow* w, int key, int scancode, int action, int mods) {
  KELVO_SELF_OR_RETURN(w);
  s->dispatch(WindowEvent{glfw::key_event(key, scancode, action, mods)});
}
void on_button(GLFWwindow* w, int button, int action, int mods) {
  KELVO_SELF_OR_RETURN(w);
  s->dispatch(WindowEvent{glfw::button_event(button, action, mods)});
}
void on_framebuffer_size(GLFWwindow* w, int width, int height) {
  KELVO_SELF_OR_RETURN(w);
  // The size record is updated before dispatch, so a handler reading inner_size during the Resized
  // event already sees the new size.
  s->framebuffer_resized(width, height);
  s->dispatch(WindowEvent{glfw::resize_event(width, height)});
}
void on_close(GLFWwindow* w) {
  KELVO_SELF_OR_RETURN(w);
  // The runner decides; GLFW's own flag is not used.
  glfwSetWindowShouldClose(w, GLFW_FALSE);
  s->dispatch(WindowEvent{CloseRequested{}});
}
void on_char(GLFWwindow* w, unsigned codepoint) {
  KELVO_SELF_OR_RETURN(w);
  s->dispatch(WindowEvent{CharInput{codepoint}});
}
void on_scroll(GLFWwindow* w, double dx, double dy) {
  KELVO_SELF_OR_RETURN(w);
  s->dispatch(WindowEvent{Scrolled{dx, dy}});
}
void on_focus(GLFWwindow* w, int focused) {
  KELVO_SELF_OR_RETURN(w);
  // A focus change re-anchors the tracker, so the first position after it is not reported as a
  // jump.
  s->mouse().reset();
  s->dispatch(WindowEvent{FocusChanged{focused == GLFW_TRUE}});
}
void on_cursor_enter(GLFWwindow* w, int entered) {
  KELVO_SELF_OR_RETURN(w);
  s->dispatch(WindowEvent{CursorEntered{entered == GLFW_TRUE}});
}
void on_cursor_pos(GLFWwindow* w, double x, double y) {
  KELVO_SELF_OR_RETURN(w);
  // Cursor positions leave as DeviceEvent motion, not window events; the anchoring position after
  // a reset yields nothing.
  if (auto motion = s->mouse().on_cursor_pos(x, y)) s->dispatch(DeviceEvent{*motion});
}

}  // namespace
#undef KELVO_SELF_OR_RETURN

GlfwWindow::GlfwWindow(GLFWwindow* window, std::shared_ptr<SwapchainRenderer> renderer)
    : window_(window), renderer_(std::move(renderer)) {
  // With a null window no user pointer or callback is set, and the destructor skips the GLFW
  // teardown.
  if (!window_) return;
  glfwSetWindowUserPointer(window_, this);
  int w = 0, h = 0;
  glfwGetFramebufferSize(window_, &w, &h);
  framebuffer_resized(w, h);
  // Resizes reach the size record even before the event handlers exist.
  glfwSetFramebufferSizeCallback(window_, on_framebuffer_size);
}

GlfwWindow::~GlfwWindow() {
  // The surface (inside the renderer) goes before the window it belongs to.
  renderer_.reset();
  if (window_) {
    // Clearing the pointer turns any later callback for this handle into a no-op through self.
    glfwSetWindowUserPointer(window_, nullptr);
    glfwDestroyWindow(window_);
  }
}

void GlfwWindow::set_event_handlers(WindowHandler on_window, DeviceHandler on_device) {
  on_window_ = std::move(on_window);
  on_device_ = std::move(on_device);
  glfwSetKeyCallback(window_, on_key);
  glfwSetMouseButtonCallback(window_, on_button);
  // Already installed by the constructor; setting it again changes nothing.
  glfwSetFramebufferSizeCallback(window_, on_framebuffer_size);
  glfwSetWindowCloseCallback(window_, on_close);
  glfwSetCharCallback(window_, on_char);
  glfwSetScrollCallback(window_, on_scroll);
  glfwSetWindowFocusCallback(window_, on_focus);
  glfwSetCursorEnterCallback(window_, on_cursor_enter);
  glfwSetCursorPosCallback(window_, on_cursor_pos);
}

bool GlfwWindow::take_redraw_request() {
  bool r = redraw_;
  redraw_ = false;
  return r;
}

std::pair<std::uint32_t, std::uint32_t> GlfwWindow::inner_size() const { return size_; }

void GlfwWindow::framebuffer_resized(int width, int height) {
  // Negative sizes are clamped to 0 before the unsigned cast, which would otherwise wrap to a huge
  // size.
  size_ = {static_cast<std::uint32_t>(width > 0 ? width : 0), static_cast<std::uint32_t>(height > 0 ? height : 0)};
}

void GlfwWindow::mark_swapchain_dirty() {
  if (renderer_) renderer_->mark_dirty();
}

bool GlfwWindow::set_cursor_grab(kelvo_core::CursorGrabMode mode) {
  using kelvo_core::CursorGrabMode;
  switch (mode) {
    case CursorGrabMode::Locked: locked_ = true; break;
    case CursorGrabMode::None: locked_ = false; break;
    // Returning here skips apply_cursor_mode, so locked_ and the current cursor mode stay as they
    // were.
    case CursorGrabMode::Confined: return false;  // GLFW 3.3 has no confined cursor
  }
  apply_cursor_mode();
  return true;
}

void GlfwWindow::set_cursor_visible(bool visible) {
  visible_ = visible;
  apply_cursor_mode();
}

void GlfwWindow::apply_cursor_mode() {
  const int want = locked_ ? GLFW_CURSOR_DISABLED : (visible_ ? GLFW_CURSOR_NORMAL : GLFW_CURSOR_HIDDEN);
  // Raw motion is asked for only while locked, and only where the platform supports it.
  const bool raw = locked_ && glfwRawMouseMotionSupported() == GLFW_TRUE;
  // When neither the cursor mode nor the raw state would change, nothing is set and the tracker
  // keeps its anchor, so repeated calls do not swallow a real delta.
  const bool changed = glfwGetInputMode(window_, GLFW_CURSOR) != want || raw != raw_motion_;
  if (!changed) return;
  glfwSetInputMode(window_, GLFW_CURSOR, want);
  if (glfwRawMouseMotionSupported() == GLFW_TRUE)
    glfwSetInputMode(window_, GLFW_RAW_MOUSE_MOTION, raw ? GLFW_TRUE : GLFW_FALSE);
  raw_motion_ = raw;
  // GLFW re-centres or restores the cursor on a mode change: not motion.
  mouse_.reset();
}

}  // namespace kelvo_runtime
