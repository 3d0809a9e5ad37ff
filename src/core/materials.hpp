// How surfaces are described before the renderer packs them for the GPU:
// `Color` (three forms, one conversion to linear RGB), `Material` with its
// shading model, the `MaterialRegistry` that numbers materials and the
// `MaterialHandle` that voxels store. Filled once by the content
// palette on the main thread, then moved into the voxel grid and
// read by the renderer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <glm/vec3.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

namespace kelvo_core {

// The index of a material in the registry. In a voxel the value 0 means empty,
// so registry entry 0 is never drawn.
struct MaterialHandle {
  std::uint32_t value = 0;

  constexpr MaterialHandle() = default;
  constexpr explicit MaterialHandle(std::uint32_t v) : value(v) {}

  constexpr bool is_empty() const { return value == 0; }
  friend constexpr auto operator<=>(MaterialHandle, MaterialHandle) = default;
};
static_assert(sizeof(MaterialHandle) == 4, "voxel arrays are copied as u32 lists");

// Debug text form: "MaterialHandle(7)". The grid's fatal message uses it.
std::string to_string(MaterialHandle handle);
std::ostream& operator<<(std::ostream& os, MaterialHandle handle);

// sRGB decoding curve of IEC 61966-2-1 for one 8-bit channel.
float srgb_to_linear(std::uint8_t v);

struct Color {
  struct Linear {
    glm::vec3 rgb{0.0f};
    bool operator==(const Linear&) const = default;
  };
  struct Srgb8 {
    std::uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Srgb8&) const = default;
  };
  // Linear (g, g, g), no sRGB decoding.
  struct Gray {
    float g = 0.0f;
    bool operator==(const Gray&) const = default;
  };

  std::variant<Linear, Srgb8, Gray> form{Linear{}};

  static Color linear(float r, float g, float b) { return Color{Linear{glm::vec3(r, g, b)}}; }
  static Color linear(glm::vec3 rgb) { return Color{Linear{rgb}}; }
  static Color srgb8(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return Color{Srgb8{r, g, b}};
  }
  static Color gray(float g) { return Color{Gray{g}}; }

  glm::vec3 to_linear() const;
  bool operator==(const Color&) const = default;
};

// The numbers are shared with the shaders' material-model constants.
enum class MaterialModel : std::uint32_t {
  Lambertian = 0,
  Metallic = 1,
  Dielectric = 2,
  Isotropic = 3,
  Emissive = 4,
};

struct Material {
  Color albedo;
  float metallic = 0.0f;
  Color emission;  // emitted radiance
  float roughness = 0.9f;
  float transparency = 0.0f;
  float ior = 1.0f;
  MaterialModel model = MaterialModel::Lambertian;

  static Material diffuse(Color color) { return diffuse_r(color, 0.9f); }
  static Material diffuse_r(Color color, float roughness);
  bool is_dielectric() const { return model == MaterialModel::Dielectric; }
  bool operator==(const Material&) const = default;
};

// The materials in handle order. A default-constructed registry is empty.
struct MaterialRegistry {
  std::vector<Material> materials;

  // Appends and returns the handle: the number of materials before the append.
  MaterialHandle add(Material material);
  std::size_t size() const { return materials.size(); }
  // The handle of `index` when it names a material, otherwise nothing.
  std::optional<MaterialHandle> handle(std::uint64_t index) const;
  // Fatal when out of range.
  const Material& get(std::size_t index) const;
  // Nothing when out of range; the caller decides (the grid makes it fatal).
  const Material* resolve(MaterialHandle handle) const;
  // False for 0 whatever entry 0 is; fatal when out of range.
  bool is_dielectric_id(std::uint32_t id) const;

  bool operator==(const MaterialRegistry&) const = default;
};

}  // namespace kelvo_core

template <>
struct std::hash<kelvo_core::MaterialHandle> {
  std::size_t operator()(kelvo_core::MaterialHandle h) const noexcept {
    return std::hash<std::uint32_t>{}(h.value);
  }
};
