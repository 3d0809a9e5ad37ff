/*
 * Reads SPIR-V words into a Module in one pass, then derives pipeline facts from it. parse checks
 * the header and each instruction's word count, operand count and result ids. It records names,
 * decorations, types, constants, variables, entry points and local-size modes. reflect_spirv walks
 * the variables to collect descriptor bindings, the push-constant size and located inputs, then
 * works out the local size. reflect_blocks walks the same variables to list each block struct's
 * member offsets and size. Sizes come from size_of and struct_end, which use type declaration
 * order to stop on forward references and memoise struct ends.
 */
#include "platform/gpu/spirv_reflect.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace gpu {
namespace {

// Values from the SPIR-V standard (unified1). Defined here so that the
// reader needs no SPIR-V headers.
constexpr uint32_t kMagic = 0x07230203;
// The magic number with its bytes in reverse order, checked so that such input gets its own
// message.
constexpr uint32_t kMagicSwapped = 0x03022307;
constexpr size_t kHeaderWords = 5;

namespace op {
constexpr uint32_t Name = 5;
constexpr uint32_t MemberName = 6;
constexpr uint32_t EntryPoint = 15;
constexpr uint32_t ExecutionMode = 16;
constexpr uint32_t TypeBool = 20;
constexpr uint32_t TypeInt = 21;
constexpr uint32_t TypeFloat = 22;
constexpr uint32_t TypeVector = 23;
constexpr uint32_t TypeMatrix = 24;
constexpr uint32_t TypeImage = 25;
constexpr uint32_t TypeSampler = 26;
constexpr uint32_t TypeSampledImage = 27;
constexpr uint32_t TypeArray = 28;
constexpr uint32_t TypeRuntimeArray = 29;
constexpr uint32_t TypeStruct = 30;
constexpr uint32_t TypePointer = 32;
constexpr uint32_t Constant = 43;
constexpr uint32_t ConstantComposite = 44;
constexpr uint32_t SpecConstant = 50;
constexpr uint32_t SpecConstantComposite = 51;
constexpr uint32_t Variable = 59;
constexpr uint32_t Decorate = 71;
constexpr uint32_t MemberDecorate = 72;
constexpr uint32_t ExecutionModeId = 331;
constexpr uint32_t TypeAccelerationStructureKHR = 5341;  // same value as the NV one
}  // namespace op

namespace decoration {
constexpr uint32_t Block = 2;
constexpr uint32_t BufferBlock = 3;
constexpr uint32_t RowMajor = 4;
constexpr uint32_t ArrayStride = 6;
constexpr uint32_t MatrixStride = 7;
constexpr uint32_t BuiltIn = 11;
constexpr uint32_t Location = 30;
constexpr uint32_t Binding = 33;
constexpr uint32_t DescriptorSet = 34;
constexpr uint32_t Offset = 35;
}  // namespace decoration

constexpr uint32_t kBuiltInWorkgroupSize = 25;
constexpr uint32_t kModeLocalSize = 17;
constexpr uint32_t kModeLocalSizeId = 38;

namespace storage {
constexpr uint32_t UniformConstant = 0;
constexpr uint32_t Input = 1;
constexpr uint32_t Uniform = 2;
constexpr uint32_t PushConstant = 9;
constexpr uint32_t StorageBuffer = 12;
}  // namespace storage

constexpr uint32_t kDimBuffer = 5;
constexpr uint32_t kDimSubpassData = 6;

// Array nesting deeper than this is taken as a cycle in a malformed module.
constexpr int kMaxArrayDepth = 64;

// One type declaration; ops keep the raw operands, so their meaning depends on the opcode (for a
// struct, the member type ids).
struct Type {
  uint32_t opcode = 0;
  uint32_t order = 0;         // declaration index among the module's types
  std::vector<uint32_t> ops;  // operands after the result id
};

// An OpVariable: its result id, the id of its pointer type, and its storage class.
struct Variable {
  uint32_t id;
  uint32_t type;
  uint32_t storage;
};

using Decorations = std::map<uint32_t, uint32_t>;  // decoration -> first literal (0 if none)

// Everything parse keeps from a module, keyed by result id; the helpers below give null or nullopt
// for ids never declared.
struct Module {
  std::unordered_map<uint32_t, std::string> names;
  std::map<std::pair<uint32_t, uint32_t>, std::string> member_names;
  std::unordered_map<uint32_t, Decorations> decorations;
  std::map<std::pair<uint32_t, uint32_t>, Decorations> member_decorations;
  std::unordered_map<uint32_t, Type> types;
  std::unordered_map<uint32_t, uint64_t> constants;                    // scalar value
  std::unordered_map<uint32_t, std::vector<uint32_t>> composites;     // constituent ids
  std::vector<Variable> variables;
  mutable std::unordered_map<uint32_t, uint64_t> struct_ends;  // memo of struct_end()
  std::vector<uint32_t> entry_points;
  // A LocalSize or LocalSizeId mode of one entry point; with ids set, values are constant ids to
  // resolve, otherwise literal sizes.
  struct SizeMode {
    uint32_t entry;
    bool ids;
    std::array<uint32_t, 3> values;
  };
  std::vector<SizeMode> size_modes;

