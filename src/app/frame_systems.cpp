/*
 * Drives one frame of the renderer from the schedule. sys_resize follows the primary window's
 * inner size. sys_render_scene clears FrameContext, finds the camera entity and acquires a
 * swapchain image, and render_acquired renders into that image and fills FrameContext with the
 * target, its index and the GPU future. sys_present empties that context, lets the GUI overlay
 * draw after the scene and presents, and does nothing for a frame that was not rendered.
 * sys_frame_end counts the frame, writes listed screenshots and raises the exit flag after the
 * last shot or on the benchmark frame.
 */
#include "app/frame_systems.hpp"

#include <cstdio>

#include "app/frame_plugin.hpp"
#include "app/frame_stage.hpp"
#include "app/shot_config.hpp"
#include "core/camera.hpp"
#include "core/spatial.hpp"
#include "core/time.hpp"
#include "platform/fatal.hpp"
#include "render/renderer/render_app.hpp"
#include "render/scene/grid.hpp"
#include "render/scene/light.hpp"
#include "runtime/gui.hpp"
#include "runtime/runner.hpp"
#include "runtime/swapchain_renderer.hpp"
#include "runtime/window.hpp"

namespace kelvo {

using kelvo_render::RenderApp;

namespace {

// Returns a reference, never null: a missing primary window or a window without a renderer ends in
// kelvo::fatal.
kelvo_runtime::SwapchainRenderer& primary_renderer(ecs::World& world) {
  const kelvo_runtime::WindowSet& windows = world.resource<kelvo_runtime::WindowSet>();
  std::shared_ptr<kelvo_runtime::SwapchainRenderer> renderer =
      windows.primary ? windows.primary->renderer() : nullptr;
  if (!renderer) kelvo::fatal("primary window renderer missing");
  return *renderer;
}

}  // namespace

void sys_resize(ecs::Sys& s) {
  const kelvo_runtime::WindowSet* windows = s.world.get_resource<kelvo_runtime::WindowSet>();
  if (!windows || !windows->primary) return;
  // Borrowed without marking RenderApp changed; a resize is found by comparing sizes, not by
  // change ticks.
  RenderApp& renderer = s.world.resource_mut<RenderApp>().bypass_change_detection();
  const auto [width, height] = windows->primary->inner_size();
  // A minimised window (a zero side) keeps the old size.
  if (width == 0 || height == 0) return;
  // For example, a window going from 1920x1080 to 1280x720 calls resize(1280, 720) once; later
  // frames at 1280x720 match target_resolution and skip the call.
  if (std::pair{width, height} != renderer.target_resolution()) renderer.resize(width, height);
}

void sys_render_scene(ecs::Sys& s) {
  ecs::World& world = s.world;
  FrameContext& frame = world.resource_mut<FrameContext>().bypass_change_detection();
  // Cleared before acquiring so that a frame whose acquisition fails leaves the context empty, and
  // sys_present then returns instead of presenting the previous frame's image.
  frame.scene_future.reset();
  frame.target.reset();

  // The fatal message states the rule: exactly one entity with both Position and Camera, otherwise
  // the frame stops here.
  const ecs::Single player = s.query<kelvo_core::Position, kelvo_core::Camera>().single();
  if (!player) kelvo::fatal("exactly one player entity");

  render_acquired(world, player.entity, primary_renderer(world).acquire());
}

void render_acquired(ecs::World& world, ecs::Entity player, gpu::AcquireResult acquired) {
  FrameContext& frame = world.resource_mut<FrameContext>().bypass_change_detection();
  // The early return leaves FrameContext as sys_render_scene cleared it.
  if (!acquired.ok()) {
    // Out of date, timed out or not ready: skip this frame; the swapchain is
    // rebuilt on the next acquisition.
    std::fprintf(stderr, "acquire failed: %s\n", std::string(kelvo_runtime::acquire_error_name(acquired.result)).c_str());
    return;
  }

  RenderApp& renderer = world.resource_mut<RenderApp>().bypass_change_detection();
  const ShotConfig& shots = world.resource<ShotConfig>();
  // FrameCounter still holds the completed frames, so the frame being drawn is frames + 1. With 9
  // frames done, frame 10 is checked against the shot list, the same number sys_frame_end computes
  // after its increment.
  const std::uint64_t this_frame = world.resource<FrameCounter>().frames + 1;
  // The capture is requested before render so that it covers this frame's image; sys_frame_end
  // later writes it under the same frame number.
  if (shots.screenshot && shots.is_shot_frame(this_frame)) renderer.request_capture();

  // Dereferenced without a null check because the single() query above matched an entity holding
  // both components.
  const kelvo_core::Camera cam = *world.get<kelvo_core::Camera>(player);
  const glm::vec3 cam_pos = world.get<kelvo_core::Position>(player)->value;
  // The grid and lights are lent to the renderer for the call; taking the
  // proxies without writing marks neither as changed.
  kelvo_render::VoxelGrid& grid = world.resource_mut<kelvo_render::VoxelGrid>().bypass_change_detection();
  kelvo_render::LightState& lights = world.resource_mut<kelvo_render::LightState>().bypass_change_detection();
  gpu::GpuFuture future = renderer.render(grid, lights, cam, cam_pos, world.resource<kelvo_core::Time>().dt,
                                          std::move(acquired.future), acquired.image);
  // The three fields are set only after render returns, so sys_present finds either a complete
  // frame or an empty context.
  frame.target = acquired.image;
  frame.image_index = acquired.index;
  frame.scene_future = std::move(future);
}

void sys_present(ecs::Sys& s) {
  ecs::World& world = s.world;
  FrameContext& frame = world.resource_mut<FrameContext>().bypass_change_detection();
  if (!frame.scene_future || !frame.target) return;
  // Moved out and cleared before presenting, so the context is empty again after every presented
  // frame.
  gpu::GpuFuture future = std::move(*frame.scene_future);
  frame.scene_future.reset();
  frame.target.reset();

  // The GUI draws its panel over the image after the scene's work.
  if (auto gui = world.get_resource_mut<kelvo_runtime::Gui>(); gui && gui->get().overlay)
    future = gui->bypass_change_detection().overlay->draw_after(std::move(future), frame.image_index);
  // Without a Gui resource or an overlay, the scene's future goes straight to present. With one,
  // the overlay's drawing into image_index is chained after it.
  primary_renderer(world).present(std::move(future));
}

void sys_frame_end(ecs::Sys& s) {
  ecs::World& world = s.world;
  // Pre-increment: n is the number of the frame that just finished. For example, frames 9 becomes
  // 10, matching this_frame in render_acquired.
  const std::uint64_t n = ++world.resource_mut<FrameCounter>()->frames;
  const ShotConfig& shots = world.resource<ShotConfig>();

  if (shots.screenshot && shots.is_shot_frame(n)) {
    // The last argument is true only when more than one shot frame is listed.
    if (auto renderer = world.get_resource_mut<RenderApp>())
      renderer->bypass_change_detection().screenshot(
          frame::frame_shot_path(*shots.screenshot, n, shots.shot_frames.size() > 1));
  }
  // back() is treated as the final shot. With a list {5, 20}, the exit flag is raised when n
  // reaches 20, after that frame's screenshot call above.
  if (!shots.shot_frames.empty() && shots.screenshot && n >= shots.shot_frames.back())
    world.resource_mut<kelvo_runtime::ExitFlag>()->value = true;

  // Fires only on exactly kBenchFrame. The line is written and flushed before the exit flag is
  // set, and a failed write or flush is fatal.
  if (shots.bench && n == kBenchFrame) {
    const kelvo_core::Time& time = world.resource<kelvo_core::Time>();
    const std::string line = frame::bench_line(time.frame_ms, time.fps) + "\n";
    if (std::fputs(line.c_str(), stdout) < 0 || std::fflush(stdout) != 0) kelvo::fatal("write benchmark line");
    world.resource_mut<kelvo_runtime::ExitFlag>()->value = true;
  }
}

}  // namespace kelvo
