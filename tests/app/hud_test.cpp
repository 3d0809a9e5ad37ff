/*
 * Unit and headless-GUI tests for the HUD panel, covering its pure helpers, its interactive
 * widgets and the system that runs it. The pure helpers are checked directly: readout formatting,
 * the panel's frame rate, the clock label and the rules that enable or disable widgets. A
 * windowless Dear ImGui overlay then drives the real panel with a scripted mouse. SetUp sweeps the
 * window once to map each hoverable widget's ID to a screen box, and later tests click those boxes
 * and inspect the config records that the panel edits in place. The last group runs sys_hud on a
 * small ECS world and checks change ticks and schedule order.
 */
#include <gtest/gtest.h>

#include <chrono>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>

#include <imgui.h>
#include <imgui_internal.h>

#include "app/assembly.hpp"
#include "app/hud.hpp"
#include "app/lighting.hpp"
#include "core/time.hpp"
#include "render/renderer/render_app.hpp"
#include "runtime/gui.hpp"
#include "schedule_order.hpp"

namespace {

using namespace kelvo;
using namespace kelvo_core;

// ---- What the panel shows ---------------------------------------------------

TEST(HudReadouts, KeysPaddedAndValuesFormatted) {
  // Keys are padded to ten characters. 59.6 rounds to "60", 16.777 rounds to "16.78 ms", and
  // primary rays are 1920 * 1080 = 2,073,600 per frame, shown as 2.07 million.
  const auto rows = hud::readouts(59.6f, 16.777f, 1920, 1080, 9);
  const std::array<hud::Readout, 5> want{{
      {"FPS       ", "60"},
      {"frame     ", "16.78 ms"},
      {"res       ", "1920x1080"},
      {"lights    ", "9"},
      {"prim rays ", "2.07 M/f"},
  }};
  // The whole array is compared, so row order is fixed: FPS, frame, res, lights, prim rays.
  EXPECT_EQ(rows, want);
}

// Edge inputs: a pixel count past 32 bits, a negative light count and a zero resolution.
TEST(HudReadouts, PrimaryRaysDoNotOverflow32Bits) {
  // 100000 x 100000 = 1e10 does not fit 32 bits; the count is a 64-bit float.
  EXPECT_EQ(hud::readouts(0.0f, 0.0f, 100000, 100000, 0)[4].value, "10000.00 M/f");
  // A negative light count is printed as given, not clamped.
  EXPECT_EQ(hud::readouts(0.0f, 0.0f, 0, 0, -1)[3].value, "-1");
  // A zero resolution gives zero rays, not a division error.
  EXPECT_EQ(hud::readouts(0.0f, 0.0f, 0, 0, 0)[4].value, "0.00 M/f");
}

// A run at 2 frames per second whose early frames include one very short
// interval (a frame skipped at once): 20 s later Time.fps still carries the
// spike, while the panel's rate agrees with the frame time beside it.
TEST(HudReadouts, FpsFollowsTheSmoothedFrameTime) {
  // Frames are driven by hand-built timestamps, so the result does not depend on the wall clock.
  Time time;
  auto t = time.last_frame;
  // Each call moves the fake clock on by step and feeds it to advance_time as the next frame's
  // timestamp.
  auto tick = [&](std::chrono::microseconds step) {
    t += step;
    advance_time(time, t);
  };
  tick(std::chrono::milliseconds(2000));  // start-up
  // A 50 µs interval is 20,000 frames per second, which is the spike that later keeps Time.fps
  // high.
  tick(std::chrono::microseconds(50));    // a frame skipped at once
  for (int i = 0; i < 40; ++i) tick(std::chrono::milliseconds(500));
  // After 40 frames of 500 ms, Time.fps still exceeds 10 while the smoothed frame time has settled
  // near 500 ms.
  EXPECT_GT(time.fps, 10.0f);  // the average of 1 / dt, still off
  EXPECT_NEAR(time.frame_ms, 500.0f, 10.0f);
  // panel_fps takes 1000 / frame_ms when a frame time is known, so 500 ms gives 2 fps.
  const float shown = hud::panel_fps(time.fps, time.frame_ms);
  EXPECT_NEAR(shown, 2.0f, 0.05f);
  EXPECT_EQ(hud::readouts(shown, time.frame_ms, 1280, 720, 1)[0].value, "2");
  // Before any frame time is known the row shows Time.fps as it stands.
  EXPECT_EQ(hud::panel_fps(0.0f, 0.0f), 0.0f);
  // A zero frame time falls back to the fps argument.
  EXPECT_EQ(hud::panel_fps(60.0f, 0.0f), 60.0f);
  // 1000 / 16 = 62.5; once a frame time exists, the fps argument is ignored.
  EXPECT_EQ(hud::panel_fps(59.0f, 16.0f), 62.5f);
}

// Hours and minutes are truncated, not rounded: 10.5 gives 30 minutes, and 23.99 gives 0.99 * 60 =
// 59.4, shown as 59.
TEST(HudTimeOfDay, LabelTruncatesHoursAndMinutes) {
  EXPECT_EQ(hud::time_of_day_label(10.5f), "time of day (10:30)");
  EXPECT_EQ(hud::time_of_day_label(23.99f), "time of day (23:59)");
  // 24.0 is not wrapped to 00:00.
  EXPECT_EQ(hud::time_of_day_label(24.0f), "time of day (24:00)");
  EXPECT_EQ(hud::time_of_day_label(0.0f), "time of day (00:00)");
  // 6.2f is stored just below 6.2, so truncation gives the earlier minute.
  EXPECT_EQ(hud::time_of_day_label(6.2f), "time of day (06:11)");
  // 0.25 h is exactly 15 minutes, so no rounding edge applies here.
  EXPECT_EQ(hud::time_of_day_label(6.25f), "time of day (06:15)");
  // Just under a minute boundary stays on the earlier minute.
  EXPECT_EQ(hud::time_of_day_label(std::nextafter(7.5f, 0.0f)), "time of day (07:29)");
}

// NaN, infinity and a finite value too large to convert to a clock all give placeholder dashes
// instead of digits.
TEST(HudTimeOfDay, UnrepresentableHoursGetNoClockReading) {
  EXPECT_EQ(hud::time_of_day_label(std::numeric_limits<float>::quiet_NaN()), "time of day (--:--)");
  EXPECT_EQ(hud::time_of_day_label(std::numeric_limits<float>::infinity()), "time of day (--:--)");
  EXPECT_EQ(hud::time_of_day_label(1.0e30f), "time of day (--:--)");
}

// ---- When widgets are interactive ------------------------------------------

TEST(HudEnabled, DenoiserGroupsFollowTheDenoiser) {
  // Expected enable state of the iteration slider and the SVGF group for each denoiser.
  struct Case {
    Denoiser d;
    bool iters, svgf;
  };
  // Only à-trous and SVGF use iterations, only SVGF opens the SVGF group, and DLSS enables
  // neither.
  for (const Case c : {Case{Denoiser::Off, false, false}, Case{Denoiser::Atrous, true, false},
                       Case{Denoiser::Svgf, true, true}, Case{Denoiser::Dlss, false, false}}) {
    EXPECT_EQ(hud::denoise_iters_enabled(c.d), c.iters) << name(c.d);
    EXPECT_EQ(hud::svgf_group_enabled(c.d), c.svgf) << name(c.d);
  }
}

TEST(HudEnabled, DeviceCapabilitiesGateTheirChoices) {
  // A default DeviceCaps has every flag false, and the brace order follows the aggregate order of
  // its three flags.
  const DeviceCaps none{};
  const DeviceCaps all{true, true, true};
  // From these checks, DLSS choices and the DLSS rows depend on the first flag only.
  EXPECT_FALSE(hud::choice_enabled(Denoiser::Dlss, none));
  EXPECT_TRUE(hud::choice_enabled(Denoiser::Dlss, all));
  for (Denoiser d : {Denoiser::Off, Denoiser::Atrous, Denoiser::Svgf}) EXPECT_TRUE(hud::choice_enabled(d, none));
  // Hybrid traversal depends on the third flag alone; compute traversal never needs a capability.
  EXPECT_FALSE(hud::choice_enabled(TraversalMode::Hybrid, DeviceCaps{true, true, false}));
  EXPECT_TRUE(hud::choice_enabled(TraversalMode::Hybrid, DeviceCaps{false, false, true}));
  EXPECT_TRUE(hud::choice_enabled(TraversalMode::Compute, none));
  EXPECT_FALSE(hud::dlss_rows_enabled(none));
  EXPECT_TRUE(hud::dlss_rows_enabled(DeviceCaps{true, false, false}));
}

TEST(HudEnabled, MeshletNeedsRasterAndMeshShading) {
  // The meshlet front-end needs both the raster switch and the second capability flag; the other
  // flags do not substitute.
  SpecConfig spec;
  spec.raster = false;
  EXPECT_FALSE(hud::meshlet_enabled(spec, DeviceCaps{false, true, false}));
  spec.raster = true;
  EXPECT_FALSE(hud::meshlet_enabled(spec, DeviceCaps{true, false, true}));
  EXPECT_TRUE(hud::meshlet_enabled(spec, DeviceCaps{false, true, false}));
}

TEST(HudEnabled, MaskResAndRenderScale) {
  MaskConfig mask;
  mask.shadow_masks = false;
  EXPECT_FALSE(hud::mask_res_enabled(mask));
  mask.shadow_masks = true;
  EXPECT_TRUE(hud::mask_res_enabled(mask));
  // With the default DLSS mode, render scale is editable. Every mode from 1 to 10 locks it.
  DlssConfig dlss;
  EXPECT_TRUE(hud::render_scale_enabled(dlss));
  for (int m = 1; m <= 10; ++m) {
    dlss.dlss_mode = static_cast<DlssMode>(m);
    EXPECT_FALSE(hud::render_scale_enabled(dlss)) << name(dlss.dlss_mode);
  }
}

// The plain DLSS row and the DLSS-RR row together must hold each of the 11 modes (0 to 10) exactly
// once.
TEST(HudChoices, TheTwoDlssRowsCoverEveryModeOnce) {
  std::multiset<DlssMode> modes;
  for (const auto& c : hud::kDlssChoices) modes.insert(c.value);
  for (const auto& c : hud::kDlssRrChoices) modes.insert(c.value);
  EXPECT_EQ(modes.size(), 11u);
  for (int m = 0; m <= 10; ++m) EXPECT_EQ(modes.count(static_cast<DlssMode>(m)), 1u) << m;
}

// ---- The panel in a GUI without a window -----------------------------------

// A Dear ImGui context with no platform or renderer back end: frames are built
// and finished, the mouse is set by the test.
class HeadlessOverlay : public kelvo_runtime::GuiOverlay {
 public:
  // The context is owned by this object and made current again in every new_frame.
  HeadlessOverlay() {
    ctx_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // With no ini file, no window layout is loaded or saved between runs.
    io.IniFilename = nullptr;
    // A fixed display size keeps widget positions the same from run to run.
    io.DisplaySize = ImVec2(1280.0f, 1600.0f);
    // Press-and-drag on a slider or in the window body cannot move the window, so the boxes found
    // in SetUp stay valid.
    io.ConfigWindowsMoveFromTitleBarOnly = true;
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    // The font atlas is built here because no renderer back end will build it, and ImGui::NewFrame
    // needs it ready.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  }
  ~HeadlessOverlay() override { ImGui::DestroyContext(ctx_); }

  void on_window_event(const kelvo_runtime::WindowEvent&) override {}
  bool pointer_over_gui() const override { return false; }
  // Each frame uses a fixed 1/60 s step and copies the test-set mouse position and left-button
  // state into ImGui.
  void new_frame() override {
    ImGui::SetCurrentContext(ctx_);
    ImGuiIO& io = ImGui::GetIO();
    io.DeltaTime = 1.0f / 60.0f;
    io.MousePos = mouse;
    io.MouseDown[0] = down;
    ImGui::NewFrame();
  }
  // A frame is begun, filled by build and ended with Render; frames counts completed frames for
  // the system tests.
  void run_frame(const std::function<void()>& build) override {
    new_frame();
    build();
    ImGui::Render();
    ++frames;
  }

  // (-1, -1) is off the window, so nothing is hovered until a test moves the mouse.
  ImVec2 mouse{-1.0f, -1.0f};
  bool down = false;
  int frames = 0;

 private:
  ImGuiContext* ctx_ = nullptr;
};

// Owns every record that the panel edits by reference, with fixed readout numbers; a default Panel
// has no device capabilities.
struct Panel {
  DenoiseConfig denoise;
  ShadeConfig shade;
  PhotonConfig photon;
  ExposureConfig exposure;
  SpecConfig spec;
  DlssConfig dlss;
  MaskConfig mask;
  DeviceCaps caps;
  float hour = 10.0f;

