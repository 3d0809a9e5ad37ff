/*
 * Tests the scene's building blocks in three layers. First come the pure helpers: the platform's
 * triangle-wave offset, the lantern's on/off half cycles, the zero-period fix, and reading the
 * camera and demo settings from an environment given as a fixed lookup. Next come the demo tables:
 * lights, models, and how lights are spawned as children of their models. Last, scene_app builds a
 * small frame schedule with the grid and light systems and then adds the ScenePlugin. These tests
 * check the world right after construction and then frame by frame through run_frame, including
 * the one-frame delay between spawn commands and what the grid and light list see.
 */
#include <gtest/gtest.h>

#include "schedule_order.hpp"

#include <map>
#include <optional>
#include <numbers>
#include <string>
#include <vector>

#include "app/content/assets.hpp"
#include "app/content/palette.hpp"
#include "app/frame_stage.hpp"
#include "app/scene.hpp"
#include "app/scene_demo.hpp"
#include "core/camera.hpp"
#include "core/light.hpp"
#include "core/spatial.hpp"
#include "core/systems.hpp"
#include "render/scene/grid.hpp"
#include "render/scene/light.hpp"

namespace {

using namespace kelvo;
using kelvo_core::AbsolutePosition;
using kelvo_core::Model;
using kelvo_core::Position;
using kelvo_render::GridBaked;
using kelvo_render::LightState;
using kelvo_render::VoxelGrid;
namespace grid = kelvo_render::grid;

// --- pure pieces -----------------------------------------------------------

TEST(Scene, PlatformTriangleWave) {
  // DYN_STEP 1: one voxel per frame, turning round every 56 frames.
  std::vector<int> got;
  // Frames 0 to 113 with period 56 and step 1: the offset climbs 0..56, falls back to 0 at frame
  // 112 (frame 57 gives 55), then climbs again, so frame 113 gives 1.
  for (std::uint64_t f = 0; f <= 113; ++f) got.push_back(platform_offset(f, 56, 1));
  for (int f = 0; f <= 56; ++f) EXPECT_EQ(got[f], f) << f;
  for (int f = 57; f <= 112; ++f) EXPECT_EQ(got[f], 112 - f) << f;
  EXPECT_EQ(got[113], 1);
  // Slower steps hold each offset for step_frames frames.
  EXPECT_EQ(platform_offset(1, 56, 3), 0);
  EXPECT_EQ(platform_offset(3, 56, 3), 1);
  EXPECT_EQ(platform_offset(5, 56, 3), 1);
  EXPECT_EQ(platform_offset(6, 56, 3), 2);
  // The step count wraps as a signed 32-bit value: 2^32 + 3 steps act as 3.
  EXPECT_EQ(platform_offset((std::uint64_t{1} << 32) + 3, 56, 1), 3);
  // 2^31 steps wrap to INT32_MIN; the Euclidean remainder stays in range.
  const int o = platform_offset(std::uint64_t{1} << 31, 56, 1);
  // INT32_MIN is a multiple of the 112-frame cycle, so the result must at least stay within 0..56
  // rather than go negative.
  EXPECT_GE(o, 0);
  EXPECT_LE(o, 56);
}

TEST(Scene, LanternHalfCycles) {
  // With period 60 the lantern is on while f / 60 is even: 1-59 on, 60-119 off, 120-179 on, and
  // off again at 180.
  for (std::uint64_t f = 1; f <= 59; ++f) EXPECT_TRUE(lantern_on(f, 60)) << f;
  for (std::uint64_t f = 60; f <= 119; ++f) EXPECT_FALSE(lantern_on(f, 60)) << f;
  for (std::uint64_t f = 120; f <= 179; ++f) EXPECT_TRUE(lantern_on(f, 60)) << f;
  EXPECT_FALSE(lantern_on(180, 60));
  // Period 0 is treated as 1: no division by zero, alternating every frame.
  EXPECT_FALSE(lantern_on(1, 0));
  EXPECT_TRUE(lantern_on(2, 0));
}

TEST(Scene, ZeroLanternPeriodWithLanternOnBecomesOneWithConfigLine) {
  testing::internal::CaptureStderr();
  // Lantern mode 2 with period 0 gives 1, and the warning must be the first thing written,
  // starting with "[config] " and naming the variable.
  EXPECT_EQ(effective_lantern_period(2, 0), 1u);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("[config] ", 0), 0u) << err;
  EXPECT_NE(err.find("DYN_LANTERN_PERIOD"), std::string::npos);

