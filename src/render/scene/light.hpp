// Proxy lights and the caustic aim. `LightState` is the
// application resource that carries the point lights as the shaders sample
// them (collected from the light entities each frame, sorted by entity index,
// with a flag telling the renderer that the list changed) and the caustic aim
// sphere that bounds every dielectric voxel. The scene set-up runs
// `sys_collect_lights` and `sys_seed_caustic` once at start-up; the frame
// schedule runs `sys_collect_lights` in FrameStage::Resize after the voxel
// mutations. The renderer uploads the list (two vec4 per light plus the
// unnormalised power distribution) at start-up and whenever `dirty` is set.
// Main thread only.
#pragma once

#include <span>
#include <vector>

#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "core/light.hpp"
#include "platform/ecs/system.hpp"

namespace kelvo_render {

class VoxelGrid;

// One light as the shaders see it. Equality is exact on all eight numbers (a
// NaN is never equal), which is what keeps an unchanged scene from being
// re-uploaded.
struct ProxyLight {
  glm::vec3 pos{0.0f};    // world position
  float radius = 0.0f;    // world units
  glm::vec3 color{0.0f};  // linear RGB
  float intensity = 0.0f;

  static ProxyLight from_light(glm::vec3 position, const kelvo_core::light::Light& light);
  // ((0.2126 r + 0.7152 g) + 0.0722 b) * intensity on the linear colour.
  float luminous_power() const;
  bool operator==(const ProxyLight&) const = default;
};

// The GPU packing of a list of proxy lights.
struct ProxySlice {
  std::span<const ProxyLight> lights;

  // Two vec4 per light: (pos, radius), (color, intensity). Empty for no
  // lights; the uploaders store two zero vec4 instead.
  std::vector<glm::vec4> shader_data() const;
  // The inclusive running sum of the lights' luminous power in list order,
  // not normalised (the last entry is the total). Empty for no lights; the
  // uploaders store a single 0.0 instead.
  std::vector<float> power_cdf() const;
};

struct LightState {
  std::vector<ProxyLight> nee_lights;  // sorted by light entity index
  bool dirty = false;                  // nee_lights changed since the renderer last took it
  glm::vec4 caustic_aim{0.0f};         // centre xyz, radius; zero without dielectric voxels

  ProxySlice slice() const { return ProxySlice{nee_lights}; }
  std::vector<glm::vec4> shader_data() const { return slice().shader_data(); }
  std::vector<float> power_cdf() const { return slice().power_cdf(); }
};

namespace light {

// Rebuilds the list from every entity with AbsolutePosition and a
// light::Light; replaces it and sets `dirty` only when it differs.
void sys_collect_lights(ecs::Sys& s);
// The sphere around every dielectric voxel's centre, radius grown by one
// voxel edge; (0, 0, 0, 0) without such voxels. Fatal (index out of range)
// for a handle outside the registry.
glm::vec4 caustic_aim(const VoxelGrid& grid);
// Whether changes in the 4x4x4 bricks `bricks` may have moved the aim
// sphere `aim`: some brick now holds a dielectric voxel, or overlaps the
// sphere (glass may have left it; the sphere bounds every glass voxel the
// aim was computed from). Cheap: only the changed bricks are read.
bool aim_may_change(const VoxelGrid& grid, std::span<const glm::ivec3> bricks, glm::vec4 aim);
// caustic_aim = caustic_aim(grid); `dirty` untouched. Start-up only.
void sys_seed_caustic(ecs::Sys& s);

}  // namespace light
}  // namespace kelvo_render
