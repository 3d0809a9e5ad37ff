/*
 * Tests the render-side light handling. A core Light placed at a position is packed into a
 * ProxyLight, and ProxySlice and LightState turn a list of them into shader vec4 pairs and an
 * inclusive running sum of luminous power. The collection system runs after absolute-position
 * propagation in an ECS Schedule and refills LightState, keeping its dirty flag and change tick
 * untouched when nothing differs. The caustic aim is a sphere (xyz centre, w radius) around the
 * dielectric voxels of a VoxelGrid, and aim_may_change decides whether a set of changed bricks can
 * move it.
 */
#include <gtest/gtest.h>

#include <cmath>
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
using kelvo_core::MaterialModel;
using kelvo_core::MaterialRegistry;
using kelvo_core::Position;
using kelvo_core::light::Light;
using kelvo_render::LightState;
using kelvo_render::ProxyLight;
using kelvo_render::ProxySlice;
using kelvo_render::VoxelGrid;
namespace light = kelvo_render::light;

// A point light, white unless told otherwise.
Light light_of(float intensity, Color color = Color::linear(1, 1, 1), float radius = 0.1f) {
  // Light's aggregate order is radius, colour, intensity, so the helper reorders its own
  // parameters to match.
  return Light{radius, color, intensity};
}

// --- packing -------------------------------------------------------------------

TEST(ProxyLight, FromSrgbWhite) {
  // sRGB 255 converts to exactly 1.0 in linear space, so the packed colour compares equal to
  // linear white with no tolerance.
  const ProxyLight p = ProxyLight::from_light({1, 2, 3}, light_of(2.0f, Color::srgb8(255, 255, 255), 0.25f));
  EXPECT_EQ(p.pos, glm::vec3(1, 2, 3));
  EXPECT_EQ(p.radius, 0.25f);
  EXPECT_EQ(p.color, glm::vec3(1, 1, 1));
  EXPECT_EQ(p.intensity, 2.0f);
  const std::vector<ProxyLight> list{p};
  const ProxySlice slice{list};
  // Each light packs as two vec4s: position with the radius in w, then linear colour with the
  // intensity in w.
  EXPECT_EQ(slice.shader_data(), (std::vector<glm::vec4>{{1, 2, 3, 0.25f}, {1, 1, 1, 2}}));
  ASSERT_EQ(slice.power_cdf().size(), 1u);
  // White has luminance 1, so this single light's power, and with it the only cdf entry, equals
  // its intensity of 2.
  EXPECT_FLOAT_EQ(slice.power_cdf()[0], 2.0f);
}

TEST(ProxyLight, LuminousPowerUsesTheLinearColour) {
  struct Case {
    Color color;
    float intensity, want;
  };
  // Power is intensity times the linear colour's luminance, for example green at 2 gives 0.7152 *
  // 2 = 1.4304. Gray 0.5 at 4 gives 2 because the three weights sum to 1, and black gives 0 at any
  // intensity.
  for (const Case& c : {Case{Color::linear(1, 0, 0), 1, 0.2126f}, Case{Color::linear(0, 1, 0), 2, 1.4304f},
                        Case{Color::linear(0, 0, 1), 10, 0.722f}, Case{Color::gray(0.5f), 4, 2.0f},
                        Case{Color::srgb8(0, 0, 0), 5, 0.0f}})
    EXPECT_FLOAT_EQ(ProxyLight::from_light({}, light_of(c.intensity, c.color)).luminous_power(), c.want);
}

// Equality compares the float fields directly: a one-ulp change in radius makes the lights differ,
// and a NaN coordinate makes a light unequal even to itself.
TEST(ProxyLight, EqualityIsExactAndNanNeverEqual) {
  ProxyLight a = ProxyLight::from_light({0, 1, 0}, light_of(1));
  ProxyLight b = a;
  EXPECT_EQ(a, b);
  b.radius = std::nextafter(b.radius, 1.0f);
  EXPECT_NE(a, b);
  a.pos.x = std::nanf("");
  EXPECT_NE(a, a);
}

