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

namespace {

namespace fs = std::filesystem;

struct ProgramRun {
  int status = -1;
  std::string out, err;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) GTEST_SKIP() << "no display";
    dir_ = fs::temp_directory_path() /
           ("kelvo_program_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Runs the program in the scratch folder with the given settings (and a
  // small window and validation on), capturing both streams.
  ProgramRun run(const std::string& vars) {
    const std::string cmd = "cd '" + dir_.string() + "' && env KELVO_VALIDATION=1 WINDOW_W=160 WINDOW_H=96 " +
                            vars + " timeout 300 '" KELVO_BINARY "' > out.txt 2> err.txt";
    ProgramRun r;
    r.status = std::system(cmd.c_str());
    r.out = slurp(dir_ / "out.txt");
    r.err = slurp(dir_ / "err.txt");
    return r;
  }

  static void expect_clean(const ProgramRun& r) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("[vk] ERROR"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[caps] device="), std::string::npos) << r.err;
  }

  fs::path dir_;
};

TEST_F(Program, BenchmarkPrintsOneLineAtFrame200AndExits) {
  const ProgramRun r = run("BENCH=1");
  expect_clean(r);
  EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(BENCH \d+\.\d{3} ms  \(\d+ fps\)\n)"))) << r.out;
}

TEST_F(Program, ScreenshotsAreNumberedPlainPpmAndEndTheRun) {
  const ProgramRun r = run("SCREENSHOT=out.ppm SHOT_FRAME=12,14 BENCH=1");
  expect_clean(r);
  EXPECT_TRUE(r.out.empty()) << "the run ends at frame 14, before the benchmark frame";
  for (const char* name : {"out_12.ppm", "out_14.ppm"}) {
    const std::string ppm = slurp(dir_ / name);
    ASSERT_TRUE(ppm.starts_with("P3\n160 96\n255\n")) << name;
    // Three numbers per pixel, each followed by one blank.
    EXPECT_EQ(std::count(ppm.begin(), ppm.end(), ' '), 160 * 96 * 3 + 1) << name;
  }
  EXPECT_FALSE(fs::exists(dir_ / "out_16.ppm"));
}

TEST_F(Program, ExportAssetsWritesNineModelsAndStartsNormally) {
  const ProgramRun r = run("EXPORT_ASSETS=1 SCREENSHOT=x.ppm SHOT_FRAME=10");
  expect_clean(r);
  const fs::path models = dir_ / "assets" / "models";
  ASSERT_TRUE(fs::is_directory(models));
  EXPECT_EQ(std::distance(fs::directory_iterator(models), fs::directory_iterator{}), 9);
  EXPECT_TRUE(fs::exists(dir_ / "x.ppm"));
}

// The whole application in-process, with one extra system that resizes the
// window mid-run: the renderer follows the new size and nothing fails.
struct ResizeProbe {
  std::pair<std::uint32_t, std::uint32_t> before, after;
  kelvo_core::SkyConfig sky;
};

TEST(ProgramResize, WindowResizeDuringARunIsFollowedAndSkyFollowsTheHour) {
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) GTEST_SKIP() << "no display";
  setenv("KELVO_VALIDATION", "1", 1);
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
                                ASSERT_TRUE(window);
                                if (frame == 5) {
                                  probe->before = renderer.target_resolution();
                                  glfwSetWindowSize(window->handle(), 240, 136);
                                }
                                if (frame == 25) {
                                  probe->after = renderer.target_resolution();
                                  probe->sky = renderer.config<kelvo_core::SkyConfig>();
                                  s.res_mut<kelvo_runtime::ExitFlag>()->value = true;
                                }
                              }))
      .in_set(kelvo::FrameStage::FrameEnd);
  kelvo_core::WindowConfig window{"KELVO", 160.0f, 96.0f};
  kelvo_runtime::run(std::move(app), window, kelvo::env::render_config(), std::nullopt);
  EXPECT_EQ(gpu::validation_error_count(), 0u);
  EXPECT_EQ(probe->before, (std::pair<std::uint32_t, std::uint32_t>{160, 96}));
  EXPECT_EQ(probe->after, (std::pair<std::uint32_t, std::uint32_t>{240, 136}));
  // The sun system keeps the renderer's sky at the configured hour.
  EXPECT_EQ(probe->sky, kelvo::sky_config(kelvo::day_lighting(10.0f)));
}

}  // namespace
