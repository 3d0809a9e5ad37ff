// Memory-type choice and device-memory allocations (one vkAllocateMemory per
// resource; host-visible memory stays mapped for its whole life).
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/gpu/device.hpp"

namespace gpu {

// What the memory is for.
//  Device:   preferred DEVICE_LOCAL.
//  Upload:   required HOST_VISIBLE; avoided HOST_CACHED and DEVICE_LOCAL
//            (written sequentially by the host, read once by the device).
//  Readback: required HOST_VISIBLE; preferred HOST_CACHED; avoided DEVICE_LOCAL.
enum class MemoryUsage { Device, Upload, Readback };

struct MemoryFlags {
  VkMemoryPropertyFlags required = 0;
  VkMemoryPropertyFlags preferred = 0;
  VkMemoryPropertyFlags avoided = 0;
};

MemoryFlags memory_flags(MemoryUsage usage);

// The memory type among `type_bits` that has every required flag and the best
// score (+1 per preferred flag present, -1 per avoided flag present); lowest
// index among equals. nullopt when none has the required flags.
std::optional<uint32_t> choose_memory_type(const VkPhysicalDeviceMemoryProperties& props,
                                           uint32_t type_bits, const MemoryFlags& flags);

// One device-memory allocation.
class Allocation {
 public:
  // `device_address` adds VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT.
  static Result<std::unique_ptr<Allocation>> allocate(std::shared_ptr<Device> device,
                                                      const VkMemoryRequirements& req,
                                                      const MemoryFlags& flags,
                                                      bool device_address = false);
  ~Allocation();
  VkDeviceMemory handle() const { return memory_; }
  VkDeviceSize size() const { return size_; }
  uint32_t type_index() const { return type_; }
  VkMemoryPropertyFlags property_flags() const { return props_; }
  bool host_visible() const { return props_ & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT; }
  bool host_coherent() const { return props_ & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT; }
  // Persistent mapping of the whole allocation; nullptr when not host-visible.
  std::byte* mapped() const { return mapped_; }
  // Make host writes visible to the device / device writes visible to the host.
  // No-ops for coherent memory; ranges are widened to nonCoherentAtomSize.
  VkResult flush(VkDeviceSize offset, VkDeviceSize size) const;
  VkResult invalidate(VkDeviceSize offset, VkDeviceSize size) const;

 private:
  Allocation() = default;
  VkMappedMemoryRange range(VkDeviceSize offset, VkDeviceSize size) const;
  std::shared_ptr<Device> device_;
  VkDeviceMemory memory_ = VK_NULL_HANDLE;
  VkDeviceSize size_ = 0;
  uint32_t type_ = 0;
  VkMemoryPropertyFlags props_ = 0;
  std::byte* mapped_ = nullptr;
};

}  // namespace gpu
