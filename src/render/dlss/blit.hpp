// The output blit: every frame, the path tracer's render-size output image
// (Scratch.out_view) is scaled onto the whole of the frame's target image with
// linear filtering and flipped vertically, since row 0 of the render output is
// the bottom of the view. Recorded into the frame's command buffer in the
// Render stage after the graph has run. Main thread only.
#pragma once

#include "platform/ecs/system.hpp"

namespace kelvo_render::dlss_hook {

// Fatal when the frame context or FrameInput.target is missing.
void sys_blit_out(ecs::Sys& s);

}  // namespace kelvo_render::dlss_hook
