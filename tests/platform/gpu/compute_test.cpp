/*
 * Runs compute and transfer work on the live device that GpuTest sets up. The tests check pipeline
 * layouts reflected from SPIR-V, a fill shader against a host formula, fill, update and region
 * copies, and the way command buffers and descriptor sets keep buffers alive. They also check
 * descriptor pool growth and an image blit with and without a vertical flip. Most tests record
 * commands, submit through submit_and_wait or run_one_time, and read the results back. They do so
 * through a Readback subbuffer that is copied into at the end of the same recording, so one wait
 * covers both the work and the copy.
 */
#include <gtest/gtest.h>

#include "gpu_fixture.hpp"
#include "shaders/clear_image.h"
#include "shaders/fill.h"

using namespace gpu;
using gpu_test::GpuTest;

namespace {
// Both create steps end in value_or_fatal, so a bad shader stops the test rather than returning an
// error.
std::shared_ptr<ComputePipeline> make_pipeline(const std::shared_ptr<Device>& device, std::span<const uint32_t> spv) {
  auto m = ShaderModule::create(device, spv).value_or_fatal();
  return ComputePipeline::create(m).value_or_fatal();
}
// Host copy of the uniform block bound at binding 1 in the dispatch test: base, then count.
struct Params {
  uint32_t base;
  uint32_t count;
};
}  // namespace

TEST_F(GpuTest, PipelineLayoutComesFromReflection) {
  auto p = make_pipeline(device, fill_spv);
  // A 4-byte push-constant range fits the single uint32_t that the dispatch test pushes; a local
  // size of 64 matches the group-count rounding used there.
  EXPECT_EQ(p->push_constant_size(), 4u);
  EXPECT_EQ(p->local_size()[0], 64u);
  ASSERT_EQ(p->set_count(), 1u);
  auto l = p->set_layout(0);
  ASSERT_TRUE(l->declares(0));
  ASSERT_TRUE(l->declares(1));
  EXPECT_FALSE(l->declares(2));
  EXPECT_EQ(l->find(0)->descriptorType, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER);
  EXPECT_EQ(l->find(1)->descriptorType, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER);
  // Asking for a set past set_count gives nullptr rather than failing.
  EXPECT_EQ(p->set_layout(1), nullptr);
  std::vector<uint32_t> junk = {1, 2, 3};
  // Three arbitrary words are not valid SPIR-V, so module creation fails, and the error names the
  // reflection step.
  auto bad = ShaderModule::create(device, junk);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().step, "reflect SPIR-V");
}

TEST_F(GpuTest, ComputeDispatchMatchesHostFormula) {
  // n = 1000 is not a multiple of the local size 64, so the last group has spare invocations.
  const uint32_t n = 1000, base = 7, mul = 3;
  auto pipeline = make_pipeline(device, fill_spv);
  auto out = Subbuffer<uint32_t>::create(device, n, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT)
                 .value_or_fatal();
  auto readback = Subbuffer<uint32_t>::create(device, n, VK_BUFFER_USAGE_TRANSFER_DST_BIT, MemoryUsage::Readback)
                      .value_or_fatal();
  auto uniforms = BufferArena::uniform(device);
  Params params{base, n};
  auto ubo = uniforms->upload<Params>(std::span<const Params>(&params, 1)).value_or_fatal();
  auto alloc = DescriptorAllocator::create(device);
  std::vector<DescriptorWrite> writes = {DescriptorWrite::storage_buffer(0, out),
                                         DescriptorWrite::uniform_buffer(1, ubo)};
  auto set = alloc->allocate(pipeline->set_layout(0), writes).value_or_fatal();
  auto timestamps = QueryPool::create(device, 2).value_or_fatal();

  auto cmd = CommandBuffer::begin(device).value_or_fatal();
  // Both timestamp queries are reset before either is written in this recording.
  cmd->reset_queries(timestamps, 0, 2);
  cmd->write_timestamp(timestamps, 0);
  cmd->begin_label("fill");
  cmd->bind_pipeline(pipeline);
  cmd->bind_descriptor_set(0, set);
  cmd->push(mul);
  // (1000 + 63) / 64 = 16 groups, or 1024 invocations for 1000 elements; count goes to the shader
  // in Params next to base.
  cmd->dispatch((n + 63) / 64);
  cmd->end_label();
  cmd->write_timestamp(timestamps, 1);
  // The copy is recorded after the dispatch in the same command buffer, so readback gets the
  // shader's output.
  cmd->copy_buffer(out.bytes(), readback.bytes());
  ASSERT_EQ(submit_and_wait(cmd), VK_SUCCESS);

  auto got = readback.read();
  ASSERT_EQ(got.size(), n);
  for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(got[i], base + i * mul) << i;
  auto ts = timestamps->results(0, 2).value_or_fatal();
  // Masking with timestamp_valid_mask drops the bits beyond timestamp_valid_bits before comparing
  // the two timestamps.
  EXPECT_GE(ts[1] & device->timestamp_valid_mask(), ts[0] & device->timestamp_valid_mask());
}

