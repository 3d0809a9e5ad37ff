// Screenshot and benchmark settings: which frames are captured, where they are
// written, and whether the run is a benchmark. Read once by build_app; used by
// the frame systems each frame.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/env.hpp"

namespace kelvo {

// The frame whose smoothed time the benchmark prints before the run ends.
inline constexpr std::uint64_t kBenchFrame = 200;

struct ShotConfig {
  std::vector<std::uint64_t> shot_frames{40};  // ascending, no repeats, 1 to 10 entries
  std::optional<std::string> screenshot;       // path; absent means no captures at all
  bool bench = false;

  bool is_shot_frame(std::uint64_t n) const;
};

namespace env {

// The SHOT_FRAME list: comma-separated numbers and "a-b" ranges (either
// order), each clamped to [10, 3000], at most 10 frames; unparsable items are
// skipped; nothing parsed gives [40].
std::vector<std::uint64_t> parse_shot_frames(std::string_view text);

// SHOT_FRAME, SCREENSHOT and BENCH.
ShotConfig shot_config(const Lookup& lookup = process_env);

}  // namespace env

namespace frame {

// The file for frame n: `base` itself when one frame is listed, otherwise
// "<stem>_<n>.<ext>" (or "<stem>_<n>") beside it.
std::string frame_shot_path(std::string_view base, std::uint64_t n, bool several);

// "BENCH 12.345 ms  (81 fps)".
std::string bench_line(float frame_ms, float fps);

}  // namespace frame
}  // namespace kelvo
