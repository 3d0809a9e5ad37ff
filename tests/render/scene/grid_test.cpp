#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <tuple>
#include <vector>

#include "core/light.hpp"
#include "core/materials.hpp"
#include "core/model.hpp"
#include "core/spatial.hpp"
#include "platform/ecs/ecs.hpp"
#include "render/scene/grid.hpp"
#include "render/scene/light.hpp"

namespace {

using kelvo_core::AbsolutePosition;
using kelvo_core::Color;
using kelvo_core::Material;
using kelvo_core::MaterialHandle;
using kelvo_core::MaterialModel;
using kelvo_core::MaterialRegistry;
using kelvo_core::Model;
using kelvo_core::Position;
using kelvo_render::GridBaked;
using kelvo_render::LightState;
using kelvo_render::OverlayEntry;
using kelvo_render::VoxelGrid;
namespace grid = kelvo_render::grid;

constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

// Handles: 0 grey (never drawn), 1 stone, 2 red, 3 glass, 4 green.
constexpr std::uint32_t kStone = 1, kRed = 2, kGlass = 3, kGreen = 4;

MaterialRegistry registry() {
  MaterialRegistry r;
  r.add(Material::diffuse(Color::gray(0.5f)));
  r.add(Material::diffuse(Color::gray(0.4f)));
  r.add(Material::diffuse(Color::linear(1, 0, 0)));
  Material glass = Material::diffuse(Color::gray(1.0f));
  glass.model = MaterialModel::Dielectric;
  glass.ior = 1.5f;
  r.add(glass);
  r.add(Material::diffuse(Color::linear(0, 1, 0)));
  return r;
}

// A 16 x 8 x 16 grid with origin (-0.5, 0, -0.5): 4 x 2 x 4 bricks.
VoxelGrid small_grid() { return VoxelGrid({16, 8, 16}, {-0.5f, 0.0f, -0.5f}, registry()); }

std::uint32_t at(const VoxelGrid& g, glm::ivec3 c) { return g.voxels[static_cast<std::size_t>(g.index(c))]; }

using BrickSet = std::set<std::tuple<int, int, int>>;
BrickSet drain(VoxelGrid& g) {
  BrickSet out;
  for (glm::ivec3 b : grid::take_dirty(g)) out.insert({b.x, b.y, b.z});
  return out;
}

Model cube(int n, std::uint32_t h) { return Model::cuboid({n, n, n}, MaterialHandle(h)); }

// --- coordinates -------------------------------------------------------------

TEST(GridCoords, LinearIndexXFastestThenYThenZ) {
  const glm::ivec3 dim{128, 72, 128};
  struct Case {
    int x, y, z, want;
  };
  for (const Case& c : {Case{0, 0, 0, 0}, Case{1, 0, 0, 1}, Case{0, 1, 0, 128}, Case{0, 0, 1, 128 * 72},
                        Case{127, 71, 127, 128 * 72 * 128 - 1}, Case{5, 3, 2, 5 + (3 + 2 * 72) * 128}})
    EXPECT_EQ(grid::lin_index(dim, c.x, c.y, c.z), c.want) << c.x << "," << c.y << "," << c.z;
  VoxelGrid g({128, 72, 128}, {-4, 0, -4}, registry());
  EXPECT_EQ(g.index({5, 3, 2}), 5 + (3 + 2 * 72) * 128);
  EXPECT_EQ(g.voxels.size(), 128u * 72u * 128u);
}

TEST(GridCoords, CellWorldRoundTripAndRounding) {
  const glm::vec3 o{-4, 0, -4};
  EXPECT_EQ(grid::voxel_to_world(o, {34, 44, 96}), glm::vec3(-1.875f, 2.75f, 2.0f));
  for (glm::ivec3 c : {glm::ivec3(0), glm::ivec3(127, 71, 127), glm::ivec3(-3, 200, 64), glm::ivec3(34, 44, 96)})
    EXPECT_EQ(grid::world_to_voxel(o, grid::voxel_to_world(o, c)), c);

  struct Case {
    float p;  // offset from the origin in voxels
    int want;
  };
  // Halves go away from zero; everything else to nearest.
  for (const Case& c : {Case{0.5f, 1}, Case{-0.5f, -1}, Case{1.49f, 1}, Case{2.5f, 3}, Case{-2.5f, -3},
                        Case{0.49f, 0}, Case{-0.49f, 0}})
    EXPECT_EQ(grid::world_to_voxel(glm::vec3(0), glm::vec3(c.p / 16.0f, 0, 0)).x, c.want) << c.p;
}

TEST(GridCoords, SaturationAndNan) {
  const float inf = std::numeric_limits<float>::infinity();
  const glm::ivec3 c = grid::world_to_voxel(glm::vec3(0), glm::vec3(std::nanf(""), 1e30f, -inf));
  EXPECT_EQ(c, glm::ivec3(0, kMax, kMin));
  EXPECT_EQ(grid::world_to_voxel(glm::vec3(0), glm::vec3(inf, -1e30f, 0)), glm::ivec3(kMax, kMin, 0));
  // Just inside the range still converts exactly.
  EXPECT_EQ(grid::world_to_voxel(glm::vec3(0), glm::vec3(-2147483648.0f / 16.0f, 0, 0)).x, kMin);
}

TEST(GridCoords, BrickAndLevelDims) {
  EXPECT_EQ(grid::brick_dims({128, 72, 128}), glm::ivec3(32, 18, 32));
  EXPECT_EQ(grid::brick_dims({32, 18, 32}), glm::ivec3(8, 5, 8));
  EXPECT_EQ(grid::brick_dims({8, 5, 8}), glm::ivec3(2, 2, 2));
  EXPECT_EQ(grid::brick_dims({1, 4, 5}), glm::ivec3(1, 1, 2));
  EXPECT_EQ(grid::brick_of({7, 4, 15}), glm::ivec3(1, 1, 3));
}

TEST(GridCoords, EmptyDefaultAndNewGrid) {
  const VoxelGrid e = VoxelGrid::empty_default();
  EXPECT_EQ(e.dim, glm::ivec3(0));
  EXPECT_EQ(e.origin, glm::vec3(0));
  EXPECT_TRUE(e.voxels.empty() && e.base.empty() && e.overlay.empty() && e.instances.empty());
  EXPECT_EQ(e.materials.size(), 0u);
  const VoxelGrid g = small_grid();
  EXPECT_EQ(g.voxels.size(), 16u * 8u * 16u);
  EXPECT_TRUE(std::all_of(g.voxels.begin(), g.voxels.end(), [](std::uint32_t v) { return v == 0; }));
  EXPECT_TRUE(g.base.empty() && g.dirty_bricks.empty());
  EXPECT_TRUE(g.in_bounds({15, 7, 15}));
  EXPECT_FALSE(g.in_bounds({16, 0, 0}));
  EXPECT_FALSE(g.in_bounds({0, -1, 0}));
}

TEST(GridCoordsDeathTest, OversizedGridIsFatal) {
  EXPECT_DEATH(VoxelGrid({65536, 65536, 2}, glm::vec3(0), registry()), "voxel grid dims out of range");
  EXPECT_DEATH(VoxelGrid({-1, 1, 1}, glm::vec3(0), registry()), "voxel grid dims out of range");
}

// --- resolving and placing ----------------------------------------------------

TEST(GridResolve, ModelOrderSkipsEmptyAndOutOfGrid) {
  const VoxelGrid g = small_grid();
  Model m = Model::create({2, 2, 1});
  m.set(0, 0, 0, MaterialHandle(kStone));
  m.set(1, 1, 0, MaterialHandle(kRed));
  m.set(0, 1, 0, MaterialHandle(kGreen));
  const auto cells = g.resolve_model_at(m, {3, 4, 5});
  ASSERT_EQ(cells.size(), 3u);
  EXPECT_EQ(cells[0], std::make_pair(glm::ivec3(3, 4, 5), kStone));
  EXPECT_EQ(cells[1], std::make_pair(glm::ivec3(3, 5, 5), kGreen));
  EXPECT_EQ(cells[2], std::make_pair(glm::ivec3(4, 5, 5), kRed));

  // Straddling the low corner: only the in-grid part.
  const auto edge = g.resolve_model_at(cube(3, kStone), {-2, -1, 15});
  ASSERT_EQ(edge.size(), 2u);  // x 0, y 0..1, z 15
  EXPECT_EQ(edge[0].first, glm::ivec3(0, 0, 15));
  EXPECT_EQ(edge[1].first, glm::ivec3(0, 1, 15));

  // A placeholder model with zero dims resolves to nothing.
  EXPECT_TRUE(g.resolve_model_at(Model(), {0, 0, 0}).empty());
}

TEST(GridResolve, SaturatedPositionsDoNotOverflow) {
  // Built with -fsanitize=undefined this would trap on a signed overflow in
  // at + (x, y, z); it must simply resolve to nothing.
  const VoxelGrid g = small_grid();
  for (glm::ivec3 p : {glm::ivec3(kMax, 0, 0), glm::ivec3(0, kMax, 0), glm::ivec3(0, 0, kMin),
                       glm::ivec3(kMax - 1, kMax, kMax), glm::ivec3(kMin, kMin, kMin)})
    EXPECT_TRUE(g.resolve_model_at(cube(4, kStone), p).empty());
}

TEST(GridResolveDeathTest, UnknownHandleInGridIsFatal) {
  const VoxelGrid g = small_grid();
  EXPECT_DEATH(g.resolve_model_at(cube(1, 9), {0, 0, 0}), "unresolved material handle MaterialHandle\\(9\\)");
  // Out-of-grid voxels are dropped before their handle is looked at.
  EXPECT_TRUE(g.resolve_model_at(cube(1, 9), {16, 0, 0}).empty());
  VoxelGrid s = small_grid();
  EXPECT_DEATH(grid::stamp_instance(s, 1, cube(2, 5), {0, 0, 0}), "unresolved material handle MaterialHandle\\(5\\)");
}

TEST(GridPlace, LaterWritesWinNoDirtyNoOverlay) {
  VoxelGrid g = small_grid();
  grid::place_model(g, cube(2, kStone), {0, 0, 0});
  grid::place_model(g, cube(1, kRed), {1, 1, 1});
  EXPECT_EQ(at(g, {1, 1, 1}), kRed);
  EXPECT_EQ(at(g, {0, 0, 0}), kStone);
  EXPECT_TRUE(g.dirty_bricks.empty());
  EXPECT_TRUE(g.overlay.empty());
  grid::snapshot_base(g);
  EXPECT_EQ(g.base, g.voxels);
}

// --- baking ---------------------------------------------------------------------

TEST(GridBake, HigherEntityIndexWinsEmptyNeverErases) {
  ecs::World w;
  w.insert_resource(small_grid());
  const glm::vec3 o = w.resource<VoxelGrid>().origin;
  // Entity 0: a 2x1x1 red bar; entity 1: a 2x1x1 stone bar at the same
  // place whose second voxel is empty.
  Model red = Model::create({2, 1, 1});
  red.set(0, 0, 0, MaterialHandle(kRed));
  red.set(1, 0, 0, MaterialHandle(kRed));
  Model stone_gap = Model::create({2, 1, 1});
  stone_gap.set(0, 0, 0, MaterialHandle(kStone));  // (1,0,0) empty
  const ecs::Entity a = w.spawn(Position{grid::voxel_to_world(o, {4, 0, 4})}, red);
  const ecs::Entity b = w.spawn(Position{grid::voxel_to_world(o, {4, 0, 4})}, stone_gap);
  // A child placed by the hierarchy is baked at its world position.
  const ecs::Entity child = w.spawn_child(b, Position{glm::vec3(0, 0.125f, 0)}, cube(1, kGreen));
  grid::bake_grid(w);

  const VoxelGrid& g = w.resource<VoxelGrid>();
  EXPECT_EQ(at(g, {4, 0, 4}), kStone);  // b has the higher index
  EXPECT_EQ(at(g, {5, 0, 4}), kRed);    // b is empty there
  EXPECT_EQ(at(g, {4, 2, 4}), kGreen);
  EXPECT_EQ(g.base, g.voxels);
  EXPECT_TRUE(g.dirty_bricks.empty() && g.overlay.empty() && g.instances.empty());
  EXPECT_TRUE(w.has<GridBaked>(a) && w.has<GridBaked>(b) && w.has<GridBaked>(child));
}

// --- instances ------------------------------------------------------------------

struct Instances : ::testing::Test {
  VoxelGrid g = small_grid();
  void SetUp() override {
    // A static stone floor at y = 0 and a stone pillar at (8, 1..3, 8).
    grid::place_model(g, Model::cuboid({16, 1, 16}, MaterialHandle(kStone)), {0, 0, 0});
    grid::place_model(g, Model::cuboid({1, 3, 1}, MaterialHandle(kStone)), {8, 1, 8});
    grid::snapshot_base(g);
  }
  // Checks the grid invariants plus those of the covered stamps.
  void check_invariants() {
    for (std::size_t i = 0; i < g.voxels.size(); ++i) ASSERT_LT(g.voxels[i], g.materials.size());
    for (const auto& [cell, e] : g.overlay) {
      EXPECT_EQ(at(g, cell), e.handle);
      ASSERT_TRUE(g.instances.contains(e.owner));
      const auto& cells = g.instances.at(e.owner).cells;
      EXPECT_NE(std::find(cells.begin(), cells.end(), cell), cells.end());
    }
    for (const auto& [cell, stack] : g.covered) {
      EXPECT_TRUE(g.overlay.contains(cell));
      EXPECT_FALSE(stack.empty());
      for (const OverlayEntry& e : stack) EXPECT_NE(e.owner, g.overlay.at(cell).owner);
    }
    for (int z = 0; z < g.dim.z; ++z)
      for (int y = 0; y < g.dim.y; ++y)
        for (int x = 0; x < g.dim.x; ++x) {
          const glm::ivec3 c(x, y, z);
          if (!g.overlay.contains(c)) {
            EXPECT_EQ(at(g, c), g.base[static_cast<std::size_t>(g.index(c))]);
          }
        }
  }
};

TEST_F(Instances, FirstStampTakesCellsAndMarksBricks) {
  grid::stamp_instance(g, 7, cube(2, kRed), {3, 1, 3});
  EXPECT_EQ(at(g, {3, 1, 3}), kRed);
  EXPECT_EQ(at(g, {4, 2, 4}), kRed);
  EXPECT_EQ(g.overlay.size(), 8u);
  EXPECT_EQ(drain(g), (BrickSet{{0, 0, 0}, {1, 0, 0}, {0, 0, 1}, {1, 0, 1}}));
  EXPECT_TRUE(g.dirty_bricks.empty());  // drained
  const auto& rec = g.instances.at(7);
  EXPECT_EQ(rec.pos, glm::ivec3(3, 1, 3));
  EXPECT_EQ(rec.dim, glm::ivec3(2));
  EXPECT_EQ(rec.delta, glm::ivec3(0));
  ASSERT_EQ(rec.cells.size(), 8u);
  EXPECT_EQ(rec.cells.front(), glm::ivec3(3, 1, 3));
  EXPECT_EQ(rec.cells[1], glm::ivec3(4, 1, 3));
  check_invariants();
}

TEST_F(Instances, StampingOverEqualStaticContentMarksNothing) {
  // The instance takes ownership of floor cells but writes no new value.
  grid::stamp_instance(g, 1, Model::cuboid({2, 1, 2}, MaterialHandle(kStone)), {0, 0, 0});
  EXPECT_EQ(g.overlay.size(), 4u);
  EXPECT_TRUE(g.dirty_bricks.empty());
  check_invariants();
}

TEST_F(Instances, RestampSamePlaceWritesNothing) {
  grid::stamp_instance(g, 7, cube(2, kRed), {3, 1, 3});
  drain(g);
  const auto before = g.voxels;
  grid::stamp_instance(g, 7, cube(2, kRed), {3, 1, 3});
  EXPECT_EQ(g.voxels, before);
  EXPECT_TRUE(g.dirty_bricks.empty());
  EXPECT_EQ(g.instances.at(7).delta, glm::ivec3(0));
  check_invariants();
}

TEST_F(Instances, MovingOneCellRestoresBaseAndRecordsDelta) {
  grid::stamp_instance(g, 7, cube(2, kRed), {2, 1, 7});  // covers x 2..3, z 7..8
  drain(g);
  grid::stamp_instance(g, 7, cube(2, kRed), {3, 1, 7});  // covers x 3..4
  EXPECT_EQ(at(g, {2, 1, 7}), 0u);                      // left: back to base (air)
  EXPECT_EQ(at(g, {3, 1, 7}), kRed);
  EXPECT_EQ(at(g, {4, 2, 8}), kRed);  // entered
  // Cells changed at x = 2 (brick 0) and x = 4 (brick 1), z 7 (brick 1) and 8 (brick 2).
  EXPECT_EQ(drain(g), (BrickSet{{0, 0, 1}, {0, 0, 2}, {1, 0, 1}, {1, 0, 2}}));
  EXPECT_EQ(g.instances.at(7).delta, glm::ivec3(1, 0, 0));
  grid::begin_dyn_frame(g);
  EXPECT_EQ(g.instances.at(7).delta, glm::ivec3(0));
  check_invariants();
}

TEST_F(Instances, LeavingAStaticCellRestoresIt) {
  // Through the pillar, then away: the pillar comes back.
  grid::stamp_instance(g, 3, cube(1, kRed), {8, 2, 8});
  EXPECT_EQ(at(g, {8, 2, 8}), kRed);
  drain(g);
  grid::stamp_instance(g, 3, cube(1, kRed), {9, 2, 8});
  EXPECT_EQ(at(g, {8, 2, 8}), kStone);
  EXPECT_EQ(at(g, {9, 2, 8}), kRed);
  EXPECT_EQ(drain(g), (BrickSet{{2, 0, 2}}));
  check_invariants();
}

// The hand-over: whichever of two instances stamped a shared cell last shows
// there; when it leaves, the other one's voxel shows again, not the static
// value (which would leave a permanent hole in an instance that still lists
// the cell). Both orders, and both leaving orders.
struct HandOver : Instances, ::testing::WithParamInterface<bool> {};

TEST_P(HandOver, TopLeavesUnderneathShowsAgain) {
  const bool a_first = GetParam();
  const std::uint32_t first = a_first ? 10 : 20, second = a_first ? 20 : 10;
  const std::uint32_t first_mat = a_first ? kRed : kGreen, second_mat = a_first ? kGreen : kRed;
  grid::stamp_instance(g, first, cube(2, first_mat), {4, 1, 4});   // x 4..5
  grid::stamp_instance(g, second, cube(2, second_mat), {5, 1, 4});  // x 5..6, covers x 5
  EXPECT_EQ(at(g, {5, 1, 4}), second_mat);
  EXPECT_EQ(g.overlay.at({5, 1, 4}).owner, second);
  check_invariants();
  drain(g);

  grid::stamp_instance(g, second, cube(2, second_mat), {8, 4, 4});  // away
  EXPECT_EQ(at(g, {5, 1, 4}), first_mat);
  EXPECT_EQ(at(g, {5, 2, 5}), first_mat);
  EXPECT_EQ(g.overlay.at({5, 1, 4}), (OverlayEntry{first_mat, first}));
  EXPECT_EQ(at(g, {6, 1, 4}), 0u);
  EXPECT_TRUE(g.covered.empty());
  const auto& cells = g.instances.at(first).cells;
  EXPECT_NE(std::find(cells.begin(), cells.end(), glm::ivec3(5, 1, 4)), cells.end());
  check_invariants();

  // The first one leaving too gives the static value back.
  grid::remove_instance(g, first);
  EXPECT_EQ(at(g, {5, 1, 4}), 0u);
  EXPECT_EQ(at(g, {4, 0, 4}), kStone);
  check_invariants();
}

TEST_P(HandOver, UnderneathLeavesFirstTopStaysThenBase) {
  const bool a_first = GetParam();
  const std::uint32_t first = a_first ? 10 : 20, second = a_first ? 20 : 10;
  grid::stamp_instance(g, first, cube(2, kRed), {4, 1, 4});
  grid::stamp_instance(g, second, cube(2, kGreen), {5, 1, 4});
  drain(g);
  grid::remove_instance(g, first);  // hidden at x 5: only its x 4 cells change
  EXPECT_EQ(at(g, {5, 1, 4}), kGreen);
  EXPECT_EQ(at(g, {4, 1, 4}), 0u);
  EXPECT_TRUE(g.covered.empty());
  EXPECT_EQ(drain(g), (BrickSet{{1, 0, 1}}));
  grid::remove_instance(g, second);
  EXPECT_EQ(at(g, {5, 1, 4}), 0u);
  EXPECT_TRUE(g.overlay.empty());
  check_invariants();
}

INSTANTIATE_TEST_SUITE_P(BothOrders, HandOver, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "AThenB" : "BThenA"; });

