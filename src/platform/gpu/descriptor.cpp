#include "platform/gpu/descriptor.hpp"

#include <string>

namespace gpu {

// ------------------------------------------------------------------ layout

Result<std::shared_ptr<DescriptorSetLayout>> DescriptorSetLayout::create(
    std::shared_ptr<Device> device, std::vector<VkDescriptorSetLayoutBinding> bindings) {
  auto l = std::make_shared<DescriptorSetLayout>();
  VkDescriptorSetLayoutCreateInfo ci{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  ci.bindingCount = static_cast<uint32_t>(bindings.size());
  ci.pBindings = bindings.data();
  VkResult r = vkCreateDescriptorSetLayout(device->handle(), &ci, nullptr, &l->layout_);
  if (r != VK_SUCCESS) return Error{"create descriptor set layout", r};
  l->device_ = std::move(device);
  l->bindings_ = std::move(bindings);
  return l;
}

DescriptorSetLayout::~DescriptorSetLayout() {
  if (layout_) vkDestroyDescriptorSetLayout(device_->handle(), layout_, nullptr);
}

const VkDescriptorSetLayoutBinding* DescriptorSetLayout::find(uint32_t binding) const {
  for (auto& b : bindings_)
    if (b.binding == binding) return &b;
  return nullptr;
}

// ------------------------------------------------------------------ writes

DescriptorWrite DescriptorWrite::buffer_write(uint32_t binding, VkDescriptorType type, std::shared_ptr<Buffer> buffer,
                                              VkDeviceSize offset, VkDeviceSize range) {
  DescriptorWrite w;
  w.binding = binding;
  w.type = type;
  w.buffer_info = {buffer->handle(), offset, range};
  w.buffer = std::move(buffer);
  return w;
}

namespace {
DescriptorWrite image_write(uint32_t binding, VkDescriptorType type, std::shared_ptr<Image> image) {
  DescriptorWrite w;
  w.binding = binding;
  w.type = type;
  w.image_info = {VK_NULL_HANDLE, image->view(), VK_IMAGE_LAYOUT_GENERAL};
  w.image = std::move(image);
  return w;
}
}  // namespace

DescriptorWrite DescriptorWrite::storage_image(uint32_t binding, std::shared_ptr<Image> image) {
  return image_write(binding, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, std::move(image));
}

DescriptorWrite DescriptorWrite::sampled_image(uint32_t binding, std::shared_ptr<Image> image) {
  return image_write(binding, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, std::move(image));
}

DescriptorWrite DescriptorWrite::combined_image_sampler(uint32_t binding, std::shared_ptr<Image> image,
                                                        std::shared_ptr<Sampler> sampler) {
  auto w = image_write(binding, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, std::move(image));
  w.image_info.sampler = sampler->handle();
  w.sampler = std::move(sampler);
  return w;
}

DescriptorWrite DescriptorWrite::acceleration_structure(uint32_t binding, std::shared_ptr<AccelerationStructure> as) {
  DescriptorWrite w;
  w.binding = binding;
  w.type = VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR;
  w.accel = as->handle();
  w.accel_structure = std::move(as);
  return w;
}

// ------------------------------------------------------------------ pools

class DescriptorPool {
 public:
  std::shared_ptr<Device> device;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  std::mutex mutex;
  // What is left, tracked here because drivers need not refuse an
  // allocation past the pool's limits.
  uint32_t sets_left = 0;
  std::vector<VkDescriptorPoolSize> left;
  bool fits(const DescriptorSetLayout& l) const {
    if (sets_left == 0) return false;
    for (auto& b : l.bindings()) {
      bool ok = false;
      for (auto& s : left) ok |= s.type == b.descriptorType && s.descriptorCount >= b.descriptorCount;
      if (!ok) return false;
    }
    return true;
  }
  void take(const DescriptorSetLayout& l, int sign) {
    sets_left -= sign;
    for (auto& b : l.bindings())
      for (auto& s : left)
        if (s.type == b.descriptorType) s.descriptorCount -= sign * static_cast<int>(b.descriptorCount);
  }
  ~DescriptorPool() {
    if (pool) vkDestroyDescriptorPool(device->handle(), pool, nullptr);
  }
};

DescriptorSet::~DescriptorSet() {
  if (set_ && pool_) {
    std::lock_guard lock(pool_->mutex);
    vkFreeDescriptorSets(pool_->device->handle(), pool_->pool, 1, &set_);
    pool_->take(*layout_, -1);
  }
}

std::shared_ptr<DescriptorAllocator> DescriptorAllocator::create(std::shared_ptr<Device> device,
                                                                 uint32_t sets_per_pool) {
  auto a = std::make_shared<DescriptorAllocator>();
  a->device_ = std::move(device);
  a->sets_per_pool_ = sets_per_pool;
  return a;
}

size_t DescriptorAllocator::pool_count() const {
  std::lock_guard lock(mutex_);
  return pools_.size();
}

Result<std::shared_ptr<DescriptorSet>> DescriptorAllocator::allocate(std::shared_ptr<DescriptorSetLayout> layout,
                                                                     std::span<const DescriptorWrite> writes) {
  for (auto& w : writes) {
    auto* b = layout->find(w.binding);
    if (!b) return Error{"descriptor write", VK_ERROR_VALIDATION_FAILED_EXT,
                         "binding " + std::to_string(w.binding) + " not declared by the layout"};
    if (b->descriptorType != w.type)
      return Error{"descriptor write", VK_ERROR_VALIDATION_FAILED_EXT,
                   "binding " + std::to_string(w.binding) + " declared with another descriptor type"};
    if (w.array_element >= b->descriptorCount)
      return Error{"descriptor write", VK_ERROR_VALIDATION_FAILED_EXT,
                   "binding " + std::to_string(w.binding) + " array element out of range"};
  }

  auto set = std::shared_ptr<DescriptorSet>(new DescriptorSet());
  set->layout_ = layout;
  {
    std::lock_guard lock(mutex_);
    VkDescriptorSetLayout l = layout->handle();
    VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &l;
    // Newest pool first, then older ones (which may have freed sets).
    for (size_t i = pools_.size(); i-- > 0 && !set->set_;) {
      std::lock_guard plock(pools_[i]->mutex);
      if (!pools_[i]->fits(*layout)) continue;
      ai.descriptorPool = pools_[i]->pool;
      if (vkAllocateDescriptorSets(device_->handle(), &ai, &set->set_) == VK_SUCCESS) {
        set->pool_ = pools_[i];
        pools_[i]->take(*layout, 1);
      } else {
        set->set_ = VK_NULL_HANDLE;
      }
    }
    if (!set->set_) {
      uint32_t n = sets_per_pool_;
      std::vector<VkDescriptorPoolSize> sizes = {
          {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, n * 16}, {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, n * 8},
          {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, n * 8},   {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, n * 4},
          {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, n * 4}, {VK_DESCRIPTOR_TYPE_SAMPLER, n},
      };
      if (device_->has_extension(VK_KHR_ACCELERATION_STRUCTURE_EXTENSION_NAME))
        sizes.push_back({VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR, n});
      // A pool big enough for this layout even when it is unusually large.
      for (auto& b : layout->bindings())
        for (auto& s : sizes)
          if (s.type == b.descriptorType) s.descriptorCount = std::max(s.descriptorCount, b.descriptorCount);
      auto pool = std::make_shared<DescriptorPool>();
      pool->device = device_;
      VkDescriptorPoolCreateInfo ci{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
      ci.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
      ci.maxSets = n;
      ci.poolSizeCount = static_cast<uint32_t>(sizes.size());
      ci.pPoolSizes = sizes.data();
      VkResult r = vkCreateDescriptorPool(device_->handle(), &ci, nullptr, &pool->pool);
      if (r != VK_SUCCESS) {
        pool->pool = VK_NULL_HANDLE;
        return Error{"create descriptor pool", r};
      }
      pool->sets_left = n;
      pool->left = sizes;
      pools_.push_back(pool);
      ai.descriptorPool = pool->pool;
      r = vkAllocateDescriptorSets(device_->handle(), &ai, &set->set_);
      if (r != VK_SUCCESS) {
        set->set_ = VK_NULL_HANDLE;
        return Error{"allocate descriptor set", r};
      }
      set->pool_ = pool;
      pool->take(*layout, 1);
    }
  }

  std::vector<VkWriteDescriptorSet> vk;
  std::vector<VkWriteDescriptorSetAccelerationStructureKHR> as_infos;
  as_infos.reserve(writes.size());
  vk.reserve(writes.size());
  for (auto& w : writes) {
    VkWriteDescriptorSet x{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    x.dstSet = set->set_;
    x.dstBinding = w.binding;
    x.dstArrayElement = w.array_element;
    x.descriptorCount = 1;
    x.descriptorType = w.type;
    switch (w.type) {
      case VK_DESCRIPTOR_TYPE_STORAGE_BUFFER:
      case VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER:
      case VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC:
      case VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC:
        x.pBufferInfo = &w.buffer_info;
        break;
      case VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR: {
        VkWriteDescriptorSetAccelerationStructureKHR a{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET_ACCELERATION_STRUCTURE_KHR};
        a.accelerationStructureCount = 1;
        a.pAccelerationStructures = &w.accel;
        as_infos.push_back(a);
        x.pNext = &as_infos.back();
        break;
      }
      default:
        x.pImageInfo = &w.image_info;
        break;
    }
    vk.push_back(x);
    if (w.buffer) set->resources_.push_back(w.buffer);
    if (w.image) {
      set->resources_.push_back(w.image);
      set->images_.push_back(w.image);
    }
    if (w.sampler) set->resources_.push_back(w.sampler);
    if (w.accel_structure) set->resources_.push_back(w.accel_structure);
  }
  if (!vk.empty()) vkUpdateDescriptorSets(device_->handle(), static_cast<uint32_t>(vk.size()), vk.data(), 0, nullptr);
  return set;
}

}  // namespace gpu
