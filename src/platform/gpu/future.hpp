// GPU futures: pending GPU work (wait semaphores, command buffers, acquired
// swapchain images) that has not been submitted yet, chained and flushed in
// the style of "acquire -> then_execute -> then_signal_fence_and_flush".
// Move-only values; type-erased so they can be stored.
//
// Dropping an unflushed future submits its pending work (without waiting) and
// presents any acquired image it holds, so no image leaks and nothing hangs.
#pragma once

#include <vulkan/vulkan.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "platform/gpu/command_buffer.hpp"

namespace gpu {

class Swapchain;

// A flushed future: the fence of its submission.
class FenceFuture {
 public:
  FenceFuture() = default;
  // VK_SUCCESS, VK_TIMEOUT or an error; nullopt waits forever.
  VkResult wait(std::optional<std::chrono::nanoseconds> timeout = std::nullopt) const;
  bool signaled() const { return fence_ && fence_->signaled(); }
  const std::shared_ptr<Fence>& fence() const { return fence_; }
  // The result of vkQueuePresentKHR when the flushed future held acquired
  // images (VK_SUCCESS otherwise): SUBOPTIMAL and OUT_OF_DATE also flag the
  // swapchain for re-creation.
  VkResult present_result() const { return present_result_; }

 private:
  friend class GpuFuture;
  std::shared_ptr<Fence> fence_;
  VkResult present_result_ = VK_SUCCESS;
};

class GpuFuture {
 public:
  GpuFuture() = default;  // empty: like now() but without a device
  GpuFuture(GpuFuture&&) noexcept;
  GpuFuture& operator=(GpuFuture&&) noexcept;
  ~GpuFuture();

  // Nothing pending.
  static GpuFuture now(std::shared_ptr<Device> device);
  // `cmd` (ended here if still recording) runs after everything pending.
  // Nothing is submitted.
  GpuFuture then_execute(std::shared_ptr<CommandBuffer> cmd) &&;
  // Both futures' pending work, a's first.
  static GpuFuture join(GpuFuture a, GpuFuture b);
  // Submits the pending work with a fence; acquired images are transitioned
  // to PRESENT_SRC (by an extra command buffer, unless the pending work left
  // them there) and presented right after the submission.
  Result<FenceFuture> then_signal_fence_and_flush() &&;
  // then_signal_fence_and_flush, then a blocking fence wait (nullopt: no
  // time-out). Returns the fence wait's result (VK_TIMEOUT possible); the
  // present result is in *present_result when given.
  Result<VkResult> present_and_wait(std::optional<std::chrono::nanoseconds> timeout = std::nullopt,
                                    VkResult* present_result = nullptr) &&;

  bool empty() const;
  size_t pending_command_buffers() const;
  size_t pending_waits() const;
  size_t acquired_images() const;

 private:
  friend class Swapchain;
  struct Acquired {
    std::shared_ptr<Swapchain> swapchain;
    std::shared_ptr<void> chain;   // keeps the VkSwapchainKHR alive
    VkSwapchainKHR handle = VK_NULL_HANDLE;
    uint32_t index = 0;
    std::shared_ptr<Image> image;
    VkSemaphore present_semaphore = VK_NULL_HANDLE;
  };
  struct State {
    std::shared_ptr<Device> device;
    std::vector<std::shared_ptr<Semaphore>> waits;
    std::vector<std::shared_ptr<CommandBuffer>> cmds;
    std::vector<Acquired> acquired;
  };
  Result<FenceFuture> flush();
  std::unique_ptr<State> state_;
};

}  // namespace gpu
