// Proves that kelvo_render links shaderc (libshaderc_combined.a with glslang and
// SPIRV-Tools) and that its Vulkan 1.2 output reads back through the SPIR-V
// reflection the pipelines use.
#include <gtest/gtest.h>
#include <shaderc/shaderc.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/gpu/spirv_reflect.hpp"

namespace {

// The shader touches every resource kind the reflection must report: a std140 uniform block, a
// storage image, an acceleration structure, two std430 storage buffers and a 60-byte push block.
constexpr const char* kShader = R"(#version 460
#extension GL_EXT_ray_query : require

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(set = 0, binding = 0, std140) uniform Camera {
  vec3 origin;      // 0
  float near;       // 12: a float packs into the vec3's last 4 bytes
  vec3 forward;     // 16
  float far;        // 28
  float weights[4]; // 32: std140 array stride 16
  mat4 view;        // 96
  uint frame;       // 160
} camera;

layout(set = 0, binding = 1, rgba16f) uniform writeonly image2D target;
layout(set = 0, binding = 2) uniform accelerationStructureEXT scene;

layout(set = 0, binding = 10, std430) readonly buffer Inputs { vec4 inputs[]; };
layout(set = 0, binding = 11, std430) writeonly buffer Outputs { vec4 outputs[]; };

layout(push_constant, std430) uniform Push {
  vec4 a;     // 0
  vec4 b;     // 16
  vec4 c;     // 32
  uvec2 size; // 48
  float gain; // 56 -> 60 bytes
} push;

void main() {
  uvec2 p = gl_GlobalInvocationID.xy;
  if (any(greaterThanEqual(p, push.size))) return;
  uint i = p.y * push.size.x + p.x;
  rayQueryEXT q;
  rayQueryInitializeEXT(q, scene, gl_RayFlagsOpaqueEXT, 0xff, camera.origin, camera.near,
                        camera.forward, camera.far);
  while (rayQueryProceedEXT(q)) {}
  float hit = rayQueryGetIntersectionTypeEXT(q, true) == gl_RayQueryCommittedIntersectionNoneEXT ? 0.0 : 1.0;
  vec4 v = camera.view * inputs[i] * camera.weights[camera.frame % 4] * push.gain + push.a + push.b + push.c;
  outputs[i] = v * hit;
  imageStore(target, ivec2(p), v);
}
)";

// Returns the SPIR-V words, or an empty vector on any failure. log receives shaderc's error text
// in both cases, so callers can stream it into a failing assertion.
std::vector<uint32_t> compile(const std::string& source, std::string* log) {
  shaderc::Compiler compiler;
  shaderc::CompileOptions options;
  // Targeting Vulkan 1.2 is what sets the SPIR-V version word checked in the first test.
  options.SetTargetEnvironment(shaderc_target_env_vulkan, shaderc_env_version_vulkan_1_2);
  auto result = compiler.CompileGlslToSpv(source, shaderc_compute_shader, "shaderc_link_test.comp", options);
  *log = result.GetErrorMessage();
  if (result.GetCompilationStatus() != shaderc_compilation_status_success) return {};
  return {result.cbegin(), result.cend()};
}

TEST(ShadercLink, CompilesComputeShaderForVulkan12) {
  ASSERT_TRUE(shaderc::Compiler().IsValid());
  std::string log;
  const auto words = compile(kShader, &log);
  ASSERT_FALSE(words.empty()) << log;
  // Word 0 must be the SPIR-V magic number, which shows the output is a binary module.
  EXPECT_EQ(words[0], 0x07230203u);
  EXPECT_EQ(words[1], 0x00010500u);  // Vulkan 1.2 -> SPIR-V 1.5
}

TEST(ShadercLink, ReportsErrors) {
  std::string log;
  // The diagnostic names the undeclared identifier, showing that shaderc's message reaches log.
  EXPECT_TRUE(compile("#version 460\nvoid main() { undeclared = 1; }\n", &log).empty());
  EXPECT_NE(log.find("undeclared"), std::string::npos) << log;
}

TEST(ShadercLink, ReflectsBindingsPushConstantsAndLocalSize) {
  std::string log;
  const auto words = compile(kShader, &log);
  ASSERT_FALSE(words.empty()) << log;
  std::string error;
  const auto r = gpu::reflect_spirv(words, &error);
  ASSERT_TRUE(r) << error;

  // Exactly five bindings come back in ascending binding order, each in set 0 with a descriptor
  // count of 1.
  ASSERT_EQ(r->bindings.size(), 5u);
  const std::array<std::pair<uint32_t, VkDescriptorType>, 5> expected{{
      {0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER},
      {1, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE},
      {2, VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR},
      {10, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER},
      {11, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER},
  }};
  for (size_t k = 0; k < expected.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(r->bindings[k].set, 0u);
    EXPECT_EQ(r->bindings[k].binding, expected[k].first);
    EXPECT_EQ(r->bindings[k].type, expected[k].second);
    EXPECT_EQ(r->bindings[k].count, 1u);
  }
  // 60 is the offset of push's last member gain (56) plus 4 bytes. The 8×8×1 local size is read
  // from the layout declaration.
  EXPECT_EQ(r->push_constant_size, 60u);
  EXPECT_EQ(r->local_size, (std::array<uint32_t, 3>{8, 8, 1}));
}

TEST(ShadercLink, ReflectsStd140UniformBlockOffsets) {
  std::string log;
  const auto words = compile(kShader, &log);
  ASSERT_FALSE(words.empty()) << log;
  const auto blocks = gpu::reflect_blocks(words);

  // Blocks are found by type name rather than position, since the order of the list is not
  // asserted.
  const gpu::BlockLayout* camera = nullptr;
  const gpu::BlockLayout* push = nullptr;
  for (const auto& b : blocks) {
    if (b.type_name == "Camera") camera = &b;
    if (b.type_name == "Push") push = &b;
  }
  ASSERT_NE(camera, nullptr);
  const std::vector<std::pair<std::string, uint32_t>> camera_members{
      {"origin", 0}, {"near", 12}, {"forward", 16}, {"far", 28}, {"weights", 32}, {"view", 96}, {"frame", 160}};
  ASSERT_EQ(camera->members.size(), camera_members.size());
  for (size_t k = 0; k < camera_members.size(); ++k) {
    EXPECT_EQ(camera->members[k].name, camera_members[k].first);
    EXPECT_EQ(camera->members[k].offset, camera_members[k].second) << camera_members[k].first;
  }
  // 164 is frame's offset of 160 plus its 4 bytes, reported without rounding up to a multiple of
  // 16.
  EXPECT_EQ(camera->size, 164u);

  ASSERT_NE(push, nullptr);
  EXPECT_EQ(push->size, 60u);
  ASSERT_EQ(push->members.size(), 5u);
  // Members come back in declaration order, so index 3 is size and index 4 is gain.
  EXPECT_EQ(push->members[3].name, "size");
  EXPECT_EQ(push->members[3].offset, 48u);
  EXPECT_EQ(push->members[4].offset, 56u);

  // Storage buffer blocks appear in the block list too, not only the uniform and push blocks.
  bool saw_inputs = false;
  for (const auto& b : blocks) saw_inputs |= b.type_name == "Inputs";
  EXPECT_TRUE(saw_inputs);
}

}  // namespace
