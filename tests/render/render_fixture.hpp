// Shared set-up of the renderer's GPU tests: a validated lavapipe device, a
// RenderApp built with the standard plugins, compute shaders compiled from
// GLSL in the test, image/buffer helpers, and a graph cut down to the nodes
// under test.
#pragma once

#include <gtest/gtest.h>
#include <shaderc/shaderc.hpp>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <glm/glm.hpp>

#include "platform/gpu/gpu_fixture.hpp"
#include "render/renderer/graph.hpp"
#include "render/renderer/plugins.hpp"
#include "render/renderer/scratch.hpp"

namespace render_test {

inline std::shared_ptr<gpu::ComputePipeline> compute_pipeline(const std::shared_ptr<gpu::Device>& device,
                                                             const std::string& glsl) {
  shaderc::Compiler compiler;
  shaderc::CompileOptions options;
  options.SetTargetEnvironment(shaderc_target_env_vulkan, shaderc_env_version_vulkan_1_2);
  auto r = compiler.CompileGlslToSpv(glsl, shaderc_glsl_compute_shader, "test.comp", "main", options);
  EXPECT_EQ(r.GetCompilationStatus(), shaderc_compilation_status_success) << r.GetErrorMessage();
  std::vector<uint32_t> words(r.cbegin(), r.cend());
  auto module = std::move(gpu::ShaderModule::create(device, words)).value_or_fatal();
  return std::move(gpu::ComputePipeline::create(module)).value_or_fatal();
}

// Whether the pipeline's set 0 declares `binding`.
inline bool has_binding(const gpu::ComputePipeline& p, std::uint32_t binding) {
  const auto layout = p.set_layout(0);
  if (!layout) return false;
  for (const VkDescriptorSetLayoutBinding& b : layout->bindings())
    if (b.binding == binding) return true;
  return false;
}

class RenderTest : public gpu_test::GpuTest {
 protected:
  void TearDown() override {
    if (device) device->wait_idle();
    app.reset();
    gpu_test::GpuTest::TearDown();
  }

  kelvo_render::RenderApp& make_app(uint32_t w, uint32_t h, kelvo_core::RenderConfig config = {}) {
    // The shaders decode voxel indices with these dimensions: they are the grid's.
    app.emplace(kelvo_render::RenderApp::create(device, grid.dim, grid.origin, {}, w, h));
    app->add_plugins(kelvo_render::RenderPlugins(config, grid, lights));
    return *app;
  }

  std::shared_ptr<gpu::Image> make_image(uint32_t w, uint32_t h, VkFormat format = VK_FORMAT_B8G8R8A8_UNORM) {
    return std::move(gpu::Image::create(device, {format, {w, h},
                                                 VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
                                                 gpu::MemoryUsage::Device}))
        .value_or_fatal();
  }

  // Uploads 4-byte pixels (rows top first) into `image`.
  void fill_image(const std::shared_ptr<gpu::Image>& image, const std::vector<uint8_t>& bytes) {
    auto staging = gpu::BufferArena::staging(device);
    auto src = std::move(staging->upload<uint8_t>(bytes)).value_or_fatal();
    ASSERT_TRUE(gpu::run_one_time(device, [&](gpu::CommandBuffer& c) { c.copy_buffer_to_image(src.bytes(), image); })
                    .ok());
  }

  std::vector<uint8_t> read_image(const std::shared_ptr<gpu::Image>& image) {
    const VkExtent2D e = image->extent();
    auto dst = std::move(gpu::Subbuffer<uint8_t>::create(device, size_t{e.width} * e.height * 4,
                                                         VK_BUFFER_USAGE_TRANSFER_DST_BIT, gpu::MemoryUsage::Readback))
                   .value_or_fatal();
    EXPECT_TRUE(gpu::run_one_time(device, [&](gpu::CommandBuffer& c) { c.copy_image_to_buffer(image, dst.bytes()); })
                    .ok());
    return dst.read();
  }

  template <class T>
  std::vector<T> read_buffer(const gpu::Subbuffer<T>& b) {
    auto dst = std::move(gpu::Subbuffer<T>::create(device, b.count(), VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                                   gpu::MemoryUsage::Readback))
                   .value_or_fatal();
    EXPECT_TRUE(gpu::run_one_time(device, [&](gpu::CommandBuffer& c) { c.copy_buffer(b.bytes(), dst.bytes()); }).ok());
    return dst.read();
  }

  // Writes `data` to the front of `dst` (no more than `dst` holds).
  template <class T>
  void upload(const gpu::Subbuffer<T>& dst, const std::vector<T>& data) {
    auto src = std::move(gpu::Subbuffer<T>::create(device, data.size(), VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                                                   gpu::MemoryUsage::Upload))
                   .value_or_fatal();
    ASSERT_TRUE(src.write(data));
    ASSERT_TRUE(
        gpu::run_one_time(device, [&](gpu::CommandBuffer& c) { c.copy_buffer(src.bytes(), dst.bytes()); }).ok());
  }