TEST(ProxySlice, EmptyListGivesEmptyData) {
  const ProxySlice slice{};
  EXPECT_TRUE(slice.shader_data().empty());
  EXPECT_TRUE(slice.power_cdf().empty());
}

TEST(ProxySlice, DistributionIsInclusiveUnnormalisedSum) {
  // Powers 3 and 5 with white light: (0.2126 + 0.7152 + 0.0722) is 1 up to rounding.
  std::vector<ProxyLight> list{ProxyLight::from_light({}, light_of(3)), ProxyLight::from_light({}, light_of(5))};
  // The second argument is the dirty flag and the third the caustic aim; neither one affects the
  // packed data.
  const LightState state{list, false, glm::vec4(0)};
  const std::vector<float> cdf = state.power_cdf();
  ASSERT_EQ(cdf.size(), 2u);
  EXPECT_FLOAT_EQ(cdf[0], 3.0f);
  EXPECT_FLOAT_EQ(cdf[1], 8.0f);
  // Exact equality holds because the last cdf entry is the plain float sum of the powers taken in
  // list order.
  EXPECT_EQ(cdf[1], list[0].luminous_power() + list[1].luminous_power());
  EXPECT_EQ(state.shader_data().size(), 4u);
}

// --- collection ------------------------------------------------------------------

struct Collect : ::testing::Test {
  ecs::World w;
  ecs::Schedule sched;
  // LightState must exist as a resource before collection runs, and chaining puts propagation
  // first so that the lights read this run's absolute positions.
  void SetUp() override {
    w.insert_resource(LightState{});
    sched.add_systems({ecs::system<&kelvo_core::spatial::propagate_absolute>(),
                       ecs::system<&light::sys_collect_lights>()})
        .chain();
  }
  const LightState& state() const { return w.resource<LightState>(); }
  // The resource's changed tick moves only when the system writes through change detection, so it
  // shows whether a run touched the state.
  ecs::Tick state_changed() const { return w.resource_ticks<LightState>()->changed; }
};

// With no lights and an already empty state, collection writes nothing: dirty stays false and the
// tick stays where it was.
TEST_F(Collect, NoLightsLeavesStateUntouched) {
  const ecs::Tick before = state_changed();
  sched.run(w);
  EXPECT_TRUE(state().nee_lights.empty());
  EXPECT_FALSE(state().dirty);
  EXPECT_EQ(state_changed(), before);
}

TEST_F(Collect, SortedByEntityIndex) {
  // Free index 0 so that the newest light gets the lowest index.
  const ecs::Entity gone = w.spawn(Position{glm::vec3(9)});
  const ecs::Entity a = w.spawn(Position{{1, 0, 0}}, light_of(1));
  const ecs::Entity b = w.spawn(Position{{2, 0, 0}}, light_of(2));
  // Despawning frees the lowest index, so c reuses it and sorts first although it was spawned
  // last.
  w.despawn(gone);
  const ecs::Entity c = w.spawn(Position{{3, 0, 0}}, light_of(3));
  ASSERT_LT(c.index, a.index);
  ASSERT_LT(a.index, b.index);
  w.spawn(Position{{4, 0, 0}});  // no light
  sched.run(w);
  ASSERT_EQ(state().nee_lights.size(), 3u);
  // The expected order is c, a, b: entity index order rather than spawn order, and the light-less
  // entity is left out.
  EXPECT_EQ(state().nee_lights[0].pos.x, 3.0f);
  EXPECT_EQ(state().nee_lights[1].pos.x, 1.0f);
  EXPECT_EQ(state().nee_lights[2].pos.x, 2.0f);
  EXPECT_TRUE(state().dirty);
}

