/*
 * Converts colours to linear RGB, builds the diffuse preset, and runs the registry, whose handles
 * are vector positions given in append order. Its lookups differ only in how an out-of-range index
 * ends: nothing, null, or a fatal stop.
 */
#include "core/materials.hpp"

#include <cmath>

#include "platform/fatal.hpp"

namespace kelvo_core {

std::string to_string(MaterialHandle handle) {
  return "MaterialHandle(" + std::to_string(handle.value) + ")";
}

std::ostream& operator<<(std::ostream& os, MaterialHandle handle) {
  return os << to_string(handle);
}

float srgb_to_linear(std::uint8_t v) {
  const float c = static_cast<float>(v) / 255.0f;
  // A linear segment below the threshold, a power curve above; e.g. 255 gives c = 1 and (1.055 /
  // 1.055)^2.4 = 1.
  if (c <= 0.04045f) return c / 12.92f;
  return std::pow((c + 0.055f) / 1.055f, 2.4f);
}

glm::vec3 Color::to_linear() const {
  struct Visitor {
    glm::vec3 operator()(const Linear& c) const { return c.rgb; }
    glm::vec3 operator()(const Srgb8& c) const {
      return {srgb_to_linear(c.r), srgb_to_linear(c.g), srgb_to_linear(c.b)};
    }
    glm::vec3 operator()(const Gray& c) const { return glm::vec3(c.g); }
  };
  // std::visit dispatches on whichever of the three forms the colour holds.
  return std::visit(Visitor{}, form);
}

Material Material::diffuse_r(Color color, float roughness) {
  Material m;
  m.albedo = color;
  m.metallic = 0.0f;
  // Every field but albedo and roughness is set explicitly, so the preset does not depend on
  // Material's member defaults.
  m.emission = Color::linear(0.0f, 0.0f, 0.0f);
  m.roughness = roughness;
  m.transparency = 0.0f;
  m.ior = 1.0f;
  m.model = MaterialModel::Lambertian;
  return m;
}

MaterialHandle MaterialRegistry::add(Material material) {
  // The first material added gets handle 0, the value voxels use for empty.
  const auto handle = MaterialHandle(static_cast<std::uint32_t>(materials.size()));
  materials.push_back(std::move(material));
  return handle;
}

std::optional<MaterialHandle> MaterialRegistry::handle(std::uint64_t index) const {
  if (index >= materials.size()) return std::nullopt;
  return MaterialHandle(static_cast<std::uint32_t>(index));
}

const Material& MaterialRegistry::get(std::size_t index) const {
  if (index >= materials.size()) {
    kelvo::fatal("material index out of range", "index " + std::to_string(index) + " of " +
                                                    std::to_string(materials.size()) +
                                                    " materials");
  }
  return materials[index];
}

const Material* MaterialRegistry::resolve(MaterialHandle handle) const {
  // Checked against the size before indexing, so a stale handle gives null instead of reading past
  // the vector.
  if (handle.value >= materials.size()) return nullptr;
  return &materials[handle.value];
}

bool MaterialRegistry::is_dielectric_id(std::uint32_t id) const {
  if (id == 0) return false;  // empty voxel, whatever entry 0 is
  return get(id).is_dielectric();
}

}  // namespace kelvo_core
