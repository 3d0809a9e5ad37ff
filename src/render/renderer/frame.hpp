// The frame's one primary command buffer and its submission. The context is
// opened at the start of Extract and closed at the end of Render; the closed
// buffer is chained after the caller's acquire future and that future is
// handed back through FrameOutput (nothing is submitted here). Also the frame
// counter and the camera snapshot the next frame reprojects against.
// `FramePlugin` registers the five systems. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ecs/system.hpp"
#include "platform/gpu/gpu.hpp"
#include "render/renderer/render_app.hpp"

namespace kelvo_render {

// The frame's recording context.
struct RenderContext {
  std::shared_ptr<gpu::CommandBuffer> cmd;
  std::uint32_t ts_idx = 0;             // next timestamp query
  std::vector<std::string> ts_labels;   // label of each stamp written, in query order
};

// Holds the context from sys_begin_frame to sys_submit (except while the
// graph runs its nodes). Empty between frames.
struct FrameCmd {
  std::optional<RenderContext> ctx;
};

namespace frame {

// Extract, first: a fresh command buffer and context, replacing any left over.
void sys_begin_frame(ecs::Sys& s);
// Extract, after the DLSS evaluation: EngineContext.frame += 1 (wrapping).
void sys_frame_advance(ecs::Sys& s);
// Render, last: closes the command buffer, chains it after FrameInput.before
// and stores the future in FrameOutput; hands the frame's stamps to Timing.
void sys_submit(ecs::Sys& s);
// Cleanup: EngineContext.prev_cam = this frame's camera from FrameParams.
void sys_snapshot_camera(ecs::Sys& s);

// The context, or fatal "frame command context missing".
RenderContext& context(ecs::World& world);

}  // namespace frame

class FramePlugin : public renderer::Plugin {
 public:
  void build(RenderApp& app) override;
};

}  // namespace kelvo_render
