// 2D single-mip images as shared handles, with the layout the wrapper last
// recorded for them, and samplers.
#pragma once

#include <vulkan/vulkan.h>

#include <atomic>
#include <memory>

#include "platform/gpu/memory.hpp"

namespace gpu {

struct ImageDesc {
  VkFormat format = VK_FORMAT_R8G8B8A8_UNORM;
  VkExtent2D extent{1, 1};
  VkImageUsageFlags usage = 0;
  MemoryUsage memory = MemoryUsage::Device;
};

class Image {
 public:
  // Optimal tiling, one mip, one layer; a full view when the usage allows one.
  static Result<std::shared_ptr<Image>> create(std::shared_ptr<Device> device, const ImageDesc& desc);
  // An image owned elsewhere (swapchain images): the view is created here, the
  // image is not destroyed; `owner` is kept alive.
  static Result<std::shared_ptr<Image>> wrap(std::shared_ptr<Device> device, VkImage image, const ImageDesc& desc,
                                             std::shared_ptr<void> owner);
  ~Image();
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  VkImage handle() const { return image_; }
  VkImageView view() const { return view_; }
  VkFormat format() const { return format_; }
  VkExtent2D extent() const { return extent_; }
  VkImageUsageFlags usage() const { return usage_; }
  VkImageAspectFlags aspect() const;
  VkImageSubresourceRange range() const { return {aspect(), 0, 1, 0, 1}; }
  const std::shared_ptr<Device>& device() const { return device_; }

  // The layout after the last recorded command that used the image (command
  // buffers record transitions from it and update it at record time, so
  // recording order must match execution order). Starts UNDEFINED.
  VkImageLayout layout() const { return layout_.load(); }
  void set_layout(VkImageLayout l) { layout_.store(l); }

 private:
  Image() = default;
  Result<bool> make_view();
  std::shared_ptr<Device> device_;
  std::shared_ptr<void> owner_;
  VkImage image_ = VK_NULL_HANDLE;
  VkImageView view_ = VK_NULL_HANDLE;
  std::unique_ptr<Allocation> memory_;
  bool owned_ = false;
  VkFormat format_ = VK_FORMAT_UNDEFINED;
  VkExtent2D extent_{};
  VkImageUsageFlags usage_ = 0;
  std::atomic<VkImageLayout> layout_{VK_IMAGE_LAYOUT_UNDEFINED};
};

class Sampler {
 public:
  static Result<std::shared_ptr<Sampler>> create(std::shared_ptr<Device> device,
                                                 VkFilter filter = VK_FILTER_LINEAR,
                                                 VkSamplerAddressMode address = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE);
  ~Sampler();
  VkSampler handle() const { return sampler_; }

 private:
  std::shared_ptr<Device> device_;
  VkSampler sampler_ = VK_NULL_HANDLE;
};

}  // namespace gpu