TEST_F(Instances, ThreeLayersUnwindNewestFirstAndRestampRetakesTop) {
  const glm::ivec3 c{6, 1, 6};
  grid::stamp_instance(g, 1, cube(1, kRed), c);
  grid::stamp_instance(g, 2, cube(1, kGreen), c);
  grid::stamp_instance(g, 3, cube(1, kGlass), c);
  EXPECT_EQ(at(g, c), kGlass);
  // The middle one leaves: nothing visible changes.
  grid::remove_instance(g, 2);
  EXPECT_EQ(at(g, c), kGlass);
  // Restamping the bottom one makes it the last writer.
  grid::stamp_instance(g, 1, cube(1, kRed), c);
  EXPECT_EQ(at(g, c), kRed);
  check_invariants();
  grid::remove_instance(g, 1);
  EXPECT_EQ(at(g, c), kGlass);
  grid::remove_instance(g, 3);
  EXPECT_EQ(at(g, c), 0u);
  check_invariants();
}

TEST_F(Instances, RemoveRestoresEverythingAndUnknownIdsAreIgnored) {
  grid::stamp_instance(g, 4, cube(3, kRed), {7, 0, 7});  // through floor and pillar
  drain(g);
  grid::remove_instance(g, 4);
  EXPECT_FALSE(g.instances.contains(4));
  EXPECT_EQ(g.voxels, g.base);
  EXPECT_TRUE(g.overlay.empty());
  EXPECT_FALSE(drain(g).empty());
  grid::remove_instance(g, 99);  // nothing
  EXPECT_TRUE(g.dirty_bricks.empty());
}

