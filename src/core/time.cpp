/*
 * Advances the frame clock: the step since the last tick, folded into smoothed frame time and
 * rate.
 */
#include "core/time.hpp"

namespace kelvo_core {

void advance_time(Time& time, Time::Clock::time_point now) {
  float dt = 0.0f;
  if (now > time.last_frame) {
    const auto elapsed = now - time.last_frame;
    // Whole seconds and the nanosecond remainder are converted apart, e.g. 1.5 s gives 1 +
    // 500000000 / 1e9.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
    dt = static_cast<float>(secs.count()) + static_cast<float>(nanos.count()) / 1e9f;
  }
  time.last_frame = now;
  time.dt = dt;
  time.frame_ms = 0.9f * time.frame_ms + (1000.0f * dt) * 0.1f;
  // A zero dt decays fps by 0.9 instead of dividing by zero.
  time.fps = 0.9f * time.fps + (dt > 0.0f ? 0.1f * (1.0f / dt) : 0.0f);
}

void sys_tick(ecs::Sys& s) { advance_time(*s.res_mut<Time>(), Time::Clock::now()); }

}  // namespace kelvo_core
