// The two light records of the engine core: `light::Light`, the
// component of a point-light entity (placed by its `Position`, usually relative
// to a parent model), and `DirectionalLight`, the sun resource that the
// time-of-day system rewrites every frame. Plain values, main
// thread; the renderer turns them into proxy lights.
#pragma once

#include <glm/vec3.hpp>

#include "core/materials.hpp"

namespace kelvo_core {

namespace light {

struct Light {
  float radius = 0.0f;  // world units
  Color color;
  float intensity = 0.0f;
  bool operator==(const Light&) const = default;
};

}  // namespace light

// Defaults are the application's start value.
struct DirectionalLight {
  glm::vec3 direction{0.0f, -1.0f, 0.0f};
  Color color = Color::gray(1.0f);
  float intensity = 1.0f;
  bool operator==(const DirectionalLight&) const = default;
};

}  // namespace kelvo_core
