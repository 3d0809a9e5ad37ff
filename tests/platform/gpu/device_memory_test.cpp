/*
 * Tests device selection and memory. Pure functions are checked first: physical-device ranking,
 * memory-type choice from a hand-built property table, and result naming. Later tests use
 * GpuTest's live device: its basic properties, device creation failures and custom scoring, buffer
 * allocation by MemoryUsage, Subbuffer views that keep their parent alive, BufferArena chunk
 * reuse, and how validation messages are counted and printed. The last test resets the validation
 * counts after causing an error on purpose, so the fixture's TearDown check still sees zero.
 */
#include <gtest/gtest.h>

#include "gpu_fixture.hpp"

using namespace gpu;
using gpu_test::GpuTest;

TEST(GpuRanking, DiscreteBeatsIntegratedWhateverTheOrder) {
  std::vector<VkPhysicalDeviceType> t = {VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, VK_PHYSICAL_DEVICE_TYPE_CPU,
                                         VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU};
  // The discrete GPU wins from index 2, even though it comes after the integrated one.
  EXPECT_EQ(choose_device_by_type(t), 2u);
  std::vector<VkPhysicalDeviceType> two = {VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU};
  // Between two equally ranked types, the first index is chosen.
  EXPECT_EQ(choose_device_by_type(two), 0u);
  std::vector<VkPhysicalDeviceType> rest = {VK_PHYSICAL_DEVICE_TYPE_OTHER, VK_PHYSICAL_DEVICE_TYPE_CPU,
                                            VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU};
  EXPECT_EQ(choose_device_by_type(rest), 2u);
  // An empty list gives no index rather than a default.
  EXPECT_FALSE(choose_device_by_type({}).has_value());
  EXPECT_EQ(device_type_rank(VK_PHYSICAL_DEVICE_TYPE_CPU), 4);
}

TEST(GpuResult, NamesResults) {
  EXPECT_STREQ(result_name(VK_ERROR_OUT_OF_DATE_KHR), "VK_ERROR_OUT_OF_DATE_KHR");
  EXPECT_STREQ(result_name(VK_TIMEOUT), "VK_TIMEOUT");
  // message() joins the step text and the result name with ": ".
  EXPECT_EQ((Error{"acquire failed", VK_TIMEOUT}.message()), "acquire failed: VK_TIMEOUT");
}

TEST(GpuMemory, ChoosesByRequiredPreferredAvoided) {
  VkPhysicalDeviceMemoryProperties p{};
  p.memoryTypeCount = 4;
  p.memoryTypes[0].propertyFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
  p.memoryTypes[1].propertyFlags = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  p.memoryTypes[2].propertyFlags = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT |
                                   VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
  p.memoryTypes[3].propertyFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                   VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  // The second argument is a mask with one bit per allowed type index: 0xF allows types 0 to 3,
  // 0x8 only type 3, and 0x1 only type 0.
  EXPECT_EQ(choose_memory_type(p, 0xF, memory_flags(MemoryUsage::Device)), 0u);
  EXPECT_EQ(choose_memory_type(p, 0xF, memory_flags(MemoryUsage::Upload)), 1u);
  EXPECT_EQ(choose_memory_type(p, 0xF, memory_flags(MemoryUsage::Readback)), 2u);
  // Only the device-local+host-visible type allowed: still fine for upload.
  EXPECT_EQ(choose_memory_type(p, 0x8, memory_flags(MemoryUsage::Upload)), 3u);
  // Nothing host-visible allowed: no type.
  EXPECT_FALSE(choose_memory_type(p, 0x1, memory_flags(MemoryUsage::Readback)).has_value());
}

TEST_F(GpuTest, DeviceBasics) {
  EXPECT_NE(device->handle(), VK_NULL_HANDLE);
  EXPECT_NE(device->queue(), VK_NULL_HANDLE);
  EXPECT_GT(device->timestamp_period(), 0.0f);
  EXPECT_GE(device->timestamp_valid_bits(), 1u);
  // Timestamps are at most 64 bits wide, and at least one bit must be valid.
  EXPECT_LE(device->timestamp_valid_bits(), 64u);
  // True here because the fixture turns on bufferDeviceAddress in its feature chain.
  EXPECT_TRUE(device->buffer_device_address());
  EXPECT_GT(device->accel_scratch_alignment(), 0u);
  EXPECT_TRUE(instance->debug_utils());
  EXPECT_EQ(device->wait_idle(), VK_SUCCESS);
}

TEST_F(GpuTest, DeviceCreationFailureNamesTheStep) {
  DeviceConfig c;
  c.extensions = {"VK_KHR_no_such_extension"};
  auto d = Device::create(instance, c);
  ASSERT_FALSE(d.ok());
  // No physical device offers the made-up extension, so creation fails while choosing a device,
  // and the message names the extension.
  EXPECT_EQ(d.error().step, "choose physical device");
  EXPECT_NE(d.error().message().find("VK_KHR_no_such_extension"), std::string::npos);

  DeviceConfig rejected;
  // A score of nullopt rejects every device, so no device can be chosen.
  rejected.score = [](VkPhysicalDevice, const VkPhysicalDeviceProperties&) { return std::optional<int64_t>(); };
  EXPECT_FALSE(Device::create(instance, rejected).ok());

  DeviceConfig scored;
  scored.score = [](VkPhysicalDevice, const VkPhysicalDeviceProperties&) { return std::optional<int64_t>(7); };
  auto ok = Device::create(instance, scored);
  ASSERT_TRUE(ok.ok());
  // This config asks for no features, so buffer device address stays off.
  EXPECT_FALSE(ok.value()->buffer_device_address());
}