  // Runs inside a frame and uses whichever ImGui context is current, so it must be called from
  // run_frame.
  void build() {
    hud::hud(ImGui::GetCurrentContext(), 60.0f, 16.6f, 640, 360, 3, denoise, shade, photon, exposure, spec, dlss,
             mask, caps, hour);
  }
};

// Where a widget is, in screen pixels.
struct Box {
  // The box starts inverted, so the first sampled point sets all four edges through min and max. A
  // box never hit has its centre at (0, 0).
  float x0 = 1e9f, y0 = 1e9f, x1 = -1e9f, y1 = -1e9f;
  ImVec2 centre() const { return {(x0 + x1) / 2, (y0 + y1) / 2}; }
};

class HudGui : public ::testing::Test {
 protected:
  // Finds every hoverable widget by sweeping the mouse over the window with all
  // widgets enabled; disabling a widget does not move it.
  void SetUp() override {
    // Enabling every capability and switch makes all widgets hoverable. Disabled widgets keep
    // their place, so these boxes also serve panels with less enabled.
    Panel all;
    all.caps = {true, true, true};
    all.denoise.denoiser = Denoiser::Svgf;
    all.spec.raster = true;
    all.mask.shadow_masks = true;
    // A few frames run first so the window's position and size are in place before they are read.
    for (int i = 0; i < 3; ++i) gui.run_frame([&] { all.build(); });
    ImGuiWindow* window = ImGui::FindWindowByName("KELVO");
    ASSERT_NE(window, nullptr);
    const ImVec2 pos = window->Pos, size = window->Size;
    // The sweep samples every 3 px vertically and 6 px horizontally, so a widget shorter or
    // narrower than that step can be missed.
    for (float y = pos.y + 1; y < pos.y + size.y; y += 3) {
      for (float x = pos.x + 1; x < pos.x + size.x; x += 6) {
        gui.mouse = {x, y};
        // Each sample builds a copy, so nothing that happens during the sweep changes the
        // reference panel.
        Panel scratch = all;
        gui.run_frame([&] { scratch.build(); });
        const ImGuiID id = GImGui->HoveredId;
        if (!id) continue;
        Box& b = boxes[id];
        // A box grows to the extreme sample points where its widget was hovered, so its edges sit
        // within one step of the widget's real edges.
        b.x0 = std::min(b.x0, x), b.y0 = std::min(b.y0, y), b.x1 = std::max(b.x1, x), b.y1 = std::max(b.y1, y);
      }
    }
    // The mouse is moved off the window so a test's first frame hovers nothing.
    gui.mouse = {-1, -1};
  }

