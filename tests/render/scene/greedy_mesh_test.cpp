/*
 * Tests the greedy mesher, which turns a dense grid of material handles into axis-aligned quads,
 * and its expansion into triangle vertices. Box holds a grid in the mesher's linear order. decode
 * maps a quad back to its axis, direction, slice and half-open cell rectangle using the 1/16 voxel
 * edge. visible_faces is the reference set of exposed voxel faces. expect_covers_exactly checks
 * that the decoded quads tile exactly that set with matching materials, in axis, direction and
 * slice order. The other tests pin the record layouts, winding, single-slice merge rules, face
 * masks, edge inputs and a large world.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <tuple>
#include <vector>

#include <glm/geometric.hpp>

#include "render/scene/greedy_mesh.hpp"
#include "render/scene/grid.hpp"

namespace {

using kelvo_render::VoxelGrid;
using kelvo_render::raster::QuadRec;
using kelvo_render::raster::RVert;
namespace raster = kelvo_render::raster;

constexpr std::uint32_t kStone = 1, kRed = 2, kGlass = 3, kGreen = 4;

// A dense box of handles with the grid's linear order.
struct Box {
  glm::ivec3 dim;
  std::vector<std::uint32_t> v;
  explicit Box(glm::ivec3 d) : dim(d), v(static_cast<std::size_t>(d.x) * d.y * d.z, 0u) {}
  // Index (z × dim.y + y) × dim.x + x: x varies fastest, then y, then z.
  std::uint32_t& at(int x, int y, int z) { return v[(static_cast<std::size_t>(z) * dim.y + y) * dim.x + x]; }
  std::uint32_t get(int x, int y, int z) const {
    return v[(static_cast<std::size_t>(z) * dim.y + y) * dim.x + x];
  }
  bool solid(int x, int y, int z) const {
    // Cells outside the box count as empty, so faces on the grid boundary are visible.
    return x >= 0 && y >= 0 && z >= 0 && x < dim.x && y < dim.y && z < dim.z && get(x, y, z) != 0;
  }
  std::vector<QuadRec> mesh(glm::vec3 origin = glm::vec3(0.0f)) const { return raster::greedy_mesh(v, dim, origin); }
};

// A quad read back into grid terms: axis, direction, slice and the covered
// cell rectangle along u and v.
struct Decoded {
  int d, dir, s;
  int u0, u1, v0, v1;  // half-open cell ranges
  std::uint32_t mat;
};

// World to cell: the voxel edge is 1/16, so the offset from the origin is scaled by 16 and
// rounded. For example, origin 0.5 and world 0.5625 give 1.
int cell_of(float world, float origin) { return static_cast<int>(std::lround((world - origin) * 16.0f)); }

Decoded decode(const QuadRec& q, glm::vec3 origin) {
  Decoded r{};
  for (int a = 0; a < 3; ++a) {
    if (q.normal[a] != 0.0f) {
      r.d = a;
      r.dir = q.normal[a] > 0.0f ? 1 : -1;
    }
  }
  // u and v are the next two axes in cyclic order; for example, d = Z gives u = X and v = Y.
  const int u = (r.d + 1) % 3, v = (r.d + 2) % 3;
  const int plane = cell_of(q.corner[0][r.d], origin[r.d]);
  // A + face lies on the voxel's far plane, so plane p belongs to voxel p-1. A - face lies on the
  // voxel's near plane, so it belongs to voxel p.
  r.s = r.dir > 0 ? plane - 1 : plane;
  // The minimums start high and the maximums low so the corners set the bounds. The far corners
  // lie on the next cell boundary, which makes the ranges half-open.
  r.u0 = r.v0 = 1 << 30;
  r.u1 = r.v1 = -(1 << 30);
  for (const auto& c : q.corner) {
    r.u0 = std::min(r.u0, cell_of(c[u], origin[u]));
    r.u1 = std::max(r.u1, cell_of(c[u], origin[u]));
    r.v0 = std::min(r.v0, cell_of(c[v], origin[v]));
    r.v1 = std::max(r.v1, cell_of(c[v], origin[v]));
  }
  // The material handle travels in normal.w as a float.
  r.mat = static_cast<std::uint32_t>(q.normal.w);
  return r;
}

// Every structural promise of one quad: a flat axis-aligned rectangle with
// w = 1 corners, a unit axis normal, counter-clockwise about that normal.
void expect_well_formed(const QuadRec& q, glm::vec3 origin) {
  int nonzero = 0;
  for (int a = 0; a < 3; ++a) {
    if (q.normal[a] != 0.0f) {
      ++nonzero;
      EXPECT_EQ(std::fabs(q.normal[a]), 1.0f);
    }
  }
  ASSERT_EQ(nonzero, 1);
  const Decoded r = decode(q, origin);
  for (const auto& c : q.corner) {
    EXPECT_EQ(c.w, 1.0f);
    // All corners share the coordinate along the normal, so the quad is flat.
    EXPECT_EQ(c[r.d], q.corner[0][r.d]);
  }
  const glm::vec3 c0(q.corner[0]), c1(q.corner[1]), c2(q.corner[2]), c3(q.corner[3]);
  const glm::vec3 n(q.normal);
  // Both triangles, (0,1,2) and (0,2,3), must face along the normal. This is the counter-clockwise
  // winding about it.
  EXPECT_GT(glm::dot(glm::cross(c1 - c0, c2 - c0), n), 0.0f);
  EXPECT_GT(glm::dot(glm::cross(c2 - c0, c3 - c0), n), 0.0f);
  EXPECT_GT(r.u1, r.u0);
  EXPECT_GT(r.v1, r.v0);
}

using FaceKey = std::tuple<int, int, int, int, int>;  // d, dir, x, y, z

// The reference: every voxel face whose neighbour along the normal is empty
// or outside the grid, with the voxel's material.
std::map<FaceKey, std::uint32_t> visible_faces(const Box& b) {
  std::map<FaceKey, std::uint32_t> faces;
  for (int z = 0; z < b.dim.z; ++z)
    for (int y = 0; y < b.dim.y; ++y)
      for (int x = 0; x < b.dim.x; ++x) {
        if (!b.solid(x, y, z)) continue;
        for (int d = 0; d < 3; ++d)
          for (int dir : {-1, 1}) {
            glm::ivec3 n(x, y, z);
            n[d] += dir;
            // Only empty neighbours expose a face. A voxel of a different material still hides it.
            if (!b.solid(n.x, n.y, n.z)) faces[{d, dir, x, y, z}] = b.get(x, y, z);
          }
      }
  return faces;
}

// The mesh covers exactly the visible faces, each once, with its own
// material, and the quads come grouped by axis, direction and slice.
void expect_covers_exactly(const Box& b, const std::vector<QuadRec>& quads, glm::vec3 origin) {
  auto want = visible_faces(b);
  std::map<FaceKey, std::uint32_t> got;
  // Starts below every real key (dir -2), so the first quad passes the order check.
  std::tuple<int, int, int> last{-1, -2, -1};
  for (const QuadRec& q : quads) {
    expect_well_formed(q, origin);
    const Decoded r = decode(q, origin);
    const std::tuple<int, int, int> key{r.d, r.dir, r.s};
    EXPECT_LE(last, key) << "quads out of axis/direction/slice order";
    last = key;
    const int u = (r.d + 1) % 3, v = (r.d + 2) % 3;
    for (int a = r.u0; a < r.u1; ++a)
      for (int c = r.v0; c < r.v1; ++c) {
        glm::ivec3 p;
        // Expands the rectangle back into per-voxel faces. Coverage lands on the voxel layer s,
        // not on the plane index.
        p[r.d] = r.s;
        p[u] = a;
        p[v] = c;
        const FaceKey k{r.d, r.dir, p.x, p.y, p.z};
        EXPECT_EQ(got.count(k), 0u) << "face covered twice";
        got[k] = r.mat;
      }
  }
  // Map equality rules out missing faces, extra faces and wrong materials at once.
  EXPECT_EQ(got, want);
}

std::uint64_t fnv1a(const void* data, std::size_t n, std::uint64_t h = 0xcbf29ce484222325ull) {
  const auto* p = static_cast<const unsigned char*>(data);
  // Byte-wise hash. The start value can be passed in to chain several buffers.
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

// ---------------------------------------------------------------------------

TEST(GreedyMeshLayout, RecordsMatchTheGpuLayouts) {
  // 80 = four vec4 corners (64 bytes) plus a vec4 normal. RVert is pos (12) + nrm (12) + mat (4) =
  // 28 bytes with no padding.
  EXPECT_EQ(sizeof(QuadRec), 80u);
  EXPECT_EQ(offsetof(QuadRec, normal), 64u);
  EXPECT_EQ(sizeof(RVert), 28u);
  EXPECT_EQ(offsetof(RVert, nrm), 12u);
  EXPECT_EQ(offsetof(RVert, mat), 24u);
}

TEST(GreedyMesh, SingleVoxelGivesSixUnitQuadsInAxisOrderWoundOutward) {
  Box b({3, 3, 3});
  b.at(1, 1, 1) = kRed;
  const glm::vec3 origin(-2.0f, 0.5f, 8.0f);
  const auto q = b.mesh(origin);
  ASSERT_EQ(q.size(), 6u);
  // Quads come in axis order X, Y, Z, with the - face before the + face on each axis.
  const glm::vec3 normals[6] = {{-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}};
  // Voxel (1,1,1) spans origin + 1/16 to origin + 2/16 on every axis.
  const glm::vec3 lo = origin + glm::vec3(1.0f / 16.0f), hi = origin + glm::vec3(2.0f / 16.0f);
  for (int k = 0; k < 6; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(glm::vec3(q[k].normal), normals[k]);
    EXPECT_EQ(q[k].normal.w, static_cast<float>(kRed));
    expect_well_formed(q[k], origin);
    // The face plane sits on the voxel's outward side.
    const int d = k / 2;
    // A - face sits on lo and a + face on hi along its axis.
    EXPECT_EQ(q[k].corner[0][d], (k % 2 == 0) ? lo[d] : hi[d]);
    for (const auto& c : q[k].corner)
      for (int a = 0; a < 3; ++a) EXPECT_TRUE(c[a] == lo[a] || c[a] == hi[a]) << c[a];
  }
  expect_covers_exactly(b, q, origin);
}

TEST(GreedyMesh, CornersFollowTheAnchorOrderOfEachWinding) {
  // +Z: u = X, v = Y, cross(X, Y) = +Z so (p00, p10, p11, p01); -Z reverses.
  Box b({1, 1, 1});
  b.at(0, 0, 0) = kStone;
  const auto q = b.mesh();
  const float e = 1.0f / 16.0f;
  // Index 5 is the +Z face and index 4 the -Z face, following the axis order above.
  const QuadRec& pz = q[5];
  EXPECT_EQ(pz.corner[0], glm::vec4(0, 0, e, 1));
  EXPECT_EQ(pz.corner[1], glm::vec4(e, 0, e, 1));
  EXPECT_EQ(pz.corner[2], glm::vec4(e, e, e, 1));
  EXPECT_EQ(pz.corner[3], glm::vec4(0, e, e, 1));
  const QuadRec& nz = q[4];
  EXPECT_EQ(nz.corner[0], glm::vec4(0, 0, 0, 1));
  EXPECT_EQ(nz.corner[1], glm::vec4(0, e, 0, 1));
  EXPECT_EQ(nz.corner[2], glm::vec4(e, e, 0, 1));
  EXPECT_EQ(nz.corner[3], glm::vec4(e, 0, 0, 1));
}

TEST(GreedyMesh, BarOfOneMaterialMergesIntoSixQuads) {
  Box b({4, 1, 1});
  for (int x = 0; x < 4; ++x) b.at(x, 0, 0) = kStone;
  const auto q = b.mesh();
  ASSERT_EQ(q.size(), 6u);
  for (int k = 0; k < 6; ++k) {
    const Decoded r = decode(q[k], glm::vec3(0));
    const int area = (r.u1 - r.u0) * (r.v1 - r.v0);
    // The two X end faces are 1×1. Each of the four sides merges into one quad of 4 cells.
    EXPECT_EQ(area, k < 2 ? 1 : 4) << k;
  }
  expect_covers_exactly(b, q, glm::vec3(0));
}

TEST(GreedyMesh, TouchingVoxelsOfOneMaterialMerge) {
  Box b({2, 1, 1});
  b.at(0, 0, 0) = b.at(1, 0, 0) = kGreen;
  // Merging gives 6 quads; two unmerged voxels would give 10.
  EXPECT_EQ(b.mesh().size(), 6u);
}

TEST(GreedyMesh, DifferentMaterialsHideTheirSharedFaceButDoNotMerge) {
  Box b({2, 1, 1});
  b.at(0, 0, 0) = kStone;
  b.at(1, 0, 0) = kRed;
  const auto q = b.mesh();
  // 2 end faces + 4 sides of each voxel, none on the plane x = 1/16.
  ASSERT_EQ(q.size(), 10u);
  for (const auto& quad : q) {
    const Decoded r = decode(quad, glm::vec3(0));
    if (r.d == 0) {
      // An X face's plane is s for a - face and s + 1 for a + face. Plane 1 is the one the two
      // voxels share.
      EXPECT_NE(r.s + (r.dir > 0 ? 1 : 0), 1) << "face between the two voxels";
    } else {
      EXPECT_EQ((r.u1 - r.u0) * (r.v1 - r.v0), 1) << "side faces of two materials merged";
    }
  }
  expect_covers_exactly(b, q, glm::vec3(0));
}

TEST(GreedyMesh, GlassCountsAsSolidLikeAnyMaterial) {
  // Glass against stone and glass against glass: no inner faces either way.
  Box b({3, 1, 1});
  b.at(0, 0, 0) = kStone;
  b.at(1, 0, 0) = kGlass;
  b.at(2, 0, 0) = kGlass;
  const auto q = b.mesh();
  for (const auto& quad : q) {
    const Decoded r = decode(quad, glm::vec3(0));
    if (r.d == 0) {
      // Only the outer planes 0 and 3 may carry X faces.
      const int plane = r.s + (r.dir > 0 ? 1 : 0);
      EXPECT_TRUE(plane == 0 || plane == 3) << plane;
    }
  }
  // Stone: 1 end + 4 sides; glass pair: 1 end + 4 merged sides.
  EXPECT_EQ(q.size(), 10u);
  expect_covers_exactly(b, q, glm::vec3(0));
}

TEST(GreedyMesh, FullGridGivesOneBoundaryQuadPerSide) {
  Box b({3, 5, 2});
  std::fill(b.v.begin(), b.v.end(), kStone);
  const auto q = b.mesh();
  // A full box always gives six quads, since each side is one rectangle of one material.
  ASSERT_EQ(q.size(), 6u);
  expect_covers_exactly(b, q, glm::vec3(0));
}

TEST(GreedyMesh, HollowShellHasInnerFacesTowardsTheCavity) {
  Box b({3, 3, 3});
  std::fill(b.v.begin(), b.v.end(), kGlass);
  b.at(1, 1, 1) = 0;
  const auto q = b.mesh();
  // Six outer 3x3 sides and six 1x1 faces facing into the hole.
  ASSERT_EQ(q.size(), 12u);
  int inner = 0;
  for (const auto& quad : q) {
    const Decoded r = decode(quad, glm::vec3(0));
    // Inner faces are the only 1×1 quads; the outer ones cover 3×3.
    if ((r.u1 - r.u0) * (r.v1 - r.v0) == 1) ++inner;
  }
  EXPECT_EQ(inner, 6);
  expect_covers_exactly(b, q, glm::vec3(0));
}

TEST(GreedyMesh, EmptyOrDegenerateGridsGiveNoQuads) {
  // No solid cells, or a zero-sized dimension, gives no quads.
  EXPECT_TRUE(Box({4, 4, 4}).mesh().empty());
  EXPECT_TRUE(raster::greedy_mesh({}, {0, 0, 0}, glm::vec3(0)).empty());
  EXPECT_TRUE(raster::greedy_mesh({}, {5, 0, 3}, glm::vec3(0)).empty());
  const std::vector<std::uint32_t> one{kStone};
  // Negative dimensions give no quads even when their product matches the voxel count: -1 × -1 × 1
  // = 1.
  EXPECT_TRUE(raster::greedy_mesh(one, {-1, -1, 1}, glm::vec3(0)).empty());
}

TEST(GreedyMeshDeathTest, VoxelCountMustMatchTheDimensions) {
  // Both too few (7) and too many (9) voxels for the 8 cells of a 2×2×2 grid must abort with this
  // message.
  const std::vector<std::uint32_t> seven(7, kStone);
  EXPECT_DEATH(raster::greedy_mesh(seven, {2, 2, 2}, glm::vec3(0)),
               "greedy mesh: voxel count does not match the dimensions");
  const std::vector<std::uint32_t> nine(9, kStone);
  EXPECT_DEATH(raster::greedy_mesh(nine, {2, 2, 2}, glm::vec3(0)),
               "greedy mesh: voxel count does not match the dimensions");
}

TEST(GreedyMesh, MaterialHandlesStayExactUpTo2Pow24) {
  // Every integer up to 2^24 = 16,777,216 is exact in a float. build_mesh must give each vertex
  // back the integer handle.
  for (std::uint32_t m : {1u, 255u, 65537u, 16777215u, 16777216u}) {
    VoxelGrid g;
    g.dim = {1, 1, 1};
    g.voxels = {m};
    const auto q = raster::greedy_mesh(g.voxels, g.dim, g.origin);
    ASSERT_EQ(q.size(), 6u);
    EXPECT_EQ(q[0].normal.w, static_cast<float>(m));
    const auto v = raster::build_mesh(g);
    for (const auto& vert : v) EXPECT_EQ(vert.mat, m);
  }
}

// One slice's merge, table-driven: mask rows top to bottom are j = 0, 1, ...
struct MergeCase {
  const char* name;
  int du, dv;
  std::vector<std::uint32_t> mask;
  // Each rect is i and j of the first cell, then width along u, height along v, and material.
  std::vector<std::array<int, 5>> rects;  // i, j, w, h, material in emission order
};

TEST(GreedyMeshMerge, RectanglesGrowAlongUFirstFromTheFirstCellInScanOrder) {
  // For example, in "L with long first column" the rows are {1,0},{1,1}. The scan starts at (0,0),
  // cannot widen into the empty (1,0), and grows down to height 2, leaving (1,1) as 1×1. In
  // "column grows through a wider row", the first cell (1,0) is 1 wide and grows through both
  // later rows, leaving (0,1) and (2,1).
  const std::vector<MergeCase> cases = {
      {"L with long first row", 2, 2, {1, 1, 1, 0}, {{0, 0, 2, 1, 1}, {0, 1, 1, 1, 1}}},
      {"L with long first column", 2, 2, {1, 0, 1, 1}, {{0, 0, 1, 2, 1}, {1, 1, 1, 1, 1}}},
      {"L of height 3", 3, 3, {1, 0, 0, 1, 0, 0, 1, 1, 1}, {{0, 0, 1, 3, 1}, {1, 2, 2, 1, 1}}},
      {"square", 2, 2, {4, 4, 4, 4}, {{0, 0, 2, 2, 4}}},
      {"checker of two materials", 2, 2, {1, 2, 2, 1}, {{0, 0, 1, 1, 1}, {1, 0, 1, 1, 2}, {0, 1, 1, 1, 2}, {1, 1, 1, 1, 1}}},
      {"stripes split by material", 3, 2, {1, 2, 2, 1, 2, 2}, {{0, 0, 1, 2, 1}, {1, 0, 2, 2, 2}}},
      {"narrower row stops growth", 3, 2, {3, 3, 3, 3, 3, 0}, {{0, 0, 3, 1, 3}, {0, 1, 2, 1, 3}}},
      {"column grows through a wider row", 3, 3, {0, 5, 0, 5, 5, 5, 0, 5, 0}, {{1, 0, 1, 3, 5}, {0, 1, 1, 1, 5}, {2, 1, 1, 1, 5}}},
      {"gap in a row", 4, 1, {7, 7, 0, 7}, {{0, 0, 2, 1, 7}, {3, 0, 1, 1, 7}}},
      {"empty", 3, 2, {0, 0, 0, 0, 0, 0}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mask = c.mask;
    std::vector<QuadRec> out;
    // Axis Z, direction +1, slice 0: u = X, v = Y, corners in cell units.
    raster::emit_layer_quads(mask, c.du, c.dv, 2, 1, 0, glm::vec3(0), out);
    ASSERT_EQ(out.size(), c.rects.size());
    for (std::size_t k = 0; k < out.size(); ++k) {
      const Decoded r = decode(out[k], glm::vec3(0));
      const auto& e = c.rects[k];
      EXPECT_EQ(std::vector<int>({r.u0, r.v0, r.u1 - r.u0, r.v1 - r.v0, static_cast<int>(r.mat)}),
                std::vector<int>({e[0], e[1], e[2], e[3], e[4]}))
          << "quad " << k;
    }
    // Emitted cells are zeroed, so after the merge the whole mask must be empty.
    EXPECT_TRUE(std::all_of(mask.begin(), mask.end(), [](std::uint32_t m) { return m == 0; }))
        << "the merge consumes the mask";
  }
}

TEST(GreedyMeshMerge, FaceMaskShowsOnlyExposedFacesOfTheSlice) {
  // Slice y = 0 of a 2x2x2 box, upward faces: covered where y = 1 is filled.
  Box b({2, 2, 2});
  b.at(0, 0, 0) = kStone;
  b.at(1, 0, 0) = kRed;
  b.at(0, 0, 1) = kGreen;
  b.at(1, 0, 1) = kGlass;
  b.at(1, 1, 1) = kStone;
  // The mask starts with a junk entry, so face_mask must resize and overwrite it.
  std::vector<std::uint32_t> mask{99};
  raster::face_mask(b.v, b.dim, 1, 1, 0, mask);
  // d = Y: u = Z (i), v = X (j); index j * du + i.
  EXPECT_EQ(mask, (std::vector<std::uint32_t>{kStone, kGreen, kRed, 0}));
  raster::face_mask(b.v, b.dim, 1, -1, 0, mask);
  // Downward faces at y = 0 face outside the grid, so all four are kept.
  EXPECT_EQ(mask, (std::vector<std::uint32_t>{kStone, kGreen, kRed, kGlass})) << "boundary faces kept";
  raster::face_mask(b.v, b.dim, 1, 1, 1, mask);
  // At slice y = 1, only stone at x = 1, z = 1 exists, and it lands at index j × du + i = 3.
  EXPECT_EQ(mask, (std::vector<std::uint32_t>{0, 0, 0, kStone}));
}

// Deterministic pseudo-random handles in 0..3 (half empty), many shapes.
TEST(GreedyMesh, RandomGridsAreCoveredExactlyOnce) {
  std::uint32_t state = 12345;
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    // Linear congruential step. Only the upper 16 bits are used.
    return state >> 16;
  };
  for (glm::ivec3 dim : {glm::ivec3(1, 1, 7), glm::ivec3(5, 3, 4), glm::ivec3(9, 7, 6), glm::ivec3(12, 1, 10)}) {
    SCOPED_TRACE(testing::Message() << dim.x << "x" << dim.y << "x" << dim.z);
    Box b(dim);
    // Half the cells are empty; the rest get handle 1, 2 or 3.
    for (auto& c : b.v) c = (next() % 2) ? 0u : 1u + next() % 3;
    const glm::vec3 origin(-1.25f, 3.0f, 0.5f);
    expect_covers_exactly(b, b.mesh(origin), origin);
  }
}

// A world shaped like the demo's: 128 x 128 of terrain with bumps, a hollow
// glass sphere, a hollow metal sphere, stone blocks and a tree.
Box terrain_like() {
  Box b({128, 72, 128});
  for (int z = 0; z < 128; ++z)
    for (int x = 0; x < 128; ++x) {
      // Surface height is 12..17: 0..3 from the x^z pattern plus 0..2 stepping every 16 cells.
      const int top = 12 + ((x ^ z) & 3) + ((x / 16 + z / 16) % 3);
      // Handle 1 below top - 3, handle 2 for the next three cells, handle 3 at the top.
      for (int y = 0; y <= top; ++y) b.at(x, y, z) = y < top - 3 ? 1u : (y < top ? 2u : 3u);
    }
  auto shell = [&](glm::ivec3 c, int r, std::uint32_t m) {
    for (int z = c.z - r; z <= c.z + r; ++z)
      for (int y = c.y - r; y <= c.y + r; ++y)
        for (int x = c.x - r; x <= c.x + r; ++x) {
          const int d2 = (x - c.x) * (x - c.x) + (y - c.y) * (y - c.y) + (z - c.z) * (z - c.z);
          // Squared distance between (r-1)² and r² keeps a shell about one cell thick.
          if (d2 <= r * r && d2 >= (r - 1) * (r - 1)) b.at(x, y, z) = m;
        }
  };
  shell({64, 30, 64}, 8, 4);
  shell({32, 28, 96}, 6, 5);
  for (glm::ivec3 c : {glm::ivec3(20, 18, 20), glm::ivec3(100, 18, 30), glm::ivec3(90, 18, 100)})
    for (int z = 0; z < 8; ++z)
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) b.at(c.x + x, c.y + y, c.z + z) = 1;
  for (int y = 16; y < 40; ++y)
    for (int z = 0; z < 2; ++z)
      for (int x = 0; x < 2; ++x) b.at(100 + x, y, 90 + z) = 6;
  for (int z = -4; z <= 4; ++z)
    for (int y = 40; y < 48; ++y)
      for (int x = -4; x <= 4; ++x) b.at(100 + x, y, 90 + z) = 7;
  return b;
}

TEST(GreedyMesh, TerrainLikeWorldIsExactAndStable) {
  const Box b = terrain_like();
  const glm::vec3 origin(-4.0f, 0.0f, -4.0f);
  const auto q = b.mesh(origin);
  expect_covers_exactly(b, q, origin);
  // Pinned so that a change in merge order or geometry shows up here.
  EXPECT_EQ(q.size(), 59733u);
  // Hashes the raw quad bytes, so any change to a corner, normal or material changes the value.
  EXPECT_EQ(fnv1a(q.data(), q.size() * sizeof(QuadRec)), 13375085137562482528ull);
}

TEST(GreedyMesh, VertexExpansionGivesSixVerticesPerQuadInTriangleOrder) {
  VoxelGrid g;
  g.dim = {3, 2, 2};
  g.origin = glm::vec3(1.0f, -2.0f, 0.25f);
  g.voxels.assign(12, 0u);
  // With dim 3×2×2, index 11 is (2,1,1). Voxels 0 and 1 are adjacent along x and merge.
  g.voxels[0] = kStone;
  g.voxels[1] = kStone;
  g.voxels[11] = kRed;
  const auto q = raster::greedy_mesh(g.voxels, g.dim, g.origin);
  const auto v = raster::build_mesh(g);
  ASSERT_EQ(v.size(), 6 * q.size());
  for (std::size_t k = 0; k < q.size(); ++k) {
    // Two triangles per quad, (0,1,2) and (0,2,3), matching the winding checked by
    // expect_well_formed.
    const int order[6] = {0, 1, 2, 0, 2, 3};
    for (int t = 0; t < 6; ++t) {
      const RVert& vert = v[6 * k + t];
      EXPECT_EQ(vert.pos, glm::vec3(q[k].corner[order[t]]));
      EXPECT_EQ(vert.nrm, glm::vec3(q[k].normal));
      EXPECT_EQ(vert.mat, static_cast<std::uint32_t>(q[k].normal.w));
    }
  }
  // A default grid yields no vertices.
  EXPECT_TRUE(raster::build_mesh(VoxelGrid()).empty());
}

}  // namespace
