/*
 * Keeps a greedy voxel mesh as six sets of per-slice quad lists, one per axis and face direction,
 * so single slices can be rebuilt from the live voxels. build meshes every slice once and fixes
 * the dimensions and origin; remesh_bricks later rebuilds only marked slices in place with the
 * same dim_, and quads concatenates all lists for upload. mask_ is scratch space reused by every
 * mesh_slice call.
 */
#include "render/passes/raster/slice_mesh.hpp"

#include <algorithm>

#include "platform/fatal.hpp"

namespace kelvo_render::raster {

SliceMesh SliceMesh::build(std::span<const std::uint32_t> voxels, glm::ivec3 dim, glm::vec3 origin) {
  SliceMesh m;
  m.dim_ = dim;
  m.origin_ = origin;
  // Non-positive dimensions give an empty mesh, and remesh_bricks on it returns 0.
  if (dim.x <= 0 || dim.y <= 0 || dim.z <= 0) return m;
  // Computed in 64 bits so the product of three int sides cannot overflow.
  const auto count = static_cast<std::uint64_t>(dim.x) * static_cast<std::uint64_t>(dim.y) *
                     static_cast<std::uint64_t>(dim.z);
  if (voxels.size() != count) kelvo::fatal("greedy mesh: voxel count does not match the dimensions");
  for (int d = 0; d < 3; ++d) {
    for (int k = 0; k < 2; ++k) {
      m.slices_[d][k].resize(static_cast<std::size_t>(dim[d]));
      for (int s = 0; s < dim[d]; ++s) m.mesh_slice(voxels, d, k == 0 ? -1 : 1, s);
    }
  }
  return m;
}

void SliceMesh::mesh_slice(std::span<const std::uint32_t> voxels, int d, int dir, int s) {
  // u and v are the two other axes in cyclic order: d = 2 gives u = 0 and v = 1.
  const int u = (d + 1) % 3, v = (d + 2) % 3;
  std::vector<QuadRec>& out = slices_[d][dir < 0 ? 0 : 1][static_cast<std::size_t>(s)];
  out.clear();
  face_mask(voxels, dim_, d, dir, s, mask_);
  emit_layer_quads(mask_, dim_[u], dim_[v], d, dir, s, origin_, out);
}

std::size_t SliceMesh::remesh_bricks(std::span<const std::uint32_t> voxels, std::span<const glm::ivec3> bricks) {
  if (bricks.empty() || dim_.x <= 0 || dim_.y <= 0 || dim_.z <= 0) return 0;
  // Each axis holds dim_[d] slice lists, so this product equals the voxel count build checked.
  if (voxels.size() != slices_[0][0].size() * slices_[1][0].size() * slices_[2][0].size())
    kelvo::fatal("greedy mesh: voxel count does not match the dimensions");
  std::size_t remeshed = 0;
  for (int d = 0; d < 3; ++d) {
    // A changed cell alters its own faces and the faces its two neighbours
    // along d turn towards it.
    std::vector<bool> touched(static_cast<std::size_t>(dim_[d]), false);
    for (const glm::ivec3& b : bricks) {
      // Brick index b covers cells b*kBrickEdge up to one short of (b+1)*kBrickEdge; the range
      // widens by one cell on each side and is clamped to the grid, so brick 0 starts at slice 0.
      const int lo = std::max(0, b[d] * kBrickEdge - 1);
      const int hi = std::min(dim_[d] - 1, b[d] * kBrickEdge + kBrickEdge);
      for (int s = lo; s <= hi; ++s) touched[static_cast<std::size_t>(s)] = true;
    }
    for (int s = 0; s < dim_[d]; ++s) {
      if (!touched[static_cast<std::size_t>(s)]) continue;
      mesh_slice(voxels, d, -1, s);
      mesh_slice(voxels, d, 1, s);
      // Both directions of a slice are rebuilt, so an interior brick costs 2*(kBrickEdge+2) slices
      // per axis, and a slice marked by overlapping bricks is rebuilt only once.
      remeshed += 2;
    }
  }
  return remeshed;
}

std::size_t SliceMesh::quad_count() const {
  std::size_t n = 0;
  for (const auto& axis : slices_)
    for (const auto& dir : axis)
      for (const auto& slice : dir) n += slice.size();
  return n;
}

std::vector<QuadRec> SliceMesh::quads() const {
  std::vector<QuadRec> out;
  out.reserve(quad_count());
  for (const auto& axis : slices_)
    for (const auto& dir : axis)
      for (const auto& slice : dir) out.insert(out.end(), slice.begin(), slice.end());
  return out;
}

}  // namespace kelvo_render::raster