TEST_F(Instances, StraddlingTheEdgeKeepsFullMotionBox) {
  grid::stamp_instance(g, 5, cube(4, kRed), {-2, 6, 14});
  const auto& rec = g.instances.at(5);
  EXPECT_EQ(rec.pos, glm::ivec3(-2, 6, 14));
  EXPECT_EQ(rec.cells.size(), 2u * 2u * 2u);  // x 0..1, y 6..7, z 14..15
  EXPECT_EQ(at(g, {0, 7, 15}), kRed);
  const auto boxes = g.dyn_obbs();
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[0], glm::vec4(-0.5f - 2.0f / 16, 6.0f / 16, -0.5f + 14.0f / 16, 0));
  EXPECT_EQ(boxes[1], glm::vec4(-0.5f + 2.0f / 16, 10.0f / 16, -0.5f + 18.0f / 16, 0));
  EXPECT_EQ(boxes[2], glm::vec4(0));
  grid::stamp_instance(g, 5, cube(4, kRed), {-1, 5, 14});
  EXPECT_EQ(g.dyn_obbs()[2], glm::vec4(1.0f / 16, -1.0f / 16, 0, 0));
  check_invariants();
}

TEST_F(Instances, SaturatedPositionsGiveSaturatedDelta) {
  grid::stamp_instance(g, 1, cube(2, kRed), {kMin, 0, 0});
  grid::stamp_instance(g, 1, cube(2, kRed), {kMax, 0, kMax});
  EXPECT_EQ(g.instances.at(1).delta, glm::ivec3(kMax, 0, kMax));
  grid::stamp_instance(g, 1, cube(2, kRed), {kMin, 0, kMin});
  EXPECT_EQ(g.instances.at(1).delta, glm::ivec3(kMin, 0, kMin));
  EXPECT_TRUE(g.instances.at(1).cells.empty());
  EXPECT_EQ(g.voxels, g.base);
}