  const Type* type(uint32_t id) const {
    auto it = types.find(id);
    return it == types.end() ? nullptr : &it->second;
  }
  bool has(uint32_t id, uint32_t dec) const {
    auto it = decorations.find(id);
    return it != decorations.end() && it->second.count(dec);
  }
  // Returns the decoration's first literal, which is 0 for decorations without one, so use has()
  // to test presence.
  std::optional<uint32_t> get(uint32_t id, uint32_t dec) const {
    auto it = decorations.find(id);
    if (it == decorations.end()) return std::nullopt;
    auto d = it->second.find(dec);
    if (d == it->second.end()) return std::nullopt;
    return d->second;
  }
  // The same lookup for a decoration on member index of struct id.
  std::optional<uint32_t> member(uint32_t id, uint32_t index, uint32_t dec) const {
    auto it = member_decorations.find({id, index});
    if (it == member_decorations.end()) return std::nullopt;
    auto d = it->second.find(dec);
    if (d == it->second.end()) return std::nullopt;
    return d->second;
  }
  std::optional<uint64_t> constant(uint32_t id) const {
    auto it = constants.find(id);
    if (it == constants.end()) return std::nullopt;
    return it->second;
  }
};

// Clamps 64-bit sizes and counts to 32 bits: 2^32 + 5 becomes 4294967295 rather than wrapping to
// 5.
uint32_t saturate(uint64_t v) {
  return v > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                  : static_cast<uint32_t>(v);
}

// Reads a nul-terminated literal string from operand words; nullopt when the
// terminator is missing.
std::optional<std::string> read_string(std::span<const uint32_t> ops) {
  // Bytes are taken from each word lowest first, the order in which SPIR-V packs literal strings.
  std::string s;
  for (uint32_t w : ops) {
    for (int b = 0; b < 4; ++b) {
      char c = static_cast<char>((w >> (8 * b)) & 0xffu);
      if (c == '\0') return s;
      s.push_back(c);
    }
  }
  return std::nullopt;
}

// Minimum operand count (words after the opcode word) for the opcodes read.
size_t min_operands(uint32_t opcode) {
  // parse checks this before the switch indexes ops, so each fixed index read there exists; 0
  // marks opcodes that are skipped and need no check.
  switch (opcode) {
    case op::Name: return 2;
    case op::MemberName: return 3;
    case op::EntryPoint: return 3;
    case op::ExecutionMode: return 2;
    case op::ExecutionModeId: return 2;
    case op::TypeBool: return 1;
    case op::TypeInt: return 3;
    case op::TypeFloat: return 2;
    case op::TypeVector: return 3;
    case op::TypeMatrix: return 3;
    case op::TypeImage: return 8;
    case op::TypeSampler: return 1;
    case op::TypeSampledImage: return 2;
    case op::TypeArray: return 3;
    case op::TypeRuntimeArray: return 2;
    case op::TypeStruct: return 1;
    case op::TypePointer: return 3;
    case op::Constant: return 3;
    case op::SpecConstant: return 3;
    case op::ConstantComposite: return 2;
    case op::SpecConstantComposite: return 2;
    case op::Variable: return 3;
    case op::Decorate: return 2;
    case op::MemberDecorate: return 3;
    case op::TypeAccelerationStructureKHR: return 1;
    default: return 0;
  }
}

std::optional<Module> parse(std::span<const uint32_t> words, std::string* error) {
  auto fail = [&](std::string msg) -> std::optional<Module> {
    if (error) *error = "spirv: " + std::move(msg);
    return std::nullopt;
  };
  if (words.size() < kHeaderWords)
    return fail("module of " + std::to_string(words.size()) + " words is shorter than the 5-word header");
  // Tested before the general magic check so the message can name the byte order.
  if (words[0] == kMagicSwapped) return fail("byte-swapped module (wrong endianness)");
  if (words[0] != kMagic) return fail("bad magic number");
  const uint32_t version = words[1];
  // Only major version 1 passes, and the lowest and highest bytes must be 0: 0x00010500 passes,
  // since shifting it by 16 gives 1.
  if ((version & 0xff0000ffu) != 0 || (version >> 16) != 1)
    return fail("unsupported version word " + std::to_string(version));
  const uint32_t bound = words[3];
  if (bound == 0) return fail("id bound is 0");

  Module m;
  uint32_t type_count = 0;
  size_t i = kHeaderWords;
  while (i < words.size()) {
    // The first word packs the total word count, itself included, in its high 16 bits and the
    // opcode in the low 16.
    const uint32_t count = words[i] >> 16;
    const uint32_t opcode = words[i] & 0xffffu;
    // A zero count would leave i unchanged and loop forever.
    if (count == 0) return fail("instruction at word " + std::to_string(i) + " has word count 0");
    if (i + count > words.size())
      return fail("instruction at word " + std::to_string(i) + " (opcode " + std::to_string(opcode) +
                  ", " + std::to_string(count) + " words) runs past the end of the module");
    std::span<const uint32_t> ops = words.subspan(i + 1, count - 1);
    const size_t at = i;
    // i moves past the instruction before any case runs, so a break in the switch goes straight to
    // the next instruction.
    i += count;
    if (ops.size() < min_operands(opcode))
      return fail("instruction at word " + std::to_string(at) + " (opcode " + std::to_string(opcode) +
                  ") has too few operands");
    // Result ids must lie in 1 to bound - 1.
    auto check_id = [&](uint32_t id) { return id != 0 && id < bound; };
    auto bad_id = [&](uint32_t id) {
      return fail("id " + std::to_string(id) + " at word " + std::to_string(at) + " is outside the bound " +
                  std::to_string(bound));
    };

    switch (opcode) {
      case op::Name: {
        auto s = read_string(ops.subspan(1));
        if (!s) return fail("unterminated string in OpName at word " + std::to_string(at));
        // A later OpName for the same id replaces the earlier one.
        m.names[ops[0]] = std::move(*s);
        break;
      }
      case op::MemberName: {
        auto s = read_string(ops.subspan(2));
        if (!s) return fail("unterminated string in OpMemberName at word " + std::to_string(at));
        m.member_names[{ops[0], ops[1]}] = std::move(*s);
        break;
      }
      case op::EntryPoint:
        // ops[0] is the execution model; only the entry function id is kept, in declaration order.
        m.entry_points.push_back(ops[1]);
        break;
      case op::ExecutionMode:
      case op::ExecutionModeId: {
        const uint32_t mode = ops[1];
        if (mode == kModeLocalSize || mode == kModeLocalSizeId) {
          // Needs the entry, the mode and three sizes, five operands in all.
          if (ops.size() < 5) return fail("LocalSize execution mode at word " + std::to_string(at) + " lacks sizes");
          m.size_modes.push_back({ops[0], mode == kModeLocalSizeId, {ops[2], ops[3], ops[4]}});
        }
        break;
      }
      case op::Decorate:
        // Only the first literal is kept, and a repeated decoration on one id keeps the last
        // value.
        m.decorations[ops[0]][ops[1]] = ops.size() > 2 ? ops[2] : 0;
        break;
      case op::MemberDecorate:
        m.member_decorations[{ops[0], ops[1]}][ops[2]] = ops.size() > 3 ? ops[3] : 0;
        break;
      case op::TypeBool:
      case op::TypeInt:
      case op::TypeFloat:
      case op::TypeVector:
      case op::TypeMatrix:
      case op::TypeImage:
      case op::TypeSampler:
      case op::TypeSampledImage:
      case op::TypeArray:
      case op::TypeRuntimeArray:
      case op::TypeStruct:
      case op::TypePointer:
      case op::TypeAccelerationStructureKHR:
        if (!check_id(ops[0])) return bad_id(ops[0]);
        // type_count gives each type its declaration index, which size_of and struct_end use to
        // reject references to later types.
        m.types[ops[0]] = Type{opcode, type_count++,
                              std::vector<uint32_t>(ops.begin() + 1, ops.end())};
        break;
      case op::Constant:
      case op::SpecConstant: {
        if (!check_id(ops[1])) return bad_id(ops[1]);
        uint64_t v = ops[2];
        // A second value word is the high half, so words 5 and 1 give 4294967301; floating-point
        // constants keep their raw bits.
        if (ops.size() > 3) v |= static_cast<uint64_t>(ops[3]) << 32;
        m.constants[ops[1]] = v;
        break;
      }
      case op::ConstantComposite:
      case op::SpecConstantComposite:
        if (!check_id(ops[1])) return bad_id(ops[1]);
        m.composites[ops[1]] = std::vector<uint32_t>(ops.begin() + 2, ops.end());
        break;
      case op::Variable:
        if (!check_id(ops[1])) return bad_id(ops[1]);
        // OpVariable puts the result type first, then the id, then the storage class.
        m.variables.push_back({ops[1], ops[0], ops[2]});
        break;
      default:
        break;
    }
  }
  return m;
}

// Bytes a value of type `id` occupies in a block. `matrix_stride` and
// `row_major` come from the enclosing struct member's decorations. `below` is
// the declaration index of the type that refers to `id`: SPIR-V declares types
// before their use (pointers aside, which add no recursion), so a reference to
// a later type is malformed and counts 0 — this keeps cyclic input finite.
uint64_t size_of(const Module& m, uint32_t id, std::optional<uint32_t> matrix_stride, bool row_major,
                 uint32_t below);

// The default bound accepts any struct at the top level; nested calls pass the order of the
// referring type.
uint64_t struct_end(const Module& m, uint32_t id, uint32_t below = std::numeric_limits<uint32_t>::max()) {
  const Type* t = m.type(id);
  // Non-structs, and structs declared at or after the referrer, give 0.
  if (!t || t->opcode != op::TypeStruct || t->order >= below) return 0;
  // Memoised: nested structs shared by many members would otherwise be walked
  // once per path.
  if (auto it = m.struct_ends.find(id); it != m.struct_ends.end()) return it->second;
  uint64_t end = 0;
  for (uint32_t k = 0; k < t->ops.size(); ++k) {
    // A member without an Offset is taken to start at 0.
    const uint64_t offset = m.member(id, k, decoration::Offset).value_or(0);
    const uint64_t size = size_of(m, t->ops[k], m.member(id, k, decoration::MatrixStride),
                                  m.member(id, k, decoration::RowMajor).has_value(), t->order);
    // The end is the largest offset plus size, not the last member's: members at 0 (16 bytes) and
    // 16 (4 bytes) give 20.
    end = std::max(end, offset + size);
  }
  m.struct_ends[id] = end;
  return end;
}

uint64_t size_of(const Module& m, uint32_t id, std::optional<uint32_t> matrix_stride, bool row_major,
                 uint32_t below) {
  const Type* t = m.type(id);
  if (!t) return 0;
  // Pointers are checked before the order test because they may refer forward; each counts as 8
  // bytes.
  if (t->opcode == op::TypePointer) return 8;  // PhysicalStorageBuffer pointers
  if (t->order >= below) return 0;
  switch (t->opcode) {
    case op::TypeBool: return 4;
    case op::TypeInt:
    // Width in bits over 8: a 32-bit float is 4 bytes.
    case op::TypeFloat: return t->ops[0] / 8;
    // Components times component size: a 3-vector of 32-bit floats is 12 bytes.
    case op::TypeVector: return t->ops[1] * size_of(m, t->ops[0], std::nullopt, false, t->order);
    case op::TypeMatrix: {
      const uint64_t columns = t->ops[1];
      const Type* column = m.type(t->ops[0]);
      const uint64_t rows = column && column->opcode == op::TypeVector ? column->ops[1] : 1;
      // A MatrixStride is paid per column, or per row when RowMajor: a column-major 4-column
      // matrix with stride 16 is 64 bytes.
      if (matrix_stride) return (row_major ? rows : columns) * *matrix_stride;
      return columns * size_of(m, t->ops[0], std::nullopt, false, t->order);
    }
    case op::TypeArray: {
      // A length that is not a known constant counts as 1.
      const uint64_t length = m.constant(t->ops[1]).value_or(1);
      // ArrayStride wins over element size: 4 elements with stride 16 give 64 bytes even when each
      // element is 4 bytes.
      if (auto stride = m.get(id, decoration::ArrayStride)) return length * *stride;
      // Matrix decorations pass through to the element, so an array of matrices uses the member's
      // MatrixStride.
      return length * size_of(m, t->ops[0], matrix_stride, row_major, t->order);
    }
    // Runtime arrays add nothing, so a storage block's size is that of its fixed part.
    case op::TypeRuntimeArray: return 0;
    case op::TypeStruct: return struct_end(m, id, below);
    default: return 0;
  }
}

// Strips (nested) arrays off a resource type: the element type and the
// descriptor count (0 when a runtime array is involved).
std::pair<uint32_t, uint32_t> strip_arrays(const Module& m, uint32_t id) {
  // A 2-array of 3-arrays of images gives count 6; any runtime array in the chain gives 0.
  uint64_t count = 1;
  bool unbounded = false;
  // The depth limit ends the walk on a cyclic chain of array types.
  for (int depth = 0; depth < kMaxArrayDepth; ++depth) {
    const Type* t = m.type(id);
    if (!t) break;
    if (t->opcode == op::TypeArray) {
      count *= m.constant(t->ops[1]).value_or(1);
    } else if (t->opcode == op::TypeRuntimeArray) {
      unbounded = true;
    } else {
      break;
    }
    id = t->ops[0];
  }
  return {id, unbounded ? 0u : saturate(count)};
}

// The pointee type of a variable, or nullopt when its type is not a pointer.
std::optional<uint32_t> pointee(const Module& m, const Variable& v) {
  // Pointer operands are the storage class, then the pointee type id.
  const Type* t = m.type(v.type);
  if (!t || t->opcode != op::TypePointer) return std::nullopt;
  return t->ops[1];
}

// Maps a resource type, with arrays already stripped, and its variable's storage class to a Vulkan
// descriptor type, or nullopt when it is no descriptor.
std::optional<VkDescriptorType> descriptor_type(const Module& m, uint32_t storage, uint32_t id) {
  const Type* t = m.type(id);
  if (!t) return std::nullopt;
  switch (t->opcode) {
    case op::TypeStruct:
      if (storage == storage::StorageBuffer) return VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
      if (storage == storage::Uniform) {
        if (m.has(id, decoration::BufferBlock)) return VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        if (m.has(id, decoration::Block)) return VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
      }
      // A struct in any other storage class, or a Uniform struct with neither block decoration,
      // binds nothing.
      return std::nullopt;
    case op::TypeImage: {
      // After the sampled type, image operands are Dim, Depth, Arrayed, MS and Sampled, so ops[1]
      // is Dim and ops[5] is Sampled.
      const uint32_t dim = t->ops[1];
      const uint32_t sampled = t->ops[5];
      if (dim == kDimSubpassData) return VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT;
      // Sampled 2 marks an image used without a sampler, which binds as a storage descriptor.
      if (sampled == 2)
        return dim == kDimBuffer ? VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER : VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
      return dim == kDimBuffer ? VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER : VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    }
    case op::TypeSampledImage: {
      // GLSL's samplerBuffer is a sampled image of a Buffer-dim image, which
      // Vulkan binds as a uniform texel buffer (as textureBuffer).
      const Type* image = m.type(t->ops[0]);
      if (image && image->opcode == op::TypeImage && image->ops[1] == kDimBuffer)
        return VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER;
      return VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    }
    case op::TypeSampler: return VK_DESCRIPTOR_TYPE_SAMPLER;
    case op::TypeAccelerationStructureKHR: return VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR;
    default: return std::nullopt;
  }
}

// A constant's value clamped to 32 bits, or nullopt when id is not a scalar constant.
std::optional<uint32_t> scalar(const Module& m, uint32_t id) {
  auto v = m.constant(id);
  if (!v) return std::nullopt;
  return saturate(*v);
}

// Starts from 1, 1, 1, which a module with no matching size mode keeps.
std::array<uint32_t, 3> local_size(const Module& m) {
  std::array<uint32_t, 3> size{1, 1, 1};
  // The first entry point (in OpEntryPoint order) that has a size mode.
  const Module::SizeMode* chosen = nullptr;
  for (uint32_t entry : m.entry_points) {
    for (const auto& mode : m.size_modes) {
      if (mode.entry == entry) {
        chosen = &mode;
        break;
      }
    }
    if (chosen) break;
  }
  if (chosen) {
    for (int k = 0; k < 3; ++k)
      size[k] = chosen->ids ? scalar(m, chosen->values[k]).value_or(1) : chosen->values[k];
  }
  // A WorkgroupSize built-in constant overrides the execution mode.
  for (const auto& [id, decs] : m.decorations) {
    auto b = decs.find(decoration::BuiltIn);
    if (b == decs.end() || b->second != kBuiltInWorkgroupSize) continue;
    auto c = m.composites.find(id);
    if (c == m.composites.end() || c->second.size() != 3) continue;
    // A component that is not a known constant keeps the value from the execution mode.
    for (int k = 0; k < 3; ++k) size[k] = scalar(m, c->second[k]).value_or(size[k]);
  }
  return size;
}

}  // namespace

