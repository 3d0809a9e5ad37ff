// Acceleration structures (VK_KHR_acceleration_structure): creation from a
// size query, BLAS builds from an AABB buffer, TLAS builds from instances.
// The device must enable the extension (with VK_KHR_deferred_host_operations)
// and the features accelerationStructure and bufferDeviceAddress.
#pragma once

#include <vulkan/vulkan.h>

#include <memory>

#include "platform/gpu/buffer.hpp"

namespace gpu {

class CommandBuffer;

struct AccelSizes {
  VkDeviceSize structure = 0;
  VkDeviceSize build_scratch = 0;
};

class AccelerationStructure {
 public:
  // Size query for `primitive_count` AABBs (BLAS) or instances (TLAS).
  static AccelSizes sizes_for_aabbs(const Device& device, uint32_t primitive_count);
  static AccelSizes sizes_for_instances(const Device& device, uint32_t instance_count);
  // A structure on a new device buffer of exactly `size` bytes.
  static Result<std::shared_ptr<AccelerationStructure>> create(std::shared_ptr<Device> device,
                                                               VkAccelerationStructureTypeKHR type,
                                                               VkDeviceSize size);
  ~AccelerationStructure();

  VkAccelerationStructureKHR handle() const { return as_; }
  VkAccelerationStructureTypeKHR type() const { return type_; }
  VkDeviceAddress device_address() const { return address_; }
  const std::shared_ptr<Buffer>& buffer() const { return buffer_; }

 private:
  AccelerationStructure() = default;
  std::shared_ptr<Device> device_;
  std::shared_ptr<Buffer> buffer_;
  VkAccelerationStructureKHR as_ = VK_NULL_HANDLE;
  VkAccelerationStructureTypeKHR type_ = VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR;
  VkDeviceAddress address_ = 0;
};

// A device-local storage buffer with a device address, for build scratch,
// padded so that an address aligned to the device's scratch alignment fits.
// Fails with VK_ERROR_FEATURE_NOT_PRESENT when the device reports no
// alignment. Use scratch_address() for the aligned address.
Result<Subbuffer<std::byte>> alloc_scratch_buffer(std::shared_ptr<Device> device, VkDeviceSize size);
VkDeviceAddress scratch_address(const Subbuffer<std::byte>& scratch, uint32_t alignment);

// Creates a BLAS over `count` AABBs (VkAabbPositionsKHR, 24-byte stride) in
// `aabbs` (usage ACCELERATION_STRUCTURE_BUILD_INPUT_READ_ONLY) and records its
// build into `cmd` (which keeps the inputs and scratch alive).
Result<std::shared_ptr<AccelerationStructure>> build_blas_aabbs(CommandBuffer& cmd,
                                                                const Subbuffer<std::byte>& aabbs,
                                                                uint32_t count);
// Same for a TLAS over `count` VkAccelerationStructureInstanceKHR records.
// The BLASes the instances reference must be kept alive by the caller
// (`keep` them on the command buffer and next to the TLAS).
Result<std::shared_ptr<AccelerationStructure>> build_tlas(CommandBuffer& cmd,
                                                          const Subbuffer<std::byte>& instances,
                                                          uint32_t count);

}  // namespace gpu
