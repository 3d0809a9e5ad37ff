// The real program with rasterised primary visibility, under Xvfb at 160x96:
// both drawing paths give the traced hit classes on all but a few silhouette
// pixels (the moving platform included), the same final picture, and the
// setting switches on and off while the program runs. Skipped without a
// display.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/program_run.hpp"

namespace {

namespace fs = std::filesystem;

using program_run::Ppm;
using program_run::read_ppm;

// Share of pixels whose three channels all lie within `tolerance`.
double agreement(const Ppm& a, const Ppm& b, int tolerance) {
  if (a.w != b.w || a.h != b.h || a.rgb.size() != b.rgb.size() || a.rgb.empty()) return 0.0;
  std::size_t same = 0;
  for (std::size_t i = 0; i < a.rgb.size(); i += 3) {
    bool ok = true;
    for (std::size_t c = 0; c < 3; ++c) ok = ok && std::abs(a.rgb[i + c] - b.rgb[i + c]) <= tolerance;
    same += ok ? 1 : 0;
  }
  return static_cast<double>(same) / static_cast<double>(a.rgb.size() / 3);
}

class RasterProgram : public program_run::ProgramTest {
 protected:
  RasterProgram() : ProgramTest("raster") {}

  // Runs the program with validation on at 160x96 and returns its stderr;
  // the run must end cleanly.
  std::string run(const std::string& vars) { return run_clean(vars).err; }
};

TEST_F(RasterProgram, BothPathsSeeWhatTheTracedRaysSeeMovingPlatformIncluded) {
  // The platform slides and is stamped after start-up, so a mesh built once
  // would miss it: it covers far more than the 0.5 % of pixels allowed here.
  run("DYN_DEMO=2 GUIDE_DEBUG=5 SCREENSHOT=traced.ppm SHOT_FRAME=12");
  const std::string vert = run("DYN_DEMO=2 GUIDE_DEBUG=5 RASTER=1 SCREENSHOT=vert.ppm SHOT_FRAME=12");
  const std::string mesh = run("DYN_DEMO=2 GUIDE_DEBUG=5 RASTER=1 MESHLET=1 SCREENSHOT=mesh.ppm SHOT_FRAME=12");
  EXPECT_NE(vert.find("[RASTER] traditional front-end (greedy): "), std::string::npos) << vert;
  EXPECT_NE(mesh.find("[RASTER] meshlet front-end: "), std::string::npos) << mesh;
  const Ppm traced = read_ppm(dir_ / "traced.ppm");
  EXPECT_GE(agreement(traced, read_ppm(dir_ / "vert.ppm"), 0), 0.995);
  EXPECT_GE(agreement(traced, read_ppm(dir_ / "mesh.ppm"), 0), 0.995);

  // The lit picture: the same image up to the noise of a few edge pixels.
  run("SCREENSHOT=lit_traced.ppm SHOT_FRAME=12");
  run("RASTER=1 SCREENSHOT=lit_raster.ppm SHOT_FRAME=12");
  EXPECT_GE(agreement(read_ppm(dir_ / "lit_traced.ppm"), read_ppm(dir_ / "lit_raster.ppm"), 24), 0.99);
}

TEST_F(RasterProgram, SwitchesOnAndOffWhileRunning) {
  // On: the raster keys compile off-thread, then the front-end is created.
  const std::string on = run("TOGGLE_FLIP=raster TOGGLE_FLIP_AT=3 SCREENSHOT=on.ppm SHOT_FRAME=150");
  const auto flipped = on.find("[toggle_flip] frame 3: flipped 'raster'");
  ASSERT_NE(flipped, std::string::npos) << on;
  EXPECT_NE(on.find("[RASTER] traditional front-end (greedy): ", flipped), std::string::npos) << on;
  EXPECT_TRUE(fs::exists(dir_ / "on.ppm"));
  // Off: the front-end is dropped and the traced pass takes over.
  const std::string off = run("RASTER=1 MESHLET=1 TOGGLE_FLIP=raster TOGGLE_FLIP_AT=3 SCREENSHOT=off.ppm SHOT_FRAME=8");
  EXPECT_NE(off.find("[toggle_flip] frame 3: flipped 'raster'"), std::string::npos) << off;
  EXPECT_TRUE(fs::exists(dir_ / "off.ppm"));
}

}  // namespace
