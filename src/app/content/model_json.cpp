/*
 * Converts models to and from the JSON record. Writing goes Model, VoxelDataDto, ordered_json,
 * text, file. Reading goes text, DtoReader events, VoxelDataDto, registry lookup and shape check,
 * Model. DtoReader is a state machine: where_ tracks which container the next event belongs to.
 * Each handler either advances it or records a message and returns false, which stops the parser.
 * parse_dto drives the reader and turns a false return or a thrown exception into a Json
 * ReadError.
 */
#include "app/content/model_json.hpp"

#include <cerrno>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "platform/fatal.hpp"

namespace kelvo::content {

using kelvo_core::MaterialHandle;
using kelvo_core::MaterialRegistry;
using kelvo_core::Model;
using kelvo_core::VoxelData;

namespace {

using json = nlohmann::json;

// A SAX reader straight into the record. nlohmann's DOM parser keeps the last
// of two equal keys and converts -1 or 2.5 into u32 without complaint; the
// events let the reader refuse both, and strict mode refuses trailing text.
class DtoReader {
 public:
  // Filled as events arrive; meaningful only after a parse that ended without error.
  VoxelDataDto dto;
  // Holds only the first message: fail and parse_error write it while it is empty, so the message
  // names the first offence.
  std::string error;

  // All non-number scalars go through scalar(), which accepts them only as the value of an unknown
  // member or inside one.
  bool null() { return scalar("null"); }
  bool boolean(bool) { return scalar("a boolean"); }
  bool string(std::string&) { return scalar("a string"); }
  bool binary(json::binary_t&) { return scalar("binary data"); }

  // Only negative literals reach this handler, so Dim checks only the lower bound. -2147483649 is
  // refused here; -1 is stored and left for the shape check.
  bool number_integer(json::number_integer_t v) {
    switch (where_) {
      case Where::Dim:
        if (v < std::numeric_limits<std::int32_t>::min()) {
          return fail("dim value " + std::to_string(v) + " is out of the 32-bit range");
        }
        return push_dim(static_cast<std::int32_t>(v));
      case Where::Voxels:
        // nlohmann reports every literal with a minus sign here, "-0" included.
        return fail("voxel value " + std::to_string(v) + " is negative");
      default:
        return scalar("a number");
    }
  }

  bool number_unsigned(json::number_unsigned_t v) {
    switch (where_) {
      case Where::Dim:
        // Unsigned values cannot be too small, so only the upper bound is checked: 2147483648 is
        // refused.
        if (v > static_cast<json::number_unsigned_t>(std::numeric_limits<std::int32_t>::max())) {
          return fail("dim value " + std::to_string(v) + " is out of the 32-bit range");
        }
        return push_dim(static_cast<std::int32_t>(v));
      case Where::Voxels:
        // Voxel values may use the full u32 range; 4294967296 is refused.
        if (v > std::numeric_limits<std::uint32_t>::max()) {
          return fail("voxel value " + std::to_string(v) + " is out of the 32-bit range");
        }
        dto.voxels.push_back(static_cast<std::uint32_t>(v));
        return true;
      default:
        return scalar("a number");
    }
  }

  // A literal with a fraction, such as 2.0, arrives here, so it is refused wherever an integer is
  // required.
  bool number_float(json::number_float_t, const std::string& text) {
    if (where_ == Where::Dim) return fail("dim value " + text + " is not an integer");
    if (where_ == Where::Voxels) return fail("voxel value " + text + " is not an integer");
    return scalar("a number");
  }

  // The first object opens the keyed form. Inside a skipped member an object only deepens the
  // count.
  bool start_object(std::size_t) {
    switch (where_) {
      case Where::Start:
        where_ = Where::TopObject;
        return true;
      case Where::Skip:
        ++skip_depth_;
        return true;
      case Where::Dim:
        return fail("dim holds an object, expected integers");
      case Where::Voxels:
        return fail("voxels holds an object, expected integers");
      default:
        return begin_container("an object");
    }
  }

  // A top-level array selects the positional form, after which parent() returns TopArray.
  bool start_array(std::size_t) {
    switch (where_) {
      case Where::Start:
        where_ = Where::TopArray;
        positional_ = true;
        return true;
      case Where::Skip:
        ++skip_depth_;
        return true;
      case Where::Dim:
        return fail("dim holds an array, expected integers");
      case Where::Voxels:
        return fail("voxels holds an array, expected integers");
      default:
        return begin_container("an array");
    }
  }

