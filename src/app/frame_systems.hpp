// The systems that drive the renderer from the application schedule: follow
// the window size, acquire and render, draw the GUI and present, and count
// frames with screenshots and the benchmark line. Main thread.
#pragma once

#include "platform/ecs/entity.hpp"
#include "platform/ecs/system.hpp"
#include "platform/gpu/gpu.hpp"

namespace kelvo {

void sys_resize(ecs::Sys& s);
void sys_render_scene(ecs::Sys& s);

// sys_render_scene after the acquisition, for the `player` entity. A failed
// acquisition (out of date, timed out, not ready) prints "acquire failed:
// <name>" and skips the frame: no capture request, no render, and
// FrameContext stays empty, so Hud and Present do not run; FrameEnd still
// counts the frame. Otherwise it requests the capture of a listed frame,
// renders into the acquired image and stores the target and the future.
void render_acquired(ecs::World& world, ecs::Entity player, gpu::AcquireResult acquired);

void sys_present(ecs::Sys& s);
void sys_frame_end(ecs::Sys& s);

}  // namespace kelvo
