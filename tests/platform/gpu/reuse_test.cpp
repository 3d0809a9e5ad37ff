// What the wrapper keeps from one frame to the next: command pools handed
// back by released command buffers, and descriptor sets in the cache.
#include <gtest/gtest.h>

#include "gpu_fixture.hpp"
#include "shaders/fill.h"

using namespace gpu;
using gpu_test::GpuTest;

namespace {

struct Params {
  uint32_t base;
  uint32_t count;
};

// fill.comp writes out[i] = base + i * mul for i < count.
struct FillFrame : GpuTest {
  static constexpr uint32_t kCount = 100, kMul = 3;
  void SetUp() override {
    GpuTest::SetUp();
    pipeline = ComputePipeline::create(ShaderModule::create(device, fill_spv).value_or_fatal()).value_or_fatal();
    out = Subbuffer<uint32_t>::create(device, kCount, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT)
              .value_or_fatal();
    readback = Subbuffer<uint32_t>::create(device, kCount, VK_BUFFER_USAGE_TRANSFER_DST_BIT, MemoryUsage::Readback)
                   .value_or_fatal();
    uniforms = BufferArena::uniform(device);
    cache = DescriptorSetCache::create(DescriptorAllocator::create(device), /*max_idle_frames=*/2);
  }
  // This frame's writes: the output and a new uniform block holding `base`.
  std::vector<DescriptorWrite> writes(uint32_t base) {
    Params p{base, kCount};
    auto ubo = uniforms->upload<Params>(std::span<const Params>(&p, 1)).value_or_fatal();
    return {DescriptorWrite::storage_buffer(0, out), DescriptorWrite::uniform_buffer(1, ubo)};
  }
  // Dispatches with `set`, waits, and checks what the shader wrote.
  void run_and_check(const std::shared_ptr<DescriptorSet>& set, uint32_t base) {
    auto cmd = CommandBuffer::begin(device).value_or_fatal();
    cmd->bind_pipeline(pipeline);
    cmd->bind_descriptor_set(0, set);
    cmd->push(kMul);
    cmd->dispatch((kCount + 63) / 64);
    cmd->copy_buffer(out.bytes(), readback.bytes());
    ASSERT_EQ(submit_and_wait(std::move(cmd)), VK_SUCCESS);
    auto got = readback.read();
    for (uint32_t i = 0; i < kCount; ++i) ASSERT_EQ(got[i], base + i * kMul) << "base " << base << " i " << i;
  }
  std::shared_ptr<ComputePipeline> pipeline;
  Subbuffer<uint32_t> out, readback;
  std::shared_ptr<BufferArena> uniforms;
  std::shared_ptr<DescriptorSetCache> cache;
};

}  // namespace

TEST_F(GpuTest, ReleasedCommandBuffersHandTheirPoolsBack) {
  auto buf = Subbuffer<uint32_t>::create(device, 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT)
                 .value_or_fatal();
  auto readback =
      Subbuffer<uint32_t>::create(device, 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT, MemoryUsage::Readback).value_or_fatal();
  VkCommandBuffer first = VK_NULL_HANDLE;
  for (uint32_t value : {1u, 2u}) {
    auto cmd = CommandBuffer::begin(device).value_or_fatal();
    if (value == 1u) first = cmd->handle();
    else EXPECT_EQ(cmd->handle(), first);  // the reset buffer, recorded anew
    EXPECT_EQ(device->recycled_commands(), 0u);
    cmd->fill_buffer(buf.bytes(), value);
    cmd->copy_buffer(buf.bytes(), readback.bytes());
    ASSERT_EQ(submit_and_wait(std::move(cmd)), VK_SUCCESS);
    EXPECT_EQ(device->recycled_commands(), 1u);  // retired with the fence wait
    EXPECT_EQ(readback.read(), std::vector<uint32_t>(4, value));
  }
  // A buffer dropped while recording goes back too; beyond the cap, pools are destroyed.
  std::vector<std::shared_ptr<CommandBuffer>> many;
  for (size_t i = 0; i < Device::kMaxRecycledCommands + 3; ++i) {
    many.push_back(CommandBuffer::begin(device).value_or_fatal());
    many.back()->fill_buffer(buf.bytes(), 7);
  }
  many.clear();
  EXPECT_EQ(device->recycled_commands(), Device::kMaxRecycledCommands);
}

