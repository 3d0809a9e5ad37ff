// The per-frame DLSS evaluation: in Extract, after the exposure read-back and
// before the frame number advances, `dlss_hook::sys_evaluate` hands the images
// the previous frame's graph wrote to the live feature, with that frame's
// jitter, and waits for the result; it also publishes the jitter phase count
// the path tracer cycles its sample positions with. Main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <glm/vec2.hpp>

#include "platform/ecs/system.hpp"

namespace kelvo_render::dlss_hook {

// ceil(8 * (target_w / max(render_w, 1))^2) in 32-bit floats, saturated to u32.
std::uint32_t phase_count(std::uint32_t target_w, std::uint32_t render_w);

struct JitterEnv {
  std::optional<std::string> foff, ss0, sx, sy;
  bool no_jitter = false;
  static JitterEnv read();
};
// The jitter reported to DLSS for frame f: by default the negated sample
// offset the path tracer used for that frame.
glm::vec2 dlss_jitter(std::uint32_t frame, std::uint32_t phases, const JitterEnv& env);

void sys_evaluate(ecs::Sys& s);

}  // namespace kelvo_render::dlss_hook
