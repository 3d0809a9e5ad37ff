/*
 * Packs the grid's solidity into a bit mask padded by kSolidPad empty cells on every side, one row
 * of words per padded (y, z), with rows stored y fastest and then z. solid_bits builds the whole
 * mask. solid_rows repacks only the rows inside changed bricks and returns copy regions whose
 * destination offsets follow the same row order, so they land on the matching rows of a buffer
 * laid out by solid_bits.
 */
#include "render/passes/gi/gi_solid_bits.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <glm/common.hpp>

namespace kelvo_render::gi {

namespace {
struct Padded {
  std::uint32_t words_per_row;
  std::int32_t rows_y;  // padded rows along y
  std::int32_t rows_z;
};

Padded padded(glm::ivec3 dim) {
  return {solid_words_per_row(dim.x), std::max(dim.y, 0) + 2 * kSolidPad, std::max(dim.z, 0) + 2 * kSolidPad};
}

// Packs padded row (py, pz) into `out` (W words); rows of the padding stay
// empty.
void pack_row(const VoxelGrid& grid, std::uint32_t words_per_row, std::int32_t py, std::int32_t pz,
              std::uint32_t* out) {
  std::fill(out, out + words_per_row, 0u);
  const std::int32_t y = py - kSolidPad, z = pz - kSolidPad;
  if (y < 0 || z < 0 || y >= grid.dim.y || z >= grid.dim.z) return;
  const std::uint32_t* row = grid.voxels.data() + grid::lin_index(grid.dim, 0, y, z);
  for (std::uint32_t k = 0; k < words_per_row; ++k) {
    std::uint32_t word = 0;
    for (std::int32_t b = 0; b < 32; ++b) {
      // Bit b of word k stands for x = kSolidStride * k + b - kSolidPad; bits whose x falls
      // outside the grid, padding included, stay 0.
      const std::int32_t x = kSolidStride * static_cast<std::int32_t>(k) + b - kSolidPad;
      if (x >= 0 && x < grid.dim.x && row[x] != 0) word |= 1u << b;
    }
    out[k] = word;
  }
}
}  // namespace

std::uint32_t solid_words_per_row(std::int32_t dim_x) {
  if (dim_x <= 0) return 1;
  // Ceiling of dim_x / kSolidStride: dim_x = 2 * kSolidStride + 1 gives 3 words, and an empty row
  // still gets one word.
  return static_cast<std::uint32_t>((dim_x - 1) / kSolidStride + 1);
}

std::vector<std::uint32_t> solid_bits(const VoxelGrid& grid) {
  const Padded p = padded(grid.dim);
  std::vector<std::uint32_t> out(static_cast<std::size_t>(p.words_per_row) * static_cast<std::size_t>(p.rows_y) *
                                 static_cast<std::size_t>(p.rows_z));
  std::size_t at = 0;
  for (std::int32_t pz = 0; pz < p.rows_z; ++pz)
    for (std::int32_t py = 0; py < p.rows_y; ++py, at += p.words_per_row)
      pack_row(grid, p.words_per_row, py, pz, out.data() + at);
  // An empty grid still yields one zero word, so the mask never has size zero.
  if (out.empty()) out.push_back(0);
  return out;
}

SolidRows solid_rows(const VoxelGrid& grid, std::span<const glm::ivec3> bricks) {
  const Padded p = padded(grid.dim);
  std::set<std::pair<std::int32_t, std::int32_t>> rows;  // (pz, py): ascending row order
  for (const glm::ivec3 b : bricks) {
    const glm::ivec3 lo = glm::max(b * kBrickEdge, glm::ivec3(0));
    const glm::ivec3 hi = glm::min(b * kBrickEdge + kBrickEdge, grid.dim);
    // A brick wholly outside the grid along x has no cells; along y or z the empty ranges simply
    // skip the loops.
    if (hi.x <= lo.x) continue;
    for (std::int32_t z = lo.z; z < hi.z; ++z)
      for (std::int32_t y = lo.y; y < hi.y; ++y) rows.insert({z + kSolidPad, y + kSolidPad});
  }
  SolidRows out;
  const VkDeviceSize row_bytes = VkDeviceSize{p.words_per_row} * sizeof(std::uint32_t);
  for (const auto& [pz, py] : rows) {
    const std::size_t at = out.words.size();
    out.words.resize(at + p.words_per_row);
    pack_row(grid, p.words_per_row, py, pz, out.words.data() + at);
    // The destination row index py + pz * rows_y matches the order solid_bits writes rows in, and
    // the set keeps rows ascending and unique when bricks share them.
    const auto row = static_cast<VkDeviceSize>(py) + static_cast<VkDeviceSize>(pz) * static_cast<VkDeviceSize>(p.rows_y);
    out.regions.push_back({at * sizeof(std::uint32_t), row * row_bytes, row_bytes});
  }
  return out;
}

}  // namespace kelvo_render::gi
