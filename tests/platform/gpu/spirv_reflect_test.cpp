#include "platform/gpu/spirv_reflect.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "platform/gpu/spirv_reflect_test_shader.h"

// Found by argument-dependent lookup from std::vector's == and gtest's printer.
namespace gpu {
bool operator==(const ReflectedBinding& a, const ReflectedBinding& b) {
  return a.set == b.set && a.binding == b.binding && a.type == b.type && a.count == b.count;
}
void PrintTo(const ReflectedBinding& b, std::ostream* os) {
  *os << "{set " << b.set << ", binding " << b.binding << ", type " << b.type << ", count " << b.count << "}";
}
}  // namespace gpu

namespace {

using gpu::BlockLayout;
using gpu::ReflectedBinding;
using ::testing::HasSubstr;

std::span<const uint32_t> shader() { return kSpirvReflectTestShader; }

const BlockLayout* find_block(const std::vector<BlockLayout>& blocks, const std::string& name) {
  for (const auto& b : blocks)
    if (b.type_name == name) return &b;
  return nullptr;
}

std::vector<std::pair<std::string, uint32_t>> members(const BlockLayout& b) {
  std::vector<std::pair<std::string, uint32_t>> out;
  for (const auto& m : b.members) out.emplace_back(m.name, m.offset);
  return out;
}

// Builds small modules by hand for cases the GLSL front end does not emit.
struct Assembler {
  std::vector<uint32_t> words{0x07230203, 0x00010500, 0, 100, 0};
  void add(uint32_t opcode, std::initializer_list<uint32_t> operands) {
    words.push_back((static_cast<uint32_t>(operands.size() + 1) << 16) | opcode);
    words.insert(words.end(), operands);
  }
};

// The checked-in shader (spirv_reflect_test_shader.comp, compiled by glslang for
// Vulkan 1.2, i.e. SPIR-V 1.5).
TEST(SpirvReflect, BindingsOfCompiledShader) {
  std::string error;
  auto r = gpu::reflect_spirv(shader(), &error);
  ASSERT_TRUE(r) << error;
  const std::vector<ReflectedBinding> expected{
      {0, 0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1},
      {0, 1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1},
      {0, 2, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1},
      {0, 3, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 4},
      {0, 4, VK_DESCRIPTOR_TYPE_SAMPLER, 1},
      {1, 0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 0},  // runtime array: unbounded
      {1, 1, VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER, 1},
      {1, 2, VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, 1},  // samplerBuffer
      {2, 5, VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR, 1},
      {3, 7, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1},  // declared but unused
  };
  EXPECT_EQ(r->bindings, expected);
}

TEST(SpirvReflect, PushConstantsAndLocalSizeOfCompiledShader) {
  auto r = gpu::reflect_spirv(shader());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->push_constant_size, 56u);  // mat3x4 (3 x 16) + uint + float
  EXPECT_EQ(r->local_size, (std::array<uint32_t, 3>{8, 4, 2}));
}

TEST(SpirvReflect, BlockLayoutsOfCompiledShader) {
  auto blocks = gpu::reflect_blocks(shader());
  ASSERT_EQ(blocks.size(), 4u);

  const BlockLayout* frame = find_block(blocks, "Frame");
  ASSERT_NE(frame, nullptr);
  using M = std::vector<std::pair<std::string, uint32_t>>;
  EXPECT_EQ(members(*frame), (M{{"eye", 0}, {"time", 12}, {"weights", 16}, {"view", 64}, {"light", 128},
                                {"jitter", 160}}));
  EXPECT_EQ(frame->size, 168u);

  const BlockLayout* particles = find_block(blocks, "Particles");
  ASSERT_NE(particles, nullptr);
  EXPECT_EQ(members(*particles), (M{{"count", 0}, {"data", 16}}));
  EXPECT_EQ(particles->size, 16u);  // the runtime array adds nothing

  const BlockLayout* push = find_block(blocks, "Push");
  ASSERT_NE(push, nullptr);
  EXPECT_EQ(members(*push), (M{{"transform", 0}, {"index", 48}, {"scale", 52}}));
  EXPECT_EQ(push->size, 56u);

  const BlockLayout* unused = find_block(blocks, "Unused");
  ASSERT_NE(unused, nullptr);
  EXPECT_EQ(unused->size, 16u);
}

