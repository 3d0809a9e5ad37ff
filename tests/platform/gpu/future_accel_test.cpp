/*
 * Tests GpuFuture chains and acceleration structures. then_execute adds command buffers to a
 * future without submitting them. then_signal_fence_and_flush submits them and returns something
 * to wait on, and join and present_and_wait do the same for two futures. A future dropped
 * unflushed still submits its work. A host-set VkEvent holds the queue, so the wait timeout can be
 * observed before the work is released. The last test builds a BLAS over one box and a TLAS with
 * one instance, then reads ray-query hits from a compute shader.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "gpu_fixture.hpp"
#include "shaders/ray_query.h"

using namespace gpu;
using gpu_test::GpuTest;
using namespace std::chrono_literals;

namespace {
// A command buffer that stalls the queue until the host sets `event`.
std::shared_ptr<CommandBuffer> wait_for_host(const std::shared_ptr<Device>& device, VkEvent event) {
  auto cmd = CommandBuffer::begin(device).value_or_fatal();
  // The source stage is HOST because the host sets the event; ALL_COMMANDS as the destination
  // blocks everything queued after the wait, including the fill.
  vkCmdWaitEvents(cmd->handle(), 1, &event, VK_PIPELINE_STAGE_HOST_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0,
                  nullptr, 0, nullptr, 0, nullptr);
  return cmd;
}
}  // namespace

TEST_F(GpuTest, FutureWaitWithTimeout) {
  VkEvent event;
  VkEventCreateInfo ci{VK_STRUCTURE_TYPE_EVENT_CREATE_INFO};
  ASSERT_EQ(vkCreateEvent(device->handle(), &ci, nullptr, &event), VK_SUCCESS);
  auto buf = Subbuffer<uint32_t>::create(device, 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT, MemoryUsage::Readback)
                 .value_or_fatal();
  auto fill = CommandBuffer::begin(device).value_or_fatal();
  fill->fill_buffer(buf.bytes(), 42);
  // The wait comes before the fill in the chain; nothing has been submitted yet, so both are still
  // pending.
  auto future = GpuFuture::now(device).then_execute(wait_for_host(device, event)).then_execute(fill);
  EXPECT_EQ(future.pending_command_buffers(), 2u);
  auto flushed = std::move(future).then_signal_fence_and_flush().value_or_fatal();
  // The event is still unset, so the 20 ms wait times out and the fence stays unsignaled.
  EXPECT_EQ(flushed.wait(20ms), VK_TIMEOUT);
  EXPECT_FALSE(flushed.signaled());
  ASSERT_EQ(vkSetEvent(device->handle(), event), VK_SUCCESS);
  EXPECT_EQ(flushed.wait(10s), VK_SUCCESS);
  EXPECT_EQ(buf.read(), std::vector<uint32_t>(4, 42));
  // The event is destroyed only after the wait has succeeded, so no queued command still uses it.
  vkDestroyEvent(device->handle(), event, nullptr);
}

TEST_F(GpuTest, FutureJoinAndDrop) {
  auto a = Subbuffer<uint32_t>::create(device, 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT, MemoryUsage::Readback)
               .value_or_fatal();
  auto b = Subbuffer<uint32_t>::create(device, 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT, MemoryUsage::Readback)
               .value_or_fatal();
  auto ca = CommandBuffer::begin(device).value_or_fatal();
  ca->fill_buffer(a.bytes(), 1);
  auto cb = CommandBuffer::begin(device).value_or_fatal();
  cb->fill_buffer(b.bytes(), 2);
  // join merges both futures' pending command buffers into one chain.
  auto joined = GpuFuture::join(GpuFuture::now(device).then_execute(ca), GpuFuture::now(device).then_execute(cb));
  EXPECT_EQ(joined.pending_command_buffers(), 2u);
  // The outer result reports whether the flush succeeded; the inner VkResult is the outcome of the
  // wait.
  auto r = std::move(joined).present_and_wait(5s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), VK_SUCCESS);
  EXPECT_EQ(a.read(), std::vector<uint32_t>(4, 1));
  EXPECT_EQ(b.read(), std::vector<uint32_t>(4, 2));

  // Dropping an unflushed future submits its work (it is not lost, nothing hangs).
  auto cc = CommandBuffer::begin(device).value_or_fatal();
  cc->fill_buffer(a.bytes(), 3);
  {
    std::optional<GpuFuture> stored = GpuFuture::now(device).then_execute(cc);
  }
  // Waiting for idle ensures the submitted fill has finished before a is read.
  EXPECT_EQ(device->wait_idle(), VK_SUCCESS);
  EXPECT_EQ(a.read(), std::vector<uint32_t>(4, 3));
  // An empty future still flushes to a real fence.
  auto empty = GpuFuture::now(device).then_signal_fence_and_flush().value_or_fatal();
  EXPECT_EQ(empty.wait(5s), VK_SUCCESS);
}

TEST_F(GpuTest, AccelerationStructureFromOneAabb) {
  // BLAS over one box [0,1]^3, TLAS with one identity instance.
  VkAabbPositionsKHR box{0, 0, 0, 1, 1, 1};
  auto stage = BufferArena::staging(device);
  const VkBufferUsageFlags input_usage = VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_BUILD_INPUT_READ_ONLY_BIT_KHR |
                                         VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  auto aabbs = Subbuffer<std::byte>::create(device, sizeof box, input_usage).value_or_fatal();
  auto st = stage->upload<VkAabbPositionsKHR>(std::span<const VkAabbPositionsKHR>(&box, 1)).value_or_fatal();
  std::shared_ptr<AccelerationStructure> blas, tlas;
  ASSERT_TRUE(run_one_time(device, [&](CommandBuffer& c) {
    // The copy is recorded before the build in the same command buffer, so the build reads the
    // uploaded box.
    c.copy_buffer(st.bytes(), aabbs);
    blas = build_blas_aabbs(c, aabbs, 1).value_or_fatal();
  }).ok());
  ASSERT_NE(blas->device_address(), 0u);
  EXPECT_EQ(blas->type(), VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR);

  VkAccelerationStructureInstanceKHR inst{};
  // The value-initialized matrix is all zeros, so setting the three diagonal entries makes the
  // identity transform.
  inst.transform.matrix[0][0] = inst.transform.matrix[1][1] = inst.transform.matrix[2][2] = 1.0f;
  // 0xFF sets every mask bit, so a ray with any nonzero cull mask can see this instance.
  inst.mask = 0xFF;
  inst.accelerationStructureReference = blas->device_address();
  auto instances = Subbuffer<std::byte>::create(device, sizeof inst, input_usage).value_or_fatal();
  auto sti = stage->upload<VkAccelerationStructureInstanceKHR>(
                      std::span<const VkAccelerationStructureInstanceKHR>(&inst, 1))
                 .value_or_fatal();
  ASSERT_TRUE(run_one_time(device, [&](CommandBuffer& c) {
    c.copy_buffer(sti.bytes(), instances);
    // keep holds the BLAS for the command buffer's lifetime while the TLAS build reads it.
    c.keep(blas);
    tlas = build_tlas(c, instances, 1).value_or_fatal();
  }).ok());
  ASSERT_NE(tlas->device_address(), 0u);
  EXPECT_GT(AccelerationStructure::sizes_for_instances(*device, 1).structure, 0u);

  // Four rays along +z at x = 0.25, 1.25, 2.25, 3.25: only the first meets the box.
  auto module = ShaderModule::create(device, ray_query_spv).value_or_fatal();
  auto pipeline = ComputePipeline::create(module).value_or_fatal();
  auto hits = Subbuffer<uint32_t>::create(device, 4, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, MemoryUsage::Readback)
                  .value_or_fatal();
  auto alloc = DescriptorAllocator::create(device);
  std::vector<DescriptorWrite> writes = {DescriptorWrite::acceleration_structure(36, tlas),
                                         DescriptorWrite::storage_buffer(1, hits)};
  // allocate checks each write against the reflected layout, so the bindings must match the
  // shader's declarations.
  auto set = alloc->allocate(pipeline->set_layout(0), writes).value_or_fatal();
  ASSERT_TRUE(run_one_time(device, [&](CommandBuffer& c) {
    c.bind_pipeline(pipeline);
    c.bind_descriptor_set(0, set);
    c.dispatch(1);
  }).ok());
  // Only the ray at x = 0.25 lies inside [0,1], so only the first word is 1.
  EXPECT_EQ(hits.read(), (std::vector<uint32_t>{1, 0, 0, 0}));
}
