/*
 * Opens a fresh command buffer at the start of Extract and keeps its context in FrameCmd until the
 * end of Render. There sys_submit ends it and chains it after the acquire future from FrameInput.
 * context gives render systems the open context in between, and Cleanup stores this frame's camera
 * for the next frame.
 */
#include "render/renderer/frame.hpp"

#include "render/dlss/blit.hpp"
#include "render/renderer/capture.hpp"
#include "render/renderer/core_resources.hpp"
#include "render/renderer/frame_params.hpp"
#include "render/renderer/graph.hpp"
#include "render/renderer/timing.hpp"

namespace kelvo_render {
namespace frame {

void sys_begin_frame(ecs::Sys& s) {
  const RenderDevice& rd = s.res<RenderDevice>();
  // The descriptor cache is advanced once per frame, before any dispatch records with it.
  rd.desc_cache->next_frame();
  auto cmd = gpu::CommandBuffer::begin(rd.device);
  if (!cmd) kelvo::fatal("begin frame command buffer", cmd.error().message());
  s.res_mut<FrameCmd>()->ctx = RenderContext{std::move(cmd).value(), 0, {}};
}

void sys_frame_advance(ecs::Sys& s) {
  s.res_mut<EngineContext>()->frame += 1;  // unsigned: wraps at 2^32
}

void sys_submit(ecs::Sys& s) {
  std::optional<RenderContext> ctx = std::move(s.res_mut<FrameCmd>()->ctx);
  // Moving out of an optional leaves it engaged, so it is reset explicitly; a second submit in one
  // frame then hits the fatal.
  s.res_mut<FrameCmd>()->ctx.reset();
  if (!ctx) kelvo::fatal("frame command context missing");
  std::optional<gpu::GpuFuture> before = std::move(s.res_mut<FrameInput>()->before);
  s.res_mut<FrameInput>()->before.reset();
  if (!before) kelvo::fatal("before future missing");

  gpu::check(ctx->cmd->end(), "end frame command buffer");
  s.res_mut<FrameOutput>()->future = std::move(*before).then_execute(ctx->cmd);

  // Timing is optional. When it exists, it gets the labels and the count of stamps written, so it
  // knows which queries to read back.
  if (auto timing = s.world.get_resource_mut<Timing>())
    (*timing)->pending = std::make_pair(std::move(ctx->ts_labels), ctx->ts_idx);
}

void sys_snapshot_camera(ecs::Sys& s) {
  const FrameParams& p = s.res<FrameParams>();
  s.res_mut<EngineContext>()->prev_cam = CamSnapshot{p.cam_pos, p.fwd, p.right, p.up, p.tan, p.aspect};
}

RenderContext& context(ecs::World& world) {
  // Access here does not mark FrameCmd as changed.
  std::optional<RenderContext>& ctx = world.resource_mut<FrameCmd>().bypass_change_detection().ctx;
  if (!ctx) kelvo::fatal("frame command context missing");
  return *ctx;
}

}  // namespace frame

void FramePlugin::build(RenderApp& app) {
  app.schedule.add_system(ecs::system<&frame::sys_begin_frame>()).in_set(RenderSet::Extract);
  // The DLSS evaluation, when present, orders itself before the advance.
  app.schedule.add_system(ecs::system<&frame::sys_frame_advance>())
      .in_set(RenderSet::Extract)
      .after(ecs::system<&frame::sys_begin_frame>());
  app.schedule.add_system(ecs::system<&graph::sys_run_graph>()).in_set(RenderSet::Render);
  // Ordered after the capture copy, the DLSS blit and the graph, so all their commands are
  // recorded before the buffer is ended.
  app.schedule.add_system(ecs::system<&frame::sys_submit>())
      .in_set(RenderSet::Render)
      .after(ecs::system<&capture::sys_capture_record>())
      .after(ecs::system<&dlss_hook::sys_blit_dlss>())
      .after(ecs::system<&graph::sys_run_graph>());
  app.schedule.add_system(ecs::system<&frame::sys_snapshot_camera>()).in_set(RenderSet::Cleanup);
}

}  // namespace kelvo_render
