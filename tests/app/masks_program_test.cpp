// Shadow masks in the real program under Xvfb: with masks on (full and half
// resolution) the lighting matches the unmasked image while the frame-to-frame
// shadow noise drops, a converged night is as bright with masks as without,
// and the masks can be switched on and off and their resolution changed while
// the program runs. Validation on throughout.
// Skipped without a display.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/program_run.hpp"

namespace {

namespace fs = std::filesystem;

using ProgramRun = program_run::Result;

// Luminance of a plain PPM, row-major.
struct Luma {
  int w = 0, h = 0;
  std::vector<double> v;
  double at(int x, int y) const { return v[static_cast<std::size_t>(y * w + x)]; }
};

Luma read_luma(const fs::path& p) {
  const program_run::Ppm img = program_run::read_ppm(p);
  Luma l{img.w, img.h, std::vector<double>(static_cast<std::size_t>(img.w) * img.h)};
  for (int y = 0; y < l.h; ++y)
    for (int x = 0; x < l.w; ++x) l.v[static_cast<std::size_t>(y * l.w + x)] = img.luma(x, y);
  return l;
}

struct Measured {
  std::vector<double> blocks;  // of the average of frames 40 to 47
  double mean = 0.0;
  double noise = 0.0;  // frame 40 against frame 41 over the lower half
};

double mean_abs_diff(const Luma& a, const Luma& b, int y0);
std::vector<double> block_means(const Luma& l);

class MasksProgram : public program_run::ProgramTest {
 protected:
  MasksProgram() : ProgramTest("masks") {}

  ProgramRun run(const std::string& vars) { return run_clean(vars); }

