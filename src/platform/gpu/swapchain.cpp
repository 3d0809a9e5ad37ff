/*
 * Builds and rebuilds a Vulkan swapchain for a caller's surface, choosing extent, format, present
 * mode, image count, usage, transform and composite alpha from the surface capabilities. Each
 * swapchain image is wrapped as a shared Image tied to a Chain that owns the VkSwapchainKHR and
 * one present semaphore per image. create runs build once. recreate runs it again under the mutex
 * after the device is idle, passing the current handle as the old swapchain. request_recreate only
 * sets a flag that the next acquire acts on before acquiring. acquire returns the image and a
 * GpuFuture that holds the Swapchain, the Chain and the image's present semaphore.
 */
#include "platform/gpu/swapchain.hpp"

#include <algorithm>

namespace gpu {

// One VkSwapchainKHR with its per-image present semaphores; lives while any of
// its images (or a pending present) is referenced.
struct Swapchain::Chain {
  // Shared, so ~Chain can still reach the VkDevice when the Swapchain that made it is already
  // gone.
  std::shared_ptr<Device> device;
  VkSwapchainKHR handle = VK_NULL_HANDLE;
  std::vector<VkSemaphore> present_semaphores;
  // Semaphores go first. The handle is null when swapchain creation failed, so nothing is
  // destroyed twice.
  ~Chain() {
    for (auto s : present_semaphores) vkDestroySemaphore(device->handle(), s, nullptr);
    if (handle) vkDestroySwapchainKHR(device->handle(), handle, nullptr);
  }
};

Result<std::shared_ptr<Swapchain>> Swapchain::create(std::shared_ptr<Device> device, const SwapchainConfig& config) {
  // Plain new, because make_shared cannot reach the private constructor.
  std::shared_ptr<Swapchain> s(new Swapchain());
  s->device_ = std::move(device);
  s->config_ = config;
  VkResult r = s->build();
  // On failure the half-built Swapchain is freed on return, and its destructor still destroys an
  // owned surface.
  if (r != VK_SUCCESS) return Error{"create swapchain", r};
  return s;
}

Swapchain::~Swapchain() {
  // Drops only this object's references; a Chain still held by images or futures lives on until
  // they let go.
  images_.clear();
  chain_.reset();
  if (config_.own_surface && config_.surface)
    vkDestroySurfaceKHR(device_->instance()->handle(), config_.surface, nullptr);
}

VkSwapchainKHR Swapchain::handle() const { return chain_ ? chain_->handle : VK_NULL_HANDLE; }

VkResult Swapchain::build() {
  VkPhysicalDevice pd = device_->physical();
  VkSurfaceKHR surface = config_.surface;
  VkSurfaceCapabilitiesKHR caps;
  VkResult r = vkGetPhysicalDeviceSurfaceCapabilitiesKHR(pd, surface, &caps);
  if (r != VK_SUCCESS) return r;

  // A currentExtent width of UINT32_MAX means the surface lets the swapchain pick. For example,
  // 5000x3000 with a maximum of 4096x4096 becomes 4096x3000.
  VkExtent2D extent = caps.currentExtent;
  if (extent.width == UINT32_MAX) {
    extent.width = std::clamp(config_.extent.width, caps.minImageExtent.width, caps.maxImageExtent.width);
    extent.height = std::clamp(config_.extent.height, caps.minImageExtent.height, caps.maxImageExtent.height);
  }
  // A minimised window reports zero, so recreate keeps its flag set and retries later.
  if (extent.width == 0 || extent.height == 0) return VK_ERROR_OUT_OF_DATE_KHR;

  uint32_t n = 0;
  vkGetPhysicalDeviceSurfaceFormatsKHR(pd, surface, &n, nullptr);
  std::vector<VkSurfaceFormatKHR> formats(n);
  vkGetPhysicalDeviceSurfaceFormatsKHR(pd, surface, &n, formats.data());
  if (formats.empty()) return VK_ERROR_FORMAT_NOT_SUPPORTED;
  // Falls back to the first reported format; if several entries match, the loop keeps the last one
  // with the sRGB nonlinear colour space.
  VkSurfaceFormatKHR fmt = formats[0];
  for (auto& f : formats)
    if (f.format == config_.format && f.colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR) fmt = f;

  vkGetPhysicalDeviceSurfacePresentModesKHR(pd, surface, &n, nullptr);
  std::vector<VkPresentModeKHR> modes(n);
  vkGetPhysicalDeviceSurfacePresentModesKHR(pd, surface, &n, modes.data());
  // Vulkan requires every surface to support FIFO, so it is the fallback.
  VkPresentModeKHR mode = VK_PRESENT_MODE_FIFO_KHR;
  if (std::find(modes.begin(), modes.end(), config_.present_mode) != modes.end()) mode = config_.present_mode;

  // Asks for one above the minimum, where a maxImageCount of 0 means no limit. For example, min 2
  // and max 0 gives 3, while min 3 and max 3 gives 3.
  uint32_t count = caps.minImageCount + 1;
  if (caps.maxImageCount) count = std::min(count, caps.maxImageCount);

  VkSwapchainCreateInfoKHR ci{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
  ci.surface = surface;
  ci.minImageCount = count;
  ci.imageFormat = fmt.format;
  ci.imageColorSpace = fmt.colorSpace;
  ci.imageExtent = extent;
  ci.imageArrayLayers = 1;
  // Requested usage bits the surface lacks are dropped, and usage_ reports what remained.
  ci.imageUsage = config_.usage & caps.supportedUsageFlags;
  ci.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
  ci.preTransform = (caps.supportedTransforms & VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR)
                        ? VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR
                        : caps.currentTransform;
  ci.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
  if (!(caps.supportedCompositeAlpha & ci.compositeAlpha))
    ci.compositeAlpha = static_cast<VkCompositeAlphaFlagBitsKHR>(
        caps.supportedCompositeAlpha & (~caps.supportedCompositeAlpha + 1));  // lowest set bit
  ci.presentMode = mode;
  ci.clipped = VK_TRUE;
  // The old swapchain stays in chain_ until the new one is committed below.
  ci.oldSwapchain = chain_ ? chain_->handle : VK_NULL_HANDLE;

  auto chain = std::make_shared<Chain>();
  chain->device = device_;
  r = vkCreateSwapchainKHR(device_->handle(), &ci, nullptr, &chain->handle);
  if (r != VK_SUCCESS) {
    // Clears the handle so ~Chain does not destroy a value creation never set; chain_ and images_
    // still describe the previous swapchain.
    chain->handle = VK_NULL_HANDLE;
    return r;
  }
  vkGetSwapchainImagesKHR(device_->handle(), chain->handle, &n, nullptr);
  std::vector<VkImage> imgs(n);
  vkGetSwapchainImagesKHR(device_->handle(), chain->handle, &n, imgs.data());
  std::vector<std::shared_ptr<Image>> images;
  for (auto img : imgs) {
    VkSemaphore sem;
    VkSemaphoreCreateInfo si{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    // One semaphore per image, pushed in image order, so the acquired index selects the matching
    // one in acquire.
    r = vkCreateSemaphore(device_->handle(), &si, nullptr, &sem);
    // Early returns leave the committed state untouched; the local chain and its images release
    // the new swapchain and semaphores.
    if (r != VK_SUCCESS) return r;
    chain->present_semaphores.push_back(sem);
    auto wrapped = Image::wrap(device_, img, {fmt.format, extent, ci.imageUsage, MemoryUsage::Device}, chain);
    if (!wrapped) return wrapped.error().result;
    images.push_back(std::move(wrapped).value());
  }
  // State is committed only after every step succeeded, and generation_ changes only here.
  chain_ = std::move(chain);
  images_ = std::move(images);
  format_ = fmt.format;
  extent_ = extent;
  mode_ = mode;
  usage_ = ci.imageUsage;
  ++generation_;
  return VK_SUCCESS;
}

VkResult Swapchain::recreate(std::optional<VkExtent2D> extent) {
  std::lock_guard lock(mutex_);
  // The explicit extent wins, then one left by request_recreate, else the previous config extent.
  if (extent) config_.extent = *extent;
  else if (pending_extent_) config_.extent = *pending_extent_;
  // Waits so no submitted work still uses the images being replaced.
  device_->wait_idle();
  VkResult r = build();
  if (r == VK_SUCCESS) {
    recreate_ = false;
    pending_extent_.reset();
  } else {
    // Keeps the flag and any pending extent, so the next acquire tries again.
    recreate_ = true;
  }
  return r;
}

void Swapchain::request_recreate(std::optional<VkExtent2D> extent) {
  std::lock_guard lock(mutex_);
  recreate_ = true;
  // Without an extent, an earlier pending one is kept.
  if (extent) pending_extent_ = extent;
}

bool Swapchain::needs_recreate() const {
  std::lock_guard lock(mutex_);
  return recreate_;
}

AcquireResult Swapchain::acquire(std::optional<std::chrono::nanoseconds> timeout) {
  AcquireResult out;
  if (needs_recreate()) {
    VkResult r = recreate();
    if (r != VK_SUCCESS) {
      out.result = r;
      return out;
    }
  }
  // A fresh semaphore for each acquire, which the future carries as a wait.
  auto sem = Semaphore::create(device_);
  if (!sem) {
    out.result = sem.error().result;
    return out;
  }
  // Negative timeouts clamp to 0, which polls; for example, -5 ns becomes 0. nullopt becomes
  // UINT64_MAX, which waits without limit.
  uint64_t ns = timeout ? static_cast<uint64_t>(std::max<int64_t>(0, timeout->count())) : UINT64_MAX;
  uint32_t index = 0;
  VkResult r = vkAcquireNextImageKHR(device_->handle(), chain_->handle, ns, sem.value()->handle(), VK_NULL_HANDLE,
                                     &index);
  out.result = r;
  // OUT_OF_DATE returns without an image; SUBOPTIMAL still returns the image but schedules a
  // rebuild.
  if (r == VK_ERROR_OUT_OF_DATE_KHR) request_recreate();
  if (r != VK_SUCCESS && r != VK_SUBOPTIMAL_KHR) return out;
  if (r == VK_SUBOPTIMAL_KHR) request_recreate();
  out.index = index;
  out.image = images_[index];
  out.future = GpuFuture::now(device_);
  auto& st = *out.future.state_;
  st.waits.push_back(std::move(sem).value());
  GpuFuture::Acquired a;
  // Works because create only hands out the Swapchain through a shared_ptr.
  a.swapchain = shared_from_this();
  a.chain = chain_;
  a.handle = chain_->handle;
  a.index = index;
  a.image = images_[index];
  // Indexed like images_, matching the semaphore to the acquired image.
  a.present_semaphore = chain_->present_semaphores[index];
  st.acquired.push_back(std::move(a));
  return out;
}

}  // namespace gpu
