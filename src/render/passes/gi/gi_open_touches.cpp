#include "render/passes/gi/gi_open_touches.hpp"

#include <algorithm>

#include <glm/common.hpp>

namespace kelvo_render::gi {

std::uint8_t open_face_mask(const VoxelGrid& grid, glm::ivec3 c) {
  static constexpr glm::ivec3 kNormal[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
  std::uint8_t mask = 0;
  for (int f = 0; f < 6; ++f) {
    const glm::ivec3 n = c + kNormal[f];
    const bool inside = n.x >= 0 && n.y >= 0 && n.z >= 0 && n.x < grid.dim.x && n.y < grid.dim.y && n.z < grid.dim.z;
    if (!inside || grid.voxels[static_cast<std::size_t>(grid.index(n))] == 0)
      mask = static_cast<std::uint8_t>(mask | (1u << f));
  }
  return mask;
}

namespace {
glm::ivec3 cell_of(glm::ivec3 dim, std::uint32_t v) {
  const auto x = static_cast<std::uint32_t>(dim.x), y = static_cast<std::uint32_t>(dim.y);
  return {static_cast<int>(v % x), static_cast<int>(v / x % y), static_cast<int>(v / x / y)};
}
}  // namespace

std::vector<std::uint8_t> open_faces(const VoxelGrid& grid, std::span<const std::uint32_t> list) {
  std::vector<std::uint8_t> out;
  out.reserve(list.size());
  for (const std::uint32_t v : list) out.push_back(open_face_mask(grid, cell_of(grid.dim, v)));
  return out;
}

void refresh_open_faces(std::vector<std::uint8_t>& masks, std::span<const std::uint32_t> list,
                        const VoxelGrid& grid, std::span<const glm::ivec3> bricks) {
  if (masks.size() != list.size()) return;  // masks made for another list
  for (const glm::ivec3 b : bricks) {
    // A face's mask reads the cell next to it, so cells one beyond the
    // brick can change too.
    const glm::ivec3 lo = glm::max(b * kBrickEdge - 1, glm::ivec3(0));
    const glm::ivec3 hi = glm::min(b * kBrickEdge + kBrickEdge + 1, grid.dim);
    for (int z = lo.z; z < hi.z; ++z)
      for (int y = lo.y; y < hi.y; ++y) {
        if (hi.x <= lo.x) continue;
        const auto first = static_cast<std::uint32_t>(grid::lin_index(grid.dim, lo.x, y, z));
        const auto last = static_cast<std::uint32_t>(grid::lin_index(grid.dim, hi.x - 1, y, z));
        for (auto it = std::lower_bound(list.begin(), list.end(), first); it != list.end() && *it <= last; ++it) {
          const auto e = static_cast<std::size_t>(it - list.begin());
          masks[e] = open_face_mask(grid, cell_of(grid.dim, *it));
        }
      }
  }
}

std::vector<std::uint32_t> open_touches(std::span<const std::uint8_t> masks, std::uint32_t cursor,
                                        std::uint32_t touches) {
  std::vector<std::uint32_t> out;
  const std::uint64_t entries = masks.size();
  if (entries == 0) return out;
  const std::uint64_t total = 6 * entries;
  // Written without branches: every touch is stored and the end moves on
  // only past open ones (whether a face is open is no pattern a branch
  // predictor can learn).
  out.resize(touches);
  std::size_t n = 0;
  // Whether the 48 slots from `slot` are open, bit i for slot + i (mod
  // total): the masks of the nine entries they reach side by side, six bits
  // each, so a block costs one division instead of one per touch.
  auto window = [&](std::uint64_t slot) {
    std::uint64_t e = slot / 6;
    std::uint64_t bits = 0;
    for (std::uint64_t i = 0; i < 9; ++i, e = e + 1 == entries ? 0 : e + 1) bits |= std::uint64_t{masks[e]} << (6 * i);
    return bits >> (slot - 6 * (slot / 6));
  };
  std::uint64_t slot = cursor % total;  // the slot of touch `block`
  const std::uint64_t whole = touches / 48 * 48;
  for (std::uint64_t block = 0; block < whole; block += 48) {
    const std::uint64_t bits = window(slot);
    for (std::uint64_t f = 0; f < 6; ++f)
      for (std::uint64_t k = 0; k < 8; ++k) {
        out[n] = static_cast<std::uint32_t>(block + 6 * k + f);
        n += (bits >> (6 * k + f)) & 1u;
      }
    slot += 48;
    if (slot >= total) slot -= total;
  }
  if (whole < touches) {
    const std::uint64_t bits = window(slot);
    for (std::uint64_t t = whole; t < touches; ++t) {
      out[n] = static_cast<std::uint32_t>(t);
      n += (bits >> (t - whole)) & 1u;
    }
  }
  out.resize(n);
  return out;
}

}  // namespace kelvo_render::gi
