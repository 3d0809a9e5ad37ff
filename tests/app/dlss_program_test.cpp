// The real program on a device without the DLSS capability (lavapipe): every
// way of asking for DLSS takes the no-capability path - silent at start-up,
// one "requested but device lacks NGX extensions" line on a later change -
// and the picture is the one rendered without DLSS. Skipped without a display.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(DlssProgram, WithoutTheCapabilityEveryRequestFallsBackAndRendersAsBefore) {
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) GTEST_SKIP() << "no display";
  const fs::path dir = fs::temp_directory_path() / ("kelvo_dlss_program_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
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
    const std::string cmd = "cd '" + dir.string() + "' && env KELVO_VALIDATION=1 WINDOW_W=160 WINDOW_H=96 " +
                            "SCREENSHOT=" + shot + " SHOT_FRAME=12 " + c.vars + " timeout 300 '" KELVO_BINARY
                            "' > out.txt 2> err.txt";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << slurp(dir / "err.txt");
    const std::string err = slurp(dir / "err.txt");
    const std::string out = slurp(dir / "out.txt");
    EXPECT_NE(err.find("dlss=false"), std::string::npos) << err;
    EXPECT_EQ(err.find("[vk] ERROR"), std::string::npos) << err;
    EXPECT_EQ(count(err, "[DLSS] requested but device lacks NGX extensions; ignoring\n"), c.lines) << err;
    EXPECT_EQ(count(err, "[DLSS]"), c.lines) << err;
    EXPECT_EQ(out.find("staging DLSS snippets"), std::string::npos) << out;
    const std::string picture = slurp(dir / shot);
    ASSERT_TRUE(picture.starts_with("P3\n160 96\n255\n"));
    if (plain.empty()) plain = picture;
    if (c.same_picture) {
      EXPECT_TRUE(picture == plain) << "differs from the run without DLSS";
    }
  }
  fs::remove_all(dir);
}

}  // namespace
