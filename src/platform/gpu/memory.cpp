/*
 * Turns a MemoryUsage into required, preferred and avoided property flags, picks a memory type by
 * scoring, and makes one VkDeviceMemory allocation per call. An allocation that is host-visible is
 * mapped once for its whole life. flush and invalidate widen the given range to
 * nonCoherentAtomSize and do nothing for coherent or unmapped memory.
 */
#include "platform/gpu/memory.hpp"

#include <algorithm>
#include <bit>

namespace gpu {

MemoryFlags memory_flags(MemoryUsage usage) {
  switch (usage) {
    case MemoryUsage::Device:
      return {0, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0};
    case MemoryUsage::Upload:
      return {VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, 0,
              VK_MEMORY_PROPERTY_HOST_CACHED_BIT | VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT};
    case MemoryUsage::Readback:
      return {VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, VK_MEMORY_PROPERTY_HOST_CACHED_BIT,
              VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT};
  }
  // A value outside the enum yields all-zero flags, which every memory type satisfies.
  return {};
}

std::optional<uint32_t> choose_memory_type(const VkPhysicalDeviceMemoryProperties& props,
                                           uint32_t type_bits, const MemoryFlags& flags) {
  std::optional<uint32_t> best;
  int best_score = 0;
  // type_bits is a 32-bit mask, so indices of 32 and above are never tested.
  for (uint32_t i = 0; i < props.memoryTypeCount && i < 32; ++i) {
    if (!(type_bits & (1u << i))) continue;
    VkMemoryPropertyFlags f = props.memoryTypes[i].propertyFlags;
    if ((f & flags.required) != flags.required) continue;
    // For Readback, a HOST_VISIBLE|HOST_COHERENT|HOST_CACHED type scores +1 and a
    // HOST_VISIBLE|DEVICE_LOCAL type scores -1.
    int score = std::popcount(f & flags.preferred) - std::popcount(f & flags.avoided);
    // The first qualifying type is taken even if its score is negative; the strict > then keeps
    // the lowest index among equal scores.
    if (!best || score > best_score) {
      best = i;
      best_score = score;
    }
  }
  return best;
}

Result<std::unique_ptr<Allocation>> Allocation::allocate(std::shared_ptr<Device> device,
                                                         const VkMemoryRequirements& req,
                                                         const MemoryFlags& flags,
                                                         bool device_address) {
  auto type = choose_memory_type(device->memory_properties(), req.memoryTypeBits, flags);
  if (!type) return Error{"choose memory type", VK_ERROR_FEATURE_NOT_PRESENT, "no type has the required flags"};
  std::unique_ptr<Allocation> a(new Allocation());
  VkMemoryAllocateFlagsInfo fi{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO};
  fi.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
  VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  ai.allocationSize = req.size;
  ai.memoryTypeIndex = *type;
  // fi is chained only on request; otherwise it is built but not used.
  if (device_address) ai.pNext = &fi;
  VkResult r = vkAllocateMemory(device->handle(), &ai, nullptr, &a->memory_);
  if (r != VK_SUCCESS) return Error{"allocate memory", r};
  a->device_ = std::move(device);
  a->size_ = req.size;
  a->type_ = *type;
  // Cached so host_visible() and host_coherent() need no further query.
  a->props_ = a->device_->memory_properties().memoryTypes[*type].propertyFlags;
  if (a->host_visible()) {
    void* p = nullptr;
    r = vkMapMemory(a->device_->handle(), a->memory_, 0, VK_WHOLE_SIZE, 0, &p);
    // On failure, a is released; memory_ is set and mapped_ is null, so the destructor frees the
    // memory without unmapping.
    if (r != VK_SUCCESS) return Error{"map memory", r};
    a->mapped_ = static_cast<std::byte*>(p);
  }
  return a;
}

Allocation::~Allocation() {
  // A failed allocate leaves memory_ null and device_ possibly unset, so nothing is touched.
  if (!memory_) return;
  if (mapped_) vkUnmapMemory(device_->handle(), memory_);
  vkFreeMemory(device_->handle(), memory_, nullptr);
}

VkMappedMemoryRange Allocation::range(VkDeviceSize offset, VkDeviceSize size) const {
  // Clamped to at least 1 so the rounding below never divides by zero.
  VkDeviceSize atom = std::max<VkDeviceSize>(1, device_->limits().nonCoherentAtomSize);
  VkDeviceSize begin = offset / atom * atom;
  // With atom 64, size_ 256, offset 70 and size 10, begin is 64 and end is min(256, 128) = 128,
  // giving offset 64 and size 64.
  VkDeviceSize end = size == VK_WHOLE_SIZE ? size_ : std::min(size_, (offset + size + atom - 1) / atom * atom);
  VkMappedMemoryRange r{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
  r.memory = memory_;
  r.offset = begin;
  // A range reaching the end uses VK_WHOLE_SIZE, because size_ need not be a multiple of the atom.
  r.size = end == size_ ? VK_WHOLE_SIZE : end - begin;
  return r;
}

VkResult Allocation::flush(VkDeviceSize offset, VkDeviceSize size) const {
  if (!mapped_ || host_coherent()) return VK_SUCCESS;
  auto r = range(offset, size);
  return vkFlushMappedMemoryRanges(device_->handle(), 1, &r);
}

VkResult Allocation::invalidate(VkDeviceSize offset, VkDeviceSize size) const {
  if (!mapped_ || host_coherent()) return VK_SUCCESS;
  auto r = range(offset, size);
  return vkInvalidateMappedMemoryRanges(device_->handle(), 1, &r);
}

}  // namespace gpu
