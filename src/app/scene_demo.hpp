// The demo world's static content: the 126 voxel models (134 in
// stress mode) and the point lights inside the emissive ones. `spawn_demo`
// builds the list of (voxel position, model) pairs in the table's row order,
// spawns one entity per pair, then attaches each light as a child of its
// model. Called once by ScenePlugin::build, before the grid exists, so world
// positions use the scene's fixed origin. Main thread.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <glm/vec3.hpp>

#include "app/content/palette.hpp"
#include "core/light.hpp"
#include "core/materials.hpp"
#include "core/model.hpp"
#include "platform/ecs/world.hpp"

namespace kelvo {

// The scene's grid: 128 x 72 x 128 voxels of 1/16 world unit, voxel (0, 0, 0)'s
// corner at (-4, 0, -4).
inline constexpr glm::ivec3 kSceneDim{128, 72, 128};
inline constexpr glm::vec3 kSceneOrigin{-4.0f, 0.0f, -4.0f};

// Light radii as exact f32 bit patterns: the sun sphere's light
// (0.39968199) and every lantern light (0.13950300).
inline constexpr float kSunLightRadius = std::bit_cast<float>(std::uint32_t{0x3ECCA31E});
inline constexpr float kLanternLightRadius = std::bit_cast<float>(std::uint32_t{0x3E0ED9E0});

// grid::voxel_to_world with the scene's origin: a voxel's minimum corner.
glm::vec3 scene_voxel_to_world(glm::ivec3 v);

namespace demo {

// One model of the demo list: where its voxel (0, 0, 0) goes, and the model.
struct Placed {
  glm::ivec3 voxel{0};
  kelvo_core::Model model;
};

// A light as the scene defines it: its world position and component.
struct PlacedLight {
  glm::vec3 world{0.0f};
  kelvo_core::light::Light light;
};

// Rows 1 to 24 of the scene table, in order. Fatal "deserialise model" when
// the JSON round trip of row 7 fails (an unknown material is fatal with the
// reader's own message).
std::vector<Placed> demo_models(const Palette& palette, const kelvo_core::MaterialRegistry& registry,
                                bool stress_lights);

// The single light in the sun sphere.
PlacedLight default_light();
// The nine lights of the stress lanterns, k = 0 to 8.
std::vector<PlacedLight> stress_lantern_lights();

// What spawn_demo created: the model entities in list order (with their world
// positions) and the light entities in light order.
struct Spawned {
  std::vector<std::pair<ecs::Entity, glm::vec3>> models;
  std::vector<ecs::Entity> lights;
  std::size_t first_light_model = 0;  // index in `models` of row 24's first model
};

Spawned spawn_demo(ecs::World& world, const Palette& palette,
                   const kelvo_core::MaterialRegistry& registry, bool stress_lights);

}  // namespace demo
}  // namespace kelvo