TEST(GridDyn, NoInstancesGiveNoBoxes) { EXPECT_TRUE(small_grid().dyn_obbs().empty()); }

// --- occupancy -------------------------------------------------------------------

TEST(GridOccupancy, DownsampleTable) {
  struct Case {
    glm::ivec3 src_dim, dst_dim, cell;
    std::size_t want_index;
  };
  for (const Case& c : {Case{{4, 4, 4}, {1, 1, 1}, {3, 3, 3}, 0}, Case{{5, 1, 1}, {2, 1, 1}, {4, 0, 0}, 1},
                        Case{{8, 8, 8}, {2, 2, 2}, {4, 0, 4}, 5}, Case{{9, 9, 9}, {3, 3, 3}, {8, 8, 8}, 26}}) {
    std::vector<std::uint32_t> values(static_cast<std::size_t>(c.src_dim.x * c.src_dim.y * c.src_dim.z), 0);
    values[static_cast<std::size_t>(grid::lin_index(c.src_dim, c.cell.x, c.cell.y, c.cell.z))] = 7;
    const auto out = VoxelGrid::downsample_occupancy(values, c.src_dim, c.dst_dim);
    ASSERT_EQ(out.size(), static_cast<std::size_t>(c.dst_dim.x * c.dst_dim.y * c.dst_dim.z));
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], i == c.want_index ? 1u : 0u);
  }
}

