// A small SPIR-V reader for what pipeline creation needs: descriptor bindings,
// push-constant size, compute local size, and the member layout of blocks.
// Self-contained (no reflection library is packaged); enum values come from the
// SPIR-V standard and are defined in spirv_reflect.cpp.
#pragma once

#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace gpu {

struct ReflectedBinding {
  uint32_t set;
  uint32_t binding;
  VkDescriptorType type;
  // Number of descriptors: 1 for a plain resource, the product of the array
  // lengths for (possibly nested) arrays of resources, and 0 when the outermost
  // array is a runtime array (unbounded, e.g. `uniform texture2D t[];`): the
  // caller chooses the real count (variable descriptor count / partially bound).
  uint32_t count;
};

// A stage input with a Location decoration (built-ins have none).
struct ReflectedInput {
  std::string name;  // OpName of the variable; empty when the module was stripped
  uint32_t location;
};

struct ShaderReflection {
  // Every resource variable the module declares (storage classes
  // UniformConstant, Uniform, StorageBuffer), used or not, sorted by
  // (set, binding). Identical duplicates (several variables aliasing one
  // binding with the same type and count) appear once; aliases that disagree
  // are all kept so the caller can report the conflict. A missing
  // DescriptorSet/Binding decoration reads as 0.
  // Types: Uniform+Block -> UNIFORM_BUFFER; Uniform+BufferBlock or
  // StorageBuffer -> STORAGE_BUFFER; image Sampled=2 -> STORAGE_IMAGE (Dim
  // Buffer: STORAGE_TEXEL_BUFFER); other images -> SAMPLED_IMAGE (Dim Buffer:
  // UNIFORM_TEXEL_BUFFER, Dim SubpassData: INPUT_ATTACHMENT); sampled image ->
  // COMBINED_IMAGE_SAMPLER, except GLSL's samplerBuffer (a sampled Buffer-dim
  // image) -> UNIFORM_TEXEL_BUFFER; sampler -> SAMPLER; acceleration
  // structure -> ACCELERATION_STRUCTURE_KHR. Array lengths given by
  // specialization constants read as their default values.
  std::vector<ReflectedBinding> bindings;
  // Bytes; 0 when the shader declares no push block. With several push blocks
  // (several entry points) the largest.
  uint32_t push_constant_size = 0;
  // From the first entry point's LocalSize / LocalSizeId execution mode; a
  // constant decorated BuiltIn WorkgroupSize overrides it (as SPIR-V defines it).
  // Specialization constants read as their default values. {1,1,1} for
  // modules without a compute entry point.
  std::array<uint32_t, 3> local_size{1, 1, 1};
  // Stage inputs with a location (vertex attributes of a vertex shader), in
  // location order.
  std::vector<ReflectedInput> inputs;
};

// nullopt (with *error filled) for words that are not valid SPIR-V: fewer than
// the five header words, a wrong (or byte-swapped) magic number, an instruction
// whose word count is 0 or runs past the end, an id not below the header bound,
// or an operand list too short for its opcode.
std::optional<ShaderReflection> reflect_spirv(std::span<const uint32_t> words,
                                              std::string* error = nullptr);

// Member layout of a block type, for checking that host records and shader
// blocks agree.
struct BlockMember {
  std::string name;  // OpMemberName; empty when the module was stripped
  uint32_t offset;   // Offset decoration, bytes
};

struct BlockLayout {
  std::string type_name;  // OpName of the block's struct type (GLSL block name)
  // End of the last member including its own size (not rounded up to the
  // block's alignment). Arrays use ArrayStride * length, matrices
  // MatrixStride * columns (rows when RowMajor), nested structs their own end.
  // A trailing runtime array adds 0, so a storage block's size is that of its
  // fixed part.
  uint32_t size;
  std::vector<BlockMember> members;  // top-level members in declaration order
};

// The layouts of every uniform block, storage block and push-constant block the
// module declares, one per block type, in the order their variables appear.
// Empty for words that are not valid SPIR-V.
std::vector<BlockLayout> reflect_blocks(std::span<const uint32_t> words);

}  // namespace gpu