// Builds a ShaderReflection from one pass over the parsed variables, then sorts and deduplicates
// the bindings.
std::optional<ShaderReflection> reflect_spirv(std::span<const uint32_t> words, std::string* error) {
  auto module = parse(words, error);
  if (!module) return std::nullopt;
  const Module& m = *module;

  ShaderReflection r;
  for (const Variable& v : m.variables) {
    // Inputs without a Location, such as built-ins, are skipped.
    if (v.storage == storage::Input) {
      if (auto loc = m.get(v.id, decoration::Location)) {
        auto n = m.names.find(v.id);
        r.inputs.push_back({n == m.names.end() ? std::string() : n->second, *loc});
      }
      continue;
    }
    if (v.storage != storage::UniformConstant && v.storage != storage::Uniform &&
        v.storage != storage::StorageBuffer && v.storage != storage::PushConstant)
      continue;
    auto target = pointee(m, v);
    if (!target) {
      // Any resource-class variable whose type is not a pointer fails the whole reflection, not
      // just that variable.
      if (error) *error = "spirv: variable " + std::to_string(v.id) + " does not have a pointer type";
      return std::nullopt;
    }
    if (v.storage == storage::PushConstant) {
      // The size is the push block's end; across several push variables the largest wins.
      r.push_constant_size = std::max(r.push_constant_size, saturate(struct_end(m, *target)));
      continue;
    }
    auto [element, count] = strip_arrays(m, *target);
    auto type = descriptor_type(m, v.storage, element);
    // UniformConstant also holds variables that are not resources; they map to no descriptor type
    // and are dropped.
    if (!type) continue;
    // A missing DescriptorSet or Binding decoration reads as 0.
    r.bindings.push_back({m.get(v.id, decoration::DescriptorSet).value_or(0),
                          m.get(v.id, decoration::Binding).value_or(0), *type, count});
  }
  auto key = [](const ReflectedBinding& b) { return std::tuple(b.set, b.binding, b.type, b.count); };
  // Sorting on the full key puts identical aliases side by side, as unique needs: (0,1) comes
  // before (0,2), which comes before (1,0).
  std::stable_sort(r.bindings.begin(), r.bindings.end(),
                   [&](const ReflectedBinding& a, const ReflectedBinding& b) { return key(a) < key(b); });
  // Only entries equal in set, binding, type and count merge; aliases that disagree stay for the
  // caller to report.
  r.bindings.erase(std::unique(r.bindings.begin(), r.bindings.end(),
                               [&](const ReflectedBinding& a, const ReflectedBinding& b) { return key(a) == key(b); }),
                   r.bindings.end());
  r.local_size = local_size(m);
  // Stable, so inputs sharing a location keep their declaration order.
  std::stable_sort(r.inputs.begin(), r.inputs.end(),
                   [](const ReflectedInput& a, const ReflectedInput& b) { return a.location < b.location; });
  return r;
}