  // The id of a widget of the panel's window, inside the given row scope.
  ImGuiID id_of(const char* label, const char* row = nullptr) {
    // The ID is computed in a separate frame by rebuilding the panel's ID stack: the KELVO window,
    // then the optional row scope pushed with PushID.
    ImGuiID id = 0;
    gui.run_frame([&] {
      ImGui::Begin("KELVO");
      if (row) ImGui::PushID(row);
      id = ImGui::GetID(label);
      if (row) ImGui::PopID();
      ImGui::End();
    });
    return id;
  }
  // Returns the centre of the widget's box; an unknown label fails the expectation and yields (0,
  // 0).
  ImVec2 at(const char* label, const char* row = nullptr) {
    const ImGuiID id = id_of(label, row);
    EXPECT_TRUE(boxes.count(id)) << "no widget " << label;
    return boxes[id].centre();
  }

  void frame(Panel& p) {
    gui.run_frame([&] { p.build(); });
  }
  // Press and release at one point, one frame each, then a frame at rest.
  void click(Panel& p, ImVec2 where) {
    gui.mouse = where;
    gui.down = false;
    frame(p);
    gui.down = true;
    frame(p);
    gui.down = false;
    frame(p);
  }

  HeadlessOverlay gui;
  std::map<ImGuiID, Box> boxes;
};

// Five idle frames, with the hour set to a late value, must leave every record bit-identical.
TEST_F(HudGui, FramesWithoutInputChangeNothing) {
  Panel p;
  p.caps = {true, true, true};
  p.hour = 23.99f;
  const Panel before = p;
  for (int i = 0; i < 5; ++i) frame(p);
  EXPECT_EQ(p.denoise, before.denoise);
  EXPECT_EQ(p.shade, before.shade);
  EXPECT_EQ(p.photon, before.photon);
  EXPECT_EQ(p.exposure, before.exposure);
  EXPECT_EQ(p.spec, before.spec);
  EXPECT_EQ(p.dlss, before.dlss);
  EXPECT_EQ(p.mask, before.mask);
  EXPECT_EQ(p.hour, before.hour);
}

// Clicks on disabled choices are ignored, while render scale stays editable in the default DLSS
// mode.
TEST_F(HudGui, WithoutDlssItsChoicesAreInertButRenderScaleWorks) {
  Panel p;  // no capabilities
  click(p, at("DLSS-RR", "denoiser"));
  EXPECT_EQ(p.denoise.denoiser, Denoiser::Off);
  click(p, at("quality", "DLSS"));
  click(p, at("quality", "DLSS-RR"));
  EXPECT_EQ(p.dlss.dlss_mode, DlssMode::Off);
  click(p, at("hybrid", "traversal"));
  EXPECT_EQ(p.spec.traversal, TraversalMode::Compute);
  const Box scale = boxes[id_of("render scale")];
  // A click just inside the slider's left end sets a value near its minimum.
  click(p, {scale.x0 + 1, scale.centre().y});
  EXPECT_LT(p.spec.render_scale, 0.3f);
}

// Both DLSS rows have a "quality" label, so the row scope keeps their IDs apart; each click sets
// only its own mode.
TEST_F(HudGui, RepeatedLabelsInDifferentRowsSetOnlyTheirOwnValue) {
  Panel p;
  p.caps = {true, false, false};
  click(p, at("quality", "DLSS-RR"));
  EXPECT_EQ(p.dlss.dlss_mode, DlssMode::RrQuality);
  click(p, at("quality", "DLSS"));
  EXPECT_EQ(p.dlss.dlss_mode, DlssMode::Quality);
  p.denoise.denoiser = Denoiser::Svgf;
  // Choosing "off" in the DLSS row leaves the denoiser choice alone.
  click(p, at("off", "DLSS"));
  EXPECT_EQ(p.dlss.dlss_mode, DlssMode::Off);
  EXPECT_EQ(p.denoise.denoiser, Denoiser::Svgf);
}

TEST_F(HudGui, SelectingADlssModeLocksRenderScale) {
  Panel p;
  p.caps = {true, false, false};
  // Uses the first capability flag only, which from the enable tests is the DLSS flag.
  click(p, at("balanced", "DLSS"));
  ASSERT_EQ(p.dlss.dlss_mode, DlssMode::Balanced);
  const Box scale = boxes[id_of("render scale")];
  click(p, {scale.x0 + 1, scale.centre().y});
  // A locked slider ignores the click and keeps 1.0.
  EXPECT_EQ(p.spec.render_scale, 1.0f);
}

TEST_F(HudGui, DenoiserGroupsOpenWithTheirDenoiser) {
  Panel p;
  const int iters = p.denoise.denoise_iters;
  // The denoiser starts at Off, so the iteration slider is disabled and the click leaves its value
  // unchanged.
  const Box iters_box = boxes[id_of("denoise iters")];
  click(p, {iters_box.x0 + 1, iters_box.centre().y});
  EXPECT_EQ(p.denoise.denoise_iters, iters);

  click(p, at("à-trous", "denoiser"));
  ASSERT_EQ(p.denoise.denoiser, Denoiser::Atrous);
  click(p, {iters_box.x0 + 1, iters_box.centre().y});
  // Once à-trous is chosen, the same left-end click drives the slider to its minimum of 0.
  EXPECT_EQ(p.denoise.denoise_iters, 0);
  const bool adaptive = p.denoise.adaptive;
  // Under à-trous the SVGF group is disabled, so the adaptive checkbox does not toggle.
  click(p, at("adaptive (A-SVGF)"));
  EXPECT_EQ(p.denoise.adaptive, adaptive);

  click(p, at("SVGF", "denoiser"));
  click(p, at("adaptive (A-SVGF)"));
  EXPECT_EQ(p.denoise.adaptive, !adaptive);
}

TEST_F(HudGui, MeshletAndMaskResFollowTheirSwitches) {
  Panel p;
  // Only the second flag, which the meshlet switch needs, is set.
  p.caps = {false, true, false};
  // With raster off, the meshlet checkbox is disabled and stays false.
  click(p, at("meshlet front-end"));
  EXPECT_FALSE(p.spec.meshlet);
  click(p, at("raster primary vis"));
  ASSERT_TRUE(p.spec.raster);
  click(p, at("meshlet front-end"));
  EXPECT_TRUE(p.spec.meshlet);

  // The mask-res choice is disabled while shadow masks are off, so the mode stays Auto.
  click(p, at("full", "mask res"));
  EXPECT_EQ(p.mask.mask_res, MaskRes::Auto);
  click(p, at("shadow masks"));
  ASSERT_TRUE(p.mask.shadow_masks);
  click(p, at("full", "mask res"));
  EXPECT_EQ(p.mask.mask_res, MaskRes::Full);
}

TEST_F(HudGui, DraggingTheHourKeepsHoldOfTheSliderAsTheLabelChanges) {
  Panel p;
  p.hour = 0.0f;
  // "###" makes ImGui hash only the text after it, so the slider's ID stays fixed while the clock
  // in its visible label changes.
  const Box tod = boxes[id_of("###time of day")];
  ASSERT_LT(tod.x0, tod.x1);
  const float y = tod.centre().y;
  gui.mouse = {tod.x0 + 1, y};
  frame(p);
  gui.down = true;
  // The press happens on the frame after hovering, which makes the slider the active item.
  frame(p);
  // Every step changes the minutes in the label.
  for (float x = tod.x0 + 1; x <= tod.x1; x += 4) {
    gui.mouse = {x, y};
    frame(p);
  }
  gui.down = false;
  frame(p);
  // Dragging to the right end should bring the hour near 24.
  EXPECT_GT(p.hour, 23.0f);
}

// ---- The system ------------------------------------------------------------

struct HudWorld {
  // The app world holds the render app, Time, a TimeOfDay of 10.5 and the Gui resource.
  ecs::World world;
  // A raw view of the overlay after its ownership moves into the Gui resource; it is null when no
  // overlay is made.
  HeadlessOverlay* overlay = nullptr;