TEST_F(GpuTest, AllocatorPicksMemoryByUsage) {
  auto up = Buffer::create(device, {256, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, MemoryUsage::Upload, std::nullopt});
  auto rb = Buffer::create(device, {256, VK_BUFFER_USAGE_TRANSFER_DST_BIT, MemoryUsage::Readback, std::nullopt});
  auto dv = Buffer::create(device, {256, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, MemoryUsage::Device, std::nullopt});
  ASSERT_TRUE(up && rb && dv);
  EXPECT_TRUE(up.value()->memory().host_visible());
  EXPECT_NE(up.value()->mapped(), nullptr);
  EXPECT_TRUE(rb.value()->memory().host_visible());
  const auto& props = device->memory_properties();
  bool any_device_local = false;
  // The device-local check runs only when the device offers such a memory type.
  for (uint32_t i = 0; i < props.memoryTypeCount; ++i)
    any_device_local |= props.memoryTypes[i].propertyFlags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
  if (any_device_local) {
    EXPECT_TRUE(dv.value()->memory().property_flags() & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
  }
  // Device-address buffers.
  auto bda = Buffer::create(device, {64, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT,
                                     MemoryUsage::Device, std::nullopt});
  ASSERT_TRUE(bda);
  EXPECT_NE(bda.value()->device_address(), 0u);
  // Typed sub-buffers keep the parent alive and read/write through the mapping.
  std::weak_ptr<Buffer> weak = up.value();
  // Read as byte offset 16 and byte size 64, this gives count 16 and puts slice(2, 4) at 16 + 2 *
  // 4 = 24, which matches the checks below.
  Subbuffer<uint32_t> view(up.value(), 16, 64);
  // The view alone now keeps the Buffer alive; clearing it at the end lets weak expire.
  up.value().reset();
  EXPECT_FALSE(weak.expired());
  EXPECT_EQ(view.count(), 16u);
  std::vector<uint32_t> data(16);
  for (uint32_t i = 0; i < 16; ++i) data[i] = i * 3;
  EXPECT_TRUE(view.write(data));
  EXPECT_EQ(view.read(), data);
  EXPECT_EQ(view.slice(2, 4).offset(), 24u);
  view = {};
  EXPECT_TRUE(weak.expired());
}

TEST_F(GpuTest, ArenaReusesMemoryOnlyAfterEverySliceIsReleased) {
  auto arena = BufferArena::create(device, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, MemoryUsage::Upload, 1024);
  // Slices are aligned to at least the device's uniform-buffer offset alignment, so each one can
  // be bound as a uniform buffer.
  EXPECT_GE(arena->alignment(), device->limits().minUniformBufferOffsetAlignment);
  auto a = arena->allocate<uint32_t>(4).value_or_fatal();
  auto b = arena->allocate<uint32_t>(4).value_or_fatal();
  EXPECT_EQ(a.buffer()->handle(), b.buffer()->handle());
  EXPECT_EQ(a.offset() % arena->alignment(), 0u);
  EXPECT_EQ(b.offset() % arena->alignment(), 0u);
  EXPECT_NE(a.offset(), b.offset());
  EXPECT_EQ(arena->live_slices(), 2u);
  // One slice released: the chunk is still in use, new slices go after.
  VkDeviceSize b_offset = b.offset();
  b = {};
  auto c = arena->allocate<uint32_t>(4).value_or_fatal();
  // While a and c's chunk still has live slices, freed space is not reused, so new slices are
  // placed after b's old offset.
  EXPECT_GT(c.offset(), b_offset);
  // Fill the chunk: a second chunk is created.
  std::vector<Subbuffer<uint32_t>> more;
  // Each slice takes at least 16 bytes and the chunk holds 1024, so 64 more slices overflow into a
  // further chunk.
  for (int i = 0; i < 64; ++i) more.push_back(arena->allocate<uint32_t>(4).value_or_fatal());
  EXPECT_GE(arena->chunk_count(), 2u);
  // A copy of the handle (as a command buffer keeps it) holds the lease.
  std::shared_ptr<Buffer> held = a.buffer();
  a = {};
  c = {};
  more.clear();
  size_t chunks = arena->chunk_count();
  // held counts as a live slice even though every Subbuffer is gone.
  EXPECT_EQ(arena->live_slices(), 1u);
  held.reset();
  EXPECT_EQ(arena->live_slices(), 0u);
  // Everything released: memory is reused from offset 0, no new chunk.
  auto d = arena->allocate<uint32_t>(4).value_or_fatal();
  // With no live slices left, allocation restarts at offset 0 of an existing chunk.
  EXPECT_EQ(d.offset(), 0u);
  EXPECT_EQ(arena->chunk_count(), chunks);
  // Upload helper.
  std::vector<float> v = {1.f, 2.f, 3.f};
  auto u = arena->upload<float>(v).value_or_fatal();
  EXPECT_EQ(u.read(), v);
}

TEST_F(GpuTest, ValidationErrorsAreCountedAndPrinted) {
  // A zero-sized buffer is invalid usage: the messenger must see it.
  VkBufferCreateInfo ci{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  ci.size = 0;
  ci.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
  VkBuffer b = VK_NULL_HANDLE;
  testing::internal::CaptureStderr();
  VkResult r = vkCreateBuffer(device->handle(), &ci, nullptr, &b);
  std::string err = testing::internal::GetCapturedStderr();
  // The buffer is destroyed only if the driver created it despite the invalid size.
  if (r == VK_SUCCESS && b) vkDestroyBuffer(device->handle(), b, nullptr);
  EXPECT_GE(validation_error_count(), 1u);
  // rfind with position 0 checks that the captured text starts with the prefix.
  EXPECT_EQ(err.rfind("[vk] ERROR: ", 0), 0u) << err;
  // The counts are reset because TearDown expects zero validation errors.
  reset_validation_counts();
}
