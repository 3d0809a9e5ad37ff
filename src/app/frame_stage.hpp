// The order of one application frame: nine chained stages into which every
// per-frame system is placed, and the count of completed frames.
#pragma once

#include <cstdint>

namespace kelvo {

enum class FrameStage { Time = 0, Input = 1, Camera = 2, Grab = 3, Resize = 4, Render = 5, Hud = 6, Present = 7, FrameEnd = 8 };

// Completed application frames. Frame numbers are 1-based: while frame n runs
// `frames` is n - 1, until FrameEnd of frame n sets it to n.
struct FrameCounter {
  std::uint64_t frames = 0;
};

}  // namespace kelvo
