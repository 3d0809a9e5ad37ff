/*
 * Builds the demo world's static content and spawns it. `demo_models` lists every model with its
 * voxel corner, always putting the light carriers (one sun sphere, or nine stress lanterns) last.
 * `default_light` and `stress_lantern_lights` give the matching point lights in world space.
 * `spawn_demo` spawns one entity per list entry in order, then parents light j to the j-th light
 * carrier with a position relative to that carrier. The list order and the light order therefore
 * have to stay in step.
 */
#include "app/scene_demo.hpp"

#include <array>
#include <cstdint>
#include <string>

#include "app/content/assets.hpp"
#include "app/content/model_json.hpp"
#include "app/content/rng.hpp"
#include "core/spatial.hpp"
#include "platform/fatal.hpp"
#include "render/scene/grid.hpp"

namespace kelvo {

using kelvo_core::Color;
using kelvo_core::Model;
using kelvo_core::light::Light;

glm::vec3 scene_voxel_to_world(glm::ivec3 v) { return kelvo_render::grid::voxel_to_world(kSceneOrigin, v); }

namespace demo {

namespace {

// Writes the model to JSON and reads it back against `registry`, so the tree in row 7 exercises
// the writer and reader at start-up. Any read failure is fatal; an unknown material reports the
// reader's message on its own.
Model round_trip(const Model& model, const kelvo_core::MaterialRegistry& registry) {
  const std::string text = content::model_to_json(model);
  content::ReadResult back = content::model_from_json(registry, text);
  if (!back) {
    if (back.error().kind == content::ReadError::Kind::UnknownMaterial) kelvo::fatal(back.error().message);
    kelvo::fatal("deserialise model", back.error().message);
  }
  return *back;
}

}  // namespace

std::vector<Placed> demo_models(const Palette& p, const kelvo_core::MaterialRegistry& registry,
                                bool stress_lights) {
  using assets::Slope;
  std::vector<Placed> list;
  // 64 terrain + 5 centre + 4 trees + 4 rocks + 5 stone + 3 spheres + 40 scattered = 125, plus 1
  // sun sphere or 9 lanterns.
  list.reserve(stress_lights ? 134 : 126);
  auto add = [&](glm::ivec3 at, Model m) { list.push_back({at, std::move(m)}); };

  // 1: the 8 x 8 terrain field.
  for (std::int32_t gz = 0; gz < 8; ++gz)
    for (std::int32_t gx = 0; gx < 8; ++gx)
      add({16 * gx, 0, 16 * gz}, assets::grass_block(static_cast<std::uint32_t>(gx + 8 * gz), Slope::Flat, p));

  // 2-6: the centre group, a flat block ringed by four ramps rising outward.
  add({56, 16, 56}, assets::grass_block(50, Slope::Flat, p));
  add({40, 16, 56}, assets::grass_block(51, Slope::XMinus, p));
  add({72, 16, 56}, assets::grass_block(52, Slope::XPlus, p));
  add({56, 16, 40}, assets::grass_block(53, Slope::ZMinus, p));
  add({56, 16, 72}, assets::grass_block(54, Slope::ZPlus, p));

  // 7-10: trees; the first goes once through the JSON writer and reader.
  add({14, 16, 14}, round_trip(assets::tree(7, 0, p), registry));
  add({92, 16, 22}, assets::tree(3, 1, p));
  add({96, 16, 96}, assets::tree(9, 2, p));
  add({20, 16, 98}, assets::tree(21, 0, p));

  // 11-14: rocks.
  add({48, 16, 30}, assets::rock(1, 14, p));
  add({78, 16, 62}, assets::rock(2, 9, p));
  add({30, 16, 44}, assets::rock(3, 18, p));
  add({104, 16, 108}, assets::rock(4, 11, p));

  // 15-19: stone blocks, the fifth resting on the other four.
  add({96, 16, 40}, assets::stone_block(1, p));
  add({112, 16, 40}, assets::stone_block(2, p));
  add({96, 16, 56}, assets::stone_block(3, p));
  add({112, 16, 56}, assets::stone_block(4, p));
  add({104, 32, 48}, assets::stone_block(5, p));

  // 20-22: hollow spheres.
  add({40, 18, 92}, Model::empty_sphere(22, p.chrome, 1.0f));
  add({74, 18, 96}, Model::empty_sphere(20, p.glass, 1.0f));
  add({22, 18, 103}, Model::empty_sphere(18, p.rough_metal, 1.0f));

  // 23: 40 scattered flowers and grass tufts on top of the terrain.
  Rng rng(0xC0FFEF);
  // The x, z and (for flowers) colour draws come in a fixed order, so adding, removing or moving a
  // draw shifts every later placement.
  for (std::uint32_t i = 0; i < 40; ++i) {
    const std::int32_t x = rng.range(2, 122);
    const std::int32_t z = rng.range(2, 122);
    if (i % 2 == 1) {
      add({x, 16, z}, assets::grass_blades(i, p));
    } else {
      // Picks one of the first four flower colours.
      const kelvo_core::MaterialHandle colour = p.flower_colors()[rng.next_u32() % 4];
      add({x, 16, z}, assets::flower(i, colour, p));
    }
  }

  // 24: the light carriers.
  if (stress_lights) {
    const std::array<kelvo_core::MaterialHandle, 4> mats{p.lantern_warm, p.lantern_green, p.lantern_red,
                                                         p.lantern_cyan};
    std::uint32_t k = 0;
    // Row-major over z then x; k % 4 cycles warm, green, red, cyan, so k = 4 is warm again and k =
    // 8 is warm.
    for (std::int32_t z : {24, 64, 104})
      for (std::int32_t x : {24, 64, 104}) add({x, 44, z}, Model::cuboid({3, 3, 3}, mats[k++ % 4]));
  } else {
    add({20, 56, 100}, Model::sphere(12, p.sun));
  }
  return list;
}

PlacedLight default_light() {
  // One light with radius kSunLightRadius, placed inside the sun sphere spawned last in non-stress
  // mode.
  return {{-2.375f, 3.875f, 2.625f}, Light{kSunLightRadius, Color::linear(0.3f, 1.4f, 8.0f), 1.3125f}};
}

std::vector<PlacedLight> stress_lantern_lights() {
  // Indexed by k % 4 in the same z-then-x order as the lantern materials above, so each light's
  // colour follows its cube's material in that cycle; the intensity is chosen per k.
  const std::array<glm::vec3, 4> colours{glm::vec3(40, 20, 7), glm::vec3(8, 40, 11), glm::vec3(40, 8, 8),
                                         glm::vec3(8, 29, 40)};
  const std::array<float, 9> intensity{0.015625f,  0.1015625f, 0.1015625f, 0.1015625f, 0.1015625f,
                                       0.09765625f, 0.046875f,  0.1015625f, 0.1015625f};
  std::vector<PlacedLight> out;
  std::uint32_t k = 0;
  for (std::int32_t z : {24, 64, 104})
    for (std::int32_t x : {24, 64, 104}) {
      // The centre of the 3 x 3 x 3 cube: 1.5 voxels in from its corner.
      const glm::vec3 world = scene_voxel_to_world({x, 44, z}) + glm::vec3(1.5f / 16.0f);
      out.push_back({world, Light{kLanternLightRadius, Color::linear(colours[k % 4]), intensity[k]}});
      ++k;
    }
  return out;
}

Spawned spawn_demo(ecs::World& world, const Palette& palette,
                   const kelvo_core::MaterialRegistry& registry, bool stress_lights) {
  std::vector<Placed> list = demo_models(palette, registry, stress_lights);
  const std::vector<PlacedLight> lights =
      stress_lights ? stress_lantern_lights() : std::vector<PlacedLight>{default_light()};

  Spawned out;
  out.models.reserve(list.size());
  for (Placed& placed : list) {
    const glm::vec3 pos = scene_voxel_to_world(placed.voxel);
    const ecs::Entity e = world.spawn(kelvo_core::Position{pos}, std::move(placed.model));
    out.models.emplace_back(e, pos);
  }

  // Row 24 has exactly as many models as there are lights.
  out.first_light_model = out.models.size() - lights.size();
  for (std::size_t j = 0; j < lights.size(); ++j) {
    const auto& [parent, parent_pos] = out.models[out.first_light_model + j];
    // The child's Position is an offset from its parent, so the light's world position minus the
    // carrier's world position is stored.
    out.lights.push_back(world.spawn_child(parent, kelvo_core::Position{lights[j].world - parent_pos},
                                           lights[j].light));
  }
  return out;
}

}  // namespace demo
}  // namespace kelvo
