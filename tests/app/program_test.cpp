// The real program under Xvfb at a small size, as a user runs it: the
// benchmark line, numbered screenshots, the model export, and a window resize
// in the middle of a run. Skipped without a display.
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "app/assembly.hpp"
#include "app/entry.hpp"
#include "app/env.hpp"
#include "app/frame_stage.hpp"
#include "app/lighting.hpp"
#include "platform/gpu/device.hpp"
#include "render/renderer/render_app.hpp"
#include "runtime/glfw_window.hpp"
#include "runtime/run.hpp"
#include "runtime/window.hpp"
#include "support/program_run.hpp"

namespace {

namespace fs = std::filesystem;

using program_run::Ppm;
using program_run::read_ppm;
using program_run::slurp;
using ProgramRun = program_run::Result;

// Each test launches the real program through the shared ProgramTest base under the name
// "program"; a run gives back the exit status with standard output and error, and files the
// program writes are read from dir_.
class Program : public program_run::ProgramTest {
 protected:
  Program() : ProgramTest("program") {}

  // A run counts as clean only if all three hold: exit status 0, no "[vk] ERROR" line, and the
  // "[caps] device=" line present, so a run that quits before reporting its device does not pass
  // as clean.
  static void expect_clean(const ProgramRun& r) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("[vk] ERROR"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[caps] device="), std::string::npos) << r.err;
  }
};

TEST_F(Program, BenchmarkPrintsOneLineAtFrame200AndExits) {
  const ProgramRun r = run("BENCH=1");
  expect_clean(r);
  // regex_match needs the whole of standard output to match: exactly one line, a time with three
  // decimals, two blanks, then the frame rate in brackets.
  EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(BENCH \d+\.\d{3} ms  \(\d+ fps\)\n)"))) << r.out;
}

TEST_F(Program, ScreenshotsAreNumberedPlainPpmAndEndTheRun) {
  // SHOT_FRAME takes a comma list, and each shot's frame number goes into the file name before the
  // extension (out.ppm becomes out_12.ppm).
  const ProgramRun r = run("SCREENSHOT=out.ppm SHOT_FRAME=12,14 BENCH=1");
  expect_clean(r);
  EXPECT_TRUE(r.out.empty()) << "the run ends at frame 14, before the benchmark frame";
  for (const char* name : {"out_12.ppm", "out_14.ppm"}) {
    const std::string ppm = slurp(dir_ / name);
    // The header is plain PPM at 160 x 96 with maximum 255. Its one blank, between width and
    // height, is the extra 1 in the count below: 160 * 96 = 15360 pixels, times 3 values gives
    // 46080 blanks, plus 1 gives 46081.
    ASSERT_TRUE(ppm.starts_with("P3\n160 96\n255\n")) << name;
    // Three numbers per pixel, each followed by one blank.
    EXPECT_EQ(std::count(ppm.begin(), ppm.end(), ' '), 160 * 96 * 3 + 1) << name;
  }
  // Only the listed frames are written; nothing appears for a later frame once the run has ended.
  EXPECT_FALSE(fs::exists(dir_ / "out_16.ppm"));
}

TEST_F(Program, ExportAssetsWritesNineModelsAndStartsNormally) {
  const ProgramRun r = run("EXPORT_ASSETS=1 SCREENSHOT=x.ppm SHOT_FRAME=10");
  expect_clean(r);
  const fs::path models = dir_ / "assets" / "models";
  ASSERT_TRUE(fs::is_directory(models));
  // Counts every entry in the directory, files and folders alike, so a stray extra entry fails
  // this.
  EXPECT_EQ(std::distance(fs::directory_iterator(models), fs::directory_iterator{}), 9);
  EXPECT_TRUE(fs::exists(dir_ / "x.ppm"));
}

TEST_F(Program, PathTracedWorldUnderABlueSkyAndRepeatable) {
  const ProgramRun first = run("SCREENSHOT=a.ppm SHOT_FRAME=40");
  expect_clean(first);
  const ProgramRun second = run("SCREENSHOT=b.ppm SHOT_FRAME=40");
  expect_clean(second);
  // Ray-query traversal runs as cleanly.
  expect_clean(run("TRAVERSAL=hybrid SCREENSHOT=c.ppm SHOT_FRAME=40"));
  EXPECT_TRUE(fs::exists(dir_ / "c.ppm"));
  // Two runs with the same settings must give byte-identical files; any time-based seed would
  // break this.
  EXPECT_EQ(slurp(dir_ / "a.ppm"), slurp(dir_ / "b.ppm")) << "random numbers come from the frame, not the clock";

  const Ppm img = read_ppm(dir_ / "a.ppm");
  ASSERT_EQ(img.w, 160);
  // Row 0 is the top of the view: sky, bluer than it is red.
  const int* sky = img.at(img.w / 2 + 20, 2);
  EXPECT_GT(sky[2], sky[0]);
  EXPECT_GT(sky[2], 100);
  // The lower part of the view is lit ground, greener than it is blue.
  long r = 0, g = 0, b = 0;
  // Sums the channels over the bottom 12 rows.
  for (int y = img.h - 12; y < img.h; ++y)
    for (int x = 0; x < img.w; ++x) {
      r += img.at(x, y)[0];
      g += img.at(x, y)[1];
      b += img.at(x, y)[2];
    }
  EXPECT_GT(g, b);
  EXPECT_GT(g, 0);
}

TEST_F(Program, HitFlagViewShowsOnlyTheFourFlagColours) {
  const ProgramRun r = run("GUIDE_DEBUG=5 SCREENSHOT=g.ppm SHOT_FRAME=10");
  expect_clean(r);
  const Ppm img = read_ppm(dir_ / "g.ppm");
  // Under GUIDE_DEBUG=5 every pixel must be one of these four pure colours; the set collects each
  // distinct colour once, so the check runs once per colour rather than once per pixel.
  const std::set<std::array<int, 3>> flags = {{0, 0, 255}, {255, 0, 255}, {255, 0, 0}, {0, 255, 0}};
  std::set<std::array<int, 3>> seen;
  for (std::size_t i = 0; i < img.rgb.size(); i += 3) seen.insert({img.rgb[i], img.rgb[i + 1], img.rgb[i + 2]});
  for (const auto& c : seen) EXPECT_TRUE(flags.contains(c)) << c[0] << " " << c[1] << " " << c[2];
  // The top-right pixel must be exactly pure blue, the flag colour the sky gives.
  const int* top = img.at(img.w - 1, 0);
  EXPECT_EQ((std::array<int, 3>{top[0], top[1], top[2]}), (std::array<int, 3>{0, 0, 255})) << "sky at the top";
}

// The whole application in-process, with one extra system that resizes the
// window mid-run: the renderer follows the new size and nothing fails.
struct ResizeProbe {
  // Target resolutions read by the probe system at frame 5 (before the resize) and at frame 25.
  // They live in a shared_ptr captured by the system, so the test can still read them after run()
  // returns.
  std::pair<std::uint32_t, std::uint32_t> before, after;
  kelvo_core::SkyConfig sky;
};

TEST(ProgramResize, WindowResizeDuringARunIsFollowedAndSkyFollowsTheHour) {
  // This test builds the app in-process instead of going through ProgramTest, so it does its own
  // display check and turns validation on itself.
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) GTEST_SKIP() << "no display";
  setenv("KELVO_VALIDATION", "1", 1);
  // Clears the validation count so errors left over from earlier tests in this process do not
  // count against this run.
  gpu::reset_validation_counts();
  kelvo_core::App app = kelvo::build_app();
  auto probe = std::make_shared<ResizeProbe>();
  app.schedule
      .add_system(ecs::system("resize_probe",
                              [probe](ecs::Sys& s) {
                                const std::uint64_t frame = s.res<kelvo::FrameCounter>().frames;
                                auto& renderer = s.world.resource<kelvo_render::RenderApp>();
                                auto window = std::dynamic_pointer_cast<kelvo_runtime::GlfwWindow>(
                                    s.res<kelvo_runtime::WindowSet>().primary);
                                // A failing ASSERT inside the lambda returns from the lambda only,
                                // not from the test; the run goes on and the checks after run()
                                // still fail.
                                ASSERT_TRUE(window);
                                // At frame 5 the resolution is recorded first, then the window is
                                // asked for 240 x 136.
                                if (frame == 5) {
                                  probe->before = renderer.target_resolution();
                                  glfwSetWindowSize(window->handle(), 240, 136);
                                }
                                // Twenty frames later the new size is read, the sky is captured,
                                // and ExitFlag ends the run.
                                if (frame == 25) {
                                  probe->after = renderer.target_resolution();
                                  probe->sky = renderer.config<kelvo_core::SkyConfig>();
                                  s.res_mut<kelvo_runtime::ExitFlag>()->value = true;
                                }
                              }))
      .in_set(kelvo::FrameStage::FrameEnd);
  // The starting size 160 x 96 is what probe->before must show.
  kelvo_core::WindowConfig window{"KELVO", 160.0f, 96.0f};
  // All expectations below read probe, so they depend on run() returning after ExitFlag is set.
  kelvo_runtime::run(std::move(app), window, kelvo::env::render_config(), std::nullopt);
  EXPECT_EQ(gpu::validation_error_count(), 0u);
  EXPECT_EQ(probe->before, (std::pair<std::uint32_t, std::uint32_t>{160, 96}));
  EXPECT_EQ(probe->after, (std::pair<std::uint32_t, std::uint32_t>{240, 136}));
  // The sun system keeps the renderer's sky at the configured hour.
  EXPECT_EQ(probe->sky, kelvo::sky_config(kelvo::day_lighting(10.0f)));
}

}  // namespace
