// Voxel models as JSON text: the compact writer used by the asset
// export and the strict reader that the scene set-up runs one generated tree
// through. Main thread; nothing is read from disk at run time.
//
// Format: {"dim":[x,y,z],"voxels":[...]} with one material handle per voxel in
// the model's storage order. The reader also takes the members in either order,
// skips unknown members, and takes the positional form [dim, voxels]. It
// rejects, as a returned error, anything else: a repeated member, a missing
// member, a wrong type, a negative or fractional number where an integer is
// required, text after the value, non-positive dims, a voxel count that does
// not equal dim.x * dim.y * dim.z, and a value that names no registered material.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "core/materials.hpp"
#include "core/model.hpp"

namespace kelvo::content {

// What went wrong while reading a model; `message` names the offending value.
struct ReadError {
  enum class Kind {
    Json,             // not the record: syntax, types, members, numbers
    Shape,            // dims not positive, too many voxels, or count != product
    UnknownMaterial,  // "deserialised model names unknown material N"
  };
  Kind kind = Kind::Json;
  std::string message;
};

// A model or the reason there is none.
class ReadResult {
 public:
  ReadResult(kelvo_core::Model model) : value_(std::move(model)) {}
  ReadResult(ReadError error) : value_(std::move(error)) {}

  bool ok() const { return std::holds_alternative<kelvo_core::Model>(value_); }
  explicit operator bool() const { return ok(); }
  kelvo_core::Model& operator*() { return std::get<kelvo_core::Model>(value_); }
  const kelvo_core::Model& operator*() const { return std::get<kelvo_core::Model>(value_); }
  kelvo_core::Model* operator->() { return &**this; }
  const ReadError& error() const { return std::get<ReadError>(value_); }

 private:
  std::variant<kelvo_core::Model, ReadError> value_;
};

// The record that is written and read, fields in declared order.
struct VoxelDataDto {
  std::array<std::int32_t, 3> dim{};
  std::vector<std::uint32_t> voxels;

  static VoxelDataDto from_shape(const kelvo_core::Model& model);
  // Maps every value through MaterialRegistry::handle (the first value that
  // names no material is an UnknownMaterial error), then checks the shape.
  ReadResult into_shape(const kelvo_core::MaterialRegistry& registry) const;

  bool operator==(const VoxelDataDto&) const = default;
};

// Parses the record alone (no shape or material checks).
std::variant<VoxelDataDto, ReadError> parse_dto(std::string_view text);

// Compact JSON, "dim" first, no trailing newline.
std::string model_to_json(const kelvo_core::Model& model);
ReadResult model_from_json(const kelvo_core::MaterialRegistry& registry, std::string_view text);

// Writes model_to_json(model) to `path`, creating or replacing the file.
std::error_code save_model(const std::filesystem::path& path, const kelvo_core::Model& model);

}  // namespace kelvo::content