  explicit HudWorld(bool with_overlay) {
    kelvo_render::RenderApp render;
    kelvo_render::EngineContext ctx;
    ctx.width = 320;
    ctx.height = 180;
    // Of the three flags, only the first and third are set.
    ctx.caps = {true, false, true};
    render.world.insert_resource(ctx);
    render.world.insert_resource(DenoiseConfig{});
    render.world.insert_resource(ShadeConfig{});
    render.world.insert_resource(PhotonConfig{});
    render.world.insert_resource(ExposureConfig{});
    render.world.insert_resource(SpecConfig{});
    render.world.insert_resource(DlssConfig{});
    render.world.insert_resource(MaskConfig{});
    // GiConfig is given to the render world but is not one of the records the panel writes back.
    render.world.insert_resource(GiConfig{});
    world.insert_resource(std::move(render));
    world.insert_resource(Time{});
    world.insert_resource(TimeOfDay{10.5f});
    std::unique_ptr<HeadlessOverlay> o;
    if (with_overlay) o = std::make_unique<HeadlessOverlay>();
    overlay = o.get();
    world.insert_resource(kelvo_runtime::Gui{std::move(o)});
  }
  // Reads the render app without marking it changed in the app world, so test access does not move
  // its tick.
  kelvo_render::RenderApp& render() { return world.resource_mut<kelvo_render::RenderApp>().bypass_change_detection(); }

