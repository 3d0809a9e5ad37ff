// A reference voxel trace on the host: a plain voxel-by-voxel DDA in double
// precision with the GPU traces' stop rule, entry rule and axis tie-breaks,
// but no empty-space skipping and no iteration cap. The traversal tests
// compare traceVoxels, traceOpaque and traceShadow against it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <glm/glm.hpp>

#include "render/scene/grid.hpp"

namespace host_dda {

// Stop modes, as the shaders number them.
inline constexpr int kAnyVoxel = 0;  // traceVoxels
inline constexpr int kOpaque = 1;    // traceOpaque: passes glass
inline constexpr int kShadow = 2;    // traceShadow: emitters never occlude

struct HostHit {
  bool hit = false;
  std::uint32_t mat = 0;
  glm::ivec3 voxel{0};
  glm::ivec3 normal{0};
  double dist = 0.0;  // world units from the origin to the entry point
};

// Whether material handle m stops a trace in `mode`; `mats` is the packed
// material table (three vec4 per material).
inline bool stops_host(std::uint32_t m, int mode, const std::vector<glm::vec4>& mats) {
  if (m == 0) return false;
  if (mode == kAnyVoxel) return true;
  if (mode == kOpaque) return static_cast<std::uint32_t>(mats[m * 3 + 2].z) != 2u;
  const glm::vec4 e = mats[m * 3 + 1];
  return e.r + e.g + e.b <= 0.0f;
}

// The first voxel within max_dist world units of ro along rd that stops the
// trace in `mode`.
inline HostHit host_trace(const kelvo_render::VoxelGrid& g, const std::vector<glm::vec4>& mats, glm::vec3 ro,
                          glm::vec3 rd, double max_dist, int mode) {
  const double voxel = 1.0 / double(kelvo_render::kVoxelsPerUnit);
  HostHit out;
  const glm::dvec3 go = (glm::dvec3(ro) - glm::dvec3(g.origin)) / voxel;
  const glm::dvec3 gd = glm::normalize(glm::dvec3(rd));
  const glm::dvec3 dim(g.dim);
  double t_enter = -1e300, t_exit = 1e300;
  int enter_axis = 0;  // the face a ray from outside enters the grid through
  for (int a = 0; a < 3; ++a) {
    if (gd[a] == 0.0) {
      if (go[a] < 0.0 || go[a] > dim[a]) return out;
      continue;
    }
    double t0 = -go[a] / gd[a], t1 = (dim[a] - go[a]) / gd[a];
    if (std::min(t0, t1) > t_enter) enter_axis = a;
    t_enter = std::max(t_enter, std::min(t0, t1));
    t_exit = std::min(t_exit, std::max(t0, t1));
  }
  if (t_exit < std::max(t_enter, 0.0)) return out;
  const double t_end = std::min(t_exit, max_dist / voxel);
  double t = std::max(t_enter, 0.0) + 1e-4;
  const glm::dvec3 p = go + gd * t;
  glm::ivec3 v(glm::floor(p));
  glm::dvec3 t_max, t_delta;
  glm::ivec3 step;
  for (int a = 0; a < 3; ++a) {
    step[a] = gd[a] > 0 ? 1 : (gd[a] < 0 ? -1 : 0);
    t_max[a] = gd[a] == 0 ? 1e300 : t + (v[a] + (step[a] > 0 ? 1 : 0) - p[a]) / gd[a];
    t_delta[a] = gd[a] == 0 ? 1e300 : std::abs(1.0 / gd[a]);
  }
  // A ray that starts outside enters its first voxel through the grid's face.
  int axis = t_enter > 0.0 ? enter_axis : 0;
  for (;;) {
    if (t > t_end || !g.in_bounds(v)) return out;
    const std::uint32_t m = g.voxels[g.index(v)];
    if (stops_host(m, mode, mats)) {
      out.hit = true;
      out.mat = m;
      out.voxel = v;
      out.normal[axis] = -step[axis];
      out.dist = t * voxel;
      return out;
    }
    if (t_max.x < t_max.y && t_max.x < t_max.z) axis = 0;
    else if (t_max.y < t_max.z) axis = 1;
    else axis = 2;
    v[axis] += step[axis];
    t = t_max[axis];
    t_max[axis] += t_delta[axis];
  }
}

}  // namespace host_dda