TEST(SpirvReflect, HeaderOnlyModuleHasNothing) {
  Assembler a;
  auto r = gpu::reflect_spirv(a.words);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->bindings.empty());
  EXPECT_EQ(r->push_constant_size, 0u);
  EXPECT_EQ(r->local_size, (std::array<uint32_t, 3>{1, 1, 1}));
  EXPECT_TRUE(gpu::reflect_blocks(a.words).empty());
}

TEST(SpirvReflect, LocalSizeIdAndWorkgroupSizeBuiltIn) {
  Assembler a;
  a.add(15, {5, 1, 0x6e69616d, 0});  // OpEntryPoint GLCompute %1 "main"
  a.add(331, {1, 38, 10, 11, 12});   // OpExecutionModeId %1 LocalSizeId %10 %11 %12
  a.add(21, {2, 32, 0});             // %2 = OpTypeInt 32 0
  a.add(43, {2, 10, 16});            // %10 = OpConstant %2 16
  a.add(43, {2, 11, 2});
  a.add(43, {2, 12, 1});
  auto r = gpu::reflect_spirv(a.words);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->local_size, (std::array<uint32_t, 3>{16, 2, 1}));

  // A constant decorated BuiltIn WorkgroupSize overrides the execution mode.
  a.add(71, {20, 11, 25});      // OpDecorate %20 BuiltIn WorkgroupSize
  a.add(3, {0});                // (an unrelated instruction: OpSource Unknown)
  a.add(51, {4, 20, 12, 10, 11});  // %20 = OpSpecConstantComposite %4 %12 %10 %11
  r = gpu::reflect_spirv(a.words);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->local_size, (std::array<uint32_t, 3>{1, 16, 2}));
}

TEST(SpirvReflect, HandBuiltResourcesAndLayouts) {
  Assembler a;
  a.add(5, {30, 0x00667542});       // OpName %30 "Buf"
  a.add(6, {30, 0, 0x0078});        // OpMemberName %30 0 "x"
  a.add(6, {30, 1, 0x006d});        // OpMemberName %30 1 "m"
  a.add(71, {30, 3});               // OpDecorate %30 BufferBlock
  a.add(72, {30, 0, 35, 0});        // OpMemberDecorate %30 0 Offset 0
  a.add(72, {30, 1, 35, 16});       // OpMemberDecorate %30 1 Offset 16
  a.add(72, {30, 1, 4});            // OpMemberDecorate %30 1 RowMajor
  a.add(72, {30, 1, 7, 16});        // OpMemberDecorate %30 1 MatrixStride 16
  a.add(71, {40, 34, 2});           // OpDecorate %40 DescriptorSet 2
  a.add(71, {40, 33, 9});           // OpDecorate %40 Binding 9
  a.add(71, {41, 33, 3});           // %41: Binding 3, no set (reads as set 0)
  a.add(22, {2, 32});               // %2 = OpTypeFloat 32
  a.add(23, {3, 2, 4});             // %3 = OpTypeVector %2 4
  a.add(23, {4, 2, 2});             // %4 = OpTypeVector %2 2 (column of 2 rows)
  a.add(24, {5, 4, 3});             // %5 = OpTypeMatrix %4 3 (mat3x2)
  a.add(30, {30, 3, 5});            // %30 = OpTypeStruct %3 %5
  a.add(32, {31, 2, 30});           // %31 = OpTypePointer Uniform %30
  a.add(59, {31, 40, 2});           // %40 = OpVariable %31 Uniform
  a.add(21, {6, 32, 0});            // %6 = OpTypeInt 32 0
  a.add(43, {6, 7, 3});             // %7 = OpConstant %6 3
  a.add(43, {6, 8, 5});             // %8 = OpConstant %6 5
  a.add(25, {9, 2, 1, 0, 0, 0, 1, 0});  // %9 = OpTypeImage %2 2D Sampled=1
  a.add(27, {10, 9});               // %10 = OpTypeSampledImage %9
  a.add(28, {11, 10, 7});           // %11 = OpTypeArray %10 %7
  a.add(28, {12, 11, 8});           // %12 = OpTypeArray %11 %8
  a.add(32, {13, 0, 12});           // %13 = OpTypePointer UniformConstant %12
  a.add(59, {13, 41, 0});           // %41 = OpVariable %13 UniformConstant
  a.add(32, {14, 1, 3});            // Input pointer: ignored
  a.add(59, {14, 42, 1});
  std::string error;
  auto r = gpu::reflect_spirv(a.words, &error);
  ASSERT_TRUE(r) << error;
  const std::vector<ReflectedBinding> expected{
      {0, 3, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 15},
      {2, 9, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1},
  };
  EXPECT_EQ(r->bindings, expected);

  auto blocks = gpu::reflect_blocks(a.words);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].type_name, "Buf");
  ASSERT_EQ(blocks[0].members.size(), 2u);
  EXPECT_EQ(blocks[0].members[1].name, "m");
  EXPECT_EQ(blocks[0].members[1].offset, 16u);
  EXPECT_EQ(blocks[0].size, 16u + 2 * 16u);  // row-major mat3x2: 2 rows of stride 16
}

