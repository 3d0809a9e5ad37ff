// The greedy voxel mesh kept slice by slice, so that the raster front-end can
// re-mesh only the slices that changed bricks touch (the moving platform and
// the lantern) instead of the whole grid. Concatenating the slices in order
// gives exactly raster::greedy_mesh of the same voxels. Pure CPU; owned by the
// raster front-end on the main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <glm/vec3.hpp>

#include "render/scene/greedy_mesh.hpp"

namespace kelvo_render::raster {

class SliceMesh {
 public:
  // Meshes every slice of every axis and direction.
  static SliceMesh build(std::span<const std::uint32_t> voxels, glm::ivec3 dim, glm::vec3 origin);

  // Re-meshes, along each axis, the slices a change inside the given 4x4x4
  // bricks can alter: the bricks' own cells and one cell either side.
  // Returns the number of slices re-meshed (0 for no bricks).
  std::size_t remesh_bricks(std::span<const std::uint32_t> voxels, std::span<const glm::ivec3> bricks);

  // All quads in greedy_mesh order: axis, direction, slice, scan order.
  std::vector<QuadRec> quads() const;
  std::size_t quad_count() const;

 private:
  void mesh_slice(std::span<const std::uint32_t> voxels, int d, int dir, int s);
  std::vector<std::uint32_t> mask_;
  glm::ivec3 dim_{0};
  glm::vec3 origin_{0.0f};
  // [axis][0 for -1, 1 for +1][slice]
  std::vector<std::vector<QuadRec>> slices_[3][2];
};

}  // namespace kelvo_render::raster