TEST_F(GpuTest, TransfersFillUpdateAndRegions) {
  auto dst = Subbuffer<uint32_t>::create(device, 16, VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT)
                 .value_or_fatal();
  auto readback = Subbuffer<uint32_t>::create(device, 16, VK_BUFFER_USAGE_TRANSFER_DST_BIT, MemoryUsage::Readback)
                      .value_or_fatal();
  auto staging = BufferArena::staging(device);
  std::vector<uint32_t> src = {100, 101, 102, 103};
  auto st = staging->upload<uint32_t>(src).value_or_fatal();
  std::vector<uint32_t> upd = {55, 56};
  ASSERT_TRUE(run_one_time(device, [&](CommandBuffer& c) {
    c.fill_buffer(dst.bytes(), 9);
    // slice(14, 2) covers the last two words, 14 and 15, of the 16-word buffer.
    c.update_buffer(dst.slice(14, 2).bytes(), std::as_bytes(std::span<const uint32_t>(upd)));
    // word 0 -> 4, words 2..3 -> 8..9
    VkBufferCopy regions[] = {{0, 16, 4}, {8, 32, 8}};
    c.copy_buffer(st.bytes(), dst.bytes(), regions);
    c.copy_buffer(dst.bytes(), readback.bytes());
  }).ok());
  // Every word not touched by the update or the region copies keeps the fill value 9.
  std::vector<uint32_t> want(16, 9);
  want[4] = 100;
  want[8] = 102;
  want[9] = 103;
  want[14] = 55;
  want[15] = 56;
  EXPECT_EQ(readback.read(), want);
}

TEST_F(GpuTest, CommandBufferKeepsBufferAliveUntilRetired) {
  auto buf = Subbuffer<uint32_t>::create(device, 64, VK_BUFFER_USAGE_TRANSFER_DST_BIT).value_or_fatal();
  std::weak_ptr<Buffer> weak = buf.buffer();
  auto cmd = CommandBuffer::begin(device).value_or_fatal();
  cmd->fill_buffer(buf.bytes(), 1);
  // This drops the test's own handle; the buffer stays alive only through the fill recorded into
  // cmd.
  buf = {};
  EXPECT_FALSE(weak.expired());
  auto fence = submit(std::move(cmd)).value_or_fatal();
  // After submission the buffer is still held while the work is in flight.
  EXPECT_FALSE(weak.expired());
  EXPECT_EQ(fence->wait(), VK_SUCCESS);  // retires
  // Waiting on the fence retires the command buffer, which releases the last reference.
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(device->in_flight(), 0u);
}

