// Running the real program from a test: a scratch folder per test, one run
// of the executable with its settings in the environment (validation on, a
// 160x96 window unless the settings say otherwise), both of its streams, and
// the plain PPM screenshots it writes. The end-to-end tests under tests/app
// derive their fixtures from ProgramTest; it skips them without a display.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

namespace program_run {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool has_display() { return std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY"); }

// A plain PPM written by the program: width, height and RGB triples, top row
// first.
struct Ppm {
  int w = 0, h = 0;
  std::vector<int> rgb;
  const int* at(int x, int y) const { return &rgb[static_cast<std::size_t>((y * w + x) * 3)]; }
  double luma(int x, int y) const {
    const int* p = at(x, y);
    return 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2];
  }
};

inline Ppm read_ppm(const fs::path& p) {
  std::ifstream in(p);
  std::string magic;
  int maxval = 0;
  Ppm img;
  in >> magic >> img.w >> img.h >> maxval;
  img.rgb.resize(static_cast<std::size_t>(img.w) * img.h * 3);
  for (int& v : img.rgb) in >> v;
  return img;
}

struct Result {
  int status = -1;
  std::string out, err;
};

class ProgramTest : public ::testing::Test {
 protected:
  // `prefix` names the scratch folder, next to the process and test names.
  explicit ProgramTest(std::string prefix) : prefix_(std::move(prefix)) {}

  void SetUp() override {
    if (!has_display()) GTEST_SKIP() << "no display";
    dir_ = fs::temp_directory_path() / ("kelvo_" + prefix_ + "_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Runs the program in the scratch folder with the given settings (later
  // settings override the small window), capturing both streams.
  Result run(const std::string& vars) {
    const std::string cmd = "cd '" + dir_.string() + "' && env KELVO_VALIDATION=1 WINDOW_W=160 WINDOW_H=96 " + vars +
                            " timeout 300 '" KELVO_BINARY "' > out.txt 2> err.txt";
    Result r;
    r.status = std::system(cmd.c_str());
    r.out = slurp(dir_ / "out.txt");
    r.err = slurp(dir_ / "err.txt");
    return r;
  }

  // As run, and the run must end cleanly with no validation error.
  Result run_clean(const std::string& vars) {
    Result r = run(vars);
    EXPECT_EQ(r.status, 0) << vars << "\n" << r.err;
    EXPECT_EQ(r.err.find("[vk] ERROR"), std::string::npos) << vars << "\n" << r.err;
    return r;
  }

  Ppm ppm(const std::string& name) const { return read_ppm(dir_ / name); }

  fs::path dir_;

 private:
  std::string prefix_;
};

}  // namespace program_run
