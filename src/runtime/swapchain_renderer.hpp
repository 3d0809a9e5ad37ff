// The swapchain renderer of one window: the
// window's surface and swapchain, image acquisition with a time-out, re-creation
// when marked dirty (resize, suboptimal, out of date), and presentation after a
// GPU future with a blocking fence wait, so at most one frame is in flight.
//
// The frame systems use it like this:
//
//   SwapchainRenderer& sc = *windows.primary->renderer();
//   gpu::AcquireResult acq = sc.acquire();            // 1 s time-out
//   if (!acq.ok()) { /* OutOfDate, Timeout or NotReady: skip the frame */ }
//   // acq.image: the acquired image (std::shared_ptr<gpu::Image>)
//   // acq.index: its index in the swapchain (for GuiOverlay::draw_after)
//   // acq.future: the acquisition; chain the frame's work after it
//   gpu::GpuFuture f = std::move(acq.future).then_execute(cmd);
//   f = gui.draw_after(std::move(f), acq.index);
//   sc.present(std::move(f));                         // flush, present, wait
//
// Dropping an acquisition future without presenting it still presents the
// image (the gpu layer's rule), so nothing leaks.
#pragma once

#include <vulkan/vulkan.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/gpu/gpu.hpp"

namespace kelvo_runtime {

// Each frame waits up to one second for its swapchain image.
inline constexpr std::chrono::nanoseconds kAcquireTimeout{1'000'000'000};

// "OutOfDate", "Timeout", "NotReady", "Suboptimal", "Success" or the Vulkan
// name for other results: the error's name in "acquire failed: " lines.
std::string_view acquire_error_name(VkResult result);

class SwapchainRenderer {
 public:
  struct Config {
    VkFormat format = VK_FORMAT_B8G8R8A8_UNORM;
    VkImageUsageFlags usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                              VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    VkPresentModeKHR present_mode = VK_PRESENT_MODE_MAILBOX_KHR;
  };
  // Takes ownership of `surface` (destroyed with the swapchain).
  // `framebuffer_size` reports the window's current size in pixels; it is read
  // at creation and at every re-creation. Creation failure is fatal.
  SwapchainRenderer(std::shared_ptr<gpu::Device> device, VkSurfaceKHR surface,
                    std::function<VkExtent2D()> framebuffer_size, const Config& config);
  ~SwapchainRenderer();
  SwapchainRenderer(const SwapchainRenderer&) = delete;
  SwapchainRenderer& operator=(const SwapchainRenderer&) = delete;

  // Re-creates the swapchain first when marked, then acquires the next image.
  // VK_ERROR_OUT_OF_DATE_KHR (the swapchain is re-created on the next call),
  // VK_TIMEOUT and VK_NOT_READY are reported in the result; any other failure
  // is fatal ("acquire swapchain image: VK_...").
  gpu::AcquireResult acquire(std::chrono::nanoseconds timeout = kAcquireTimeout);

  // Flushes `after` (which holds the acquired image), presents the image and
  // blocks until the submission's fence signals. Returns the present result:
  // VK_SUCCESS, VK_SUBOPTIMAL_KHR or VK_ERROR_OUT_OF_DATE_KHR (both mark the
  // swapchain for re-creation); any other failure is fatal.
  VkResult present(gpu::GpuFuture after);

  // The swapchain is rebuilt on the next acquire.
  void mark_dirty();
  bool dirty() const;

  const std::shared_ptr<gpu::Swapchain>& swapchain() const { return swapchain_; }
  const std::shared_ptr<gpu::Device>& device() const { return device_; }
  VkSurfaceKHR surface() const { return surface_; }
  VkFormat format() const { return swapchain_->format(); }
  VkExtent2D extent() const { return swapchain_->extent(); }
  // The current swapchain's image with this index.
  std::shared_ptr<gpu::Image> image(uint32_t index) const;

 private:
  std::shared_ptr<gpu::Device> device_;
  VkSurfaceKHR surface_ = VK_NULL_HANDLE;
  std::function<VkExtent2D()> framebuffer_size_;
  std::shared_ptr<gpu::Swapchain> swapchain_;
};

}  // namespace kelvo_runtime