TEST_F(Collect, UnchangedKeepsDirtyMovedSetsIt) {
  const ecs::Entity lantern = w.spawn(Position{{0, 1, 0}});
  w.spawn_child(lantern, Position{{0.5f, 0, 0}}, light_of(1));
  sched.run(w);
  EXPECT_TRUE(state().dirty);
  // A child's light takes its absolute position: parent (0, 1, 0) plus local (0.5, 0, 0).
  EXPECT_EQ(state().nee_lights.at(0).pos, glm::vec3(0.5f, 1, 0));

  // Re-collecting an unchanged scene: true stays true, nothing marked.
  ecs::Tick before = state_changed();
  sched.run(w);
  EXPECT_TRUE(state().dirty);
  EXPECT_EQ(state_changed(), before);

  // The renderer clears the flag; unchanged stays false.
  w.resource_mut<LightState>().bypass_change_detection().dirty = false;
  sched.run(w);
  EXPECT_FALSE(state().dirty);

  // The parent moves: the list differs and the flag is set.
  w.get_mut<Position>(lantern)->value.x = 2.0f;
  before = state_changed();
  sched.run(w);
  EXPECT_TRUE(state().dirty);
  // Moving the parent from 0 to 2 on x moves the child to 2.5, so the rebuilt list differs and the
  // tick advances.
  EXPECT_GT(state_changed(), before);
  EXPECT_EQ(state().nee_lights.at(0).pos, glm::vec3(2.5f, 1, 0));

  // Removing the last light empties the list, which is a change too.
  w.resource_mut<LightState>().bypass_change_detection().dirty = false;
  // The recursive despawn takes the child light along with its parent.
  w.despawn_recursive(lantern);
  sched.run(w);
  EXPECT_TRUE(state().nee_lights.empty());
  EXPECT_TRUE(state().dirty);
}

// A colour edit with no movement also changes the packed list, so dirty is set again.
TEST_F(Collect, ColourChangeCountsAsChange) {
  const ecs::Entity l = w.spawn(Position{{0, 0, 0}}, light_of(1));
  sched.run(w);
  w.resource_mut<LightState>().bypass_change_detection().dirty = false;
  w.get_mut<Light>(l)->color = Color::gray(0.5f);
  sched.run(w);
  EXPECT_TRUE(state().dirty);
  EXPECT_EQ(state().nee_lights.at(0).color, glm::vec3(0.5f));
}

// --- caustic aim ---------------------------------------------------------------

MaterialRegistry registry() {
  MaterialRegistry r;
  r.add(Material::diffuse(Color::gray(0.5f)));
  r.add(Material::diffuse(Color::gray(0.4f)));  // 1 stone
  Material glass = Material::diffuse(Color::gray(1.0f));
  glass.model = MaterialModel::Dielectric;
  r.add(glass);  // 2 glass
  return r;
}

// The sizes tested below imply voxels of 1/16, since the grid's x extent of 16 cells centres its
// 16 columns across one unit starting at x = -0.5.
VoxelGrid aim_grid() { return VoxelGrid({16, 8, 16}, {-0.5f, 0.0f, -0.5f}, registry()); }

// Writes a material handle straight into the cell's slot, with no other bookkeeping.
void put(VoxelGrid& g, glm::ivec3 c, std::uint32_t h) { g.voxels[static_cast<std::size_t>(g.index(c))] = h; }

TEST(CausticAim, NoGlassIsZero) {
  VoxelGrid g = aim_grid();
  put(g, {1, 1, 1}, 1);
  // Non-glass voxels are ignored, and an empty default grid also gives an all-zero aim.
  EXPECT_EQ(light::caustic_aim(g), glm::vec4(0));
  EXPECT_EQ(light::caustic_aim(VoxelGrid::empty_default()), glm::vec4(0));
}

TEST(CausticAim, SingleGlassVoxelIsItsCentreWithOneVoxelRadius) {
  VoxelGrid g = aim_grid();
  put(g, {3, 5, 7}, 2);
  put(g, {0, 0, 0}, 1);
  // Centre of cell (3, 5, 7) is the origin plus (cell + 0.5) / 16, and the radius is one voxel
  // size.
  const glm::vec3 centre = glm::vec3(-0.5f, 0, -0.5f) + (glm::vec3(3, 5, 7) + 0.5f) / 16.0f;
  EXPECT_EQ(light::caustic_aim(g), glm::vec4(centre, 1.0f / 16.0f));
}

