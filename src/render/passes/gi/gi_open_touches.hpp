// Which of a frame's cache touches trace a ray. A touch of a buried face
// (its neighbour along the normal is solid) keeps the slot's value, and most
// faces of surface voxels are buried. A CPU device runs every invocation of
// a vector through all of the update's straight-line code even when the
// lanes have left, so the update runs only over the touches of open faces,
// listed here on the host from a mask of open faces per list entry (made
// from the grid at start-up, refreshed where the scene sync changes cells).
// Pure host logic; main thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <glm/vec3.hpp>

#include "render/scene/grid.hpp"

namespace kelvo_render::gi {

// Bit f (+X -X +Y -Y +Z -Z) set when the neighbour of `c` across face f lies
// outside the grid or is empty; whether `c` itself is solid does not matter.
std::uint8_t open_face_mask(const VoxelGrid& grid, glm::ivec3 c);

// open_face_mask of every entry of the surface list.
std::vector<std::uint8_t> open_faces(const VoxelGrid& grid, std::span<const std::uint32_t> list);

// Re-reads the masks of the entries in or next to the changed bricks.
void refresh_open_faces(std::vector<std::uint8_t>& masks, std::span<const std::uint32_t> list,
                        const VoxelGrid& grid, std::span<const glm::ivec3> bricks);

// The touches t in [0, touches) of open faces, the sweep's slot of touch t
// being (cursor + t) mod 6 * masks.size(). Within every whole block of 48
// touches (six faces of eight entries) they are listed face by face, so a
// vector of eight lanes holds one face of eight voxels and its rays leave
// into one hemisphere; the touches after the last whole block in order.
std::vector<std::uint32_t> open_touches(std::span<const std::uint8_t> masks, std::uint32_t cursor,
                                        std::uint32_t touches);

}  // namespace kelvo_render::gi
