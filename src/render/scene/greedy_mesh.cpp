#include "render/scene/greedy_mesh.hpp"

#include <algorithm>

#include <glm/geometric.hpp>

#include "platform/fatal.hpp"

namespace kelvo_render::raster {

namespace {

// Linear-index step of one cell along each axis, in 64 bits so that index
// arithmetic on caller-supplied dimensions cannot wrap.
std::array<std::int64_t, 3> strides(glm::ivec3 dim) {
  return {1, static_cast<std::int64_t>(dim.x), static_cast<std::int64_t>(dim.x) * dim.y};
}

}  // namespace

void face_mask(std::span<const std::uint32_t> voxels, glm::ivec3 dim, int d, int dir, int s,
               std::vector<std::uint32_t>& mask) {
  const int u = (d + 1) % 3, v = (d + 2) % 3;
  const int du = dim[u], dv = dim[v], dd = dim[d];
  mask.assign(static_cast<std::size_t>(du) * static_cast<std::size_t>(dv), 0u);
  const auto st = strides(dim);
  // A neighbour beyond the grid counts as empty, so boundary faces are kept.
  const bool neighbour_inside = s + dir >= 0 && s + dir < dd;
  const std::int64_t slice_base = static_cast<std::int64_t>(s) * st[d];
  const std::int64_t nstep = dir * st[d];
  const auto cell = [&](int i, int j) {
    const std::int64_t idx = slice_base + static_cast<std::int64_t>(i) * st[u] + static_cast<std::int64_t>(j) * st[v];
    const std::uint32_t m = voxels[static_cast<std::size_t>(idx)];
    if (m == 0) return;
    if (neighbour_inside && voxels[static_cast<std::size_t>(idx + nstep)] != 0) return;
    mask[static_cast<std::size_t>(j) * du + i] = m;
  };
  // Walk the slice with the inner loop along the smaller voxel stride: for
  // Y slices v is the contiguous X axis, and striding through whole Z planes
  // in the inner loop would miss the cache on every voxel.
  if (st[u] <= st[v]) {
    for (int j = 0; j < dv; ++j)
      for (int i = 0; i < du; ++i) cell(i, j);
  } else {
    for (int i = 0; i < du; ++i)
      for (int j = 0; j < dv; ++j) cell(i, j);
  }
}

int run_width(std::span<const std::uint32_t> mask, int du, int i, int j, std::uint32_t m) {
  const std::size_t row = static_cast<std::size_t>(j) * du;
  int w = 1;
  while (i + w < du && mask[row + i + w] == m) ++w;
  return w;
}

int run_height(std::span<const std::uint32_t> mask, int du, int dv, int i, int j, int w, std::uint32_t m) {
  int h = 1;
  while (j + h < dv) {
    const std::size_t row = static_cast<std::size_t>(j + h) * du + i;
    bool all = true;
    for (int k = 0; k < w; ++k) {
      if (mask[row + k] != m) {
        all = false;
        break;
      }
    }
    if (!all) break;
    ++h;
  }
  return h;
}

void clear_run(std::span<std::uint32_t> mask, int du, int i, int j, int w, int h) {
  for (int r = 0; r < h; ++r) {
    const std::size_t row = static_cast<std::size_t>(j + r) * du + i;
    std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>(row), w, 0u);
  }
}

std::array<glm::vec4, 4> wind_ccw(glm::vec3 p00, glm::vec3 p10, glm::vec3 p11, glm::vec3 p01, glm::vec3 n) {
  if (glm::dot(glm::cross(p10 - p00, p11 - p00), n) < 0.0f) {
    return {glm::vec4(p00, 1.0f), glm::vec4(p01, 1.0f), glm::vec4(p11, 1.0f), glm::vec4(p10, 1.0f)};
  }
  return {glm::vec4(p00, 1.0f), glm::vec4(p10, 1.0f), glm::vec4(p11, 1.0f), glm::vec4(p01, 1.0f)};
}

void emit_layer_quads(std::span<std::uint32_t> mask, int du, int dv, int d, int dir, int s, glm::vec3 origin,
                      std::vector<QuadRec>& out) {
  const int u = (d + 1) % 3, v = (d + 2) % 3;
  // Dividing by the voxel count per unit (a power of two) keeps every corner
  // an exact multiple of the voxel edge relative to the origin's float.
  const float plane = origin[d] + static_cast<float>(dir > 0 ? s + 1 : s) / kVoxelsPerUnit;
  const auto at = [&](int a, int b) {
    glm::vec3 p;
    p[d] = plane;
    p[u] = origin[u] + static_cast<float>(a) / kVoxelsPerUnit;
    p[v] = origin[v] + static_cast<float>(b) / kVoxelsPerUnit;
    return p;
  };
  glm::vec3 n(0.0f);
  n[d] = static_cast<float>(dir);
  for (int j = 0; j < dv; ++j) {
    for (int i = 0; i < du;) {
      const std::uint32_t m = mask[static_cast<std::size_t>(j) * du + i];
      if (m == 0) {
        ++i;
        continue;
      }
      const int w = run_width(mask, du, i, j, m);
      const int h = run_height(mask, du, dv, i, j, w, m);
      clear_run(mask, du, i, j, w, h);
      const auto c = wind_ccw(at(i, j), at(i + w, j), at(i + w, j + h), at(i, j + h), n);
      out.push_back(QuadRec{{c[0], c[1], c[2], c[3]}, glm::vec4(n, static_cast<float>(m))});
      i += w;
    }
  }
}

std::vector<QuadRec> greedy_mesh(std::span<const std::uint32_t> voxels, glm::ivec3 dim, glm::vec3 origin) {
  std::vector<QuadRec> out;
  // Every axis's slices span all three dimensions, so one empty or negative
  // dimension leaves nothing to mesh.
  if (dim.x <= 0 || dim.y <= 0 || dim.z <= 0) return out;
  const auto count = static_cast<std::uint64_t>(dim.x) * static_cast<std::uint64_t>(dim.y) *
                     static_cast<std::uint64_t>(dim.z);
  // A short array would be read out of bounds; a long one means the caller's
  // dimensions describe another grid.
  if (voxels.size() != count) kelvo::fatal("greedy mesh: voxel count does not match the dimensions");
  std::vector<std::uint32_t> mask;  // one allocation per slice shape, reused
  for (int d = 0; d < 3; ++d) {
    const int u = (d + 1) % 3, v = (d + 2) % 3;
    for (int dir : {-1, 1}) {
      for (int s = 0; s < dim[d]; ++s) {
        face_mask(voxels, dim, d, dir, s, mask);
        emit_layer_quads(mask, dim[u], dim[v], d, dir, s, origin, out);
      }
    }
  }
  return out;
}

std::vector<RVert> expand_quads(std::span<const QuadRec> quads) {
  std::vector<RVert> verts;
  verts.reserve(quads.size() * 6);
  for (const QuadRec& q : quads) {
    const glm::vec3 nrm(q.normal);
    const auto mat = static_cast<std::uint32_t>(q.normal.w);
    for (int k : {0, 1, 2, 0, 2, 3}) verts.push_back(RVert{glm::vec3(q.corner[k]), nrm, mat});
  }
  return verts;
}

std::vector<RVert> build_mesh(const VoxelGrid& grid) {
  return expand_quads(greedy_mesh(grid.voxels, grid.dim, grid.origin));
}

}  // namespace kelvo_render::raster
