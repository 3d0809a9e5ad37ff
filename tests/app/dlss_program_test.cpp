// The real program on a device without the DLSS capability (lavapipe): every
// way of asking for DLSS takes the no-capability path - silent at start-up,
// one "requested but device lacks NGX extensions" line on a later change -
// and the picture is the one rendered without DLSS. Skipped without a display.
#include <gtest/gtest.h>

#include <string>

#include "support/program_run.hpp"

namespace {

using program_run::slurp;

class DlssProgram : public program_run::ProgramTest {
 protected:
  DlssProgram() : ProgramTest("dlss_program") {}
};

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(DlssProgram, WithoutTheCapabilityEveryRequestFallsBackAndRendersAsBefore) {
  struct Case {
    const char* vars;
    std::size_t lines;  // "requested but device lacks NGX extensions" lines
    bool same_picture;  // byte-identical to the run without DLSS
  };
  // DENOISER=dlss reaches DLSS through the first reconciliation and the
  // scripted flip at frame 5: both are changes after start-up, and both
  // recreate the screen resources, so their history restarts.
  const Case cases[] = {
      {"", 0, true},
      {"DLSS=quality", 0, true},
      {"DLSS=rr-quality", 0, true},
      {"DLSS=quality DLSS_EXPOSURE=1", 0, true},
      {"DENOISER=dlss", 1, false},
      {"TOGGLE_FLIP=dlss TOGGLE_FLIP_AT=5", 1, false},
  };
  std::string plain;
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vars);
    const std::string shot = "shot" + std::to_string(i++) + ".ppm";
    const program_run::Result r = run("SCREENSHOT=" + shot + " SHOT_FRAME=12 " + c.vars);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string& err = r.err;
    const std::string& out = r.out;
    EXPECT_NE(err.find("dlss=false"), std::string::npos) << err;
    EXPECT_EQ(err.find("[vk] ERROR"), std::string::npos) << err;
    EXPECT_EQ(count(err, "[DLSS] requested but device lacks NGX extensions; ignoring\n"), c.lines) << err;
    EXPECT_EQ(count(err, "[DLSS]"), c.lines) << err;
    EXPECT_EQ(out.find("staging DLSS snippets"), std::string::npos) << out;
    const std::string picture = slurp(dir_ / shot);
    ASSERT_TRUE(picture.starts_with("P3\n160 96\n255\n"));
    if (plain.empty()) plain = picture;
    if (c.same_picture) {
      EXPECT_TRUE(picture == plain) << "differs from the run without DLSS";
    }
  }
}

}  // namespace
