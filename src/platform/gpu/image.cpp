/*
 * Creates 2D single-mip images, either backed by their own allocation (create) or wrapping a
 * handle owned elsewhere (wrap), and samplers. make_view gives both kinds a full-range view when
 * their usage allows one. The view's aspect comes from classifying the format. The destructor
 * always destroys the view but destroys the image only when owned_ is set.
 */
#include "platform/gpu/image.hpp"

namespace gpu {

namespace {
// Depth-only and combined depth-stencil formats; any other format, including stencil-only ones,
// falls through to false.
bool is_depth(VkFormat f) {
  switch (f) {
    case VK_FORMAT_D16_UNORM:
    case VK_FORMAT_D32_SFLOAT:
    case VK_FORMAT_X8_D24_UNORM_PACK32:
    case VK_FORMAT_D16_UNORM_S8_UINT:
    case VK_FORMAT_D24_UNORM_S8_UINT:
    case VK_FORMAT_D32_SFLOAT_S8_UINT:
      return true;
    default:
      return false;
  }
}
}  // namespace

VkImageAspectFlags Image::aspect() const {
  // Combined formats get only the depth aspect, so D24_UNORM_S8_UINT views and ranges cover depth
  // alone.
  return is_depth(format_) ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
}

Result<bool> Image::make_view() {
  const VkImageUsageFlags view_usages = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT |
                                        VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT |
                                        VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT |
                                        VK_IMAGE_USAGE_INPUT_ATTACHMENT_BIT;
  // An image with, for example, only transfer usage gets no view; view() stays VK_NULL_HANDLE and
  // the call still succeeds.
  if (!(usage_ & view_usages)) return true;
  VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  vi.image = image_;
  vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
  vi.format = format_;
  vi.subresourceRange = range();
  VkResult r = vkCreateImageView(device_->handle(), &vi, nullptr, &view_);
  if (r != VK_SUCCESS) return Error{"create image view", r};
  return true;
}

Result<std::shared_ptr<Image>> Image::create(std::shared_ptr<Device> device, const ImageDesc& desc) {
  // The constructor is private, so std::make_shared cannot be used.
  std::shared_ptr<Image> img(new Image());
  img->device_ = device;
  img->format_ = desc.format;
  img->extent_ = desc.extent;
  img->usage_ = desc.usage;
  VkImageCreateInfo ci{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  ci.imageType = VK_IMAGE_TYPE_2D;
  ci.format = desc.format;
  ci.extent = {desc.extent.width, desc.extent.height, 1};
  ci.mipLevels = 1;
  ci.arrayLayers = 1;
  ci.samples = VK_SAMPLE_COUNT_1_BIT;
  ci.tiling = VK_IMAGE_TILING_OPTIMAL;
  ci.usage = desc.usage;
  ci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  VkResult r = vkCreateImage(device->handle(), &ci, nullptr, &img->image_);
  if (r != VK_SUCCESS) {
    img->image_ = VK_NULL_HANDLE;
    return Error{"create image", r};
  }
  // Set right after creation, so if allocation, binding or view creation fails, the image is
  // destroyed when img is released.
  img->owned_ = true;
  VkMemoryRequirements req;
  vkGetImageMemoryRequirements(device->handle(), img->image_, &req);
  auto mem = Allocation::allocate(device, req, memory_flags(desc.memory));
  if (!mem) return mem.error();
  img->memory_ = std::move(mem).value();
  // The image takes the allocation from offset 0, with one allocation per image.
  r = vkBindImageMemory(device->handle(), img->image_, img->memory_->handle(), 0);
  if (r != VK_SUCCESS) return Error{"bind image memory", r};
  auto v = img->make_view();
  if (!v) return v.error();
  return img;
}

Result<std::shared_ptr<Image>> Image::wrap(std::shared_ptr<Device> device, VkImage image, const ImageDesc& desc,
                                           std::shared_ptr<void> owner) {
  std::shared_ptr<Image> img(new Image());
  img->device_ = std::move(device);
  img->owner_ = std::move(owner);
  img->image_ = image;
  img->format_ = desc.format;
  img->extent_ = desc.extent;
  img->usage_ = desc.usage;
  auto v = img->make_view();
  if (!v) {
    // owned_ stays false, so a wrapped image is never destroyed here; clearing image_ leaves the
    // failed object without the handle.
    img->image_ = VK_NULL_HANDLE;
    return v.error();
  }
  return img;
}

Image::~Image() {
  // Runs before the members are destroyed, so memory_ is freed only after the image is destroyed,
  // and device_ is released last.
  if (view_) vkDestroyImageView(device_->handle(), view_, nullptr);
  if (image_ && owned_) vkDestroyImage(device_->handle(), image_, nullptr);
}

Result<std::shared_ptr<Sampler>> Sampler::create(std::shared_ptr<Device> device, VkFilter filter,
                                                 VkSamplerAddressMode address) {
  auto s = std::make_shared<Sampler>();
  VkSamplerCreateInfo ci{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
  ci.magFilter = filter;
  ci.minFilter = filter;
  // With a single mip, NEAREST mip selection and a zero LOD range keep sampling on level 0;
  // anisotropy and compare stay off from zero-initialisation.
  ci.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
  ci.addressModeU = ci.addressModeV = ci.addressModeW = address;
  ci.maxLod = 0.0f;
  VkResult r = vkCreateSampler(device->handle(), &ci, nullptr, &s->sampler_);
  if (r != VK_SUCCESS) return Error{"create sampler", r};
  s->device_ = std::move(device);
  return s;
}

Sampler::~Sampler() {
  if (sampler_) vkDestroySampler(device_->handle(), sampler_, nullptr);
}

}  // namespace gpu
