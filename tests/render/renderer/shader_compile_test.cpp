/*
 * Exercises the compute shader path from GLSL text to a pipeline. It covers fatal diagnostics on
 * bad source, SPIR-V built by independent per-thread compilers, and PipelineCache building once
 * per key, where the key includes the full source text. It also runs a pass built by assemble
 * whose uniform and push-constant records are echoed back from the device. Compilers are always
 * used in make_compiler, compile_spirv, drop_compiler order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/gpu/gpu_fixture.hpp"
#include "render/renderer/params.hpp"
#include "render/renderer/pipeline_cache.hpp"
#include "render/renderer/pipeline_key.hpp"
#include "render/renderer/shader_compile.hpp"

using namespace kelvo_render;
using gpu_test::GpuTest;

namespace {

const char* const kTiny =
    "#version 460\n"
    "layout(local_size_x = 1) in;\n"
    "layout(std430, set = 0, binding = 1) buffer Out { uint v[]; };\n"
    "void main() { v[0] = 7u; }\n";

// GLSL requires #version first, so the defines are spliced between that line and the rest of
// kTiny.
std::string tiny_with(const std::string& defines) {
  return "#version 460\n" + defines + std::string(kTiny).substr(std::strlen("#version 460\n"));
}

}  // namespace

TEST(ShaderCompile, ErrorIsFatalWithShadercDiagnostic) {
  // The threadsafe style re-runs the test binary in a child for each death check instead of
  // forking the current process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string broken = "#version 460\nlayout(local_size_x = 1) in;\nvoid main() { undeclared_name = 1; }\n";
  EXPECT_DEATH(pipelines::compile_source(nullptr, broken, false), "shaderc compile: pass.comp:3: error");
  PipelineCache cache(nullptr);
  EXPECT_DEATH(cache.specialize(PipelineKey(PassBody::Standalone, broken)), "shaderc compile: pass.comp:3: error");
}

TEST(ShaderCompile, CompilersOnSeveralThreadsAgree) {
  auto c = pipelines::make_compiler();
  const auto want = pipelines::compile_spirv(c, kTiny, false);
  pipelines::drop_compiler(std::move(c));
  ASSERT_FALSE(want.empty());
  // Performance optimisation changes the code, so the flag reaches shaderc.
  auto c2 = pipelines::make_compiler();
  EXPECT_NE(pipelines::compile_spirv(c2, kTiny, true), want);

  // Four threads each run three make/compile/drop cycles at once, and every thread's last result
  // must equal the single-threaded output.
  std::vector<std::vector<std::uint32_t>> got(4);
  std::vector<std::thread> workers;
  for (auto& g : got) {
    workers.emplace_back([&g] {
      for (int i = 0; i < 3; ++i) {
        auto compiler = pipelines::make_compiler();
        g = pipelines::compile_spirv(compiler, kTiny, false);
        pipelines::drop_compiler(std::move(compiler));
      }
    });
  }
  for (auto& w : workers) w.join();
  for (const auto& g : got) EXPECT_EQ(g, want);
}

TEST_F(GpuTest, CacheCompilesEachKeyOnce) {
  PipelineCache cache(device);
  const PipelineKey key(PassBody::Standalone, kTiny);
  EXPECT_FALSE(cache.contains(key));
  auto first = cache.specialize(key);
  ASSERT_TRUE(first);
  EXPECT_TRUE(cache.contains(key));
  // The same key hands back the very same pipeline pointer rather than a new build.
  EXPECT_EQ(cache.specialize(key), first);

  // Define order is part of the identity.
  const PipelineKey ab(PassBody::Standalone, tiny_with("#define A\n#define B\n"));
  const PipelineKey ba(PassBody::Standalone, tiny_with("#define B\n#define A\n"));
  auto p_ab = cache.specialize(ab);
  EXPECT_FALSE(cache.contains(ba));
  auto p_ba = cache.specialize(ba);
  EXPECT_NE(p_ab, p_ba);
  EXPECT_EQ(cache.specialize(ab), p_ab);

  // Results of an off-thread build replace an equal key's entry.
  auto elsewhere = pipelines::compile_source(device, kTiny, false);
  cache.insert_compiled(key, elsewhere);
  EXPECT_EQ(cache.specialize(key), elsewhere);
}

// A pass assembled from the real header and domain pieces, run on the device:
// the shader echoes uniform and push members, so the host records and the
// GLSL blocks must agree for the values to come back.
TEST_F(GpuTest, AssembledPassRunsAndSeesHostRecords) {
  // Only invocation (0,0) writes, so the 8×8 work group has one writer per slot. Integer members
  // are cast to float so one float buffer carries them all.
  const std::string body =
      "layout(std430, set = 0, binding = 90) buffer Echo { float echo[]; };\n"
      "void main() {\n"
      "  if (gl_GlobalInvocationID.x != 0u || gl_GlobalInvocationID.y != 0u) return;\n"
      "  echo[0] = float(uResolution.y);\n"
      "  echo[1] = uGridOrigin.z;\n"
      "  echo[2] = float(uJitterPhases);\n"
      "  echo[3] = uPrevCamUp.y;\n"
      "  echo[4] = uPrevAspect;\n"
      "  echo[5] = float(uPassSeed);\n"
      "  echo[6] = uVarEps;\n"
      "  echo[7] = float(uAeTargetRes.y);\n"
      "  echo[8] = float(uAeStride);\n"
      "  echo[9] = PI;\n"
      "}\n";
  // The body declares no local size and no binding 0. So the 8×8×1 size and the uniform block at
  // binding 0 checked below come from the Shade includes and the assembled header.
  const std::string source = assemble("#define D_PHOTON\n#define D_SMASK\n", includes(PassBody::Shade), body);
  auto pipeline = pipelines::compile_source(device, source, false);
  ASSERT_TRUE(pipeline);
  // The reflected push range must equal the host struct's size, or push would write a record that
  // does not match the GLSL block.
  EXPECT_EQ(pipeline->push_constant_size(), sizeof(params::PushConstants));
  EXPECT_EQ(pipeline->local_size(), (std::array<uint32_t, 3>{8, 8, 1}));
  auto layout = pipeline->set_layout(0);
  ASSERT_TRUE(layout);
  EXPECT_TRUE(layout->declares(0));
  EXPECT_TRUE(layout->declares(90));

  params::Common common;
  common.u_resolution = {320, 200};
  common.u_grid_origin = {1.0f, 2.0f, -3.5f};
  common.u_jitter_phases = 16;
  common.u_prev_cam_up = {0.0f, 0.75f, 0.0f};
  common.u_prev_aspect = 1.6f;
  params::PushConstants push;
  push.u_pass_seed = 11;
  push.u_var_eps = 0.25f;
  push.u_ae_target_res = {64, 48};
  push.u_ae_stride = 3;

  const uint32_t n = 10;
  auto echo = gpu::Subbuffer<float>::create(device, n, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
                                                           VK_BUFFER_USAGE_TRANSFER_SRC_BIT)
                  .value_or_fatal();
  auto readback =
      gpu::Subbuffer<float>::create(device, n, VK_BUFFER_USAGE_TRANSFER_DST_BIT, gpu::MemoryUsage::Readback)
          .value_or_fatal();
  auto uniforms = gpu::BufferArena::uniform(device);
  auto ubo = uniforms->upload<params::Common>(std::span<const params::Common>(&common, 1)).value_or_fatal();
  auto alloc = gpu::DescriptorAllocator::create(device);
  std::vector<gpu::DescriptorWrite> writes = {gpu::DescriptorWrite::uniform_buffer(0, ubo),
                                              gpu::DescriptorWrite::storage_buffer(90, echo)};
  auto set = alloc->allocate(layout, writes).value_or_fatal();
  // One work group is dispatched, then the echo buffer is copied into the readback buffer in the
  // same command buffer before readback.read runs.
  ASSERT_TRUE(gpu::run_one_time(device, [&](gpu::CommandBuffer& c) {
                c.bind_pipeline(pipeline);
                c.bind_descriptor_set(0, set);
                c.push(push);
                c.dispatch(1, 1);
                c.copy_buffer(echo.bytes(), readback.bytes());
              }).ok());
  const std::vector<float> got = readback.read();
  // Each value traces back to a host field. uResolution.y is 200 from {320, 200} and
  // uAeTargetRes.y is 48 from {64, 48}. PI is compared exactly against the same literal rounded to
  // float.
  const std::vector<float> want = {200.0f, -3.5f, 16.0f, 0.75f, 1.6f, 11.0f, 0.25f, 48.0f, 3.0f, 3.14159265359f};
  EXPECT_EQ(got, want);
}
