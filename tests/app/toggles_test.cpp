/*
 * Tests the scripted toggles and the camera animation. The settings TOGGLE_FLIP, TOGGLE_FLIP_AT,
 * TIME_FLIP and CAM_ANIM are read through an injected lookup. The tests cover how toggle names map
 * to the record they edit, how each flip changes SpecConfig, DlssConfig or MaskConfig, and how the
 * hour and log lines are formatted. A Harness assembles a window-less app with nine chained frame
 * stages, the core and input plugins, and the toggle, sun, counter and animation systems, then
 * runs frames while capturing stderr. A fixture test moves a live RenderApp into that world to
 * show a render_scale flip landing at the next render. The last test checks the system order in
 * build_app.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/assembly.hpp"
#include "app/frame_stage.hpp"
#include "app/input.hpp"
#include "app/lighting.hpp"
#include "app/toggles.hpp"
#include "core/camera.hpp"
#include "core/input_messages.hpp"
#include "core/light.hpp"
#include "core/spatial.hpp"
#include "core/systems.hpp"
#include "render/render_fixture.hpp"
#include "render/renderer/respec.hpp"
#include "schedule_order.hpp"

namespace {

using namespace kelvo;
using kelvo_core::Camera;
using kelvo_core::DlssConfig;
using kelvo_core::DlssMode;
using kelvo_core::MaskConfig;
using kelvo_core::MaskRes;
using kelvo_core::Position;
using kelvo_core::SpecConfig;
using kelvo_core::TraversalMode;

// Values are moved into the closure, so the lookup owns its map; names not in the map read as
// unset.
env::Lookup vars(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// ---- Reading the environment ----------------------------------------------

TEST(ToggleEnv, DefaultsAndReadingRules) {
  // With nothing set, the toggle defaults to frame 20, an empty name and hour 2.
  EXPECT_EQ(env::toggle_flip(vars({})), (ToggleFlip{20, "", 2.0f}));

  struct Case {
    std::map<std::string, std::string> env;
    ToggleFlip want;
  };
  const std::vector<Case> cases = {
      {{{"TOGGLE_FLIP", "raster"}, {"TOGGLE_FLIP_AT", "7"}, {"TIME_FLIP", "12"}}, {7, "raster", 12.0f}},
      // Numbers are parsed whole: a decimal point or a leading blank gives the default.
      {{{"TOGGLE_FLIP_AT", "2.5"}}, {20, "", 2.0f}},
      {{{"TOGGLE_FLIP_AT", " 5"}}, {20, "", 2.0f}},
      {{{"TOGGLE_FLIP_AT", "0"}, {"TIME_FLIP", "x"}}, {0, "", 2.0f}},
      {{{"TOGGLE_FLIP_AT", "18446744073709551615"}}, {18446744073709551615ull, "", 2.0f}},
      // The name is used unchanged, blanks and case included.
      {{{"TOGGLE_FLIP", " Raster "}}, {20, " Raster ", 2.0f}},
      // Not valid text: as if unset.
      {{{"TOGGLE_FLIP", "ra\xffster"}}, {20, "", 2.0f}},
  };
  for (const Case& c : cases) EXPECT_EQ(env::toggle_flip(vars(c.env)), c.want) << c.want.name;
}

TEST(ToggleEnv, NonFiniteFlipHourFallsBackWithConfigLine) {
  // "1e39" is beyond the float range, so, like nan and the infinities, it is rejected with a
  // config line and the hour stays 2.
  for (const char* text : {"nan", "inf", "-Infinity", "1e39"}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(env::toggle_flip(vars({{"TIME_FLIP", text}})).time_to, 2.0f) << text;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, std::string("[config] TIME_FLIP=") + text + " is not a finite hour; using 2\n");
  }
}

TEST(CamAnimEnv, ItemsTrimmedParsedAndPadded) {
  struct Case {
    const char* text;
    CamAnim want;
  };
  const std::vector<Case> cases = {
      {"1.5,-2,0.25", {1.5f, -2.0f, 0.25f}},
      {"3", {3.0f, 0.0f, 0.0f}},              // one number: turning only
      {"", {0.0f, 0.0f, 0.0f}},               // present, nothing moves
      {" 1 ,\tx, 2 ,9,9", {1.0f, 0.0f, 2.0f}},  // trimmed; unparsable 0; extra items ignored
      {"1,,2", {1.0f, 0.0f, 2.0f}},
      {",,", {0.0f, 0.0f, 0.0f}},
      {"1 2,3", {0.0f, 3.0f, 0.0f}},  // inner blank: not a number
      {"\xc2\xa0" "4\xe3\x80\x80,+5e-1", {4.0f, 0.5f, 0.0f}},  // Unicode blanks trimmed
  };
  for (const Case& c : cases) EXPECT_EQ(env::parse_cam_anim(c.text), c.want) << c.text;
}

TEST(CamAnimEnv, NonFiniteItemsCountAsZeroWithConfigLine) {
  testing::internal::CaptureStderr();
  // Each non-finite item becomes 0 with its own config line, in item order, while the finite
  // middle item keeps its value.
  EXPECT_EQ(env::parse_cam_anim("nan, 1 ,inf"), (CamAnim{0.0f, 1.0f, 0.0f}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[config] CAM_ANIM item 'nan' is not a finite step; using 0\n"
            "[config] CAM_ANIM item 'inf' is not a finite step; using 0\n");
}

TEST(CamAnimEnv, AbsentOnlyWhenUnsetOrNotText) {
  // An unset variable, or any item that is not valid text, yields no animation at all; an empty
  // value is still present with all steps 0.
  EXPECT_FALSE(env::cam_anim(vars({})));
  EXPECT_FALSE(env::cam_anim(vars({{"CAM_ANIM", "1,\xff"}})));
  EXPECT_EQ(env::cam_anim(vars({{"CAM_ANIM", ""}})), CamAnim{});
  EXPECT_EQ(env::cam_anim(vars({{"CAM_ANIM", "0.5,0,1"}})), (CamAnim{0.5f, 0.0f, 1.0f}));
}

// ---- The toggle table -------------------------------------------------------

TEST(Toggle, TargetsAreWholeCaseSensitiveNames) {
  // Matching is exact: case, blanks and prefixes all count, so "Time", "raster " and "mask" are
  // unknown.
  const std::vector<std::pair<std::string, ToggleTarget>> cases = {
      {"gbuf_oct", ToggleTarget::Spec},     {"raster", ToggleTarget::Spec},
      {"meshlet", ToggleTarget::Spec},      {"shadow_sw", ToggleTarget::Spec},
      {"motion_vec", ToggleTarget::Spec},   {"hybrid", ToggleTarget::Spec},
      {"render_scale", ToggleTarget::Spec}, {"dlss", ToggleTarget::Dlss},
      {"shadow_masks", ToggleTarget::Mask}, {"mask_res", ToggleTarget::Mask},
      {"time", ToggleTarget::Time},         {"Time", ToggleTarget::Unknown},
      {"raster ", ToggleTarget::Unknown},   {" dlss", ToggleTarget::Unknown},
      {"mask", ToggleTarget::Unknown},      {"", ToggleTarget::Unknown},
      {"no_skip", ToggleTarget::Unknown},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(toggle_target(name), want) << "'" << name << "'";
}

TEST(Toggle, SpecFlips) {
  struct Case {
    const char* name;
    SpecConfig before;
    SpecConfig after;
  };
  // Builds a default SpecConfig and applies one edit, so each expected record differs from the
  // default in a single field.
  auto with = [](auto edit) {
    SpecConfig c;
    edit(c);
    return c;
  };
  // The cases show the defaults: gbuf_oct on, raster, meshlet, shadow_sw and motion_vec off,
  // traversal not Hybrid, and render scale 1.
  const SpecConfig d;
  const std::vector<Case> cases = {
      {"gbuf_oct", d, with([](SpecConfig& c) { c.gbuf_oct = false; })},
      {"raster", d, with([](SpecConfig& c) { c.raster = true; })},
      {"meshlet", d, with([](SpecConfig& c) { c.meshlet = true; })},
      {"shadow_sw", d, with([](SpecConfig& c) { c.shadow_sw = true; })},
      {"motion_vec", d, with([](SpecConfig& c) { c.motion_vec = true; })},
      {"motion_vec", with([](SpecConfig& c) { c.motion_vec = true; }), d},
      {"hybrid", d, with([](SpecConfig& c) { c.traversal = TraversalMode::Hybrid; })},
      {"hybrid", with([](SpecConfig& c) { c.traversal = TraversalMode::Hybrid; }), d},
      {"render_scale", d, with([](SpecConfig& c) { c.render_scale = 0.5f; })},
      {"render_scale", with([](SpecConfig& c) { c.render_scale = 0.5f; }), d},
      // Any scale other than exactly 1 returns to 1, never to 0.5.
      {"render_scale", with([](SpecConfig& c) { c.render_scale = 0.75f; }), d},
      {"render_scale", with([](SpecConfig& c) { c.render_scale = std::nextafter(1.0f, 2.0f); }), d},
      // Names of other records or none leave the record alone.
      {"dlss", d, d},
      {"Raster", d, d},
      {"time", d, d},
  };
  // Each case flips a copy of its starting record; flipping twice returns to the start, as the
  // motion_vec, hybrid and render_scale pairs show.
  for (const Case& c : cases) {
    SpecConfig spec = c.before;
    flip_setting(c.name, spec);
    EXPECT_EQ(spec, c.after) << c.name << " from scale " << c.before.render_scale;
  }
}

TEST(Toggle, DlssFlips) {
  const std::vector<std::pair<DlssMode, DlssMode>> cases = {
      {DlssMode::Off, DlssMode::Quality},     {DlssMode::Quality, DlssMode::Off},
      {DlssMode::Dlaa, DlssMode::Off},        {DlssMode::UltraPerformance, DlssMode::Off},
      {DlssMode::RrDlaa, DlssMode::Off},      {DlssMode::RrQuality, DlssMode::Off},
      {DlssMode::RrUltraPerformance, DlssMode::Off},
  };
  // Off goes to Quality and every other mode goes to Off; the second field (true) is carried
  // through unchanged.
  for (const auto& [from, to] : cases) {
    DlssConfig dlss{from, true};
    flip_setting("dlss", dlss);
    EXPECT_EQ(dlss, (DlssConfig{to, true})) << kelvo_core::name(from);
  }
  // A name meant for another record leaves this one as built, and {Off, false} equals the default
  // DlssConfig.
  DlssConfig untouched{DlssMode::Off, false};
  flip_setting("raster", untouched);
  EXPECT_EQ(untouched, DlssConfig{});
}

TEST(Toggle, MaskFlips) {
  // mask_res cycles Full to Half to Auto to Full, and shadow_masks is untouched by it.
  const std::vector<std::pair<MaskRes, MaskRes>> cycle = {
      {MaskRes::Full, MaskRes::Half}, {MaskRes::Half, MaskRes::Auto}, {MaskRes::Auto, MaskRes::Full}};
  for (const auto& [from, to] : cycle) {
    MaskConfig mask;
    mask.mask_res = from;
    flip_setting("mask_res", mask);
    EXPECT_EQ(mask.mask_res, to) << kelvo_core::name(from);
    EXPECT_FALSE(mask.shadow_masks);
  }
  // From the default, shadow_masks flips on while mask_res stays Auto; flipping again restores the
  // default, and a DLSS name changes nothing.
  MaskConfig mask;
  flip_setting("shadow_masks", mask);
  EXPECT_TRUE(mask.shadow_masks);
  EXPECT_EQ(mask.mask_res, MaskRes::Auto);
  flip_setting("shadow_masks", mask);
  EXPECT_EQ(mask, MaskConfig{});
  flip_setting("dlss", mask);
  EXPECT_EQ(mask, MaskConfig{});
}

TEST(Toggle, HourTextIsPlainShortestDecimal) {
  const std::vector<std::pair<float, std::string>> cases = {
      {2.0f, "2"},         {12.0f, "12"},        {0.1f, "0.1"},           {13.19f, "13.19"},
      {-0.5f, "-0.5"},     {0.0f, "0"},          {1e-7f, "0.0000001"},    {1e7f, "10000000"},
      {1.5e10f, "15000000000"}, {-0.0f, "-0"},     {100.5f, "100.5"},       {0.012f, "0.012"},
  };
  // The hour is written as the shortest decimal that reads back to the same float, never with an
  // exponent, and -0 keeps its sign.
  for (const auto& [hour, want] : cases) EXPECT_EQ(hour_text(hour), want) << want;
  // The largest float: all digits, no exponent, and it reads back exactly.
  const std::string big = hour_text(std::numeric_limits<float>::max());
  EXPECT_EQ(big, "340282350000000000000000000000000000000");
  EXPECT_EQ(std::stof(big), std::numeric_limits<float>::max());
  // The smallest subnormal still fits and reads back.
  const std::string tiny = hour_text(std::numeric_limits<float>::denorm_min());
  // The smallest subnormal needs only one significant digit, placed 45 places after the point, so
  // 44 zeros come first.
  EXPECT_EQ(tiny, "0." + std::string(44, '0') + "1");
  EXPECT_EQ(std::strtof(tiny.c_str(), nullptr), std::numeric_limits<float>::denorm_min());
}

TEST(Toggle, Lines) {
  // Known names report the frame; the time toggle shows the target hour through hour_text; an
  // unknown name is echoed with its blanks and without the frame.
  EXPECT_EQ(toggle_line({20, "raster", 2.0f}), "[toggle_flip] frame 20: flipped 'raster'\n");
  EXPECT_EQ(toggle_line({7, "mask_res", 2.0f}), "[toggle_flip] frame 7: flipped 'mask_res'\n");
  EXPECT_EQ(toggle_line({20, "time", 2.0f}), "[toggle_flip] frame 20: time_of_day -> 2\n");
  EXPECT_EQ(toggle_line({18446744073709551615ull, "time", 6.25f}),
            "[toggle_flip] frame 18446744073709551615: time_of_day -> 6.25\n");
  EXPECT_EQ(toggle_line({20, "Raster ", 2.0f}), "[toggle_flip] unknown toggle 'Raster '\n");
}

// ---- The systems in a frame schedule ---------------------------------------

void count_frame(ecs::Sys& s) { s.res_mut<FrameCounter>()->frames += 1; }

// The animation under test; sys_cam_anim itself reads CAM_ANIM once per
// process, so the tests drive the same step with their own values.
std::optional<CamAnim> g_anim;
// Runs the same step as sys_cam_anim with whatever g_anim holds, so each Harness chooses its own
// animation.
void test_cam_anim(ecs::Sys& s) { cam_anim_step(s, g_anim); }

// The frame stages, the core and input plugins, and these systems where the
// application's frame plugin places them. No render world: no window.
struct Harness {
  kelvo_core::App app;

  // g_anim is a single global, so the most recently built Harness decides the animation of every
  // test_cam_anim run.
  explicit Harness(ToggleFlip toggle, std::optional<CamAnim> anim = std::nullopt) {
    g_anim = anim;
    ecs::Schedule& s = app.schedule;
    // The stages run in this order, each after the one before it, as nine sets.
    s.chain_sets(FrameStage::Time, FrameStage::Input, FrameStage::Camera, FrameStage::Grab, FrameStage::Resize,
                 FrameStage::Render, FrameStage::Hud, FrameStage::Present, FrameStage::FrameEnd);
    // The core plugin's Time, Camera and Propagate sets are placed inside the Time, Camera and
    // Resize stages.
    s.configure_set(kelvo_core::CoreSet::Time).in_set(FrameStage::Time);
    s.configure_set(kelvo_core::CoreSet::Camera).in_set(FrameStage::Camera);
    s.configure_set(kelvo_core::CoreSet::Propagate).in_set(FrameStage::Resize);
    // Chained sets are ordered through their neighbours: no stage may be empty.
    for (int stage = 0; stage <= 8; ++stage)
      s.add_system(ecs::system("stage_marker_" + std::to_string(stage), [](ecs::Sys&) {}))
          .in_set(static_cast<FrameStage>(stage));
    // TimeOfDay starts at hour 10, which the tests check to show that no flip happened.
    app.insert_resource(TimeOfDay{});
    app.insert_resource(kelvo_core::DirectionalLight{});
    app.insert_resource(std::move(toggle));
    app.init_resource<FrameCounter>();
    app.add_plugins(kelvo_core::CorePlugin{}, InputPlugin{});
    // The animation runs after camera updates in the same stage, so user pitch changes are clamped
    // in the same frame, matching the app order checked at the end.
    s.add_system(ecs::system<&test_cam_anim>())
        .in_set(FrameStage::Camera)
        .after(ecs::system<&kelvo_core::sys_camera_update<AppAction>>());
    // Chaining runs the toggle before sys_sun, so a time flip lights the scene in its own frame.
    s.add_systems({ecs::system<&sys_toggle_flip>(), ecs::system<&sys_sun>()}).chain().in_set(FrameStage::Resize);
    // FrameCounter advances in FrameEnd, after the toggle has run; with this, a toggle set for
    // frame N fires on the Nth run_frame.
    s.add_system(ecs::system<&count_frame>()).in_set(FrameStage::FrameEnd);
  }
  float hour() const { return app.world.resource<TimeOfDay>().hour; }
  // Runs one frame and returns what it wrote to standard error.
  std::string frame() {
    testing::internal::CaptureStderr();
    app.run_frame();
    return testing::internal::GetCapturedStderr();
  }
};

TEST(ToggleSystem, TimeFiresInItsFrameAndLightsTheSameFrame) {
  // The toggle is set for frame 3, so the first two frames stay silent and keep hour 10.
  Harness h({3, "time", 2.0f});
  EXPECT_EQ(h.frame(), "");
  EXPECT_EQ(h.frame(), "");
  EXPECT_EQ(h.hour(), 10.0f);
  EXPECT_EQ(h.frame(), "[toggle_flip] frame 3: time_of_day -> 2\n");  // frame 3
  EXPECT_EQ(h.hour(), 2.0f);
  // sys_sun ran after the toggle in the same frame.
  EXPECT_EQ(h.app.world.resource<kelvo_core::DirectionalLight>(), sun_light(day_lighting(2.0f)));
  // It fires once: a later change to the hour is left alone.
  h.app.world.resource_mut<TimeOfDay>()->hour = 5.0f;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(h.frame(), "");
  EXPECT_EQ(h.hour(), 5.0f);
}

TEST(ToggleSystem, DefaultFrameIsTwenty) {
  // Only the name and hour are given, so the frame falls back to the default 20, and TIME_FLIP
  // "0.25" is the target hour.
  Harness h(env::toggle_flip(vars({{"TOGGLE_FLIP", "time"}, {"TIME_FLIP", "0.25"}})));
  for (int f = 1; f < 20; ++f) ASSERT_EQ(h.frame(), "") << f;
  EXPECT_EQ(h.frame(), "[toggle_flip] frame 20: time_of_day -> 0.25\n");
  EXPECT_EQ(h.hour(), 0.25f);
}

TEST(ToggleSystem, NeverFires) {
  const std::vector<ToggleFlip> cases = {
      {1, "", 2.0f},      // no name, whatever the frame
      {0, "time", 2.0f},  // frame 0 never runs
      {0, "bogus", 2.0f},
  };
  for (const ToggleFlip& t : cases) {
    Harness h(t);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(h.frame(), "") << t.name;
    EXPECT_EQ(h.hour(), 10.0f);
  }
}

TEST(ToggleSystem, UnknownNameReportedOnceInItsFrame) {
  // "Time" is unknown, so at frame 2 it is reported once and nothing is changed.
  Harness h({2, "Time", 2.0f});
  EXPECT_EQ(h.frame(), "");
  EXPECT_EQ(h.frame(), "[toggle_flip] unknown toggle 'Time'\n");
  EXPECT_EQ(h.frame(), "");
  EXPECT_EQ(h.hour(), 10.0f);
}

TEST(ToggleSystem, RenderToggleWithoutRenderWorldDoesNothing) {
  // There is no RenderApp in the harness world, so a render flip has nothing to edit and prints
  // nothing.
  for (const char* name : {"raster", "dlss", "mask_res"}) {
    Harness h({1, name, 2.0f});
    EXPECT_EQ(h.frame(), "") << name;  // nothing was flipped, so nothing is claimed
    EXPECT_EQ(h.hour(), 10.0f);
  }
}

// With a live render world the scripted flip edits its record in the toggle's
// frame, and the render schedule's reconciliation lands it at the next render:
// here the render scale, which halves the render size.
class ToggleLiveTest : public render_test::RenderTest {};

TEST_F(ToggleLiveTest, RenderSettingFlipsOnTheLiveRenderWorldAndLands) {
  // The fixture's render app is moved into the harness world and the fixture pointer is reset, so
  // the world's resource is the only owner.
  make_app(16, 8);
  Harness h({2, "render_scale", 2.0f});
  h.app.world.insert_resource(std::move(*app));
  app.reset();
  // The reference is taken without marking the resource changed, so the test's own access does not
  // look like an edit.
  kelvo_render::RenderApp& live = h.app.world.resource_mut<kelvo_render::RenderApp>().bypass_change_detection();
  EXPECT_EQ(h.frame(), "");
  EXPECT_EQ(live.config<SpecConfig>().render_scale, 1.0f);
  // At frame 2 the flip sets the scale to 0.5 in the record, while the resolution stays 16x8 until
  // a render applies it.
  EXPECT_EQ(h.frame(), "[toggle_flip] frame 2: flipped 'render_scale'\n");
  EXPECT_EQ(live.config<SpecConfig>().render_scale, 0.5f);
  EXPECT_EQ(live.resolution(), std::make_pair(16u, 8u));  // not landed before the render runs

  // One render applies the new scale: after the fence wait, the render size is halved to 8x4, the
  // target stays 16x8, and BuiltState records 0.5.
  gpu::GpuFuture f =
      live.render(grid, lights, cam, glm::vec3(0.0f), 0.016f, gpu::GpuFuture::now(device), make_image(16, 8));
  auto fence = std::move(f).then_signal_fence_and_flush();
  ASSERT_TRUE(fence.ok());
  ASSERT_EQ(fence->wait(), VK_SUCCESS);
  EXPECT_EQ(live.resolution(), std::make_pair(8u, 4u));
  EXPECT_EQ(live.target_resolution(), std::make_pair(16u, 8u));
  EXPECT_EQ(h.app.world.resource<kelvo_render::RenderApp>().world.resource<kelvo_render::BuiltState>().spec.render_scale,
            0.5f);
  EXPECT_EQ(gpu::validation_error_count(), 0u);
  // The device is idled before the render world is removed, so no submitted work still uses its
  // resources when they are destroyed.
  device->wait_idle();
  h.app.world.remove_resource<kelvo_render::RenderApp>();
}

// ---- Camera animation ------------------------------------------------------

TEST(CamAnim, TurnClampAndStrafe) {
  Camera cam;
  cam.yaw = 0.0f;
  glm::vec3 pos(1.0f, 2.0f, 3.0f);
  // The steps are turn, pitch and strafe: yaw and pitch grow with the first two, and the position
  // moves 2 along the right vector of the already-turned camera.
  animate_camera({90.0f, 10.0f, 2.0f}, cam, pos);
  EXPECT_FLOAT_EQ(cam.yaw, 90.0f * 0.017453292f);
  EXPECT_FLOAT_EQ(cam.pitch, 10.0f * 0.017453292f);
  // Right vector (-sin yaw, 0, cos yaw) of the turned camera: -X at yaw 90 deg.
  EXPECT_NEAR(pos.x, 1.0f - 2.0f, 1e-5f);
  EXPECT_FLOAT_EQ(pos.y, 2.0f);
  EXPECT_NEAR(pos.z, 3.0f, 1e-5f);

  // Pitch is clamped to ±1.53 even when the pitch step is 0: 1.52 plus a step ends at 1.53, values
  // beyond the limit are pulled back, and 1.0 and exactly 1.53 stay.
  const std::vector<std::pair<float, float>> pitch_cases = {
      {1.52f, 1.53f}, {1.5393804f, 1.53f}, {-1.5393804f, -1.53f}, {1.0f, 1.0f}, {1.53f, 1.53f}};
  for (const auto& [from, want] : pitch_cases) {
    Camera c;
    c.pitch = from;
    glm::vec3 p(0.0f);
    animate_camera({0.0f, from > 1.5f ? 1.0f : 0.0f, 0.0f}, c, p);
    EXPECT_FLOAT_EQ(c.pitch, want) << from;
    EXPECT_EQ(p, glm::vec3(0.0f));
  }
}

TEST(CamAnim, NeverLeavesFiniteValues) {
  constexpr float kBig = std::numeric_limits<float>::max();
  // A turn that would overflow the yaw is not taken; the pitch still clamps.
  Camera cam;
  cam.yaw = kBig;
  cam.pitch = 1.535f;
  glm::vec3 pos(0.0f);
  // Adding the largest float to a yaw already at that maximum would overflow, so the yaw stays as
  // it is.
  animate_camera({kBig, 0.0f, 0.0f}, cam, pos);
  EXPECT_EQ(cam.yaw, kBig);
  EXPECT_FLOAT_EQ(cam.pitch, 1.53f);

  // At yaw 0 the right vector is +Z: a move past the float range is not taken.
  Camera flat;
  flat.yaw = 0.0f;
  glm::vec3 far(1.0f, 2.0f, kBig);
  animate_camera({0.0f, 0.0f, kBig}, flat, far);
  EXPECT_EQ(far, glm::vec3(1.0f, 2.0f, kBig));
  // A move that stays in range is taken.
  animate_camera({0.0f, 0.0f, -kBig}, flat, far);
  EXPECT_NEAR(far.z, 0.0f, 1e-3f);
}

Camera& player_cam(kelvo_core::App& app, ecs::Entity e) { return *app.world.get_mut<Camera>(e); }

TEST(CamAnimSystem, StepsPerFrameIndependentOfFrameTime) {
  // The steps are counted per frame with no frame time involved: five frames of turn 2 and strafe
  // 0.5, starting from the default yaw of -pi/2.
  Harness h({0, "", 2.0f}, CamAnim{2.0f, 0.0f, 0.5f});
  const ecs::Entity e = h.app.world.spawn(Position{}, Camera{});
  for (int i = 0; i < 5; ++i) h.frame();
  const Camera& cam = *h.app.world.get<Camera>(e);
  EXPECT_NEAR(cam.yaw, -std::numbers::pi_v<float> / 2 + 10.0f * 0.017453292f, 1e-5f);
  // Sum of five strafes along the right vector of each turned camera.
  glm::vec3 want(0.0f);
  float yaw = -std::numbers::pi_v<float> / 2;
  // Each frame turns first and then strafes, so the expected sum uses the yaw after that frame's
  // turn.
  for (int i = 0; i < 5; ++i) {
    yaw += 2.0f * 0.017453292f;
    want += glm::vec3(-std::sin(yaw), 0.0f, std::cos(yaw)) * 0.5f;
  }
  const glm::vec3 got = h.app.world.get<Position>(e)->value;
  EXPECT_NEAR(got.x, want.x, 1e-5f);
  EXPECT_NEAR(got.y, 0.0f, 1e-6f);
  EXPECT_NEAR(got.z, want.z, 1e-5f);
}

TEST(CamAnimSystem, PullsUserPitchBackInTheSameFrame) {
  // Empty CAM_ANIM: present with all steps 0, yet the pitch is still clamped.
  Harness h({0, "", 2.0f}, env::cam_anim(vars({{"CAM_ANIM", ""}})));
  Camera start;
  start.pitch = kelvo_core::kMaxPitch;
  const ecs::Entity e = h.app.world.spawn(Position{{1, 2, 3}}, start);
  // The ArrowUp message makes camera updates raise the pitch in this frame; the animation, which
  // runs later in the same stage, still ends at 1.53, and with zero strafe the position stays put.
  ecs::send_message(h.app.world, kelvo_core::KeyStroke{kelvo_core::KeyCode::ArrowUp, true});
  h.frame();
  EXPECT_TRUE(h.app.world.resource<kelvo_core::Input<AppAction>>().held(AppAction::PitchUp));
  EXPECT_FLOAT_EQ(h.app.world.get<Camera>(e)->pitch, 1.53f);
  EXPECT_EQ(h.app.world.get<Position>(e)->value, glm::vec3(1, 2, 3));
  // The user pushes it up to the wider limit again every frame; pulled back again.
  player_cam(h.app, e).pitch = 1.535f;
  h.frame();
  EXPECT_FLOAT_EQ(h.app.world.get<Camera>(e)->pitch, 1.53f);
}

TEST(CamAnimSystem, NothingWithoutExactlyOneCameraOrAnimation) {
  {
    // With two cameras there is no single target, so neither camera nor its position changes and
    // nothing is printed.
    Harness h({0, "", 2.0f}, CamAnim{5.0f, 5.0f, 5.0f});
    const ecs::Entity a = h.app.world.spawn(Position{}, Camera{});
    const ecs::Entity b = h.app.world.spawn(Position{}, Camera{});
    EXPECT_EQ(h.frame(), "");
    for (ecs::Entity e : {a, b}) {
      EXPECT_EQ(*h.app.world.get<Camera>(e), Camera{});
      EXPECT_EQ(h.app.world.get<Position>(e)->value, glm::vec3(0.0f));
    }
  }
  {
    // Without an animation the step does nothing, so a pitch at kMaxPitch is left above the 1.53
    // clamp.
    Harness h({0, "", 2.0f}, std::nullopt);
    Camera start;
    start.pitch = kelvo_core::kMaxPitch;  // absent animation: no clamp either
    const ecs::Entity e = h.app.world.spawn(Position{}, start);
    h.frame();
    EXPECT_EQ(h.app.world.get<Camera>(e)->pitch, kelvo_core::kMaxPitch);
  }
  {
    Harness h({0, "", 2.0f}, CamAnim{5.0f, 5.0f, 5.0f});
    h.app.world.spawn(Position{});  // no camera at all
    EXPECT_EQ(h.frame(), "");
  }
}

TEST(CamAnimSystem, IdleAnimationDoesNotMarkCameraChanged) {
  // An all-zero animation must leave the Camera's changed tick alone, so an idle step does not
  // look like a camera edit to later systems.
  Harness h({0, "", 2.0f}, CamAnim{});
  const ecs::Entity e = h.app.world.spawn(Position{}, Camera{});
  h.frame();
  const ecs::Tick before = h.app.world.ticks<Camera>(e)->changed;
  h.frame();
  EXPECT_EQ(h.app.world.ticks<Camera>(e)->changed, before);
}

// ---- Placement in the assembled application --------------------------------

TEST(TogglesInApp, ResourceAndFramePlacement) {
  kelvo_core::App app = build_app();
  // build_app reads the real environment, so its resource must equal what env::toggle_flip()
  // returns in this process.
  EXPECT_EQ(app.world.resource<ToggleFlip>(), env::toggle_flip());
  const std::vector<std::string> keys = app.schedule.ordered_keys();
  // A missing system records a failure but still yields -1, and the later order checks then
  // compare with that value.
  auto pos = [&](std::string_view part) {
    const int at = test_support::position_of(keys, part);
    EXPECT_GE(at, 0) << part << " not scheduled";
    return at;
  };
  // Expected order: user camera update, animation, grab, toggle, sun, then scene render.
  EXPECT_LT(pos("sys_camera_update"), pos("sys_cam_anim"));
  EXPECT_LT(pos("sys_cam_anim"), pos("sys_apply_grab"));
  EXPECT_LT(pos("sys_apply_grab"), pos("sys_toggle_flip"));
  EXPECT_LT(pos("sys_toggle_flip"), pos("sys_sun"));
  EXPECT_LT(pos("sys_sun"), pos("sys_render_scene"));
}

}  // namespace
