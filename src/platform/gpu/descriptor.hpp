// Descriptor set layouts, descriptor writes that hold what they name, sets
// allocated from growing pools, and a cache that reuses sets across frames.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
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
  friend class DescriptorSetCache;
  // Writes `writes` into the set, except those flagged in `skip` (already
  // there), and makes it hold what they all name instead of what it held.
  void write(const Device& device, std::span<const DescriptorWrite> writes, const std::vector<bool>& skip = {});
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
  friend class DescriptorSetCache;
  std::shared_ptr<Device> device_;
  uint32_t sets_per_pool_ = 256;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<DescriptorPool>> pools_;
};

// Hands out descriptor sets that outlive a frame, because allocating, writing
// and freeing a set for every dispatch costs more than the dispatch's
// recording. A request with the layout and writes of a cached set gets that
// set. Otherwise a cached set of the same layout and the same bindings that
// only the cache still holds (so no command buffer, pending or recording, uses
// it) is rewritten where its writes differ; only when there is none is a set
// allocated. A cached set holds everything its writes name, so it never names
// a destroyed object and no handle in its key can come back as a newer
// object's. Writes that do not hold what they name get an uncached set.
// Entries not handed out during the last `max_idle_frames` frames are dropped
// by next_frame(). Thread-safe.
class DescriptorSetCache {
 public:
  static std::shared_ptr<DescriptorSetCache> create(std::shared_ptr<DescriptorAllocator> allocator,
                                                    uint32_t max_idle_frames = 3);
  // Same checks and errors as DescriptorAllocator::allocate.
  Result<std::shared_ptr<DescriptorSet>> get(const std::shared_ptr<DescriptorSetLayout>& layout,
                                             std::span<const DescriptorWrite> writes);
  // Starts a frame: drops the entries idle for longer than max_idle_frames.
  void next_frame();
  size_t size() const;
  struct Stats {
    uint64_t hits = 0;         // the same set handed out again
    uint64_t rewrites = 0;     // a free set rewritten
    uint64_t allocations = 0;  // a new set
  };
  Stats stats() const;

 private:
  // What one write names, by handle.
  struct WriteKey {
    uint32_t binding = 0, array_element = 0;
    VkDescriptorType type{};
    uint64_t buffer = 0, offset = 0, range = 0, view = 0, sampler = 0, accel = 0;
    VkImageLayout image_layout{};
    bool operator==(const WriteKey&) const = default;
  };
  struct Entry {
    std::shared_ptr<DescriptorSet> set;
    std::vector<WriteKey> key;
    uint64_t last_frame = 0;
  };
  std::shared_ptr<DescriptorAllocator> allocator_;
  uint32_t max_idle_ = 3;
  mutable std::mutex mutex_;
  uint64_t frame_ = 0;
  Stats stats_;
  std::unordered_map<VkDescriptorSetLayout, std::vector<Entry>> entries_;
};

}  // namespace gpu
