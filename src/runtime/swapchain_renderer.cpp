/*
 * Wraps the gpu layer's Swapchain for one window. The constructor builds it at the window's
 * current size and gives it the surface. acquire applies any pending re-creation at a freshly read
 * size before it asks for an image. present flushes the frame's future, waits for its fence and
 * checks both results. Only the outcomes that the frame loop can recover from are returned, and
 * any other result ends the program.
 */
#include "runtime/swapchain_renderer.hpp"

#include "platform/fatal.hpp"

namespace kelvo_runtime {

// Names the recoverable acquire outcomes itself and passes every other code to gpu::result_name.
std::string_view acquire_error_name(VkResult result) {
  switch (result) {
    case VK_SUCCESS: return "Success";
    case VK_SUBOPTIMAL_KHR: return "Suboptimal";
    case VK_ERROR_OUT_OF_DATE_KHR: return "OutOfDate";
    case VK_TIMEOUT: return "Timeout";
    case VK_NOT_READY: return "NotReady";
    default: return gpu::result_name(result);
  }
}

SwapchainRenderer::SwapchainRenderer(std::shared_ptr<gpu::Device> device, VkSurfaceKHR surface,
                                     std::function<VkExtent2D()> framebuffer_size, const Config& config)
    : device_(std::move(device)), surface_(surface), framebuffer_size_(std::move(framebuffer_size)) {
  gpu::SwapchainConfig sc;
  sc.surface = surface;
  sc.extent = framebuffer_size_();
  sc.format = config.format;
  sc.usage = config.usage;
  sc.present_mode = config.present_mode;
  sc.own_surface = true;
  auto created = gpu::Swapchain::create(device_, sc);
  if (!created) {
    // If creation fails, no swapchain holds the surface, so it is destroyed here before the fatal
    // exit.
    vkDestroySurfaceKHR(device_->instance()->handle(), surface, nullptr);
    kelvo::fatal("create swapchain", created.error().message());
  }
  swapchain_ = std::move(created).value();
}

SwapchainRenderer::~SwapchainRenderer() = default;

void SwapchainRenderer::mark_dirty() { swapchain_->request_recreate(); }

bool SwapchainRenderer::dirty() const { return swapchain_->needs_recreate(); }

gpu::AcquireResult SwapchainRenderer::acquire(std::chrono::nanoseconds timeout) {
  // The re-creation inside acquire reads the size given here.
  if (swapchain_->needs_recreate()) swapchain_->request_recreate(framebuffer_size_());
  gpu::AcquireResult acq = swapchain_->acquire(timeout);
  switch (acq.result) {
    case VK_SUCCESS:
    case VK_SUBOPTIMAL_KHR:
    case VK_ERROR_OUT_OF_DATE_KHR:
    case VK_TIMEOUT:
    case VK_NOT_READY:
      return acq;
    default:
      kelvo::fatal("acquire swapchain image", gpu::result_name(acq.result));
  }
}

VkResult SwapchainRenderer::present(gpu::GpuFuture after) {
  VkResult presented = VK_SUCCESS;
  // The fence wait comes back as the value and the present result through the out-parameter, so
  // each is checked on its own.
  auto waited = std::move(after).present_and_wait(std::nullopt, &presented);
  if (!waited) kelvo::fatal("present", waited.error().message());
  if (waited.value() != VK_SUCCESS) kelvo::fatal("present: wait for the frame fence", gpu::result_name(waited.value()));
  if (presented != VK_SUCCESS && presented != VK_SUBOPTIMAL_KHR && presented != VK_ERROR_OUT_OF_DATE_KHR)
    kelvo::fatal("present", gpu::result_name(presented));
  return presented;
}

std::shared_ptr<gpu::Image> SwapchainRenderer::image(uint32_t index) const {
  const auto& images = swapchain_->images();
  // An index past the current image count gives null rather than failing.
  return index < images.size() ? images[index] : nullptr;
}

}  // namespace kelvo_runtime
