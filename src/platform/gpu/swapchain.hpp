// Swapchain for a window surface the caller created (e.g. with
// glfwCreateWindowSurface). Images B8G8R8A8_UNORM with TRANSFER_SRC,
// TRANSFER_DST and COLOR_ATTACHMENT usage (each kept when the surface supports
// it); mailbox requested, FIFO otherwise.
#pragma once

#include <vulkan/vulkan.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/gpu/future.hpp"

namespace gpu {

struct SwapchainConfig {
  VkSurfaceKHR surface = VK_NULL_HANDLE;
  // The window's framebuffer size; used when the surface does not fix it.
  VkExtent2D extent{0, 0};
  VkFormat format = VK_FORMAT_B8G8R8A8_UNORM;
  VkImageUsageFlags usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                            VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  VkPresentModeKHR present_mode = VK_PRESENT_MODE_MAILBOX_KHR;
  // Destroy the surface with the swapchain.
  bool own_surface = false;
};

struct AcquireResult {
  // VK_SUCCESS / VK_SUBOPTIMAL_KHR: image and future are set. VK_TIMEOUT,
  // VK_NOT_READY, VK_ERROR_OUT_OF_DATE_KHR (re-creation is then flagged) are
  // not fatal: try again next frame. Anything else is an error.
  VkResult result = VK_NOT_READY;
  uint32_t index = 0;
  std::shared_ptr<Image> image;
  GpuFuture future;
  bool ok() const { return result == VK_SUCCESS || result == VK_SUBOPTIMAL_KHR; }
};

class Swapchain : public std::enable_shared_from_this<Swapchain> {
 public:
  static Result<std::shared_ptr<Swapchain>> create(std::shared_ptr<Device> device, const SwapchainConfig& config);
  ~Swapchain();

  // Re-creates now (waits for the device to be idle); `extent` replaces the
  // window size when given. A zero-sized window (minimised) fails with
  // VK_ERROR_OUT_OF_DATE_KHR and keeps the request pending.
  VkResult recreate(std::optional<VkExtent2D> extent = std::nullopt);
  // Flags re-creation before the next acquire (on resize, SUBOPTIMAL, ...).
  void request_recreate(std::optional<VkExtent2D> extent = std::nullopt);
  bool needs_recreate() const;

  // Re-creates first when flagged. nullopt waits forever.
  AcquireResult acquire(std::optional<std::chrono::nanoseconds> timeout = std::nullopt);

  VkSwapchainKHR handle() const;
  VkFormat format() const { return format_; }
  VkExtent2D extent() const { return extent_; }
  VkPresentModeKHR present_mode() const { return mode_; }
  VkImageUsageFlags usage() const { return usage_; }
  const std::vector<std::shared_ptr<Image>>& images() const { return images_; }
  uint64_t generation() const { return generation_; }  // +1 per (re)creation

 private:
  struct Chain;
  Swapchain() = default;
  VkResult build();
  std::shared_ptr<Device> device_;
  SwapchainConfig config_;
  std::shared_ptr<Chain> chain_;
  std::vector<std::shared_ptr<Image>> images_;
  VkFormat format_ = VK_FORMAT_UNDEFINED;
  VkExtent2D extent_{};
  VkPresentModeKHR mode_ = VK_PRESENT_MODE_FIFO_KHR;
  VkImageUsageFlags usage_ = 0;
  uint64_t generation_ = 0;
  mutable std::mutex mutex_;
  bool recreate_ = false;
  std::optional<VkExtent2D> pending_extent_;
};

}  // namespace gpu