  void run() {
    // A fresh SystemState on each call runs sys_hud once, outside any schedule.
    ecs::SystemState state;
    ecs::Sys s(world, state);
    hud::sys_hud(s);
  }
};

// True when resource T in the render world was last marked changed at exactly the given tick.
template <class T>
bool changed_at(kelvo_render::RenderApp& r, ecs::Tick tick) {
  return r.world.resource_ticks<T>()->changed == tick;
}

// Each run of sys_hud must stamp all seven panel records, even when nothing was edited, and must
// leave GiConfig alone.
TEST(HudSystem, WritesAllSevenRecordsBackEveryFrameUnedited) {
  HudWorld w(true);
  for (int frame = 0; frame < 2; ++frame) {
    // Both worlds get a new tick before the run, so a stamp at these ticks proves this run wrote
    // the resource.
    const ecs::Tick tick = w.render().world.increment_change_tick();
    const ecs::Tick app_tick = w.world.increment_change_tick();
    w.run();
    EXPECT_EQ(w.overlay->frames, frame + 1);
    kelvo_render::RenderApp& r = w.render();
    EXPECT_TRUE(changed_at<DenoiseConfig>(r, tick));
    EXPECT_TRUE(changed_at<ShadeConfig>(r, tick));
    EXPECT_TRUE(changed_at<PhotonConfig>(r, tick));
    EXPECT_TRUE(changed_at<ExposureConfig>(r, tick));
    EXPECT_TRUE(changed_at<SpecConfig>(r, tick));
    EXPECT_TRUE(changed_at<DlssConfig>(r, tick));
    EXPECT_TRUE(changed_at<MaskConfig>(r, tick));
    EXPECT_FALSE(changed_at<GiConfig>(r, tick));
    // TimeOfDay lives in the app world, so it is checked against the app world's tick.
    EXPECT_EQ(w.world.resource_ticks<TimeOfDay>()->changed, app_tick);
    // Writing a record back does not change its value: the defaults come out as they went in.
    EXPECT_EQ(r.config<DenoiseConfig>(), DenoiseConfig{});
    EXPECT_EQ(r.config<SpecConfig>(), SpecConfig{});
    EXPECT_EQ(r.config<DlssConfig>(), DlssConfig{});
    EXPECT_EQ(w.world.resource<TimeOfDay>().hour, 10.5f);
  }
  // The panel's window was built in the GUI frame.
  EXPECT_NE(ImGui::FindWindowByName("KELVO"), nullptr);
}

// Fields that the panel does not show must pass through the write-back unchanged.
TEST(HudSystem, RecordsKeepTheirValuesThroughTheRoundTrip) {
  HudWorld w(true);
  DenoiseConfig d;
  d.denoiser = Denoiser::Svgf;
  d.sigma_l = 7.5f;
  d.atrous_var_eps = 0.5f;  // not shown by the panel, still carried through
  w.render().config_mut<DenoiseConfig>() = d;
  MaskConfig m;
  m.mask_refresh = 9;
  w.render().config_mut<MaskConfig>() = m;
  w.run();
  EXPECT_EQ(w.render().config<DenoiseConfig>(), d);
  EXPECT_EQ(w.render().config<MaskConfig>(), m);
}

// With a null overlay no frame is built, but the records are still written back and stamped.
TEST(HudSystem, WithoutAnOverlayTheRecordsAreStillWritten) {
  HudWorld w(false);
  const ecs::Tick tick = w.render().world.increment_change_tick();
  w.run();
  EXPECT_TRUE(changed_at<ShadeConfig>(w.render(), tick));
  EXPECT_TRUE(changed_at<MaskConfig>(w.render(), tick));
}

// The HUD has to come after the scene render and before the present in the full app's ordered
// schedule.
TEST(HudSystem, RunsBetweenTheRenderAndThePresent) {
  kelvo_core::App app = kelvo::build_app();
  const std::vector<std::string> keys = app.schedule.ordered_keys();
  const int hud_at = test_support::position_of(keys, "sys_hud");
  ASSERT_GE(hud_at, 0);
  EXPECT_LT(test_support::position_of(keys, "sys_render_scene"), hud_at);
  EXPECT_LT(hud_at, test_support::position_of(keys, "sys_present"));
}

}  // namespace