  // One rgba32f image filled from rgb triples (alpha 0), row-major.
  void fill_rgba32f(const std::shared_ptr<gpu::Image>& image, const std::vector<glm::vec3>& rgb) {
    std::vector<std::uint8_t> bytes(rgb.size() * 16);
    for (std::size_t i = 0; i < rgb.size(); ++i) {
      const float v[4] = {rgb[i].r, rgb[i].g, rgb[i].b, 0.0f};
      std::memcpy(bytes.data() + 16 * i, v, 16);
    }
    fill_image(image, bytes);
  }

  std::vector<glm::vec4> read_rgba32f(const std::shared_ptr<gpu::Image>& image) {
    const VkExtent2D e = image->extent();
    const std::size_t n = std::size_t{e.width} * e.height;
    auto dst = std::move(gpu::Subbuffer<glm::vec4>::create(device, n, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                                           gpu::MemoryUsage::Readback))
                   .value_or_fatal();
    EXPECT_TRUE(
        gpu::run_one_time(device, [&](gpu::CommandBuffer& c) { c.copy_image_to_buffer(image, dst.bytes()); }).ok());
    return dst.read();
  }

  // The graph keeps only the given nodes (in that order), so the hand-written
  // inputs are what the passes see whatever nodes the plugins register.
  void only_nodes(std::vector<std::pair<std::string, std::unique_ptr<kelvo_render::RenderNode>>> nodes) {
    kelvo_render::RenderGraph& g = app->world.resource_mut<kelvo_render::RenderGraph>().write();
    g.entries.clear();
    g.order.clear();
    for (auto& [id, node] : nodes) app->add_node(id, {}, {}, {}, std::move(node));
  }

  void only_node(const std::string& id, std::unique_ptr<kelvo_render::RenderNode> node) {
    std::vector<std::pair<std::string, std::unique_ptr<kelvo_render::RenderNode>>> nodes;
    nodes.emplace_back(id, std::move(node));
    only_nodes(std::move(nodes));
  }

  // Replaces the render output image with one holding `rgba` (rows top first),
  // standing in for what the present pass writes; the passes are taken out of
  // the graph so that nothing overwrites it.
  void set_output(uint32_t w, uint32_t h, const std::vector<uint8_t>& rgba) {
    auto image = make_image(w, h, VK_FORMAT_R8G8B8A8_UNORM);
    fill_image(image, rgba);
    app->world.resource_mut<kelvo_render::Scratch>()->out_view = image;
    app->world.insert_resource(kelvo_render::RenderGraph{});
  }

  // One frame into `target`, flushed and waited for.
  void frame(const std::shared_ptr<gpu::Image>& target) {
    gpu::GpuFuture f = app->render(grid, lights, cam, glm::vec3(0.0f), 0.016f, gpu::GpuFuture::now(device), target);
    auto fence = std::move(f).then_signal_fence_and_flush();
    ASSERT_TRUE(fence.ok());
    ASSERT_EQ(fence->wait(), VK_SUCCESS);
  }

  // One frame seen from `cam_pos`, `dt` seconds after the last, into a fresh
  // target of the render size; flushed and waited for.
  void frame_at(glm::vec3 cam_pos, float dt = 0.016f) {
    const auto [tw, th] = app->target_resolution();
    gpu::GpuFuture f = app->render(grid, lights, cam, cam_pos, dt, gpu::GpuFuture::now(device), make_image(tw, th));
    auto fence = std::move(f).then_signal_fence_and_flush();
    ASSERT_TRUE(fence.ok());
    ASSERT_EQ(fence->wait(), VK_SUCCESS);
  }

  // The scene plugin uploads the grid and needs at least one occupied brick:
  // an 8 x 4 x 8 grid with one grey voxel at the origin.
  static kelvo_render::VoxelGrid one_voxel_grid() {
    kelvo_core::MaterialRegistry reg;
    reg.add(kelvo_core::Material{});
    reg.add(kelvo_core::Material::diffuse(kelvo_core::Color::gray(0.5f)));
    kelvo_render::VoxelGrid g(glm::ivec3(8, 4, 8), glm::vec3(0.0f), std::move(reg));
    g.voxels[0] = 1;
    return g;
  }

  kelvo_render::VoxelGrid grid = one_voxel_grid();
  kelvo_render::LightState lights;
  kelvo_core::Camera cam;
  std::optional<kelvo_render::RenderApp> app;
};

}  // namespace render_test
