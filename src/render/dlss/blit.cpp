/*
 * Records the frame's final output into its command buffer. The render-size output is always
 * scaled onto the frame target. When the current feature has a shown output, a Ray Reconstruction
 * feature's HDR image is first tone-mapped into the feature output, and that output is then
 * blitted over the target. dlss_output_shown gates the last two steps. The schedule runs the three
 * systems in that order, so the feature output replaces the plain blit on frames that have it.
 */
#include "render/dlss/blit.hpp"

#include <array>

#include "platform/fatal.hpp"
#include "render/dlss/dlss_state.hpp"
#include "render/renderer/core_resources.hpp"
#include "render/renderer/frame.hpp"
#include "render/renderer/pipeline_specs.hpp"
#include "render/renderer/scratch.hpp"

namespace kelvo_render::dlss_hook {

namespace {

// The DLSS output holds a picture of this feature for this frame: an
// evaluation has run (frame 2 on) and succeeded.
bool dlss_output_shown(const DlssState& state, std::uint32_t frame) {
  // Frames 0 and 1 never count as shown, even after a successful evaluation.
  return state.feature && frame >= 2 && state.output && state.output_ready;
}

}  // namespace

void sys_blit_out(ecs::Sys& s) {
  RenderContext& ctx = frame::context(s.world);
  const std::shared_ptr<gpu::Image>& target = s.res<FrameInput>().target;
  if (!target) kelvo::fatal("blit output", "frame target missing");
  const Scratch& scratch = s.res<Scratch>();
  // Linear filtering, because the render size may be smaller than the target.
  ctx.cmd->blit_image(scratch.out_view, target, /*flip_y=*/true, VK_FILTER_LINEAR);
}

void sys_rr_tonemap(ecs::Sys& s) {
  const DlssState& state = s.res<DlssState>();
  const EngineContext& ectx = s.res<EngineContext>();
  // Checks feature before is_rr() so a missing feature is never dereferenced; a plain feature or a
  // missing HDR image skips the tone map.
  if (!state.feature || !state.feature->is_rr() || !state.rr_hdr || !dlss_output_shown(state, ectx.frame)) return;
  RenderContext& ctx = frame::context(s.world);
  const std::shared_ptr<gpu::ComputePipeline>& pipeline = s.res<PipelineSet>().rr_tonemap;
  if (!pipeline) kelvo::fatal("rr tone map", "pipeline missing");
  const std::array writes{gpu::DescriptorWrite::storage_image(0, state.rr_hdr),
                          gpu::DescriptorWrite::storage_image(1, state.output)};
  auto set = s.res<RenderDevice>().desc_alloc->allocate(pipeline->set_layout(0), writes);
  if (!set) kelvo::fatal("rr tone map descriptor set", set.error().message());
  // Target width and height, plus the exposure scale this frame extracted.
  const RrTonemapPc pc{{static_cast<std::int32_t>(ectx.target_width), static_cast<std::int32_t>(ectx.target_height)},
                       s.res<ExtractOut>().exposure_scale};
  ctx.cmd->bind_pipeline(pipeline);
  ctx.cmd->bind_descriptor_set(0, std::move(set).value());
  ctx.cmd->push(pc);
  // Rounds up to groups of 8, so partial tiles are covered: 1920 gives 240 groups and 1925 gives
  // 241.
  ctx.cmd->dispatch((ectx.target_width + 7) / 8, (ectx.target_height + 7) / 8, 1);
}

void sys_blit_dlss(ecs::Sys& s) {
  const DlssState& state = s.res<DlssState>();
  if (!dlss_output_shown(state, s.res<EngineContext>().frame)) return;
  RenderContext& ctx = frame::context(s.world);
  const std::shared_ptr<gpu::Image>& target = s.res<FrameInput>().target;
  if (!target) kelvo::fatal("blit DLSS output", "frame target missing");
  // Recorded after sys_blit_out, so it overwrites that blit on the target.
  ctx.cmd->blit_image(state.output, target, /*flip_y=*/true, VK_FILTER_NEAREST);
}

}  // namespace kelvo_render::dlss_hook