TEST(CausticAim, TwoVoxelsBoundBothCentres) {
  VoxelGrid g = aim_grid();
  put(g, {2, 0, 0}, 2);
  put(g, {10, 0, 0}, 2);
  const glm::vec4 aim = light::caustic_aim(g);
  EXPECT_FLOAT_EQ(aim.x, -0.5f + 6.5f / 16.0f);
  EXPECT_FLOAT_EQ(aim.y, 0.5f / 16.0f);
  // Centres at x = 2.5 and 10.5 cells give a midpoint of 6.5 and a half-distance of 4 cells;
  // adding one voxel of margin gives a radius of 5/16.
  EXPECT_FLOAT_EQ(aim.w, 4.0f / 16.0f + 1.0f / 16.0f);
}

TEST(CausticAimDeathTest, HandleOutsideRegistryIsFatal) {
  VoxelGrid g = aim_grid();
  put(g, {0, 0, 0}, 7);
  // Handle 7 is past the three registered materials, which kills the process.
  EXPECT_DEATH(light::caustic_aim(g), "");
}

TEST(CausticAim, SeedSetsAimButNotDirty) {
  ecs::World w;
  VoxelGrid g = aim_grid();
  put(g, {3, 5, 7}, 2);
  w.insert_resource(std::move(g));
  w.insert_resource(LightState{});
  ecs::Schedule once;
  once.add_system(ecs::system<&light::sys_collect_lights>());
  once.add_system(ecs::system<&light::sys_seed_caustic>());
  once.run(w);
  // Seeding writes the aim for the single glass voxel without raising dirty; with no lights,
  // collection leaves dirty false as well.
  EXPECT_FLOAT_EQ(w.resource<LightState>().caustic_aim.w, 1.0f / 16.0f);
  EXPECT_FALSE(w.resource<LightState>().dirty);
}

TEST(CausticAim, DynamicGlassCounts) {
  VoxelGrid g = aim_grid();
  // Stamped instance voxels count as glass once the base snapshot exists, so the 1x1x1 glass
  // cuboid gives a one-voxel radius.
  kelvo_render::grid::snapshot_base(g);
  kelvo_render::grid::stamp_instance(g, 1, kelvo_core::Model::cuboid({1, 1, 1}, kelvo_core::MaterialHandle(2)),
                                     {4, 4, 4});
  EXPECT_EQ(light::caustic_aim(g).w, 1.0f / 16.0f);
}

TEST(CausticAim, MayChangeOnlyWhenAChangedBrickHoldsGlassOrMeetsTheSphere) {
  VoxelGrid g = aim_grid();
  // The brick numbers used here match bricks four cells wide, so this 16x8x16 grid has 4x2x4
  // bricks and (9, 0, 0) lies outside it.
  put(g, {2, 2, 2}, 2);  // glass in brick (0, 0, 0)
  put(g, {13, 1, 13}, 1);
  const glm::vec4 aim = light::caustic_aim(g);
  struct Case {
    const char* name;
    glm::ivec3 brick;
    bool want;
  };
  const Case cases[] = {
      {"brick holding glass", {0, 0, 0}, true},
      {"stone far from the glass", {3, 0, 3}, false},
      {"brick outside the grid", {9, 0, 0}, false},
  };
  for (const Case& c : cases) {
    const glm::ivec3 bricks[] = {c.brick};
    EXPECT_EQ(light::aim_may_change(g, bricks, aim), c.want) << c.name;
  }
  // Glass moved away from brick (0, 0, 0) into brick (3, 0, 3): the old brick
  // (now empty) still meets the old sphere, the new one holds glass.
  put(g, {2, 2, 2}, 0);
  put(g, {14, 1, 14}, 2);
  const glm::ivec3 left[] = {{0, 0, 0}};
  const glm::ivec3 arrived[] = {{3, 0, 3}};
  EXPECT_TRUE(light::aim_may_change(g, left, aim));
  EXPECT_TRUE(light::aim_may_change(g, arrived, aim));
  // Without glass before, and none in the changed brick: nothing to do.
  const glm::ivec3 stone[] = {{1, 0, 1}};
  // A zero aim together with a changed brick that holds no glass cannot produce a new aim.
  EXPECT_FALSE(light::aim_may_change(g, stone, glm::vec4(0.0f)));
}

}  // namespace