// No error string is passed, so a parse failure just gives an empty list.
std::vector<BlockLayout> reflect_blocks(std::span<const uint32_t> words) {
  auto module = parse(words, nullptr);
  if (!module) return {};
  const Module& m = *module;

  std::vector<BlockLayout> blocks;
  std::vector<uint32_t> seen;
  for (const Variable& v : m.variables) {
    // UniformConstant is left out because it holds no blocks.
    if (v.storage != storage::Uniform && v.storage != storage::StorageBuffer && v.storage != storage::PushConstant)
      continue;
    auto target = pointee(m, v);
    if (!target) continue;
    // Arrays of blocks reduce to the block type itself.
    const uint32_t id = strip_arrays(m, *target).first;
    const Type* t = m.type(id);
    if (!t || t->opcode != op::TypeStruct) continue;
    // seen keeps one layout per struct type when several variables share it.
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
    seen.push_back(id);

    BlockLayout layout;
    if (auto n = m.names.find(id); n != m.names.end()) layout.type_name = n->second;
    layout.size = saturate(struct_end(m, id));
    for (uint32_t k = 0; k < t->ops.size(); ++k) {
      std::string name;
      if (auto n = m.member_names.find({id, k}); n != m.member_names.end()) name = n->second;
      // Members are listed in declaration order with their Offset, 0 when undecorated.
      layout.members.push_back({std::move(name), m.member(id, k, decoration::Offset).value_or(0)});
    }
    blocks.push_back(std::move(layout));
  }
  return blocks;
}

}  // namespace gpu
