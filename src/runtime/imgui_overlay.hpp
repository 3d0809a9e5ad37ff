// The GUI overlay over Dear ImGui 1.86 with its GLFW and Vulkan back-ends.
// The GLFW back-end installs no callbacks: the runner hands every window event
// to on_window_event, which forwards the raw GLFW values the events carry. The
// Vulkan back-end draws in a render pass whose colour attachment is loaded
// (drawn over the existing image, not cleared), one sample, the swapchain's
// UNORM format, final layout PRESENT_SRC_KHR; one framebuffer per swapchain
// image, rebuilt when the swapchain is.
//
// One ImGui context exists per process: create at most one overlay at a time.
#pragma once

#include <memory>

#include "platform/gpu/gpu.hpp"
#include "runtime/gui.hpp"
#include "runtime/swapchain_renderer.hpp"

struct GLFWwindow;

namespace kelvo_runtime {

class ImguiOverlay : public GuiOverlay {
 public:
  // Creates the ImGui context and both back-ends, and uploads the font
  // through a one-time command buffer. Failures are fatal ("create GUI: ...").
  ImguiOverlay(GLFWwindow* window, std::shared_ptr<gpu::Device> device, std::shared_ptr<SwapchainRenderer> renderer);
  ~ImguiOverlay() override;
  ImguiOverlay(const ImguiOverlay&) = delete;
  ImguiOverlay& operator=(const ImguiOverlay&) = delete;

  void on_window_event(const WindowEvent& event) override;
  bool pointer_over_gui() const override;
  void new_frame() override;
  void run_frame(const std::function<void()>& build) override;
  gpu::GpuFuture draw_after(gpu::GpuFuture after, std::uint32_t image_index) override;

  // Whether a frame has been started and not yet drawn.
  bool frame_open() const { return frame_ != Frame::None; }
  VkRenderPass render_pass() const;

 private:
  enum class Frame { None, Building, Rendered };
  struct Pass;
  struct Framebuffers;
  std::shared_ptr<Framebuffers> framebuffers();

  GLFWwindow* window_;
  std::shared_ptr<gpu::Device> device_;
  std::shared_ptr<SwapchainRenderer> renderer_;
  std::shared_ptr<Pass> pass_;
  std::shared_ptr<Framebuffers> framebuffers_;
  Frame frame_ = Frame::None;
};

}  // namespace kelvo_runtime
