// Turns the dense voxel grid into a short list of axis-aligned rectangles for
// the raster front-end: every visible voxel face is found slice by slice and
// faces of one material that touch in a slice are merged greedily into
// rectangles. The quads go to the GPU as they are (mesh-shader path) or
// expanded into two triangles each (vertex path). Pure CPU, built once when the
// front-end is created, never per frame.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "render/scene/grid.hpp"

namespace kelvo_render::raster {

// One merged face as the mesh shader reads it (std430 struct of five vec4).
// Corners are world positions with w = 1, counter-clockwise about the normal;
// normal.w carries the material handle as a float, exact up to 2^24.
struct QuadRec {
  glm::vec4 corner[4];
  glm::vec4 normal;
};
static_assert(sizeof(QuadRec) == 80, "the mesh shader reads 80-byte quads");
static_assert(offsetof(QuadRec, corner) == 0);
static_assert(offsetof(QuadRec, normal) == 64);

// One triangle-list vertex, tightly packed (stride 28).
struct RVert {
  glm::vec3 pos;
  glm::vec3 nrm;
  std::uint32_t mat;
};
static_assert(sizeof(RVert) == 28, "the vertex input uses stride 28");
static_assert(offsetof(RVert, pos) == 0);
static_assert(offsetof(RVert, nrm) == 12);
static_assert(offsetof(RVert, mat) == 24);

// Fills `mask` (resized to du * dv, index j * du + i) with the material of each
// voxel of slice `s` along axis `d` whose face towards `dir` (-1 or +1) is
// visible, 0 elsewhere. A face is visible when its neighbour is empty or
// outside the grid; any non-zero voxel hides it, glass included. The axes
// u = (d + 1) % 3, v = (d + 2) % 3 index the mask. `voxels` must hold
// dim.x * dim.y * dim.z values and every dim must be positive.
void face_mask(std::span<const std::uint32_t> voxels, glm::ivec3 dim, int d, int dir, int s,
               std::vector<std::uint32_t>& mask);

// Cells equal to `m` from column i on in row j, at least 1 (the anchor).
int run_width(std::span<const std::uint32_t> mask, int du, int i, int j, std::uint32_t m);
// Rows from j on, at least 1, whose columns i .. i + w - 1 all equal `m`.
int run_height(std::span<const std::uint32_t> mask, int du, int dv, int i, int j, int w, std::uint32_t m);
// Zeroes the w x h block anchored at (i, j).
void clear_run(std::span<std::uint32_t> mask, int du, int i, int j, int w, int h);

// The four corners with w = 1, ordered so that cross(c1 - c0, c2 - c0) points
// along n: (p00, p10, p11, p01), or (p00, p01, p11, p10) when that order would
// face away from n.
std::array<glm::vec4, 4> wind_ccw(glm::vec3 p00, glm::vec3 p10, glm::vec3 p11, glm::vec3 p01, glm::vec3 n);

// Merges one slice's mask into rectangles in scan order (rows j, then columns
// i; each rectangle grows along u first, then along v) and appends one quad per
// rectangle. The mask is consumed (cleared as rectangles are taken).
void emit_layer_quads(std::span<std::uint32_t> mask, int du, int dv, int d, int dir, int s, glm::vec3 origin,
                      std::vector<QuadRec>& out);

// The whole mesh: axes X, Y, Z, then directions -1, +1, then slices, then scan
// order. Empty when any dimension is <= 0. Fatal "greedy mesh: voxel count does
// not match the dimensions" when `voxels` is not dim.x * dim.y * dim.z long.
std::vector<QuadRec> greedy_mesh(std::span<const std::uint32_t> voxels, glm::ivec3 dim, glm::vec3 origin);

// Six vertices per quad: c0, c1, c2, c0, c2, c3, each with the quad's normal
// and material.
std::vector<RVert> expand_quads(std::span<const QuadRec> quads);

// greedy_mesh of the grid's live voxels, expanded as expand_quads does.
std::vector<RVert> build_mesh(const VoxelGrid& grid);

}  // namespace kelvo_render::raster