TEST(GridOccupancy, PyramidOfTheSceneGrid) {
  VoxelGrid g({128, 72, 128}, {-4, 0, -4}, registry());
  g.voxels[static_cast<std::size_t>(g.index({127, 71, 127}))] = kGlass;  // glass counts
  const auto p = g.occupancy_pyramid();
  EXPECT_EQ(p.dim1, glm::ivec3(32, 18, 32));
  EXPECT_EQ(p.dim2, glm::ivec3(8, 5, 8));
  EXPECT_EQ(p.dim3, glm::ivec3(2, 2, 2));
  ASSERT_EQ(p.level1.size(), 32u * 18u * 32u);
  ASSERT_EQ(p.level2.size(), 8u * 5u * 8u);
  ASSERT_EQ(p.level3.size(), 8u);
  EXPECT_EQ(std::count(p.level1.begin(), p.level1.end(), 1u), 1);
  EXPECT_EQ(p.level1[static_cast<std::size_t>(grid::lin_index(p.dim1, 31, 17, 31))], 1u);
  EXPECT_EQ(p.level2[static_cast<std::size_t>(grid::lin_index(p.dim2, 7, 4, 7))], 1u);
  EXPECT_EQ(p.level3, (std::vector<std::uint32_t>{0, 0, 0, 0, 0, 0, 0, 1}));
}

