// The application's frame plugin: chains the nine frame stages, places the
// engine core's sets in them, and adds the per-frame systems of the program
// (resize, grid and light updates, sun, render, present, frame end), each in
// its stage and order. Also the frame's context between Render and Present.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/app.hpp"
#include "platform/gpu/future.hpp"
#include "platform/gpu/image.hpp"

namespace kelvo {

// The frame being drawn: set by a successful render, taken by present.
struct FrameContext {
  std::optional<gpu::GpuFuture> scene_future;
  std::shared_ptr<gpu::Image> target;
  std::uint32_t image_index = 0;  // the target's index in the swapchain
};

// Run condition of the Hud and Present stages: this frame was rendered.
bool frame_ready(ecs::World& world);

struct RenderPlugin {
  void build(kelvo_core::App& app) const;
};

}  // namespace kelvo
