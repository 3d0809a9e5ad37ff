// The packed solid cells the cache prefilter reads: every cell's window of
// five along x found in one word at the documented place (grid widths on and
// around a word's stride), the padding empty, and the rows packed again after
// a change landing exactly where a fresh packing has them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "render/passes/gi/gi_materials_fixture.hpp"
#include "render/passes/gi/gi_solid_bits.hpp"

using namespace kelvo_render;
using gi_test::two_materials;

namespace {

// A scattered pattern that fills about a third of the cells.
VoxelGrid scattered(glm::ivec3 dim) {
  VoxelGrid g(dim, glm::vec3(0.0f), two_materials());
  for (int z = 0; z < dim.z; ++z)
    for (int y = 0; y < dim.y; ++y)
      for (int x = 0; x < dim.x; ++x)
        if ((x * 7 + y * 13 + z * 5) % 3 == 0) g.voxels[g.index({x, y, z})] = 1 + (x & 1);
  return g;
}

bool solid(const VoxelGrid& g, glm::ivec3 c) {
  const bool inside = c.x >= 0 && c.y >= 0 && c.z >= 0 && c.x < g.dim.x && c.y < g.dim.y && c.z < g.dim.z;
  return inside && g.voxels[g.index(c)] != 0;
}

TEST(GiSolidBits, EveryCellsNeighbourhoodReadsFromOneWordPerRow) {
  for (const int width : {1, 27, 28, 29, 60}) {
    SCOPED_TRACE("width " + std::to_string(width));
    const VoxelGrid g = scattered({width, 3, 2});
    const std::vector<std::uint32_t> bits = gi::solid_bits(g);
    const std::uint32_t w = gi::solid_words_per_row(width);
    const int rows_y = 3 + 2 * gi::kSolidPad, rows_z = 2 + 2 * gi::kSolidPad;
    ASSERT_EQ(bits.size(), std::size_t{w} * rows_y * rows_z);
    // Cells within two of a grid cell along every axis, the grid's outside
    // reading as empty, as the shader addresses them.
    for (int z = 0; z < g.dim.z; ++z)
      for (int y = 0; y < g.dim.y; ++y)
        for (int x = 0; x < width; ++x)
          for (int dz = -2; dz <= 2; ++dz)
            for (int dy = -2; dy <= 2; ++dy) {
              const int row = (y + dy + gi::kSolidPad) + (z + dz + gi::kSolidPad) * rows_y;
              const std::uint32_t word = bits[static_cast<std::size_t>(row) * w + x / gi::kSolidStride];
              for (int dx = -2; dx <= 2; ++dx) {
                const bool bit = (word >> (x % gi::kSolidStride + dx + gi::kSolidPad)) & 1u;
                ASSERT_EQ(bit, solid(g, {x + dx, y + dy, z + dz})) << x << " " << y << " " << z << " +" << dx
                                                                     << " " << dy << " " << dz;
              }
            }
  }
  // A grid without cells still packs into a bindable buffer, all padding.
  const std::vector<std::uint32_t> none = gi::solid_bits(VoxelGrid({0, 0, 0}, glm::vec3(0.0f), two_materials()));
  EXPECT_FALSE(none.empty());
  EXPECT_EQ(std::count(none.begin(), none.end(), 0u), static_cast<std::ptrdiff_t>(none.size()));
}

TEST(GiSolidBits, ChangedRowsLandWhereAFreshPackingHasThem) {
  VoxelGrid g = scattered({40, 8, 8});  // bricks 10 x 2 x 2, two words a row
  std::vector<std::uint8_t> packed = [&] {
    const std::vector<std::uint32_t> b = gi::solid_bits(g);
    std::vector<std::uint8_t> bytes(b.size() * 4);
    std::memcpy(bytes.data(), b.data(), bytes.size());
    return bytes;
  }();
  // A cell appears in brick (9, 1, 0), the last along x (clamped to the
  // grid's 40 cells), one goes in brick (0, 0, 1).
  g.voxels[g.index({39, 5, 2})] = 1;
  g.voxels[g.index({0, 0, 4})] = 0;
  g.voxels[g.index({1, 0, 4})] = 1;
  const std::vector<glm::ivec3> bricks = {{9, 1, 0}, {0, 0, 1}, {9, 1, 0}};
  const gi::SolidRows rows = gi::solid_rows(g, bricks);
  EXPECT_EQ(rows.regions.size(), 32u) << "four by four rows per brick, each once";
  for (const VkBufferCopy& r : rows.regions) {
    ASSERT_LE(r.dstOffset + r.size, packed.size());
    std::memcpy(packed.data() + r.dstOffset, reinterpret_cast<const std::uint8_t*>(rows.words.data()) + r.srcOffset,
                r.size);
  }
  const std::vector<std::uint32_t> fresh = gi::solid_bits(g);
  ASSERT_EQ(packed.size(), fresh.size() * 4);
  EXPECT_EQ(std::memcmp(packed.data(), fresh.data(), packed.size()), 0);
}

}  // namespace
