// Caustics in the real program under Xvfb: the ground in the glass sphere's
// shadow receives the light the glass focuses when caustics are on, and only
// there; with CAUSTIC=0 it stays in shadow. Skipped without a display.
#include <gtest/gtest.h>

#include <string>

#include "support/program_run.hpp"

namespace {

using program_run::Ppm;

// Mean of r + g + b over the rows [y0, y1) and columns [x0, x1); row 0 is the
// top of the view.
double mean(const Ppm& img, int x0, int y0, int x1, int y1) {
  double sum = 0.0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x)
      for (int c = 0; c < 3; ++c) sum += img.at(x, y)[c];
  return sum / ((x1 - x0) * (y1 - y0));
}

class CausticsProgram : public program_run::ProgramTest {
 protected:
  CausticsProgram() : ProgramTest("caustics") {}

  // One 160x96 run with validation on, ending after the screenshot frame.
  Ppm shot(const std::string& vars, const std::string& name) {
    run_clean(vars + " SCREENSHOT=" + name + " SHOT_FRAME=30");
    return ppm(name);
  }
};

TEST_F(CausticsProgram, GlassFocusesLightIntoItsShadowOnlyWithCausticsOn) {
  const Ppm on = shot("", "on.ppm");
  const Ppm off = shot("CAUSTIC=0", "off.ppm");
  ASSERT_EQ(on.w, 160);
  ASSERT_EQ(off.w, 160);
  // The ground behind and under the pink glass sphere, in its shadow.
  const double lit = mean(on, 112, 64, 152, 78), dark = mean(off, 112, 64, 152, 78);
  EXPECT_GT(lit, dark * 1.3) << lit << " vs " << dark;
  EXPECT_GT(lit - dark, 60.0) << "r + g + b";
  // Away from the glass (the sky, the tree and the metal sphere on the left)
  // caustics add next to nothing (a stray photon's glow at most).
  EXPECT_NEAR(mean(on, 0, 0, 64, 96), mean(off, 0, 0, 64, 96), 0.5);
  EXPECT_NEAR(mean(on, 0, 0, 160, 40), mean(off, 0, 0, 160, 40), 0.5);
}

}  // namespace