TEST_F(FillFrame, CachedSetIsRewrittenOnlyWhenNoCommandBufferHoldsIt) {
  // Frame 0 allocates; frames 1 and 2 get the same set back with the new
  // uniform block written in, and the shader sees each frame's block.
  const DescriptorSet* first = nullptr;  // not a holder
  for (uint32_t frame = 0; frame < 3; ++frame) {
    cache->next_frame();
    auto set = cache->get(pipeline->set_layout(0), writes(10 * frame)).value_or_fatal();
    if (frame == 0) first = set.get();
    EXPECT_EQ(set.get(), first);
    run_and_check(set, 10 * frame);
  }
  EXPECT_EQ(cache->stats().allocations, 1u);
  EXPECT_EQ(cache->stats().rewrites, 2u);

  // The same writes again: the same set, even while a command buffer holds it.
  auto same = writes(50);
  auto a = cache->get(pipeline->set_layout(0), same).value_or_fatal();
  auto recording = CommandBuffer::begin(device).value_or_fatal();
  recording->bind_pipeline(pipeline);
  recording->bind_descriptor_set(0, a);
  EXPECT_EQ(cache->get(pipeline->set_layout(0), same).value_or_fatal(), a);
  EXPECT_EQ(cache->stats().hits, 1u);
  // Other writes while it is held: a new set; the held one keeps its block.
  auto b = cache->get(pipeline->set_layout(0), writes(60)).value_or_fatal();
  EXPECT_NE(b, a);
  EXPECT_EQ(cache->stats().allocations, 2u);
  recording.reset();
  a.reset();
  b.reset();
  run_and_check(cache->get(pipeline->set_layout(0), same).value_or_fatal(), 50);
  EXPECT_EQ(cache->size(), 2u);
}

TEST_F(FillFrame, CacheHoldsWhatItsSetsNameUntilTheyGoIdle) {
  std::weak_ptr<Buffer> output = out.buffer();
  {
    auto set = cache->get(pipeline->set_layout(0), writes(1)).value_or_fatal();
    run_and_check(set, 1);
  }
  out = {};
  // Idle for max_idle_frames: still cached, so the buffer it names lives.
  cache->next_frame();
  cache->next_frame();
  EXPECT_EQ(cache->size(), 1u);
  EXPECT_FALSE(output.expired());
  cache->next_frame();
  EXPECT_EQ(cache->size(), 0u);
  EXPECT_TRUE(output.expired());
}

TEST_F(FillFrame, CacheRefusesWhatTheAllocatorRefusesAndSkipsUnownedWrites) {
  auto ubo = writes(0)[1];
  std::vector<DescriptorWrite> undeclared = {DescriptorWrite::storage_buffer(5, out)};
  std::vector<DescriptorWrite> wrong_type = {DescriptorWrite::uniform_buffer(0, out), ubo};
  EXPECT_FALSE(cache->get(pipeline->set_layout(0), undeclared).ok());
  EXPECT_FALSE(cache->get(pipeline->set_layout(0), wrong_type).ok());
  // A write naming a buffer by handle alone cannot keep it alive: its set
  // is made as by the allocator and not cached.
  std::vector<DescriptorWrite> unowned = {DescriptorWrite::storage_buffer(0, out), ubo};
  unowned[0].buffer.reset();
  auto set = cache->get(pipeline->set_layout(0), unowned).value_or_fatal();
  run_and_check(set, 0);
  EXPECT_EQ(cache->size(), 0u);
}
