/*
 * Turns light components into the shader's proxy lights and packs them as vec4 pairs plus a
 * running power sum. Each frame `sys_collect_lights` rebuilds the list and stores it in
 * `LightState` only when it differs. `caustic_aim` scans the whole grid for dielectric voxels and
 * bounds them with a sphere. `aim_may_change` rereads only changed bricks to decide whether that
 * sphere needs recomputing.
 */
#include "render/scene/light.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include <glm/common.hpp>
#include <glm/vector_relational.hpp>

#include "core/spatial.hpp"
#include "render/scene/grid.hpp"

namespace kelvo_render {

ProxyLight ProxyLight::from_light(glm::vec3 position, const kelvo_core::light::Light& light) {
  return ProxyLight{position, light.radius, light.color.to_linear(), light.intensity};
}

float ProxyLight::luminous_power() const {
  // The standard Rec. 709 luminance weights, applied to the linear colour and scaled by intensity.
  return ((0.2126f * color.r + 0.7152f * color.g) + 0.0722f * color.b) * intensity;
}

std::vector<glm::vec4> ProxySlice::shader_data() const {
  std::vector<glm::vec4> out;
  out.reserve(lights.size() * 2);
  for (const ProxyLight& l : lights) {
    out.emplace_back(l.pos, l.radius);
    out.emplace_back(l.color, l.intensity);
  }
  return out;
}

// Powers 2, 3, 5 give 2, 5, 10, so a sample in [0, 10) chooses a light by where it falls.
std::vector<float> ProxySlice::power_cdf() const {
  std::vector<float> out;
  out.reserve(lights.size());
  float sum = 0.0f;
  for (const ProxyLight& l : lights) {
    sum += l.luminous_power();
    out.push_back(sum);
  }
  return out;
}

namespace light {

void sys_collect_lights(ecs::Sys& s) {
  struct Found {
    std::uint32_t index;
    ProxyLight light;
  };
  std::vector<Found> found;
  for (ecs::Entity e : s.query<kelvo_core::AbsolutePosition, kelvo_core::light::Light>())
    found.push_back({e.index, ProxyLight::from_light(s.world.get<kelvo_core::AbsolutePosition>(e)->value,
                                                     *s.world.get<kelvo_core::light::Light>(e))});
  // The comparison below depends on order, so sorting by entity index makes it compare content.
  // Without the sort, a change in query order alone would look like a new list.
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.index < b.index; });

  std::vector<ProxyLight> next;
  next.reserve(found.size());
  for (const Found& f : found) next.push_back(f.light);

  ecs::ResMut<LightState> state = s.res_mut<LightState>();
  // Read without marking: an unchanged list leaves the resource untouched.
  if (state.get().nee_lights == next) return;
  state->nee_lights = std::move(next);
  // Only set here; nothing in this function clears it.
  state->dirty = true;
}

// Works in two passes. The first takes the mean of the dielectric voxel centres. The second finds
// the largest centre distance from that mean. Cells (0,0,0) and (2,0,0) at origin 0 give centre
// 1.5/16, distance 1/16 and radius 2/16.
glm::vec4 caustic_aim(const VoxelGrid& grid) {
  // Per-material flag, so the scan does one lookup per voxel; a handle
  // outside the registry is the registry's own fatal index error.
  std::vector<char> dielectric(grid.materials.size(), 0);
  // Handle 0 means empty and stays 0, so the table starts at 1.
  for (std::size_t m = 1; m < dielectric.size(); ++m) dielectric[m] = grid.materials.get(m).is_dielectric();
  auto is_glass = [&](std::uint32_t h) {
    if (h >= dielectric.size()) return grid.materials.is_dielectric_id(h);  // fatal
    return dielectric[h] != 0;
  };

  const float inv = 1.0f / kVoxelsPerUnit;
  auto centre_of = [&](std::int32_t x, std::int32_t y, std::int32_t z) {
    return grid.origin + (glm::vec3(x, y, z) + 0.5f) * inv;
  };

  glm::vec3 sum(0.0f);
  std::size_t count = 0;
  // i advances in the same z, y, x order as the linear index, so voxels[i] is cell (x, y, z)
  // without calling index().
  std::size_t i = 0;
  for (std::int32_t z = 0; z < grid.dim.z; ++z)
    for (std::int32_t y = 0; y < grid.dim.y; ++y)
      for (std::int32_t x = 0; x < grid.dim.x; ++x, ++i) {
        const std::uint32_t h = grid.voxels[i];
        if (h == 0 || !is_glass(h)) continue;
        sum += centre_of(x, y, z);
        ++count;
      }
  // A zero w also tells aim_may_change that there is no sphere to test.
  if (count == 0) return glm::vec4(0.0f);

  const glm::vec3 centre = sum / static_cast<float>(count);
  float max_d2 = 0.0f;
  i = 0;
  for (std::int32_t z = 0; z < grid.dim.z; ++z)
    for (std::int32_t y = 0; y < grid.dim.y; ++y)
      for (std::int32_t x = 0; x < grid.dim.x; ++x, ++i) {
        const std::uint32_t h = grid.voxels[i];
        if (h == 0 || !is_glass(h)) continue;
        const glm::vec3 d = centre_of(x, y, z) - centre;
        max_d2 = std::max(max_d2, d.x * d.x + d.y * d.y + d.z * d.z);
      }
  // Adding one voxel edge covers each voxel's whole cube, since a corner lies only about 0.87 edge
  // from its centre.
  return glm::vec4(centre, std::sqrt(std::max(max_d2, 0.0f)) + inv);
}

bool aim_may_change(const VoxelGrid& grid, std::span<const glm::ivec3> bricks, glm::vec4 aim) {
  const float inv = 1.0f / kVoxelsPerUnit;
  const glm::vec3 centre(aim);
  for (const glm::ivec3& b : bricks) {
    // Bricks overhanging the grid are clipped, and a brick lying wholly outside is skipped by the
    // empty-range test.
    const glm::ivec3 lo = glm::max(b * kBrickEdge, glm::ivec3(0));
    const glm::ivec3 hi = glm::min(b * kBrickEdge + kBrickEdge, grid.dim);
    if (glm::any(glm::greaterThanEqual(lo, hi))) continue;
    if (aim.w > 0.0f) {
      // Distance from the centre to the brick's box.
      const glm::vec3 bmin = grid.origin + glm::vec3(lo) * inv, bmax = grid.origin + glm::vec3(hi) * inv;
      // Per-axis distance outside the box is zero on axes where the centre lies within it, so a
      // centre inside the brick gives distance 0.
      const glm::vec3 d = glm::max(glm::max(bmin - centre, centre - bmax), glm::vec3(0.0f));
      if (d.x * d.x + d.y * d.y + d.z * d.z <= aim.w * aim.w) return true;
    }
    // A brick away from the sphere can still gain glass, so its up to 64 cells are scanned.
    for (std::int32_t z = lo.z; z < hi.z; ++z)
      for (std::int32_t y = lo.y; y < hi.y; ++y)
        for (std::int32_t x = lo.x; x < hi.x; ++x) {
          const std::uint32_t h = grid.voxels[grid.index(glm::ivec3(x, y, z))];
          if (h != 0 && grid.materials.is_dielectric_id(h)) return true;
        }
  }
  return false;
}

void sys_seed_caustic(ecs::Sys& s) {
  const glm::vec4 aim = caustic_aim(s.res<VoxelGrid>());
  s.res_mut<LightState>()->caustic_aim = aim;
}

}  // namespace light
}  // namespace kelvo_render
