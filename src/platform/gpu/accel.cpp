/*
 * Builds ray-tracing acceleration structures through the acceleration-structure entry points,
 * which are fetched by name from the device on each use. A build first asks for the structure and
 * scratch sizes of the geometry and count. It then creates the structure on its own device buffer
 * and allocates padded scratch. Finally it records a barrier and the build into the command
 * buffer, which keeps the input, the scratch and the new structure alive. Size queries and
 * creation are also exposed on their own.
 */
#include "platform/gpu/accel.hpp"

#include "platform/gpu/command_buffer.hpp"

namespace gpu {

namespace {

// Casts what d.proc returns for `name` to the function-pointer type F; every caller checks the
// result for null before calling it.
template <class F>
F load(const Device& d, const char* name) {
  return reinterpret_cast<F>(d.proc(name));
}

// One AABB geometry read from `data` as packed VkAabbPositionsKHR records (six floats, 24 bytes
// each), with no geometry flags.
VkAccelerationStructureGeometryKHR aabb_geometry(VkDeviceAddress data) {
  VkAccelerationStructureGeometryKHR g{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_KHR};
  g.geometryType = VK_GEOMETRY_TYPE_AABBS_KHR;
  g.geometry.aabbs = {VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_AABBS_DATA_KHR};
  g.geometry.aabbs.data.deviceAddress = data;
  g.geometry.aabbs.stride = sizeof(VkAabbPositionsKHR);
  return g;
}

// One instance geometry read from `data` as a packed array of instance records, not an array of
// pointers to records.
VkAccelerationStructureGeometryKHR instance_geometry(VkDeviceAddress data) {
  VkAccelerationStructureGeometryKHR g{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_KHR};
  g.geometryType = VK_GEOMETRY_TYPE_INSTANCES_KHR;
  g.geometry.instances = {VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_INSTANCES_DATA_KHR};
  g.geometry.instances.arrayOfPointers = VK_FALSE;
  g.geometry.instances.data.deviceAddress = data;
  return g;
}

// Always a full build of exactly one geometry. The caller fills in the destination and scratch,
// and `g` must outlive the result because the result points at it.
VkAccelerationStructureBuildGeometryInfoKHR build_info(VkAccelerationStructureTypeKHR type,
                                                       const VkAccelerationStructureGeometryKHR* g) {
  VkAccelerationStructureBuildGeometryInfoKHR bi{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_GEOMETRY_INFO_KHR};
  bi.type = type;
  bi.mode = VK_BUILD_ACCELERATION_STRUCTURE_MODE_BUILD_KHR;
  bi.geometryCount = 1;
  bi.pGeometries = g;
  return bi;
}

// Asks for the sizes of `count` primitives built on the device. A missing entry point yields zero
// sizes, so a later create() fails with its size-0 error.
AccelSizes query(const Device& d, VkAccelerationStructureTypeKHR type, const VkAccelerationStructureGeometryKHR& g,
                 uint32_t count) {
  auto bi = build_info(type, &g);
  VkAccelerationStructureBuildSizesInfoKHR s{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_SIZES_INFO_KHR};
  auto fn = load<PFN_vkGetAccelerationStructureBuildSizesKHR>(d, "vkGetAccelerationStructureBuildSizesKHR");
  if (!fn) return {};
  fn(d.handle(), VK_ACCELERATION_STRUCTURE_BUILD_TYPE_DEVICE_KHR, &bi, &count, &s);
  return {s.accelerationStructureSize, s.buildScratchSize};
}

}  // namespace

// The size query does not read geometry data, so address 0 serves here.
AccelSizes AccelerationStructure::sizes_for_aabbs(const Device& device, uint32_t primitive_count) {
  return query(device, VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR, aabb_geometry(0), primitive_count);
}

AccelSizes AccelerationStructure::sizes_for_instances(const Device& device, uint32_t instance_count) {
  return query(device, VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_KHR, instance_geometry(0), instance_count);
}

Result<std::shared_ptr<AccelerationStructure>> AccelerationStructure::create(std::shared_ptr<Device> device,
                                                                             VkAccelerationStructureTypeKHR type,
                                                                             VkDeviceSize size) {
  if (size == 0) return Error{"create acceleration structure", VK_ERROR_INITIALIZATION_FAILED, "size 0"};
  auto create_fn = load<PFN_vkCreateAccelerationStructureKHR>(*device, "vkCreateAccelerationStructureKHR");
  auto addr_fn = load<PFN_vkGetAccelerationStructureDeviceAddressKHR>(*device,
                                                                      "vkGetAccelerationStructureDeviceAddressKHR");
  if (!create_fn || !addr_fn)
    return Error{"create acceleration structure", VK_ERROR_EXTENSION_NOT_PRESENT,
                 "VK_KHR_acceleration_structure not enabled"};
  auto buf = Buffer::create(device, {size,
                                     VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_STORAGE_BIT_KHR |
                                         VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT,
                                     MemoryUsage::Device, std::nullopt});
  if (!buf) return buf.error();
  // Built with new because the default constructor is private and out of make_shared's reach.
  std::shared_ptr<AccelerationStructure> as(new AccelerationStructure());
  as->device_ = device;
  as->buffer_ = std::move(buf).value();
  as->type_ = type;
  VkAccelerationStructureCreateInfoKHR ci{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_CREATE_INFO_KHR};
  ci.buffer = as->buffer_->handle();
  ci.size = size;
  ci.type = type;
  VkResult r = create_fn(device->handle(), &ci, nullptr, &as->as_);
  if (r != VK_SUCCESS) {
    // Nulling the handle makes the destructor skip the destroy call; the backing buffer is
    // released with the shared pointer.
    as->as_ = VK_NULL_HANDLE;
    return Error{"create acceleration structure", r};
  }
  VkAccelerationStructureDeviceAddressInfoKHR ai{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_DEVICE_ADDRESS_INFO_KHR};
  ai.accelerationStructure = as->as_;
  as->address_ = addr_fn(device->handle(), &ai);
  return as;
}

AccelerationStructure::~AccelerationStructure() {
  if (!as_) return;
  auto fn = load<PFN_vkDestroyAccelerationStructureKHR>(*device_, "vkDestroyAccelerationStructureKHR");
  if (fn) fn(device_->handle(), as_, nullptr);
}

Result<Subbuffer<std::byte>> alloc_scratch_buffer(std::shared_ptr<Device> device, VkDeviceSize size) {
  uint32_t align = device->accel_scratch_alignment();
  if (align == 0)
    return Error{"alloc scratch buffer", VK_ERROR_FEATURE_NOT_PRESENT,
                 "VK_KHR_acceleration_structure device without the scratch-alignment property"};
  // Rejects an empty request, an alignment that is not a power of two, and a size that would
  // overflow once padded.
  if (size == 0 || (align & (align - 1)) != 0 || size > UINT64_MAX - align)
    return Error{"alloc scratch buffer", VK_ERROR_INITIALIZATION_FAILED,
                 "acceleration-structure scratch size/alignment overflow"};
  // Adds `align` bytes so the rounded-up address still has `size` bytes behind it. With size 1000,
  // alignment 128 and address 4100, the buffer ends at 5228, and scratch from 4224 ends at 5224.
  return Subbuffer<std::byte>::create(std::move(device), size + align,
                                      VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT);
}

VkDeviceAddress scratch_address(const Subbuffer<std::byte>& scratch, uint32_t alignment) {
  VkDeviceAddress a = scratch.device_address();
  // Rounds up to a multiple of `alignment`: 4100 at 128 gives (4100 + 127) / 128 = 33, times 128 =
  // 4224. Alignment 0 returns the address unchanged.
  return alignment ? (a + alignment - 1) / alignment * alignment : a;
}

namespace {

// `g` already points at the input data, so `input` is only checked for an address and kept alive.
// Sizes come from the real count, and the range builds `count` primitives from offset 0.
Result<std::shared_ptr<AccelerationStructure>> build(CommandBuffer& cmd, VkAccelerationStructureTypeKHR type,
                                                     const VkAccelerationStructureGeometryKHR& g,
                                                     const Subbuffer<std::byte>& input, uint32_t count) {
  const auto& device = cmd.device();
  auto build_fn = load<PFN_vkCmdBuildAccelerationStructuresKHR>(*device, "vkCmdBuildAccelerationStructuresKHR");
  if (!build_fn)
    return Error{"build acceleration structure", VK_ERROR_EXTENSION_NOT_PRESENT,
                 "VK_KHR_acceleration_structure not enabled"};
  if (!input.device_address())
    return Error{"build acceleration structure", VK_ERROR_INITIALIZATION_FAILED,
                 "input buffer has no device address"};
  AccelSizes sizes = query(*device, type, g, count);
  auto as = AccelerationStructure::create(device, type, sizes.structure);
  if (!as) return as.error();
  auto scratch = alloc_scratch_buffer(device, sizes.build_scratch);
  if (!scratch) return scratch.error();
  auto bi = build_info(type, &g);
  bi.dstAccelerationStructure = as.value()->handle();
  bi.scratchData.deviceAddress = scratch_address(*scratch, device->accel_scratch_alignment());
  VkAccelerationStructureBuildRangeInfoKHR range{count, 0, 0, 0};
  const VkAccelerationStructureBuildRangeInfoKHR* ranges = &range;
  // Orders earlier writes recorded on this command buffer, such as a copy into the input, before
  // the build reads them.
  cmd.barrier();
  build_fn(cmd.handle(), 1, &bi, &ranges);
  // The scratch is referenced only by address, so without keep it could be freed before the GPU
  // runs the build.
  cmd.keep(input.buffer());
  cmd.keep(scratch->buffer());
  cmd.keep(as.value());
  return as;
}

}  // namespace

Result<std::shared_ptr<AccelerationStructure>> build_blas_aabbs(CommandBuffer& cmd, const Subbuffer<std::byte>& aabbs,
                                                                uint32_t count) {
  return build(cmd, VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR, aabb_geometry(aabbs.device_address()), aabbs,
               count);
}

Result<std::shared_ptr<AccelerationStructure>> build_tlas(CommandBuffer& cmd, const Subbuffer<std::byte>& instances,
                                                          uint32_t count) {
  return build(cmd, VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_KHR, instance_geometry(instances.device_address()),
               instances, count);
}

}  // namespace gpu