TEST_F(GpuTest, DescriptorPoolsGrowAndWritesAreChecked) {
  auto pipeline = make_pipeline(device, fill_spv);
  auto out = Subbuffer<uint32_t>::create(device, 4, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT).value_or_fatal();
  // With 2 sets per pool, five allocations need ceil(5 / 2) = 3 pools.
  auto alloc = DescriptorAllocator::create(device, 2);
  std::vector<DescriptorWrite> w = {DescriptorWrite::storage_buffer(0, out)};
  std::vector<std::shared_ptr<DescriptorSet>> sets;
  for (int i = 0; i < 5; ++i) sets.push_back(alloc->allocate(pipeline->set_layout(0), w).value_or_fatal());
  EXPECT_EQ(alloc->pool_count(), 3u);
  // The set holds the buffer it names.
  std::weak_ptr<Buffer> weak = out.buffer();
  out = {};
  w.clear();
  // out and w are gone, but the allocated sets still reference the buffer.
  EXPECT_FALSE(weak.expired());
  sets.clear();
  EXPECT_TRUE(weak.expired());
  // Freed sets are reused: no new pool.
  auto again = Subbuffer<uint32_t>::create(device, 4, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT).value_or_fatal();
  std::vector<DescriptorWrite> w2 = {DescriptorWrite::storage_buffer(0, again)};
  // A set freed above is handed out again, so the pool count stays at 3.
  auto s = alloc->allocate(pipeline->set_layout(0), w2);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(alloc->pool_count(), 3u);
  // Undeclared binding and wrong type are refused.
  std::vector<DescriptorWrite> undeclared = {DescriptorWrite::storage_buffer(5, again)};
  EXPECT_FALSE(alloc->allocate(pipeline->set_layout(0), undeclared).ok());
  std::vector<DescriptorWrite> wrong = {DescriptorWrite::uniform_buffer(0, again)};
  // Binding 0 is a storage buffer in this layout, so a uniform-buffer write to it does not match.
  EXPECT_FALSE(alloc->allocate(pipeline->set_layout(0), wrong).ok());
}

TEST_F(GpuTest, BlitWithVerticalFlip) {
  const uint32_t w = 8, h = 8;
  auto pipeline = make_pipeline(device, clear_image_spv);
  auto src = Image::create(device, {VK_FORMAT_R8G8B8A8_UNORM, {w, h},
                                    VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT})
                 .value_or_fatal();
  auto dst = Image::create(device, {VK_FORMAT_R8G8B8A8_UNORM, {w, h},
                                    VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT})
                 .value_or_fatal();
  auto readback = Subbuffer<uint8_t>::create(device, w * h * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT, MemoryUsage::Readback)
                      .value_or_fatal();
  auto alloc = DescriptorAllocator::create(device);
  std::vector<DescriptorWrite> writes = {DescriptorWrite::storage_image(21, src)};
  auto set = alloc->allocate(pipeline->set_layout(0), writes).value_or_fatal();
  // Two RGBA float colors passed to clear_image as push constants: red for the top, blue for the
  // bottom.
  struct {
    float top[4] = {1, 0, 0, 1};
    float bottom[4] = {0, 0, 1, 1};
  } push;
  // The same commands run twice; the second pass starts from the layouts left by the first.
  for (bool flip : {false, true}) {
    ASSERT_TRUE(run_one_time(device, [&](CommandBuffer& c) {
      c.bind_pipeline(pipeline);
      c.bind_descriptor_set(0, set);
      c.push(push);
      c.dispatch(1, 1);
      c.blit_image(src, dst, flip);
      c.copy_image_to_buffer(dst, readback.bytes());
    }).ok());
    // The image records its own layout; after the blit, src stays in TRANSFER_SRC_OPTIMAL.
    EXPECT_EQ(src->layout(), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    auto px = readback.read();
    // Pixels are tightly packed RGBA8, 4 bytes each; e.g. at(3, 0, 0) reads byte (0 * 8 + 3) * 4 +
    // 0 = 12.
    auto at = [&](uint32_t x, uint32_t y, int ch) { return px[(y * w + x) * 4 + ch]; };
    // Row 0 is red without flip, blue with it; the last row the other way round.
    EXPECT_EQ(at(3, 0, 0), flip ? 0 : 255) << flip;
    EXPECT_EQ(at(3, 0, 2), flip ? 255 : 0) << flip;
    EXPECT_EQ(at(5, h - 1, 0), flip ? 255 : 0) << flip;
    EXPECT_EQ(at(5, h - 1, 2), flip ? 0 : 255) << flip;
  }
}
