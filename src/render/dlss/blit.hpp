// The output blits and the ray-reconstruction tone map, recorded into the
// frame's command buffer at the end of the Render stage after the graph has
// run, in this order:
// - `sys_blit_out`: every frame, the path tracer's render-size output image
//   (Scratch.out_view) scaled onto the whole frame target with linear
//   filtering, flipped vertically (row 0 of the render output is the bottom
//   of the view);
// - `sys_rr_tonemap`: with a Ray Reconstruction feature whose last
//   evaluation succeeded, its HDR output exposed and tone-mapped (AgX) into
//   the DLSS output image;
// - `sys_blit_dlss`: with any feature whose last evaluation succeeded, the
//   DLSS output blitted over the target (nearest, flipped).
// Main thread only.
#pragma once

#include <cstdint>

#include "platform/ecs/system.hpp"

namespace kelvo_render {

// Push block of the tone map (12 bytes).
struct RrTonemapPc {
  std::int32_t res[2];
  float exposure;
};
static_assert(sizeof(RrTonemapPc) == 12);

namespace dlss_hook {

// Fatal when the frame context or FrameInput.target is missing.
void sys_blit_out(ecs::Sys& s);
void sys_rr_tonemap(ecs::Sys& s);
void sys_blit_dlss(ecs::Sys& s);

}  // namespace dlss_hook
}  // namespace kelvo_render
