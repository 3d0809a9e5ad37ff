#include "render/dlss/dlss_plugin.hpp"

#include "render/dlss/blit.hpp"
#include "render/renderer/buffers.hpp"
#include "render/renderer/core_resources.hpp"
#include "render/renderer/graph.hpp"

namespace kelvo_render {

void DlssPlugin::build(RenderApp& app) {
  // Every screen-sized resource made by later plugins takes this size.
  auto ctx = app.world.resource_mut<EngineContext>();
  const auto [w, h] = buffers::render_dims(ctx.get().target_width, ctx.get().target_height, render_scale,
                                           buffers::render_size_limit(*app.world.resource<RenderDevice>().device));
  ctx->width = w;
  ctx->height = h;
  app.world.insert_resource(config);
  app.schedule.add_system(ecs::system<&dlss_hook::sys_blit_out>())
      .in_set(RenderSet::Render)
      .after(ecs::system<&graph::sys_run_graph>());
}

}  // namespace kelvo_render