// Malformed but parseable: struct %3 names the later struct %4 as a member and
// %4 names %3 twice. Sizes must stay finite (forward references count 0).
TEST(SpirvReflect, CyclicStructsTerminate) {
  Assembler a;
  a.add(71, {3, 2});             // OpDecorate %3 Block
  a.add(30, {3, 4});             // %3 = OpTypeStruct %4
  a.add(30, {4, 3, 3});          // %4 = OpTypeStruct %3 %3
  a.add(32, {5, 9, 3});          // %5 = OpTypePointer PushConstant %3
  a.add(59, {5, 6, 9});          // %6 = OpVariable %5 PushConstant
  auto r = gpu::reflect_spirv(a.words);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->push_constant_size, 0u);
  EXPECT_EQ(gpu::reflect_blocks(a.words).size(), 1u);
}

void expect_rejected(std::span<const uint32_t> words, const std::string& why) {
  std::string error;
  EXPECT_FALSE(gpu::reflect_spirv(words, &error));
  EXPECT_THAT(error, HasSubstr(why));
  EXPECT_TRUE(gpu::reflect_blocks(words).empty());
}

TEST(SpirvReflect, RejectsEmptyAndShortInput) {
  expect_rejected({}, "header");
  const uint32_t short_header[] = {0x07230203, 0x00010500, 0};
  expect_rejected(short_header, "header");
}

TEST(SpirvReflect, RejectsBadMagic) {
  std::vector<uint32_t> words(shader().begin(), shader().end());
  words[0] = 0xdeadbeef;
  expect_rejected(words, "magic");
  words[0] = 0x03022307;
  expect_rejected(words, "byte-swapped");
  EXPECT_FALSE(gpu::reflect_spirv(words));  // no error pointer is fine
}

TEST(SpirvReflect, RejectsTruncatedInstruction) {
  // Cut the compiled module inside an instruction: the header plus the first
  // word of its first multi-word instruction.
  std::vector<uint32_t> words(shader().begin(), shader().begin() + 6);
  ASSERT_GT(words[5] >> 16, 1u);
  expect_rejected(words, "runs past the end");

  Assembler a;
  a.add(21, {2, 32, 0});
  a.words.pop_back();
  expect_rejected(a.words, "runs past the end");
}

TEST(SpirvReflect, RejectsMalformedInstructions) {
  Assembler zero;
  zero.words.push_back(0x00000015);  // word count 0
  expect_rejected(zero.words, "word count 0");

  Assembler few;
  few.add(59, {1, 2});  // OpVariable without storage class
  expect_rejected(few.words, "too few operands");

  Assembler bound;
  bound.add(21, {100, 32, 0});  // id 100 with bound 100
  expect_rejected(bound.words, "bound");

  Assembler name;
  name.add(5, {1, 0x41414141});  // OpName without a terminating nul
  expect_rejected(name.words, "unterminated");

  Assembler pointer;
  pointer.add(21, {2, 32, 0});
  pointer.add(59, {2, 3, 0});  // UniformConstant variable of non-pointer type
  expect_rejected(pointer.words, "pointer");
}

}  // namespace
