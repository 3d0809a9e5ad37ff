/*
 * Checks Stager's upload paths, one recorded into a command buffer and one run at once, along with
 * its region updates. It also checks that ShaderSource compiles to a module and that its fatal
 * diagnostics name the label.
 */
#include <gtest/gtest.h>

#include "render/renderer/staging.hpp"
#include "render/render_fixture.hpp"

namespace {

using namespace kelvo_render;
using render_test::RenderTest;

TEST_F(RenderTest, UploadIntoAndUploadNowCarryTheData) {
  Stager stager = Stager::create(device);
  const std::vector<float> one = {3.25f};
  gpu::Subbuffer<float> a;
  // upload_into only records the copy into c, so the data is read back only after run_one_time has
  // run it.
  ASSERT_TRUE(gpu::run_one_time(device, [&](gpu::CommandBuffer& c) {
                a = stager.upload_into<float>(c, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                                              one);
              }).ok());
  EXPECT_EQ(a.count(), 1u);
  EXPECT_EQ(read_buffer(a), one);

  const std::vector<uint32_t> words = {1, 2, 3, 4, 5};
  auto b = stager.upload_now<uint32_t>(VK_BUFFER_USAGE_TRANSFER_SRC_BIT, words);
  EXPECT_EQ(read_buffer(b), words);
}

TEST_F(RenderTest, UpdateRegionsCopiesExactlyTheRegionsAndNothingWhenEmpty) {
  Stager stager = Stager::create(device);
  const std::vector<uint32_t> zeros(8, 0);
  auto dst = stager.upload_now<uint32_t>(VK_BUFFER_USAGE_TRANSFER_SRC_BIT, zeros);
  // Staging counts are taken after the setup upload, so the calls with empty data or empty regions
  // can be shown to allocate nothing.
  const size_t chunks = stager.staging()->chunk_count();
  const size_t live = stager.staging()->live_slices();

  const std::vector<uint32_t> data = {7, 8, 9};
  auto cmd = std::move(gpu::CommandBuffer::begin(device)).value_or_fatal();
  stager.update_regions(*cmd, dst, data, {});
  stager.update_regions(*cmd, dst, {}, std::vector<VkBufferCopy>{{0, 0, 4}});
  EXPECT_EQ(stager.staging()->live_slices(), live);
  EXPECT_EQ(stager.staging()->chunk_count(), chunks);
  // Each region is {src offset, dst offset, size} in bytes. {0,4,4} puts 7 into word 1, and
  // {4,24,8} puts 8 and 9 into words 6 and 7.
  const std::vector<VkBufferCopy> regions = {{0, 4, 4}, {4, 24, 8}};
  stager.update_regions(*cmd, dst, data, regions);
  ASSERT_EQ(gpu::submit_and_wait(cmd), VK_SUCCESS);
  EXPECT_EQ(read_buffer(dst), (std::vector<uint32_t>{0, 7, 0, 0, 0, 0, 8, 9}));
}

TEST_F(RenderTest, ShaderSourceBuildsAModule) {
  ShaderSource src{"#version 450\nlayout(location = 0) out vec4 c;\nvoid main() { c = vec4(1.0); }\n",
                   shaderc_glsl_fragment_shader, "raster.frag"};
  EXPECT_NE(src.module(device), nullptr);
}

TEST(ShaderSourceDeath, SyntaxErrorIsFatalNamingTheLabel) {
  ShaderSource src{"#version 450\nvoid main() { oops }\n", shaderc_glsl_vertex_shader, "raster.vert"};
  EXPECT_DEATH(src.module(nullptr), "shaderc compile: raster.vert:2");
}

}  // namespace
