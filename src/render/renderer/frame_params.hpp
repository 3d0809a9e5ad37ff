// The per-frame record through which the passes agree on what they render
// (render size, workgroup counts, camera basis) and the fourteen per-frame
// uniform blocks, plus the 60-byte push-constant block every compute dispatch
// carries. The dispatch recorder binds whichever uniform blocks are allocated;
// a block that is not allocated is simply not offered. The camera snapshot at
// the end of each frame copies the camera from here. Main thread only.
#pragma once

#include <cstdint>
#include <optional>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "platform/gpu/gpu.hpp"
#include "render/params.hpp"

namespace kelvo_render {

// The 60-byte block every compute dispatch pushes at offset 0.
using PushConstants = params::PushConstants;

using UniformBlock = std::optional<gpu::Subbuffer<std::byte>>;

struct FrameParams {
  std::uint32_t w = 1, h = 1;
  std::uint32_t gx = 1, gy = 1;
  float aspect = 1.0f;
  glm::vec3 cam_pos{0.0f};
  glm::vec3 fwd{0.0f, 0.0f, -1.0f};
  glm::vec3 right{1.0f, 0.0f, 0.0f};
  glm::vec3 up{0.0f, 1.0f, 0.0f};
  float tan = 1.0f;
  glm::vec2 off{0.0f};

  // Binding 0 and 58..70, in the order common, dyn, denoise, svgf, present,
  // autoexpose, light, glossy, glass, photon, mask, gi, gi_update, gi_surf.
  UniformBlock common_ubo, dyn_ubo, denoise_ubo, svgf_ubo, present_ubo, autoexpose_ubo, light_ubo, glossy_ubo,
      glass_ubo, photon_ubo, mask_ubo, gi_ubo, gi_update_ubo, gi_surf_ubo;

  bool final_is_a = true;
};

}  // namespace kelvo_render
