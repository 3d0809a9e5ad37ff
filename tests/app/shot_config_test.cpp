/*
 * Checks the launch settings for screenshots and benchmarks. Frame lists from SHOT_FRAME are
 * parsed, clamped, limited, sorted and deduplicated. The settings record is read through an
 * injected lookup. Numbered screenshot paths are formed from a base path. The benchmark line has a
 * fixed text format.
 */
#include <gtest/gtest.h>

#include "app/shot_config.hpp"

namespace {

using kelvo::env::parse_shot_frames;
using kelvo::frame::bench_line;
using kelvo::frame::frame_shot_path;
using Frames = std::vector<std::uint64_t>;

TEST(ShotFrames, ListsRangesClampsAndLimits) {
  // Per the expectations, each frame is clamped into 10..3000 and reversed ranges are turned
  // around. Only the first ten frames in listed order are kept, then sorted and deduplicated:
  // "60,20-40" keeps 60 and 20..28. Text with no usable item, or that overflows, gives the default
  // {40}.
  const std::vector<std::pair<std::string, Frames>> cases = {
      {"100, 50-52 ,7", {10, 50, 51, 52, 100}},
      {"52-50", {50, 51, 52}},
      {"1-5", {10}},
      {"5000", {3000}},
      {"x,,-3", {40}},
      {"", {40}},
      {"10-100,500", {10, 11, 12, 13, 14, 15, 16, 17, 18, 19}},
      {"60,20-40", {20, 21, 22, 23, 24, 25, 26, 27, 28, 60}},
      {"+12, 13 ,1 4", {12, 13}},
      {"18446744073709551616", {40}},
      {"40,40,40", {40}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_shot_frames(text), want) << text;
}

TEST(ShotFrames, ConfigFromEnvironment) {
  // Builds a lookup over a fixed map, so no real environment variable reaches shot_config; names
  // absent from the map read as unset.
  auto env = [](std::map<std::string, std::string> vars) {
    return [vars](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  };
  auto none = kelvo::env::shot_config(env({}));
  EXPECT_EQ(none.shot_frames, Frames{40});
  EXPECT_FALSE(none.screenshot);
  EXPECT_FALSE(none.bench);
  // Presence alone turns a setting on: an empty SCREENSHOT is still a set path, and BENCH "0"
  // still enables the benchmark.
  auto set = kelvo::env::shot_config(env({{"SCREENSHOT", ""}, {"BENCH", "0"}, {"SHOT_FRAME", "12,14"}}));
  EXPECT_EQ(set.screenshot, std::optional<std::string>(""));
  EXPECT_TRUE(set.bench);
  EXPECT_EQ(set.shot_frames, (Frames{12, 14}));
}

TEST(ShotPath, NumberedNamesBesideTheBase) {
  // When several is false the base is returned untouched. Otherwise _40 goes before the last dot
  // of the final path component. A leading dot or ".." is not treated as an extension, and a
  // trailing slash is dropped first.
  const std::vector<std::tuple<std::string, bool, std::string>> cases = {
      {"x.ppm", false, "x.ppm"},
      {"x.ppm", true, "x_40.ppm"},
      {"shots/frame.ppm", true, "shots/frame_40.ppm"},
      {"a.b.c", true, "a.b_40.c"},
      {"out", true, "out_40"},
      {".hidden", true, ".hidden_40"},
      {"/frame.ppm", true, "/frame_40.ppm"},
      {"dir/sub/", true, "dir/sub_40"},
      {"", true, "_40"},
      {"shots/..", true, "shots/.._40"},
  };
  for (const auto& [base, several, want] : cases) EXPECT_EQ(frame_shot_path(base, 40, several), want) << base;
}

TEST(Bench, LineFormat) {
  // Milliseconds are shown with three decimals (12.3456 gives 12.346) and fps is rounded to a
  // whole number (81.4 gives 81).
  EXPECT_EQ(bench_line(12.3456f, 81.4f), "BENCH 12.346 ms  (81 fps)");
  EXPECT_EQ(bench_line(0.0f, 0.0f), "BENCH 0.000 ms  (0 fps)");
}

}  // namespace
