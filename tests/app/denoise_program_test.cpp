// The denoisers in the real program under Xvfb at a small size: every mode
// renders a clean image with validation on while the render scale, the
// G-buffer layout or the window size changes mid-run, keeps the brightness
// of the undenoised frame, and leaves no trail behind a turning camera.
// Skipped without a display.
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/assembly.hpp"
#include "app/env.hpp"
#include "app/frame_stage.hpp"
#include "platform/gpu/device.hpp"
#include "render/renderer/render_app.hpp"
#include "runtime/glfw_window.hpp"
#include "runtime/run.hpp"
#include "runtime/window.hpp"
#include "support/program_run.hpp"

namespace {

namespace fs = std::filesystem;

using Image = program_run::Ppm;

// The grass: green pixels of the lower third of the undenoised image.
std::vector<int> grass_pixels(const Image& img) {
  std::vector<int> out;
  for (int y = 2 * img.h / 3; y < img.h; ++y)
    for (int x = 0; x < img.w; ++x) {
      const int i = 3 * (y * img.w + x);
      if (img.rgb[i + 1] > img.rgb[i] + 10 && img.rgb[i + 1] > img.rgb[i + 2] + 10) out.push_back(y * img.w + x);
    }
  return out;
}

double mean_luminance(const Image& img, const std::vector<int>& pixels) {
  double sum = 0.0;
  for (int p : pixels) sum += img.luma(p % img.w, p / img.w);
  return sum / double(pixels.size());
}

double mean_abs_difference(const Image& a, const Image& b) {
  double sum = 0.0;
  for (std::size_t i = 0; i < a.rgb.size(); ++i) sum += std::abs(a.rgb[i] - b.rgb[i]);
  return sum / double(a.rgb.size());
}

class DenoiseProgram : public program_run::ProgramTest {
 protected:
  DenoiseProgram() : ProgramTest("denoise") {}

  // Runs the program to a screenshot at `frame` with validation on; returns
  // the image after checking the run was clean.
  Image shot(const std::string& name, const std::string& vars, int frame) {
    run_clean(vars + " SCREENSHOT=" + name + ".ppm SHOT_FRAME=" + std::to_string(frame));
    return ppm(name + ".ppm");
  }
};

TEST_F(DenoiseProgram, EveryModeStaysCleanThroughSettingChangesAndKeepsTheBrightness) {
  // Each denoised shot is compared with the undenoised shot of the same
  // settings (the render scale changes what a pixel covers).
  const Image plain = shot("off", "DENOISER=off TAA_ALPHA=1", 12);
  const Image plain_half = shot("off_scale", "DENOISER=off TAA_ALPHA=1 TOGGLE_FLIP=render_scale TOGGLE_FLIP_AT=5", 12);
  struct Case {
    const char* name;
    const char* vars;
    const Image* undenoised;
  };
  for (const Case& c :
       {Case{"svgf_scale", "DENOISER=svgf TOGGLE_FLIP=render_scale TOGGLE_FLIP_AT=5", &plain_half},
        Case{"atrous_scale", "DENOISER=atrous TOGGLE_FLIP=render_scale TOGGLE_FLIP_AT=5", &plain_half},
        Case{"atrous_full_oct",
             "DENOISER=atrous DENOISE_HALF=0 ITERS=16 ATROUS_FP16=0 ATROUS_SWIZZLE=0 TOGGLE_FLIP=gbuf_oct "
             "TOGGLE_FLIP_AT=5",
             &plain},
        Case{"svgf_full_motion", "DENOISER=svgf DENOISE_HALF=0 TOGGLE_FLIP=motion_vec TOGGLE_FLIP_AT=5 A_SVGF=0", &plain},
        Case{"svgf_half", "DENOISER=svgf", &plain}}) {
    SCOPED_TRACE(c.name);
    const Image img = shot(c.name, std::string(c.vars) + " TAA_ALPHA=1", 12);
    ASSERT_EQ(img.rgb.size(), c.undenoised->rgb.size());
    const std::vector<int> grass = grass_pixels(*c.undenoised);
    ASSERT_GT(grass.size(), 300u);
    const double ratio = mean_luminance(img, grass) / mean_luminance(*c.undenoised, grass);
    // The grass is picked from the noisy undenoised image, which favours
    // pixels whose noise ran bright and green, so a smoothed image reads a few
    // per cent darker on them (the half chain with SVGF about 0.97, its edge
    // rows keeping their history); light lost or doubled moves it far more.
    EXPECT_NEAR(ratio, 1.0, 0.04);
    std::printf("[denoise test] %s: grass luminance %.3f of the undenoised frame\n", c.name, ratio);
  }
}

TEST_F(DenoiseProgram, TurningCameraLeavesNoTrail) {
  // At frame 40 of a steady turn the denoised image stays as close to the
  // single-frame image of the same view as it is with a still camera: a
  // trail of stale history would pull it away.
  const Image still_off = shot("still_off", "DENOISER=off TAA_ALPHA=1", 40);
  const Image still_svgf = shot("still_svgf", "DENOISER=svgf TAA_ALPHA=1", 40);
  const Image turn_off = shot("turn_off", "DENOISER=off TAA_ALPHA=1 CAM_ANIM=1.5", 40);
  const Image turn_svgf = shot("turn_svgf", "DENOISER=svgf TAA_ALPHA=1 CAM_ANIM=1.5", 40);
  const double still = mean_abs_difference(still_off, still_svgf);
  const double turning = mean_abs_difference(turn_off, turn_svgf);
  EXPECT_GT(mean_abs_difference(still_off, turn_off), 4.0 * still);  // the view really moved
  EXPECT_LT(turning, 1.5 * still + 1.0) << "still " << still << ", turning " << turning;
}

TEST(DenoiseProgramResize, WindowResizeMidRunWithTheDenoiserIsClean) {
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) GTEST_SKIP() << "no display";
  setenv("KELVO_VALIDATION", "1", 1);
  gpu::reset_validation_counts();
  kelvo_core::App app = kelvo::build_app();
  auto after = std::make_shared<std::pair<std::uint32_t, std::uint32_t>>();
  app.schedule
      .add_system(ecs::system("denoise_resize_probe",
                              [after](ecs::Sys& s) {
                                const std::uint64_t frame = s.res<kelvo::FrameCounter>().frames;
                                auto& renderer = s.world.resource<kelvo_render::RenderApp>();
                                auto window = std::dynamic_pointer_cast<kelvo_runtime::GlfwWindow>(
                                    s.res<kelvo_runtime::WindowSet>().primary);
                                ASSERT_TRUE(window);
                                if (frame == 4) glfwSetWindowSize(window->handle(), 200, 120);
                                if (frame == 8) glfwSetWindowSize(window->handle(), 240, 136);
                                if (frame == 14) {
                                  *after = renderer.target_resolution();
                                  s.res_mut<kelvo_runtime::ExitFlag>()->value = true;
                                }
                              }))
      .in_set(kelvo::FrameStage::FrameEnd);
  kelvo_core::WindowConfig window{"KELVO", 160.0f, 96.0f};
  kelvo_core::RenderConfig config = kelvo::env::render_config();
  config.denoise.denoiser = kelvo_core::Denoiser::Svgf;
  kelvo_runtime::run(std::move(app), window, config, std::nullopt);
  EXPECT_EQ(gpu::validation_error_count(), 0u);
  EXPECT_EQ(*after, (std::pair<std::uint32_t, std::uint32_t>{240, 136}));
}

}  // namespace