  // Duplicates are checked over all top-level names, unknown ones included, so {"x":1,"x":2}
  // fails. pending_ is used by the value that follows.
  bool key(std::string& name) {
    if (where_ != Where::TopObject) return true;  // keys inside a skipped member
    if (!keys_.insert(name).second) return fail("member \"" + name + "\" is given twice");
    pending_ = name == "dim" ? Field::Dim : name == "voxels" ? Field::Voxels : Field::Skip;
    return true;
  }

  bool end_object() {
    if (where_ == Where::Skip) return leave_skip();
    // Only the top object can end here; nested objects never enter another state.
    if (!has_dim_) return fail("missing member \"dim\"");
    if (!has_voxels_) return fail("missing member \"voxels\"");
    where_ = Where::Done;
    return true;
  }

  bool end_array() {
    switch (where_) {
      case Where::Skip:
        return leave_skip();
      case Where::Dim:
        // [4,4] ends here as "dim has 2 elements"; a fourth value was already refused by push_dim.
        if (dim_count_ != 3) {
          return fail("dim has " + std::to_string(dim_count_) + " elements, expected 3");
        }
        where_ = parent();
        return true;
      case Where::Voxels:
        where_ = parent();
        return true;
      default:  // the positional form's outer array
        // [[1,1,1]] is refused here with a count of 1; next_element_ counts the elements taken.
        if (next_element_ != 2) {
          return fail("the positional form has " + std::to_string(next_element_) +
                      " elements, expected [dim, voxels]");
        }
        where_ = Where::Done;
        return true;
    }
  }

  // Syntax errors, and text after the value under strict mode, land here; an earlier message from
  // fail() is kept.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (error.empty()) error = ex.what();
    return false;
  }

 private:
  // Start comes before anything. TopObject or TopArray is between values. Dim or Voxels is inside
  // those arrays. Skip is inside an unknown member's container. Done comes after the top container
  // closes.
  enum class Where { Start, TopObject, TopArray, Dim, Voxels, Skip, Done };
  enum class Field { Dim, Voxels, Skip };

  // The state that Dim and Voxels return to when their arrays close.
  Where parent() const { return positional_ ? Where::TopArray : Where::TopObject; }

  bool fail(std::string message) {
    if (error.empty()) error = std::move(message);
    return false;
  }

  // The field that the next value of the top container fills.
  bool next_field(Field& field) {
    if (where_ == Where::TopObject) {
      field = pending_;
      return true;
    }
    // Positional form: [dim, voxels].
    if (next_element_ >= 2) return fail("the positional form has more than 2 elements");
    field = next_element_++ == 0 ? Field::Dim : Field::Voxels;
    return true;
  }

  // A scalar where dim or voxels should start, or at the top level, is an error. As an unknown
  // member's value it is accepted and uses up pending_.
  bool scalar(const char* what) {
    if (where_ == Where::Skip) return true;
    if (where_ == Where::Dim) return fail(std::string("dim holds ") + what + ", expected integers");
    if (where_ == Where::Voxels) {
      return fail(std::string("voxels holds ") + what + ", expected integers");
    }
    if (where_ == Where::Start) return fail(std::string("expected a model object, found ") + what);
    Field field;
    if (!next_field(field)) return false;
    if (field == Field::Skip) return true;
    return fail(std::string(field == Field::Dim ? "dim" : "voxels") + " is " + what +
                ", expected an array");
  }

  // An unknown member's container enters Skip at depth 1. dim and voxels set their has_ flag as
  // they open, so an empty "voxels": [] still counts as present.
  bool begin_container(const char* what) {
    Field field;
    if (!next_field(field)) return false;
    const bool array = std::string_view(what) == "an array";
    switch (field) {
      case Field::Skip:
        where_ = Where::Skip;
        skip_depth_ = 1;
        return true;
      case Field::Dim:
        if (!array) return fail("dim is an object, expected an array");
        where_ = Where::Dim;
        has_dim_ = true;
        return true;
      case Field::Voxels:
        if (!array) return fail("voxels is an object, expected an array");
        where_ = Where::Voxels;
        has_voxels_ = true;
        return true;
    }
    return false;
  }

  bool leave_skip() {
    // The depth counts open containers inside the unknown member: {"a":[[1]]} goes 1, 2, 1, 0, and
    // at 0 returns to TopObject.
    if (--skip_depth_ == 0) where_ = Where::TopObject;
    return true;
  }

