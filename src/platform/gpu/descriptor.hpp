// Descriptor set layouts, descriptor writes that hold what they name, and sets
// allocated from growing pools.
#pragma once

#include <vulkan/vulkan.h>

#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "platform/gpu/accel.hpp"
#include "platform/gpu/buffer.hpp"
#include "platform/gpu/image.hpp"

namespace gpu {

class DescriptorSetLayout {
 public:
  static Result<std::shared_ptr<DescriptorSetLayout>> create(std::shared_ptr<Device> device,
                                                             std::vector<VkDescriptorSetLayoutBinding> bindings);
  ~DescriptorSetLayout();
  VkDescriptorSetLayout handle() const { return layout_; }
  const std::vector<VkDescriptorSetLayoutBinding>& bindings() const { return bindings_; }
  // nullptr when the layout does not declare `binding`.
  const VkDescriptorSetLayoutBinding* find(uint32_t binding) const;
  bool declares(uint32_t binding) const { return find(binding) != nullptr; }

 private:
  std::shared_ptr<Device> device_;
  VkDescriptorSetLayout layout_ = VK_NULL_HANDLE;
  std::vector<VkDescriptorSetLayoutBinding> bindings_;
};

// One descriptor write. Images bound to shaders (storage, sampled, combined)
// are used in GENERAL layout; command buffers transition them when the set is
// bound.
struct DescriptorWrite {
  uint32_t binding = 0;
  VkDescriptorType type = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
  uint32_t array_element = 0;
  VkDescriptorBufferInfo buffer_info{};
  VkDescriptorImageInfo image_info{};
  VkAccelerationStructureKHR accel = VK_NULL_HANDLE;
  std::shared_ptr<Buffer> buffer;
  std::shared_ptr<Image> image;
  std::shared_ptr<Sampler> sampler;
  std::shared_ptr<AccelerationStructure> accel_structure;

  template <class T>
  static DescriptorWrite storage_buffer(uint32_t binding, const Subbuffer<T>& b) {
    return buffer_write(binding, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, b.buffer(), b.offset(), b.size());
  }
  template <class T>
  static DescriptorWrite uniform_buffer(uint32_t binding, const Subbuffer<T>& b) {
    return buffer_write(binding, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, b.buffer(), b.offset(), b.size());
  }
  static DescriptorWrite buffer_write(uint32_t binding, VkDescriptorType type, std::shared_ptr<Buffer> buffer,
                                      VkDeviceSize offset, VkDeviceSize range);
  static DescriptorWrite storage_image(uint32_t binding, std::shared_ptr<Image> image);
  static DescriptorWrite sampled_image(uint32_t binding, std::shared_ptr<Image> image);
  static DescriptorWrite combined_image_sampler(uint32_t binding, std::shared_ptr<Image> image,
                                                std::shared_ptr<Sampler> sampler);
  static DescriptorWrite acceleration_structure(uint32_t binding, std::shared_ptr<AccelerationStructure> as);
};

class DescriptorPool;

// An allocated set; holds its layout, pool and everything its writes name.
// Freed back to its pool when the last holder drops it.
class DescriptorSet {
 public:
  ~DescriptorSet();
  VkDescriptorSet handle() const { return set_; }
  const std::shared_ptr<DescriptorSetLayout>& layout() const { return layout_; }
  // The images its writes name (for layout transitions at bind time).
  const std::vector<std::shared_ptr<Image>>& images() const { return images_; }

 private:
  friend class DescriptorAllocator;
  std::shared_ptr<DescriptorPool> pool_;
  std::shared_ptr<DescriptorSetLayout> layout_;
  VkDescriptorSet set_ = VK_NULL_HANDLE;
  std::vector<std::shared_ptr<void>> resources_;
  std::vector<std::shared_ptr<Image>> images_;
};

// Allocates sets from a list of pools, adding a pool when all are full.
// Thread-safe.
class DescriptorAllocator {
 public:
  static std::shared_ptr<DescriptorAllocator> create(std::shared_ptr<Device> device, uint32_t sets_per_pool = 256);
  // Allocates a set of `layout` and applies `writes`. A write whose binding the
  // layout does not declare, or whose type differs from the declared type,
  // fails with VK_ERROR_VALIDATION_FAILED_EXT (the detail names the binding).
  Result<std::shared_ptr<DescriptorSet>> allocate(std::shared_ptr<DescriptorSetLayout> layout,
                                                  std::span<const DescriptorWrite> writes);
  size_t pool_count() const;

 private:
  std::shared_ptr<Device> device_;
  uint32_t sets_per_pool_ = 256;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<DescriptorPool>> pools_;
};

}  // namespace gpu