  // Nine coloured lanterns (many shadow rays to save); no accumulation in
  // present and no jitter, so each frame shows its own noise. Measured once
  // the exposure has settled and the masks have left their start behind
  // (until frame 20 or so a shadow still reads up to 20 levels lighter).
  Measured measure(const std::string& name, const std::string& vars) {
    run("WINDOW_W=320 WINDOW_H=180 STRESS_LIGHTS=1 TAA_ALPHA=1 NO_JITTER=1 SCREENSHOT=" + name +
        ".ppm SHOT_FRAME=40-47 " + vars);
    std::vector<Luma> frames;
    for (int f = 40; f <= 47; ++f) frames.push_back(read_luma(dir_ / (name + "_" + std::to_string(f) + ".ppm")));
    Luma avg = frames[0];
    for (std::size_t i = 0; i < avg.v.size(); ++i) {
      double s = 0.0;
      for (const Luma& l : frames) s += l.v[i];
      avg.v[i] = s / static_cast<double>(frames.size());
    }
    Measured m;
    m.blocks = block_means(avg);
    for (double v : avg.v) m.mean += v;
    m.mean /= static_cast<double>(avg.v.size());
    m.noise = mean_abs_diff(frames[0], frames[1], frames[0].h / 2);
    return m;
  }
};

// Mean of |a - b| over rows [y0, h).
double mean_abs_diff(const Luma& a, const Luma& b, int y0) {
  double s = 0.0;
  for (int y = y0; y < a.h; ++y)
    for (int x = 0; x < a.w; ++x) s += std::abs(a.at(x, y) - b.at(x, y));
  return s / (a.w * (a.h - y0));
}

// Means of 16 x 16 blocks: where the shadows lie and how dark they are,
// without the per-pixel noise.
std::vector<double> block_means(const Luma& l) {
  std::vector<double> out;
  for (int by = 0; by + 16 <= l.h; by += 16)
    for (int bx = 0; bx + 16 <= l.w; bx += 16) {
      double s = 0.0;
      for (int y = by; y < by + 16; ++y)
        for (int x = bx; x < bx + 16; ++x) s += l.at(x, y);
      out.push_back(s / 256.0);
    }
  return out;
}

TEST_F(MasksProgram, LightingMatchesUnmaskedWithLessShadowNoiseAtFullAndHalfResolution) {
  const Measured off = measure("off", "SHADOW_MASKS=0");
  for (const char* res : {"full", "half"}) {
    SCOPED_TRACE(res);
    const Measured on = measure(res, std::string("SHADOW_MASKS=1 MASK_RES=") + res);
    ASSERT_EQ(on.blocks.size(), off.blocks.size());
    // Same brightness within a few percent, and the same shadows: no 16 x 16
    // block moves by more than a small part of the range.
    EXPECT_NEAR(on.mean, off.mean, 0.03 * off.mean);
    double worst = 0.0, sum = 0.0;
    for (std::size_t i = 0; i < off.blocks.size(); ++i) {
      const double d = std::abs(on.blocks[i] - off.blocks[i]);
      worst = std::max(worst, d);
      sum += d;
    }
    EXPECT_LT(sum / static_cast<double>(off.blocks.size()), 2.5);
    EXPECT_LT(worst, 20.0);
    std::printf("[masks-e2e] %s: mean %.2f (off %.2f), block diff mean %.2f max %.2f, noise %.2f (off %.2f)\n", res,
                on.mean, off.mean, sum / static_cast<double>(off.blocks.size()), worst, on.noise, off.noise);
    // The shadow rays of the slotted lights are gone from shading.
    EXPECT_LT(on.noise, 0.9 * off.noise) << "masked " << on.noise << " unmasked " << off.noise;
  }
}

// Mean luminance of a screenshot in linear light: what the image shows, not
// its display encoding, whose curve would count leftover noise and blur as
// brightness.
double mean_linear_luma(const fs::path& p) {
  const program_run::Ppm img = program_run::read_ppm(p);
  auto linear = [](int v) {
    const double c = v / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  double sum = 0.0;
  for (std::size_t i = 0; i + 2 < img.rgb.size(); i += 3)
    sum += 0.2126 * linear(img.rgb[i]) + 0.7152 * linear(img.rgb[i + 1]) + 0.0722 * linear(img.rgb[i + 2]);
  return sum / (static_cast<double>(img.rgb.size()) / 3.0);
}

// Nine lanterns at night, accumulated until the unmasked image's shadow noise
// has settled: the masks must give the same light as a shadow ray per light.
// A mask that blends "no occluder" into its occluder distance blurs shadow
// into the lit side of every edge and comes out almost 2% darker.
TEST_F(MasksProgram, ConvergedNightIsAsBrightAsTracedShadows) {
  const std::string night =
      "WINDOW_W=240 WINDOW_H=136 STRESS_LIGHTS=1 TIME=23 TAA_ALPHA=0.1 TAA_NOCLAMP=1 SHOT_FRAME=60 MASK_RES=full ";
  run(night + "SHADOW_MASKS=0 SCREENSHOT=off.ppm");
  run(night + "SHADOW_MASKS=1 SCREENSHOT=on.ppm");
  const double off = mean_linear_luma(dir_ / "off.ppm");
  const double on = mean_linear_luma(dir_ / "on.ppm");
  std::printf("[masks-e2e] night: linear mean %.5f (off %.5f, %+.2f%%)\n", on, off, 100.0 * (on / off - 1.0));
  ASSERT_GT(off, 0.0);
  EXPECT_NEAR(on / off, 1.0, 0.005);
}

TEST_F(MasksProgram, MasksSwitchOnAndOffAndChangeResolutionWhileRunning) {
  const std::string small = "WINDOW_W=160 WINDOW_H=96 SCREENSHOT=shot.ppm ";
  // On: the shading variants with masks compile off-thread and the mask
  // buffers are made for the render size when the set lands.
  ProgramRun on = run(small + "SHOT_FRAME=200 SHADOW_MASKS=0 TOGGLE_FLIP=shadow_masks TOGGLE_FLIP_AT=3");
  EXPECT_NE(on.err.find("[toggle_flip] frame 3: flipped 'shadow_masks'"), std::string::npos) << on.err;
  EXPECT_NE(on.err.find("[masks] resize(): render 160x96 -> mask 160x96 (scale 1, tier Auto, auto_w 960)"),
            std::string::npos)
      << on.err;
  EXPECT_NE(on.err.find("pipeline(s) ready after"), std::string::npos) << on.err;
  EXPECT_TRUE(fs::exists(dir_ / "shot.ppm"));

  // Off again: back to placeholder buffers, no mask line.
  ProgramRun off = run(small + "SHOT_FRAME=200 SHADOW_MASKS=1 TOGGLE_FLIP=shadow_masks TOGGLE_FLIP_AT=3");
  EXPECT_NE(off.err.find("pipeline(s) ready after"), std::string::npos) << off.err;
  EXPECT_EQ(off.err.find("[masks] resize()"), std::string::npos) << off.err;

  // Full to half: no new pipeline, the buffers follow at once.
  ProgramRun half = run(small + "SHOT_FRAME=20 SHADOW_MASKS=1 MASK_RES=full TOGGLE_FLIP=mask_res TOGGLE_FLIP_AT=3");
  EXPECT_NE(half.err.find("[masks] resize(): render 160x96 -> mask 80x48 (scale 2, tier Half, auto_w 960)"),
            std::string::npos)
      << half.err;
  const Luma img = read_luma(dir_ / "shot.ppm");
  ASSERT_EQ(img.w, 160);
  double top = 0.0;
  for (int x = 0; x < img.w; ++x) top += img.at(x, 2);
  EXPECT_GT(top / img.w, 60.0) << "the image is not blank";
}

}  // namespace