  bool push_dim(std::int32_t v) {
    // A fourth dim value fails here, before the array closes.
    if (dim_count_ >= 3) return fail("dim has more than 3 elements");
    dto.dim[dim_count_++] = v;
    return true;
  }

  Where where_ = Where::Start;
  Field pending_ = Field::Skip;
  bool positional_ = false;
  bool has_dim_ = false;
  bool has_voxels_ = false;
  // Index of the next positional element, and the count reported when the outer array closes.
  int next_element_ = 0;
  int skip_depth_ = 0;
  std::size_t dim_count_ = 0;
  // Every top-level member name seen so far, used for the duplicate check.
  std::set<std::string> keys_;
};

}  // namespace

// Copies dim and each handle's raw value in storage order, with no registry lookup.
VoxelDataDto VoxelDataDto::from_shape(const Model& model) {
  VoxelDataDto dto;
  const glm::ivec3 d = model.dim();
  dto.dim = {d.x, d.y, d.z};
  dto.voxels.reserve(model.voxels().size());
  for (MaterialHandle h : model.voxels()) dto.voxels.push_back(h.value);
  return dto;
}

ReadResult VoxelDataDto::into_shape(const MaterialRegistry& registry) const {
  VoxelData data;
  data.dim = glm::ivec3(dim[0], dim[1], dim[2]);
  data.voxels.reserve(voxels.size());
  // Materials are looked up before the shape is checked, so a record with both an unknown material
  // and a wrong count reports the material.
  for (std::uint32_t v : voxels) {
    const auto handle = registry.handle(v);
    if (!handle) {
      return ReadError{ReadError::Kind::UnknownMaterial,
                       "deserialised model names unknown material " + std::to_string(v)};
    }
    data.voxels.push_back(*handle);
  }
  // Refusing a voxel count that does not match the dimensions keeps
  // every later index inside the list.
  if (auto fault = kelvo_core::check_voxel_data(data)) {
    return ReadError{ReadError::Kind::Shape, *fault};
  }
  return Model::from_data(std::move(data));
}

std::variant<VoxelDataDto, ReadError> parse_dto(std::string_view text) {
  DtoReader reader;
  bool ok = false;
  try {
    // strict = true makes any text after the value a parse error.
    ok = json::sax_parse(text, &reader, json::input_format_t::json, /*strict=*/true);
  } catch (const std::exception& e) {
    reader.error = e.what();
  }
  // A false return with no message recorded gets the generic text.
  if (!ok || !reader.error.empty()) {
    if (reader.error.empty()) reader.error = "malformed model JSON";
    return ReadError{ReadError::Kind::Json, std::move(reader.error)};
  }
  return std::move(reader.dto);
}

std::string model_to_json(const Model& model) {
  const VoxelDataDto dto = VoxelDataDto::from_shape(model);
  try {
    nlohmann::ordered_json j;
    // ordered_json keeps insertion order, so "dim" comes first; dump() without an indent gives
    // compact text.
    j["dim"] = json::array({dto.dim[0], dto.dim[1], dto.dim[2]});
    j["voxels"] = dto.voxels;
    return j.dump();
  } catch (const std::exception& e) {
    // Any exception while building or dumping the JSON is handed to kelvo::fatal.
    kelvo::fatal("serialise model", e.what());
  }
}

ReadResult model_from_json(const MaterialRegistry& registry, std::string_view text) {
  auto parsed = parse_dto(text);
  // A parse error is returned before the registry is used.
  if (auto* err = std::get_if<ReadError>(&parsed)) return std::move(*err);
  return std::get<VoxelDataDto>(parsed).into_shape(registry);
}

std::error_code save_model(const std::filesystem::path& path, const Model& model) {
  const std::string text = model_to_json(model);
  // "wb" creates or truncates the file; binary mode writes the bytes without newline translation.
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return {errno, std::generic_category()};
  const std::size_t written = std::fwrite(text.data(), 1, text.size(), f);
  std::error_code ec;
  // A short write may leave errno unset, in which case EIO is reported.
  if (written != text.size()) ec = {errno != 0 ? errno : EIO, std::generic_category()};
  // fclose runs even after a write error so the file is closed; its own error is kept only if the
  // write succeeded.
  if (std::fclose(f) != 0 && !ec) ec = {errno, std::generic_category()};
  return ec;
}

}  // namespace kelvo::content
