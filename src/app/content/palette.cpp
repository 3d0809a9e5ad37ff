/*
 * Fills a MaterialRegistry in a fixed order and records each returned handle in Palette. lambert
 * builds rough diffuse colours, make sets every Material field directly, and emissive builds light
 * sources with black albedo. Exported JSON stores raw handle values, so inserting or reordering an
 * add call shifts every later handle and changes what existing model files refer to.
 */
#include "app/content/palette.hpp"

namespace kelvo {

using kelvo_core::Color;
using kelvo_core::Material;
using kelvo_core::MaterialModel;
using kelvo_core::MaterialRegistry;

namespace {

// Diffuse material with an explicit roughness; the colours below are linear, not sRGB.
Material lambert(float r, float g, float b, float roughness) {
  return Material::diffuse_r(Color::linear(r, g, b), roughness);
}

Material make(MaterialModel model, glm::vec3 albedo, glm::vec3 emission, float metallic,
              float roughness, float transparency, float ior) {
  Material m;
  m.albedo = Color::linear(albedo);
  m.metallic = metallic;
  m.emission = Color::linear(emission);
  m.roughness = roughness;
  m.transparency = transparency;
  m.ior = ior;
  m.model = model;
  return m;
}

// Black albedo, roughness 1, no transparency and ior 1; only the emission carries colour, and
// values above 1 make bright sources.
Material emissive(float r, float g, float b) {
  return make(MaterialModel::Emissive, glm::vec3(0.0f), glm::vec3(r, g, b), 0.0f, 1.0f, 0.0f, 1.0f);
}

}  // namespace

std::pair<MaterialRegistry, Palette> seed_palette() {
  MaterialRegistry reg;
  Palette p{};
  // Entry 0 is never drawn (voxel 0 is empty); it only holds the index.
  reg.add(Material::diffuse(Color::linear(0.75f, 0.75f, 0.75f)));

  // The first named material, so stone gets handle 1.
  p.stone = reg.add(lambert(0.5f, 0.5f, 0.52f, 0.97f));
  p.stone_light = reg.add(lambert(0.6f, 0.6f, 0.62f, 0.97f));
  p.stone_dark = reg.add(lambert(0.4f, 0.4f, 0.42f, 0.97f));
  p.grass = reg.add(lambert(0.33f, 0.55f, 0.22f, 0.9f));
  p.grass_light = reg.add(lambert(0.42f, 0.66f, 0.28f, 0.9f));
  p.grass_dark = reg.add(lambert(0.24f, 0.43f, 0.16f, 0.9f));
  p.dirt = reg.add(lambert(0.42f, 0.3f, 0.19f, 0.9f));
  p.dirt_dark = reg.add(lambert(0.32f, 0.22f, 0.14f, 0.9f));
  p.wood = reg.add(lambert(0.45f, 0.31f, 0.17f, 0.9f));
  p.wood_dark = reg.add(lambert(0.34f, 0.23f, 0.13f, 0.9f));
  p.leaf = reg.add(lambert(0.2f, 0.5f, 0.18f, 0.9f));
  p.leaf_light = reg.add(lambert(0.28f, 0.6f, 0.22f, 0.9f));
  p.leaf_dark = reg.add(lambert(0.14f, 0.38f, 0.12f, 0.9f));
  p.rock = reg.add(lambert(0.46f, 0.45f, 0.43f, 0.95f));
  p.rock_dark = reg.add(lambert(0.34f, 0.33f, 0.31f, 0.95f));
  p.flower_red = reg.add(lambert(0.85f, 0.18f, 0.2f, 0.9f));
  p.flower_yellow = reg.add(lambert(0.95f, 0.85f, 0.2f, 0.9f));
  p.flower_purple = reg.add(lambert(0.62f, 0.3f, 0.82f, 0.9f));
  p.flower_white = reg.add(lambert(0.96f, 0.96f, 0.96f, 0.9f));
  p.flower_core = reg.add(lambert(0.95f, 0.8f, 0.15f, 0.9f));
  // Fully transparent dielectric with ior 1.45 and near-mirror roughness 0.03; the albedo tints it
  // reddish.
  p.glass = reg.add(make(MaterialModel::Dielectric, {1.0f, 0.22f, 0.26f}, glm::vec3(0.0f), 0.0f,
                         0.03f, 1.0f, 1.45f));
  // The emissions equal the colours of the point lights placed inside.
  p.sun = reg.add(emissive(0.3f, 1.4f, 8.0f));
  // Fully metallic and smooth at roughness 0.08; rough_metal below uses roughness 0.7.
  p.chrome = reg.add(make(MaterialModel::Metallic, {0.95f, 0.95f, 0.97f}, glm::vec3(0.0f), 1.0f,
                          0.08f, 0.0f, 1.0f));
  // The four lanterns share the peak channel value 40, so they differ in hue more than in
  // strength.
  p.lantern_warm = reg.add(emissive(40.0f, 20.0f, 7.0f));
  p.lantern_green = reg.add(emissive(8.0f, 40.0f, 11.0f));
  p.lantern_red = reg.add(emissive(40.0f, 8.0f, 8.0f));
  p.lantern_cyan = reg.add(emissive(8.0f, 29.0f, 40.0f));
  p.rough_metal = reg.add(
      make(MaterialModel::Metallic, {0.8f, 0.7f, 0.45f}, glm::vec3(0.0f), 1.0f, 0.7f, 0.0f, 1.0f));
  return {std::move(reg), p};
}

}  // namespace kelvo
