#include "render/dlss/blit.hpp"

#include "platform/fatal.hpp"
#include "render/renderer/core_resources.hpp"
#include "render/renderer/frame.hpp"
#include "render/renderer/scratch.hpp"

namespace kelvo_render::dlss_hook {

void sys_blit_out(ecs::Sys& s) {
  RenderContext& ctx = frame::context(s.world);
  const std::shared_ptr<gpu::Image>& target = s.res<FrameInput>().target;
  if (!target) kelvo::fatal("blit output", "frame target missing");
  const Scratch& scratch = s.res<Scratch>();
  ctx.cmd->blit_image(scratch.out_view, target, /*flip_y=*/true, VK_FILTER_LINEAR);
}

}  // namespace kelvo_render::dlss_hook
