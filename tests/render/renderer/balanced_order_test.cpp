// The balanced workgroup order of the shared header, run on the GPU: every
// invocation of a dispatch reaches a distinct cell (each cell exactly once, so
// the passes that use it write the same results), and the first eighth of the
// rows in dispatch order — what one of eight device threads receives — spreads
// over the whole grid instead of one band.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/gpu/gpu_fixture.hpp"
#include "render/renderer/pipeline_key.hpp"
#include "render/renderer/shader_compile.hpp"

namespace {

using namespace kelvo_render;

// Per invocation: a count in its cell, and the dispatch-order row of the group
// that reached the cell.
const char* const kBody = R"(
layout(std430, set = 0, binding = 90) buffer TestOut { uint counts[]; };
layout(std430, set = 0, binding = 91) buffer TestRows { uint rowOf[]; };
void main() {
  uvec2 cell = balancedInvocation();
  uint width = 8u * gl_NumWorkGroups.x;
  atomicAdd(counts[cell.y * width + cell.x], 1u);
  if (gl_LocalInvocationIndex == 0u) rowOf[balancedGroup().y] = gl_WorkGroupID.y;
}
)";

class BalancedOrderTest : public gpu_test::GpuTest {};

TEST_F(BalancedOrderTest, CoversEveryCellOnceAndSpreadsEachRangeOverTheGrid) {
  auto pipeline = pipelines::compile_source(device, assemble("", {}, kBody), false);
  for (std::uint32_t rows : {1u, 2u, 15u, 16u, 17u, 23u, 90u, 257u}) {
    SCOPED_TRACE("rows " + std::to_string(rows));
    const std::uint32_t columns = 3;
    const std::size_t cells = std::size_t{columns} * 8 * rows * 8;
    auto counts = gpu::Subbuffer<std::uint32_t>::create(device, cells, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                                                        gpu::MemoryUsage::Readback)
                      .value_or_fatal();
    auto row_of = gpu::Subbuffer<std::uint32_t>::create(device, rows, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                                                        gpu::MemoryUsage::Readback)
                      .value_or_fatal();
    ASSERT_TRUE(counts.write(std::vector<std::uint32_t>(cells, 0u)));
    auto descriptors = gpu::DescriptorAllocator::create(device);
    const std::vector<gpu::DescriptorWrite> writes = {gpu::DescriptorWrite::storage_buffer(90, counts),
                                                      gpu::DescriptorWrite::storage_buffer(91, row_of)};
    auto set = descriptors->allocate(pipeline->set_layout(0), writes).value_or_fatal();
    ASSERT_TRUE(gpu::run_one_time(device, [&](gpu::CommandBuffer& c) {
                  c.bind_pipeline(pipeline);
                  c.bind_descriptor_set(0, set);
                  c.dispatch(columns, rows);
                }).ok());
    const std::vector<std::uint32_t> got = counts.read();
    EXPECT_EQ(std::count(got.begin(), got.end(), 1u), static_cast<std::ptrdiff_t>(cells));

    // The grid rows reached by the first eighth of the dispatch order.
    const std::vector<std::uint32_t> order = row_of.read();
    const std::uint32_t first = std::max(1u, rows / 8);
    std::vector<std::uint32_t> reached;
    for (std::uint32_t r = 0; r < rows; ++r)
      if (order[r] < first) reached.push_back(r);
    ASSERT_EQ(reached.size(), first);
    if (rows >= 90) {
      EXPECT_GE(reached.back() - reached.front(), rows * 3 / 4);
    }
  }
  EXPECT_EQ(gpu::validation_error_count(), 0u);
}

}  // namespace
