// A small device test harness for shader functions: a GLSL test body after
// the real header and the domain pieces it names, run as one compute
// dispatch over host-written buffers and read back. Kernel tests use it to
// hold one shader function against a host mirror of its formula.
#pragma once

#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/gpu/gpu_fixture.hpp"
#include "render/renderer/params.hpp"
#include "render/renderer/pipeline_key.hpp"
#include "render/renderer/shader_compile.hpp"

namespace render_test {

class KernelTest : public gpu_test::GpuTest {
 protected:
  // The renderer's device enables half-precision arithmetic; so does this one.
  KernelTest() { features.v12.shaderFloat16 = VK_TRUE; }

  void SetUp() override {
    gpu_test::GpuTest::SetUp();
    uniforms = gpu::BufferArena::uniform(device);
    descriptors = gpu::DescriptorAllocator::create(device);
  }
  void TearDown() override {
    if (device) device->wait_idle();
    descriptors.reset();
    uniforms.reset();
    gpu_test::GpuTest::TearDown();
  }

  std::shared_ptr<gpu::ComputePipeline> compile(const std::string& defines,
                                                std::span<const kelvo_render::DomainPiece> domains,
                                                const std::string& body) {
    return kelvo_render::pipelines::compile_source(device, kelvo_render::assemble(defines, domains, body), false);
  }

  template <class T>
  gpu::Subbuffer<T> host_buffer(const std::vector<T>& data) {
    auto b = gpu::Subbuffer<T>::create(device, std::max<size_t>(data.size(), 1),
                                       VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, gpu::MemoryUsage::Upload)
                 .value_or_fatal();
    if (!data.empty()) {
      EXPECT_TRUE(b.write(data));
    }
    return b;
  }
  template <class T>
  gpu::Subbuffer<T> out_buffer(size_t n) {
    auto b = gpu::Subbuffer<T>::create(device, n, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                       gpu::MemoryUsage::Readback)
                 .value_or_fatal();
    EXPECT_TRUE(gpu::run_one_time(device, [&](gpu::CommandBuffer& c) { c.fill_buffer(b.bytes(), 0); }).ok());
    return b;
  }
  template <class T>
  gpu::DescriptorWrite uniform(uint32_t binding, const T& value) {
    auto ubo = uniforms->upload<T>(std::span<const T>(&value, 1)).value_or_fatal();
    return gpu::DescriptorWrite::uniform_buffer(binding, ubo);
  }

  // One dispatch of gx by gy 8 x 8 groups; of `writes` only the bindings
  // the pipeline declares are written.
  void dispatch(const std::shared_ptr<gpu::ComputePipeline>& pipeline, std::vector<gpu::DescriptorWrite> writes,
                uint32_t gx, uint32_t gy = 1, const kelvo_render::params::PushConstants& push = {}) {
    auto layout = pipeline->set_layout(0);
    ASSERT_TRUE(layout);
    std::erase_if(writes, [&](const gpu::DescriptorWrite& w) { return !layout->declares(w.binding); });
    auto set = descriptors->allocate(layout, writes).value_or_fatal();
    ASSERT_TRUE(gpu::run_one_time(device, [&](gpu::CommandBuffer& c) {
                  c.bind_pipeline(pipeline);
                  c.bind_descriptor_set(0, set);
                  if (pipeline->push_constant_size() > 0) c.push(push);
                  c.dispatch(gx, gy);
                }).ok());
  }

  std::shared_ptr<gpu::BufferArena> uniforms;
  std::shared_ptr<gpu::DescriptorAllocator> descriptors;
};

}  // namespace render_test