// --- systems in a tiny schedule ------------------------------------------------------

// One baked floor model and one moving red cube carrying a light; the
// schedule is the frame's Resize chain without the demo systems.
struct Frames : ::testing::Test {
  ecs::World w;
  ecs::Schedule sched;
  ecs::Entity floor, mover, lamp;
  glm::vec3 origin{-0.5f, 0.0f, -0.5f};

  void SetUp() override {
    w.insert_resource(small_grid());
    w.insert_resource(LightState{});
    floor = w.spawn(Position{grid::voxel_to_world(origin, {0, 0, 0})}, Model::cuboid({16, 1, 16}, MaterialHandle(kStone)));
    grid::bake_grid(w);
    mover = w.spawn(Position{grid::voxel_to_world(origin, {2, 1, 2})}, cube(2, kRed));
    lamp = w.spawn_child(mover, Position{glm::vec3(1.0f / 16)},
                         kelvo_core::light::Light{0.1f, Color::linear(1, 1, 1), 1.0f});
    sched.add_systems({ecs::system<&grid::sys_begin_dyn_frame>(),
                       ecs::system<&kelvo_core::spatial::propagate_absolute>(),
                       ecs::system<&grid::sys_voxel_mutations>(),
                       ecs::system<&kelvo_render::light::sys_collect_lights>()})
        .chain();
  }
  VoxelGrid& grid_res() { return w.resource_mut<VoxelGrid>().bypass_change_detection(); }
  void move_to(glm::ivec3 cell) { w.get_mut<Position>(mover)->value = grid::voxel_to_world(origin, cell); }
  std::uint32_t occ1(glm::ivec3 brick) {
    const auto p = grid_res().occupancy_pyramid();
    return p.level1[static_cast<std::size_t>(grid::lin_index(p.dim1, brick.x, brick.y, brick.z))];
  }
};

