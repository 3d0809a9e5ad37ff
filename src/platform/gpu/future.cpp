/*
 * Chains GPU work before submitting it. A GpuFuture gathers semaphores to wait on, command buffers
 * and acquired swapchain images in a heap State, which then_execute and join hand on by moving it.
 * flush turns that state into one Device::submit and, when images were acquired, one present, and
 * returns a FenceFuture for the submission. A GpuFuture that still holds work flushes itself when
 * destroyed or overwritten and discards any error; a moved-from future has a null state and counts
 * as empty.
 */
#include "platform/gpu/future.hpp"

#include "platform/gpu/swapchain.hpp"

namespace gpu {

VkResult FenceFuture::wait(std::optional<std::chrono::nanoseconds> timeout) const {
  // A FenceFuture with no fence stands for nothing submitted and counts as complete.
  if (!fence_) return VK_SUCCESS;
  return fence_->wait(timeout);
}

GpuFuture::GpuFuture(GpuFuture&& o) noexcept : state_(std::move(o.state_)) {}

GpuFuture& GpuFuture::operator=(GpuFuture&& o) noexcept {
  if (this != &o) {
    // Pending work in the target is submitted before it is replaced.
    if (state_ && !empty()) (void)flush();
    state_ = std::move(o.state_);
  }
  return *this;
}

GpuFuture::~GpuFuture() {
  if (state_ && !empty()) (void)flush();
}

GpuFuture GpuFuture::now(std::shared_ptr<Device> device) {
  GpuFuture f;
  f.state_ = std::make_unique<State>();
  f.state_->device = std::move(device);
  return f;
}

bool GpuFuture::empty() const {
  // A device with no queued work still counts as empty, so such a future is not flushed on
  // destruction.
  return !state_ || (state_->waits.empty() && state_->cmds.empty() && state_->acquired.empty());
}
size_t GpuFuture::pending_command_buffers() const { return state_ ? state_->cmds.size() : 0; }
size_t GpuFuture::pending_waits() const { return state_ ? state_->waits.size() : 0; }
size_t GpuFuture::acquired_images() const { return state_ ? state_->acquired.size() : 0; }

// Consumes *this: the state moves into the result, leaving this future null so its destructor does
// not flush. The device comes from the first command buffer when none is set.
GpuFuture GpuFuture::then_execute(std::shared_ptr<CommandBuffer> cmd) && {
  if (!state_) {
    state_ = std::make_unique<State>();
  }
  if (!state_->device) state_->device = cmd->device();
  if (!cmd->ended()) cmd->end();
  state_->cmds.push_back(std::move(cmd));
  GpuFuture out;
  out.state_ = std::move(state_);
  return out;
}

GpuFuture GpuFuture::join(GpuFuture a, GpuFuture b) {
  // b's lists are appended after a's, keeping a's device unless a has none. Resetting b stops its
  // destructor from flushing the moved-from state.
  if (!a.state_) return b;
  if (!b.state_) return a;
  auto& s = *a.state_;
  auto& t = *b.state_;
  if (!s.device) s.device = t.device;
  for (auto& w : t.waits) s.waits.push_back(std::move(w));
  for (auto& c : t.cmds) s.cmds.push_back(std::move(c));
  for (auto& i : t.acquired) s.acquired.push_back(std::move(i));
  b.state_.reset();
  return a;
}

Result<FenceFuture> GpuFuture::flush() {
  // The state is taken first, so this future is empty whichever way the function returns. On an
  // early error return the taken work is released without being submitted.
  auto state = std::move(state_);
  FenceFuture out;
  // Without a device there is nowhere to submit, and the result has no fence.
  if (!state || !state->device) return out;
  auto& device = state->device;
  SubmitInfo info;
  for (auto& w : state->waits) {
    info.wait_semaphores.push_back(w->handle());
    // Each wait uses the all-commands stage. The semaphore is kept alive until the submission's
    // fence signals.
    info.wait_stages.push_back(VK_PIPELINE_STAGE_ALL_COMMANDS_BIT);
    info.keep_alive.push_back(w);
  }
  info.command_buffers = std::move(state->cmds);
  if (!state->acquired.empty()) {
    // Move every acquired image to PRESENT_SRC in one extra command buffer,
    // unless the recorded work already left them all there (a render pass
    // whose final layout it is): the present semaphore's signal then waits
    // for that work, and the extra submission would only add barriers.
    bool all_there = true;
    for (auto& a : state->acquired) all_there = all_there && a.image->layout() == VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    if (!all_there) {
      auto cmd = CommandBuffer::begin(device);
      if (!cmd) return cmd.error();
      for (auto& a : state->acquired) cmd.value()->transition(a.image, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
      VkResult r = cmd.value()->end();
      if (r != VK_SUCCESS) return Error{"end command buffer", r};
      info.command_buffers.push_back(cmd.value());
    }
    for (auto& a : state->acquired) {
      // This submission signals each image's present semaphore, which the present below waits on.
      // The swapchain is held until the fence signals.
      info.signal_semaphores.push_back(a.present_semaphore);
      info.keep_alive.push_back(a.chain);
    }
  }
  auto fence = device->submit(std::move(info));
  if (!fence) return fence.error();
  out.fence_ = fence.value();
  if (!state->acquired.empty()) {
    std::vector<VkSwapchainKHR> chains;
    std::vector<uint32_t> indices;
    std::vector<VkSemaphore> sems;
    // Per-swapchain results are collected so each chain can be flagged on its own.
    std::vector<VkResult> results(state->acquired.size(), VK_SUCCESS);
    for (auto& a : state->acquired) {
      chains.push_back(a.handle);
      indices.push_back(a.index);
      sems.push_back(a.present_semaphore);
    }
    VkPresentInfoKHR pi{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
    pi.waitSemaphoreCount = static_cast<uint32_t>(sems.size());
    pi.pWaitSemaphores = sems.data();
    pi.swapchainCount = static_cast<uint32_t>(chains.size());
    pi.pSwapchains = chains.data();
    pi.pImageIndices = indices.data();
    pi.pResults = results.data();
    VkResult r = device->present(pi);
    out.present_result_ = r;
    for (size_t i = 0; i < results.size(); ++i) {
      VkResult ri = results[i];
      // A suboptimal or out-of-date result for a chain, or out-of-date overall, asks that chain to
      // be recreated. The overall result is still passed back to the caller.
      if (ri == VK_SUBOPTIMAL_KHR || ri == VK_ERROR_OUT_OF_DATE_KHR || r == VK_ERROR_OUT_OF_DATE_KHR)
        state->acquired[i].swapchain->request_recreate();
    }
  }
  return out;
}

Result<FenceFuture> GpuFuture::then_signal_fence_and_flush() && {
  if (!state_) return FenceFuture{};
  // A state with no device is dropped, and an empty FenceFuture is returned.
  if (!state_->device) {
    state_.reset();
    return FenceFuture{};
  }
  auto device = state_->device;
  // Emptiness is read before flush, because flush clears the state.
  bool nothing = empty();
  auto r = flush();
  if (r && nothing && !r->fence_) {
    // An empty future still yields a real fence.
    auto f = device->submit(SubmitInfo{});
    if (!f) return f.error();
    r->fence_ = f.value();
  }
  return r;
}

Result<VkResult> GpuFuture::present_and_wait(std::optional<std::chrono::nanoseconds> timeout,
                                             VkResult* present_result) && {
  // Flush errors come back as the outer error, and the inner VkResult is the fence wait's result.
  // An empty FenceFuture waits as VK_SUCCESS.
  auto f = std::move(*this).then_signal_fence_and_flush();
  if (!f) return f.error();
  if (present_result) *present_result = f->present_result();
  return f->wait(timeout);
}

}  // namespace gpu
