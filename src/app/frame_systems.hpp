// The systems that drive the renderer from the application schedule: follow
// the window size, acquire and render, draw the GUI and present, and count
// frames with screenshots and the benchmark line. Main thread.
#pragma once

#include "platform/ecs/system.hpp"

namespace kelvo {

void sys_resize(ecs::Sys& s);
void sys_render_scene(ecs::Sys& s);
void sys_present(ecs::Sys& s);
void sys_frame_end(ecs::Sys& s);

}  // namespace kelvo