TEST_F(Frames, StampMoveRestAndRemove) {
  // Frame 1: the mover becomes instance `mover.index`; the floor stays baked.
  sched.run(w);
  VoxelGrid& g = grid_res();
  EXPECT_TRUE(w.has<GridBaked>(floor));
  EXPECT_FALSE(w.has<GridBaked>(mover));
  ASSERT_EQ(g.instances.size(), 1u);
  ASSERT_TRUE(g.instances.contains(mover.index));
  EXPECT_EQ(at(g, {2, 1, 2}), kRed);
  EXPECT_EQ(at(g, {3, 2, 3}), kRed);
  EXPECT_EQ(at(g, {0, 0, 0}), kStone);
  EXPECT_EQ(drain(g), (BrickSet{{0, 0, 0}}));
  EXPECT_EQ(occ1({0, 0, 0}), 1u);
  EXPECT_EQ(occ1({1, 1, 0}), 0u);
  EXPECT_TRUE(w.resource<LightState>().dirty);
  w.resource_mut<LightState>().bypass_change_detection().dirty = false;  // as the renderer does

  // Frame 2: nothing moved.
  sched.run(w);
  EXPECT_TRUE(g.dirty_bricks.empty());
  EXPECT_EQ(g.instances.at(mover.index).delta, glm::ivec3(0));
  EXPECT_FALSE(w.resource<LightState>().dirty);

  // Frame 3: up into the next brick layer and one cell along x.
  move_to({3, 3, 2});
  sched.run(w);
  EXPECT_EQ(at(g, {2, 1, 2}), 0u);
  EXPECT_EQ(at(g, {3, 1, 2}), 0u);
  EXPECT_EQ(at(g, {3, 3, 2}), kRed);
  EXPECT_EQ(at(g, {4, 4, 3}), kRed);
  EXPECT_EQ(g.instances.at(mover.index).delta, glm::ivec3(1, 2, 0));
  EXPECT_EQ(drain(g), (BrickSet{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}}));
  EXPECT_EQ(occ1({1, 1, 0}), 1u);
  EXPECT_EQ(g.dyn_obbs()[2], glm::vec4(1.0f / 16, 2.0f / 16, 0, 0));
  EXPECT_TRUE(w.resource<LightState>().dirty);  // the light moved with its parent
  EXPECT_EQ(w.resource<LightState>().nee_lights.at(0).pos, grid::voxel_to_world(origin, {3, 3, 2}) + 1.0f / 16);

  // Frame 4: resting; the delta lasts one frame only.
  sched.run(w);
  EXPECT_EQ(g.instances.at(mover.index).delta, glm::ivec3(0));
  EXPECT_TRUE(g.dirty_bricks.empty());

  // Frame 5: a NaN coordinate stamps at cell 0 on that axis.
  w.get_mut<Position>(mover)->value.x = std::nanf("");
  sched.run(w);
  EXPECT_EQ(g.instances.at(mover.index).pos, glm::ivec3(0, 3, 2));
  EXPECT_EQ(at(g, {0, 3, 2}), kRed);
  drain(g);

  // Frame 6: the model goes away; every cell it owned comes back.
  w.remove<Model>(mover);
  sched.run(w);
  EXPECT_TRUE(g.instances.empty());
  EXPECT_EQ(g.voxels, g.base);
  EXPECT_EQ(drain(g), (BrickSet{{0, 0, 0}, {0, 1, 0}}));
  EXPECT_EQ(occ1({0, 1, 0}), 0u);
}

