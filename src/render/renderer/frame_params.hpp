// The per-frame record through which the passes agree on what they render:
// render size and workgroup counts, camera basis, the G-buffer sample offset,
// the pass switches (which denoiser path runs, whether photons run) and the
// fourteen per-frame uniform blocks, plus the 60-byte push-constant block
// every compute dispatch carries. Rebuilt whole by passes::sys_prepare in the
// Prepare stage every frame (render/renderer/prepare.hpp) and read-only until
// the next one. The dispatch recorder binds whichever uniform blocks are
// allocated; a block that is not allocated is simply not offered. The camera
// snapshot at the end of each frame copies the camera from here. Main thread
// only.
#pragma once

#include <cstdint>
#include <optional>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "platform/gpu/gpu.hpp"
#include "render/renderer/params.hpp"

namespace kelvo_render {

// The 60-byte block every compute dispatch pushes at offset 0.
using PushConstants = params::PushConstants;

using UniformBlock = std::optional<gpu::Subbuffer<std::byte>>;

struct FrameParams {
  std::uint32_t w = 1, h = 1;    // render size in pixels
  std::uint32_t gx = 1, gy = 1;  // workgroups of a full-screen dispatch: (w + 7) >> 3, (h + 7) >> 3
  float aspect = 1.0f;           // w / h
  glm::vec3 cam_pos{0.0f};
  glm::vec3 cam_pos_v{0.0f};  // the same position, for vector maths
  glm::vec3 fwd{0.0f, 0.0f, -1.0f};
  glm::vec3 right{1.0f, 0.0f, 0.0f};
  glm::vec3 up{0.0f, 1.0f, 0.0f};
  float tan = 1.0f;  // tangent of half the vertical field of view
  // This frame's G-buffer sample offset in pixels from the pixel centre; the
  // raster front-end jitters its projection by it so raster and ray-traced
  // primary visibility sample the same point.
  glm::vec2 off{0.0f};

  // Binding 0 and 58..70, in the order common, dyn, denoise, svgf, present,
  // autoexpose, light, glossy, glass, photon, mask, gi, gi_update, gi_surf.
  UniformBlock common_ubo, dyn_ubo, denoise_ubo, svgf_ubo, present_ubo, autoexpose_ubo, light_ubo, glossy_ubo,
      glass_ubo, photon_ubo, mask_ubo, gi_ubo, gi_update_ubo, gi_surf_ubo;

  bool rr_active = false;     // a ray-reconstruction feature exists this frame
  bool denoised = false;      // the system's own denoiser runs
  bool denoise_half = false;  // half-resolution down/blur/up chain instead of the à-trous loop
  bool svgf = false;          // temporal accumulation before the spatial filter
  bool adaptive = false;      // temporal blend adapted by the temporal gradient
  std::int32_t color_mode = 0;  // what present reads: 0 raw shade output, 2 filtered colour
  bool final_is_a = true;       // the filtered colour ends in the first ping-pong buffer
  bool photon_on = false;       // the photon passes run
  std::uint32_t gi_touches = 0;  // irradiance-cache update rays of this frame
  bool gi_dispatched = false;    // the irradiance-cache update is dispatched
  std::uint32_t mask_w = 1, mask_h = 1;  // shadow-mask resolution
};

}  // namespace kelvo_render
