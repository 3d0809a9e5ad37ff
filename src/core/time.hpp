// The frame clock. sys_tick advances it once per frame from the monotonic
// clock; advance_time is the same step with the reading supplied, for tests.
#pragma once

#include <chrono>

#include "platform/ecs/system.hpp"

namespace kelvo_core {

struct Time {
  using Clock = std::chrono::steady_clock;

  Clock::time_point last_frame = Clock::now();
  float dt = 0.0f;        // seconds between the last two ticks
  float fps = 0.0f;       // smoothed frames per second
  float frame_ms = 0.0f;  // smoothed frame time in milliseconds
};

// One tick at the instant `now`: dt, then the two moving averages (weight 0.1
// for the new sample). A reading not later than the last one gives dt = 0.
void advance_time(Time& time, Time::Clock::time_point now);

void sys_tick(ecs::Sys& s);

}  // namespace kelvo_core