TEST_F(Frames, HandOverBetweenEntitiesAndDespawn) {
  // A second mover spawned later (higher index) over the first one's cells.
  const ecs::Entity other = w.spawn(Position{grid::voxel_to_world(origin, {3, 1, 2})}, cube(2, kGreen));
  sched.run(w);
  VoxelGrid& g = grid_res();
  EXPECT_EQ(at(g, {3, 1, 2}), kGreen);  // higher index stamps later in query order
  EXPECT_EQ(at(g, {2, 1, 2}), kRed);
  drain(g);
  // The green one leaves: the red one shows again where they overlapped.
  w.get_mut<Position>(other)->value = grid::voxel_to_world(origin, {10, 1, 10});
  sched.run(w);
  EXPECT_EQ(at(g, {3, 1, 2}), kRed);
  EXPECT_EQ(at(g, {3, 2, 3}), kRed);
  EXPECT_EQ(at(g, {10, 1, 10}), kGreen);
  // Despawning the red mover (and its light) removes it through the removal log.
  w.despawn_recursive(mover);
  sched.run(w);
  EXPECT_EQ(at(g, {3, 1, 2}), 0u);
  EXPECT_EQ(g.instances.size(), 1u);
  EXPECT_TRUE(w.resource<LightState>().nee_lights.empty());
}

TEST_F(Frames, BakedEntitiesAreNeverInstances) {
  sched.run(w);
  w.get_mut<Position>(floor)->value.y = 0.5f;  // a baked model that moves stays baked
  sched.run(w);
  EXPECT_EQ(grid_res().instances.size(), 1u);
  EXPECT_FALSE(grid_res().instances.contains(floor.index));
}

}  // namespace
