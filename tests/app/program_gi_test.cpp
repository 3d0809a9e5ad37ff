// The irradiance cache in the real program under Xvfb, 160 x 96: shadowed
// ground is lit by the sky and by bounces only with the cache on, and the
// moving demo objects run with it cleanly. Skipped without a display.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/program_run.hpp"

namespace {

namespace fs = std::filesystem;

class ProgramGi : public program_run::ProgramTest {
 protected:
  ProgramGi() : ProgramTest("gi") {}

  // Runs the program with validation on and returns its standard error;
  // expects a clean exit.
  std::string run(const std::string& vars) { return run_clean(vars).err; }

  struct Pixel {
    float luma = 0.0f;
    bool green = false;  // green clearly above red and blue: grass
  };
  // Every pixel of a plain PPM written by the program, top row first.
  std::vector<Pixel> pixels(const std::string& name) {
    const program_run::Ppm img = ppm(name);
    std::vector<Pixel> out;
    out.reserve(img.rgb.size() / 3);
    for (int y = 0; y < img.h; ++y)
      for (int x = 0; x < img.w; ++x) {
        const int r = img.at(x, y)[0], g = img.at(x, y)[1], b = img.at(x, y)[2];
        out.push_back({0.2126f * r + 0.7152f * g + 0.0722f * b, g > 1.15f * r && g > 1.15f * b});
      }
    return out;
  }
};

TEST_F(ProgramGi, ShadowedGroundIsBrighterWithTheCacheAndNoStandInIsBound) {
  const std::string err = run("SCREENSHOT=gi.ppm SHOT_FRAME=40");
  EXPECT_EQ(err.find("binding 48"), std::string::npos) << err;
  EXPECT_EQ(err.find("binding 49"), std::string::npos) << err;
  EXPECT_EQ(err.find("binding 56"), std::string::npos) << err;
  run("GI_RAYS=0 SCREENSHOT=off.ppm SHOT_FRAME=40");
  const std::vector<Pixel> gi = pixels("gi.ppm"), off = pixels("off.ppm");
  ASSERT_EQ(gi.size(), off.size());
  ASSERT_EQ(gi.size(), 160u * 96u);
  // Shadowed grass in the lower part of the view: dark green pixels without
  // the cache, lit there only by the flat ambient term.
  double sum_off = 0, sum_gi = 0;
  int n = 0;
  for (std::size_t i = gi.size() * 6 / 10; i < gi.size(); ++i) {
    if (off[i].luma >= 60.0f || !off[i].green) continue;
    sum_off += off[i].luma;
    sum_gi += gi[i].luma;
    ++n;
  }
  ASSERT_GT(n, 100) << "the view has shadows";
  EXPECT_GT(sum_gi, 1.5 * sum_off) << "mean " << sum_gi / n << " with the cache, " << sum_off / n << " without";
}

TEST_F(ProgramGi, MovingObjectsClearTheCacheAroundThemCleanly) {
  const std::string err = run("DYN_DEMO=2 GPU_TIMING=1 SCREENSHOT=d.ppm SHOT_FRAME=70");
  EXPECT_NE(err.find("[dyn] full gi-surface rebuild would cost "), std::string::npos) << err;
  EXPECT_TRUE(fs::exists(dir_ / "d.ppm"));
}

}  // namespace