  testing::internal::CaptureStderr();
  // Both calls share one capture, and the capture must be empty: a 0 period without the lantern is
  // kept silently, and a nonzero period passes through unchanged.
  EXPECT_EQ(effective_lantern_period(1, 0), 0u);  // lantern off: no use for it, nothing said
  EXPECT_EQ(effective_lantern_period(3, 7), 7u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(SceneEnv, CamPosRule) {
  // An item that does not parse becomes 0 while the other items are kept, and blanks around items
  // are allowed. Any count other than three items gives no value at all, and empty items each read
  // as 0.
  EXPECT_EQ(env::parse_cam_pos("1,x,3"), glm::vec3(1, 0, 3));
  EXPECT_EQ(env::parse_cam_pos(" 1.5 , -2 ,3 "), glm::vec3(1.5f, -2, 3));
  EXPECT_FALSE(env::parse_cam_pos("1,2"));
  EXPECT_FALSE(env::parse_cam_pos("1,2,3,4"));
  EXPECT_FALSE(env::parse_cam_pos(""));
  EXPECT_EQ(env::parse_cam_pos(",,"), glm::vec3(0));
}

// A fixed environment: only the listed variables are set.
env::Lookup vars(std::map<std::string, std::string> values) {
  // The lambda owns the map, so the Lookup stays valid after vars returns. A name that is set to
  // an empty string gives an empty string back, which is not the same as an unset name.
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(SceneEnv, Defaults) {
  // With nothing set every field has its default; yaw and pitch stay unset rather than 0.
  const ScenePlugin p = env::scene_plugin(vars({}));
  EXPECT_FALSE(p.stress_lights);
  EXPECT_EQ(p.cam_pos, glm::vec3(0, 2, 6));
  EXPECT_FALSE(p.cam_yaw);
  EXPECT_FALSE(p.cam_pitch);
  EXPECT_EQ(p.dyn_mode, 0u);
  EXPECT_EQ(p.dyn_step, 1u);
  EXPECT_EQ(p.lantern_period, 60u);
}

TEST(SceneEnv, ValuesAndEdgeRules) {
  const ScenePlugin p = env::scene_plugin(vars({
      {"STRESS_LIGHTS", ""},       // presence: the empty value counts
      {"CAM_POS", "1,x,3"},        // unparsable item: 0
      {"CAM_YAW", " 1.0"},         // leading blank: unparsable, absent
      {"CAM_PITCH", "0.25"},
      {"DYN_DEMO", "2"},
      {"DYN_STEP", "0"},           // raised to 1
      {"DYN_LANTERN_PERIOD", "0"}, // not clamped here
  }));
  EXPECT_TRUE(p.stress_lights);
  EXPECT_EQ(p.cam_pos, glm::vec3(1, 0, 3));
  // The position items allow blanks around them, but an angle does not: " 1.0" reads as absent.
  EXPECT_FALSE(p.cam_yaw);
  EXPECT_EQ(p.cam_pitch, 0.25f);
  EXPECT_EQ(p.dyn_mode, 2u);
  EXPECT_EQ(p.dyn_step, 1u);
  EXPECT_EQ(p.lantern_period, 0u);
}

TEST(SceneEnv, OddValues) {
  // A position with the wrong number of items falls back to the whole default, not to a partial
  // value.
  EXPECT_EQ(env::scene_plugin(vars({{"CAM_POS", "1,2,3,4"}})).cam_pos, glm::vec3(0, 2, 6));
  EXPECT_EQ(env::scene_plugin(vars({{"CAM_POS", "1,2"}})).cam_pos, glm::vec3(0, 2, 6));
  // DYN_DEMO does not allow a leading blank either; mode 0 is the default.
  EXPECT_EQ(env::scene_plugin(vars({{"DYN_DEMO", " 2"}})).dyn_mode, 0u);
  EXPECT_EQ(env::scene_plugin(vars({{"DYN_STEP", "5"}})).dyn_step, 5u);
  // A negative period is rejected and falls back to 60, unlike "0", which is kept as given.
  EXPECT_EQ(env::scene_plugin(vars({{"DYN_LANTERN_PERIOD", "-1"}})).lantern_period, 60u);
  EXPECT_EQ(env::scene_plugin(vars({{"CAM_YAW", "1.5"}})).cam_yaw, 1.5f);
  // Presence alone is not enough: an empty value turns stress lights on, but this one-byte value
  // does not.
  EXPECT_FALSE(env::scene_plugin(vars({{"STRESS_LIGHTS", std::string("\xff")}})).stress_lights);
}

// A camera that is not finite renders NaN: such values fall back, and say so.
TEST(SceneEnv, NonFiniteCameraFallsBackWithConfigLine) {
  // Each case gives one variable and the exact standard error it must produce; an empty line means
  // the value is kept and nothing is printed.
  struct Case {
    const char* key;
    const char* value;
    const char* line;
  };
  // The printed value is normalised, so "NaN" is reported as "nan".
  const std::vector<Case> cases = {
      {"CAM_YAW", "nan", "[config] CAM_YAW=nan is not a finite angle; using the default\n"},
      {"CAM_YAW", "inf", "[config] CAM_YAW=inf is not a finite angle; using the default\n"},
      {"CAM_YAW", "-inf", "[config] CAM_YAW=-inf is not a finite angle; using the default\n"},
      {"CAM_PITCH", "NaN", "[config] CAM_PITCH=nan is not a finite angle; using the default\n"},
      {"CAM_POS", "1,inf,3", "[config] CAM_POS item inf is not a finite coordinate; using 0\n"},
      {"CAM_YAW", "1e30", ""},  // finite: kept
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    const ScenePlugin p = env::scene_plugin(vars({{c.key, c.value}}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line) << c.key << "=" << c.value;
    const std::string_view key = c.key;
    // Only the bad item is replaced: "1,inf,3" becomes (1, 0, 3).
    if (key == "CAM_POS") {
      EXPECT_EQ(p.cam_pos, glm::vec3(1, 0, 3));
    } else if (key == "CAM_PITCH") {
      EXPECT_FALSE(p.cam_pitch);
    } else {
      // *c.line == '\0' tests for an empty expected line, so yaw must be set exactly in the 1e30
      // case and unset in the three non-finite ones.
      EXPECT_EQ(p.cam_yaw.has_value(), *c.line == '\0') << c.value;
    }
  }
}

// --- the demo list -----------------------------------------------------------

TEST(SceneDemo, LightsTable) {
  const demo::PlacedLight sun = demo::default_light();
  EXPECT_EQ(sun.world, glm::vec3(-2.375f, 3.875f, 2.625f));
  EXPECT_EQ(sun.light.radius, 0.39968199f);
  EXPECT_EQ(sun.light.color, kelvo_core::Color::linear(0.3f, 1.4f, 8.0f));
  EXPECT_EQ(sun.light.intensity, 1.3125f);

  const auto stress = demo::stress_lantern_lights();
  // The nine lanterns lie on a 3 x 3 grid spaced 2.5 apart in x and z, with x varying fastest: k =
  // 1 moves x from -2.40625 to 0.09375, and k = 5 is column 2, row 1.
  ASSERT_EQ(stress.size(), 9u);
  EXPECT_EQ(stress[0].world, glm::vec3(-2.40625f, 2.84375f, -2.40625f));
  EXPECT_EQ(stress[1].world, glm::vec3(0.09375f, 2.84375f, -2.40625f));
  EXPECT_EQ(stress[5].world, glm::vec3(2.59375f, 2.84375f, 0.09375f));
  EXPECT_EQ(stress[8].world, glm::vec3(2.59375f, 2.84375f, 2.59375f));
  const float want_intensity[9] = {0.015625f, 0.1015625f, 0.1015625f, 0.1015625f, 0.1015625f,
                                   0.09765625f, 0.046875f, 0.1015625f, 0.1015625f};
  // Colours repeat every four lanterns, so k = 0, 4 and 8 share the first colour.
  const glm::vec3 want_colour[4] = {{40, 20, 7}, {8, 40, 11}, {40, 8, 8}, {8, 29, 40}};
  for (int k = 0; k < 9; ++k) {
    EXPECT_EQ(stress[k].light.radius, 0.13950300f);
    EXPECT_EQ(stress[k].light.intensity, want_intensity[k]) << k;
    EXPECT_EQ(stress[k].light.color, kelvo_core::Color::linear(want_colour[k % 4])) << k;
  }
}

TEST(SceneDemo, ModelListOrderAndPlacement) {
  auto [registry, palette] = seed_palette();
  const auto list = demo::demo_models(palette, registry, false);
  // Without stress lights there are 126 models, and the last one, index 125, is the sun sphere.
  ASSERT_EQ(list.size(), 126u);
  // The first 64 models sit on an 8 x 8 layout 16 voxels apart with x varying fastest: index 8
  // starts the second row at z = 16, and index 63 is (7 * 16, 0, 7 * 16).
  EXPECT_EQ(list[0].voxel, glm::ivec3(0, 0, 0));
  EXPECT_EQ(list[1].voxel, glm::ivec3(16, 0, 0));
  EXPECT_EQ(list[8].voxel, glm::ivec3(0, 0, 16));
  EXPECT_EQ(list[63].voxel, glm::ivec3(112, 0, 112));
  EXPECT_EQ(list[64].voxel, glm::ivec3(56, 16, 56));
  EXPECT_EQ(list[69].voxel, glm::ivec3(14, 16, 14));   // the round-tripped tree
  EXPECT_EQ(list[82].voxel, glm::ivec3(40, 18, 92));   // chrome sphere
  EXPECT_EQ(list[82].model.dim(), glm::ivec3(22));
  // Models 85 to 124 all stand at height 16 and inside x 2..121.
  for (int i = 85; i < 125; ++i) {
    EXPECT_EQ(list[i].voxel.y, 16);
    EXPECT_GE(list[i].voxel.x, 2);
    EXPECT_LT(list[i].voxel.x, 122);
  }
  EXPECT_EQ(list[125].voxel, glm::ivec3(20, 56, 100));
  EXPECT_EQ(list[125].model.dim(), glm::ivec3(12));
  // (6, 6, 6) is the centre of the 12-voxel sun model.
  EXPECT_EQ(list[125].model.get(6, 6, 6), palette.sun);

  // The round trip changes nothing.
  EXPECT_EQ(list[69].model.data(), assets::tree(7, 0, palette).data());

  const auto stress = demo::demo_models(palette, registry, true);
  // With stress lights there are 125 base models plus 9 lanterns, for 134; indices 125..133 are
  // the lanterns and the sun sphere is gone.
  ASSERT_EQ(stress.size(), 134u);
  EXPECT_EQ(stress[125].voxel, glm::ivec3(24, 44, 24));
  EXPECT_EQ(stress[125].model.get(1, 1, 1), palette.lantern_warm);
  // Index 129 is lantern k = 4, which repeats k = 0's warm colour because of the k % 4 cycle.
  EXPECT_EQ(stress[129].model.get(0, 0, 0), palette.lantern_warm);  // k = 4
  EXPECT_EQ(stress[126].model.get(0, 0, 0), palette.lantern_green);
  EXPECT_EQ(stress[133].voxel, glm::ivec3(104, 44, 104));
}

TEST(SceneDemo, LightsAreChildrenAtTheirModelsCentre) {
  auto [registry, palette] = seed_palette();
  ecs::World world;
  // Lantern j is model 125 + j, and its light is a child placed at the model's centre in local
  // space.
  const demo::Spawned s = demo::spawn_demo(world, palette, registry, true);
  ASSERT_EQ(s.lights.size(), 9u);
  EXPECT_EQ(s.first_light_model, 125u);
  for (std::size_t j = 0; j < 9; ++j) {
    const ecs::Parent* parent = world.get<ecs::Parent>(s.lights[j]);
    ASSERT_TRUE(parent);
    EXPECT_EQ(parent->entity, s.models[125 + j].first);
    // From 890, one voxel is 1/16 of a world unit. A 3-voxel lantern's centre is 1.5 voxels, which
    // is 0.09375; the 12-voxel sun below has its centre at 6 voxels, which is 0.375.
    EXPECT_EQ(world.get<Position>(s.lights[j])->value, glm::vec3(0.09375f));
  }
  ecs::World world2;
  const demo::Spawned d = demo::spawn_demo(world2, palette, registry, false);
  ASSERT_EQ(d.lights.size(), 1u);
  EXPECT_EQ(world2.get<Position>(d.lights[0])->value, glm::vec3(0.375f));
}

// --- the scene in a frame schedule ---------------------------------------------

void count_frame(ecs::Sys& s) { s.res_mut<FrameCounter>()->frames += 1; }

// The frame stages and the grid and light systems as the application's
// RenderPlugin places them, then the scene plugin.
kelvo_core::App scene_app(const ScenePlugin& plugin) {
  // Builds the world and schedule by hand so the tests can run frames without a window or a
  // renderer.
  kelvo_core::App app;
  app.init_resource<FrameCounter>();
  // Chains the stages in this order, so each stage runs after the one before it.
  app.schedule.chain_sets(FrameStage::Time, FrameStage::Input, FrameStage::Camera, FrameStage::Grab,
                          FrameStage::Resize, FrameStage::Render, FrameStage::Hud, FrameStage::Present,
                          FrameStage::FrameEnd);
  app.schedule.configure_set(kelvo_core::CoreSet::Time).in_set(FrameStage::Time);
  app.schedule.configure_set(kelvo_core::CoreSet::Camera).in_set(FrameStage::Camera);
  // Core propagation runs inside Resize, and the voxel mutations below wait for it so they read
  // current absolute positions.
  app.schedule.configure_set(kelvo_core::CoreSet::Propagate).in_set(FrameStage::Resize);
  // The ECS orders chained sets only through their direct neighbours, so an
  // empty stage would break the chain (Render, Hud and Present have no
  // systems here): give every stage a no-op member.
  for (FrameStage stage : {FrameStage::Time, FrameStage::Input, FrameStage::Camera, FrameStage::Grab,
                           FrameStage::Resize, FrameStage::Render, FrameStage::Hud, FrameStage::Present,
                           FrameStage::FrameEnd})
    app.schedule.add_system(ecs::system("stage_marker_" + std::to_string(static_cast<int>(stage)), [](ecs::Sys&) {}))
        .in_set(stage);
  app.add_plugins(kelvo_core::CorePlugin{});
  // Resize order: begin the dynamic frame, then apply voxel mutations after propagation, then
  // collect lights from the grid just stamped. SystemOrderInResize checks this order.
  app.schedule.add_system(ecs::system<&grid::sys_begin_dyn_frame>()).in_set(FrameStage::Resize);
  app.schedule.add_system(ecs::system<&grid::sys_voxel_mutations>())
      .in_set(FrameStage::Resize)
      .after(ecs::system<&grid::sys_begin_dyn_frame>())
      .after(kelvo_core::CoreSet::Propagate);
  app.schedule.add_system(ecs::system<&kelvo_render::light::sys_collect_lights>())
      .in_set(FrameStage::Resize)
      .after(ecs::system<&grid::sys_voxel_mutations>());
  // count_frame runs at FrameEnd, so after n calls to run_frame the counter reads n, and systems
  // earlier in frame f see f - 1.
  app.schedule.add_system(ecs::system<&count_frame>()).in_set(FrameStage::FrameEnd);
  // The plugin comes last, so its systems join the stages set up above. Tests read the world
  // straight after scene_app, so building it already spawns the scene.
  app.add_plugins(plugin);
  return app;
}

std::size_t count_models(ecs::World& w) { return ecs::Query<Model>(w, 0).size(); }

TEST(ScenePlugin, DefaultWorld) {
  kelvo_core::App app = scene_app(ScenePlugin{});
  ecs::World& w = app.world;
  EXPECT_EQ(count_models(w), 126u);
  // Every model is baked into the grid at start-up; none waits for a frame.
  EXPECT_EQ((ecs::Query<Model, GridBaked>(w, 0).size()), 126u);
  EXPECT_EQ(ecs::Query<DemoPlatform>(w, 0).size(), 0u);

  const VoxelGrid& grid = w.resource<VoxelGrid>();
  EXPECT_EQ(grid.dim, glm::ivec3(128, 72, 128));
  EXPECT_EQ(grid.origin, glm::vec3(-4, 0, -4));
  // Terrain under the centre, the sun sphere's centre voxel.
  EXPECT_NE(grid.voxels[grid.index({0, 0, 0})], 0u);
  auto [reg, palette] = seed_palette();
  // The sun sphere sits at voxel (20, 56, 100) and its centre is 6 voxels in, so the voxel checked
  // is (26, 62, 106).
  EXPECT_EQ(grid.voxels[grid.index({26, 62, 106})], palette.sun.value);

  const LightState& lights = w.resource<LightState>();
  ASSERT_EQ(lights.nee_lights.size(), 1u);
  EXPECT_EQ(lights.nee_lights[0].pos, glm::vec3(-2.375f, 3.875f, 2.625f));
  EXPECT_EQ(lights.nee_lights[0].color, glm::vec3(0.3f, 1.4f, 8.0f));
  EXPECT_EQ(lights.nee_lights[0].radius, 0.39968199f);
  EXPECT_EQ(lights.nee_lights[0].intensity, 1.3125f);
  // The light list starts out dirty, so the first frame picks it up.
  EXPECT_TRUE(lights.dirty);
  // The glass sphere gives a caustic aim.
  EXPECT_GT(lights.caustic_aim[3], 0.0f);

  ecs::Query<Position, kelvo_core::Camera> cams(w, 0);
  ASSERT_EQ(cams.size(), 1u);
  const auto* cam = w.get<kelvo_core::Camera>(cams.entities()[0]);
  EXPECT_EQ(w.get<Position>(cams.entities()[0])->value, glm::vec3(0, 2, 6));
  EXPECT_EQ(*cam, kelvo_core::Camera{});
  // The default camera yaw is -pi/2; the camera must also equal a default-built Camera.
  EXPECT_FLOAT_EQ(cam->yaw, -std::numbers::pi_v<float> / 2);

  const DynDemo& dyn = w.resource<DynDemo>();
  EXPECT_FALSE(dyn.lantern);
  EXPECT_EQ(dyn.lantern_model.dim(), glm::ivec3(3));
  EXPECT_EQ(dyn.lantern_pos, glm::ivec3(96, 30, 80));
  EXPECT_EQ(dyn.period, 60u);

  // With dyn mode 0, five frames spawn and remove nothing.
  for (int i = 0; i < 5; ++i) app.run_frame();
  EXPECT_EQ(count_models(w), 126u);  // nothing comes or goes
  EXPECT_FALSE(w.resource<DynDemo>().lantern_entity);
}

TEST(ScenePlugin, StressLightsAndConfiguredCamera) {
  ScenePlugin plugin;
  plugin.stress_lights = true;
  plugin.cam_pos = {1, 0, 3};
  plugin.cam_yaw = 0.5f;
  plugin.cam_pitch = -0.25f;
  kelvo_core::App app = scene_app(plugin);
  ecs::World& w = app.world;
  EXPECT_EQ(count_models(w), 134u);
  const LightState& lights = w.resource<LightState>();
  ASSERT_EQ(lights.nee_lights.size(), 9u);
  const auto want = demo::stress_lantern_lights();
  for (std::size_t k = 0; k < 9; ++k) EXPECT_EQ(lights.nee_lights[k].pos, want[k].world) << k;
  auto [reg, palette] = seed_palette();
  const VoxelGrid& grid = w.resource<VoxelGrid>();
  // The sun sphere's centre voxel is empty with stress lights on.
  EXPECT_EQ(grid.voxels[grid.index({26, 62, 106})], 0u);  // no sun sphere
  ecs::Query<Position, kelvo_core::Camera> cams(w, 0);
  ASSERT_EQ(cams.size(), 1u);
  const auto* cam = w.get<kelvo_core::Camera>(cams.entities()[0]);
  EXPECT_EQ(cam->yaw, 0.5f);
  EXPECT_EQ(cam->pitch, -0.25f);
  EXPECT_EQ(w.get<Position>(cams.entities()[0])->value, glm::vec3(1, 0, 3));
}

TEST(ScenePlugin, SystemOrderInResize) {
  kelvo_core::App app = scene_app(ScenePlugin{});
  const auto keys = app.schedule.ordered_keys();
  // position_of returns the index of the first key that contains the part, or a negative number if
  // none does; the ASSERT checks that the dynamic system was added at all.
  auto pos = [&](std::string_view part) { return test_support::position_of(keys, part); };
  ASSERT_GE(pos("sys_dyn_demo"), 0);
  EXPECT_LT(pos("sys_begin_dyn_frame"), pos("sys_dyn_demo"));
  EXPECT_LT(pos("sys_dyn_demo"), pos("sys_dyn_lantern"));
  EXPECT_LT(pos("sys_dyn_lantern"), pos("propagate_absolute"));
  EXPECT_LT(pos("propagate_absolute"), pos("sys_voxel_mutations"));
  EXPECT_LT(pos("sys_voxel_mutations"), pos("sys_collect_lights"));
}

TEST(ScenePlugin, PlatformOnlyWithDynDemo1) {
  ScenePlugin plugin;
  plugin.dyn_mode = 1;
  kelvo_core::App app = scene_app(plugin);
  ecs::World& w = app.world;
  ecs::Query<DemoPlatform> platforms(w, 0);
  ASSERT_EQ(platforms.size(), 1u);
  const ecs::Entity e = platforms.entities()[0];
  // Start voxel (34, 44, 96), period 56, step 1. The platform has no GridBaked mark, so it is not
  // part of the grid built at start-up.
  EXPECT_EQ(*w.get<DemoPlatform>(e), (DemoPlatform{{34, 44, 96}, 56, 1}));
  EXPECT_EQ(w.get<Position>(e)->value, glm::vec3(-1.875f, 2.75f, 2.0f));
  EXPECT_FALSE(w.has<GridBaked>(e));
  EXPECT_FALSE(w.resource<DynDemo>().lantern);
  for (int i = 0; i < 130; ++i) {
    app.run_frame();
    EXPECT_FALSE(w.resource<DynDemo>().lantern_entity);
  }
  // 126 demo models plus the platform; mode 1 never spawns a lantern.
  EXPECT_EQ(count_models(w), 127u);
}

TEST(ScenePlugin, DynDemo2MovesPlatformAndBlinksLantern) {
  const ScenePlugin plugin = env::scene_plugin(vars({{"DYN_DEMO", "2"}, {"DYN_LANTERN_PERIOD", "4"}}));
  kelvo_core::App app = scene_app(plugin);
  ecs::World& w = app.world;
  const ecs::Entity platform = ecs::Query<DemoPlatform>(w, 0).entities()[0];
  auto [reg, palette] = seed_palette();
  const std::uint32_t stone = palette.stone.value;
  const std::uint32_t warm = palette.lantern_warm.value;
  // The lantern's position (96, 30, 80) plus 1 on each axis is the centre of its 3-voxel cube.
  const glm::ivec3 lantern_cell{97, 31, 81};  // the lantern cube's centre voxel

  for (std::uint64_t f = 1; f <= 130; ++f) {
    app.run_frame();  // frame f
    ASSERT_EQ(w.resource<FrameCounter>().frames, f);
    const int offset = platform_offset(f, 56, 1);
    // The triangle wave written out: frame 60 gives 112 - 60 = 52, and frame 120 gives 120 - 112 =
    // 8.
    const int want_offset = f <= 56 ? static_cast<int>(f) : (f <= 112 ? 112 - static_cast<int>(f) : static_cast<int>(f) - 112);
    ASSERT_EQ(offset, want_offset);
    EXPECT_EQ(w.get<Position>(platform)->value, scene_voxel_to_world({34 + offset, 44, 96})) << f;

    // The grid holds the platform at this frame's place.
    const VoxelGrid& grid = w.resource<VoxelGrid>();
    // Two stone cells 19 voxels apart in row y 45, z 100 move with the offset.
    EXPECT_EQ(grid.voxels[grid.index({34 + offset, 45, 100})], stone) << f;
    EXPECT_EQ(grid.voxels[grid.index({34 + offset + 19, 45, 100})], stone) << f;

    // The lantern: on while f / 4 is even; spawned or despawned at the end of
    // the frame that decides it, stamped and its light collected the next frame.
    const bool on = (f / 4) % 2 == 0;
    const DynDemo& dyn = w.resource<DynDemo>();
    ASSERT_EQ(dyn.lantern_entity.has_value(), on) << f;
    EXPECT_EQ(count_models(w), 127u + (on ? 1u : 0u)) << f;
    if (on) {
      const ecs::Entity lantern = *dyn.lantern_entity;
      EXPECT_TRUE(w.alive(lantern));
      EXPECT_TRUE(w.get<Model>(lantern)->shares_data_with(dyn.lantern_model));
      EXPECT_EQ(w.get<Position>(lantern)->value, glm::vec3(2.0f, 1.875f, 1.0f));
      const ecs::Children* kids = w.get<ecs::Children>(lantern);
      ASSERT_TRUE(kids);
      ASSERT_EQ(kids->entities.size(), 1u);
      EXPECT_EQ(w.get<Position>(kids->entities[0])->value, glm::vec3(0.09375f));
    }
    // The default light is always there; the lantern adds a second one while it is spawned.
    EXPECT_EQ(ecs::Query<kelvo_core::light::Light>(w, 0).size(), on ? 2u : 1u) << f;

    // What the grid and the light list saw during this frame is the state
    // after frame f - 1's commands.
    const bool was_on = f > 1 && ((f - 1) / 4) % 2 == 0;
    // grid.base holds the voxel without dynamic stamps, which is what shows once the lantern is
    // gone.
    const std::uint32_t under = grid.base[grid.index(lantern_cell)];
    EXPECT_EQ(grid.voxels[grid.index(lantern_cell)], was_on ? warm : under) << f;
    const LightState& lights = w.resource<LightState>();
    ASSERT_EQ(lights.nee_lights.size(), was_on ? 2u : 1u) << f;
    if (was_on) {
      bool found = false;
      for (const auto& l : lights.nee_lights)
        if (l.pos == kLanternLightWorld) {
          found = true;
          EXPECT_EQ(l.color, glm::vec3(40, 20, 7));
          EXPECT_EQ(l.radius, 0.13950300f);
          EXPECT_EQ(l.intensity, 0.1015625f);
        }
      EXPECT_TRUE(found) << f;
    }
  }
}

TEST(ScenePlugin, UnmovedPlatformIsNotMarkedChanged) {
  ScenePlugin plugin;
  plugin.dyn_mode = 1;
  // With step 1000 the offset stays 0 for the first 999 frames, so the platform never moves here.
  plugin.dyn_step = 1000;
  kelvo_core::App app = scene_app(plugin);
  ecs::World& w = app.world;
  const ecs::Entity platform = ecs::Query<DemoPlatform>(w, 0).entities()[0];
  app.run_frame();
  const ecs::Tick t = w.ticks<Position>(platform)->changed;
  app.run_frame();
  app.run_frame();
  // The change tick from the first frame must not advance: the position is not written again while
  // the offset is unchanged.
  EXPECT_EQ(w.ticks<Position>(platform)->changed, t);
  EXPECT_EQ(w.get<Position>(platform)->value, glm::vec3(-1.875f, 2.75f, 2.0f));
}

TEST(ScenePlugin, ZeroLanternPeriodIsTreatedAsOne) {
  ScenePlugin plugin;
  plugin.dyn_mode = 2;
  plugin.lantern_period = 0;
  testing::internal::CaptureStderr();
  // The [config] warning comes while scene_app builds, and DynDemo stores 1 instead of 0.
  kelvo_core::App app = scene_app(plugin);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[config]"), std::string::npos) << err;
  EXPECT_EQ(app.world.resource<DynDemo>().period, 1u);
  for (std::uint64_t f = 1; f <= 6; ++f) {
    app.run_frame();
    // With period 1 the lantern is spawned on even frames: frame 1 none, frame 2 present.
    EXPECT_EQ(app.world.resource<DynDemo>().lantern_entity.has_value(), f % 2 == 0) << f;
  }
}

TEST(ScenePlugin, LanternSystemGuardsAZeroPeriodItself) {
  // A DynDemo written by hand with period 0 must not divide by zero either.
  ScenePlugin plugin;
  plugin.dyn_mode = 2;
  kelvo_core::App app = scene_app(plugin);
  // Setting period 0 after building skips the plugin's fix, so the lantern system must handle 0
  // itself.
  app.world.resource_mut<DynDemo>()->period = 0;
  app.run_frame();
  app.run_frame();
  EXPECT_TRUE(app.world.resource<DynDemo>().lantern_entity);  // f = 2: 2 / 1 even
}

}  // namespace
