// Caustics in the real program under Xvfb: the ground in the glass sphere's
// shadow receives the light the glass focuses when caustics are on, and only
// there; with CAUSTIC=0 it stays in shadow. Skipped without a display.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Ppm {
  int w = 0, h = 0;
  std::vector<int> rgb;
  // Mean of r + g + b over the rows [y0, y1) and columns [x0, x1); row 0 is
  // the top of the view.
  double mean(int x0, int y0, int x1, int y1) const {
    double sum = 0.0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x)
        for (int c = 0; c < 3; ++c) sum += rgb[static_cast<std::size_t>((y * w + x) * 3 + c)];
    return sum / ((x1 - x0) * (y1 - y0));
  }
};

Ppm read_ppm(const fs::path& p) {
  std::ifstream in(p);
  std::string magic;
  int maxval = 0;
  Ppm img;
  in >> magic >> img.w >> img.h >> maxval;
  img.rgb.resize(static_cast<std::size_t>(img.w * img.h * 3));
  for (int& v : img.rgb) in >> v;
  return img;
}

class CausticsProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) GTEST_SKIP() << "no display";
    dir_ = fs::temp_directory_path() / ("kelvo_caustics_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // One 160x96 run with validation on, ending after the screenshot frame.
  Ppm shot(const std::string& vars, const std::string& name) {
    const std::string cmd = "cd '" + dir_.string() + "' && env KELVO_VALIDATION=1 WINDOW_W=160 WINDOW_H=96 " + vars +
                            " SCREENSHOT=" + name + " SHOT_FRAME=30 timeout 300 '" KELVO_BINARY
                            "' > out.txt 2> err.txt";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << slurp(dir_ / "err.txt");
    const std::string err = slurp(dir_ / "err.txt");
    EXPECT_EQ(err.find("[vk] ERROR"), std::string::npos) << err;
    return read_ppm(dir_ / name);
  }

  fs::path dir_;
};

TEST_F(CausticsProgram, GlassFocusesLightIntoItsShadowOnlyWithCausticsOn) {
  const Ppm on = shot("", "on.ppm");
  const Ppm off = shot("CAUSTIC=0", "off.ppm");
  ASSERT_EQ(on.w, 160);
  ASSERT_EQ(off.w, 160);
  // The ground behind and under the pink glass sphere, in its shadow.
  const double lit = on.mean(112, 64, 152, 78), dark = off.mean(112, 64, 152, 78);
  EXPECT_GT(lit, dark * 1.3) << lit << " vs " << dark;
  EXPECT_GT(lit - dark, 60.0) << "r + g + b";
  // Away from the glass (the sky, the tree and the metal sphere on the left)
  // caustics add next to nothing (a stray photon's glow at most).
  EXPECT_NEAR(on.mean(0, 0, 64, 96), off.mean(0, 0, 64, 96), 0.5);
  EXPECT_NEAR(on.mean(0, 0, 160, 40), off.mean(0, 0, 160, 40), 0.5);
}

}  // namespace
