/*
 * Builds the DLSS side of the render app once. It picks the NGX implementation, may create the
 * start-up feature, and fixes the render resolution in EngineContext. It then stores DlssState and
 * the config, and schedules evaluation in Extract and the three output systems in Render. The
 * render size comes from the feature when one was made, else from the render scale. Either way it
 * is set before DlssState is moved into the world.
 */
#include "render/dlss/dlss_plugin.hpp"

#include "render/dlss/blit.hpp"
#include "render/dlss/dlss_state.hpp"
#include "render/dlss/evaluate.hpp"
#include "render/passes/autoexpose/autoexpose.hpp"
#include "render/renderer/buffers.hpp"
#include "render/renderer/core_resources.hpp"
#include "render/renderer/frame.hpp"
#include "render/renderer/graph.hpp"

namespace kelvo_render {

void DlssPlugin::build(RenderApp& app) {
  // An NgxRuntime already in the world is kept, so a pre-inserted implementation wins over the
  // unavailable one.
  if (!app.world.contains_resource<NgxRuntime>()) app.world.insert_resource(NgxRuntime{ngx::unavailable()});
  DlssState state;
  state.runtime = app.world.resource<NgxRuntime>();
  state.device = app.world.resource<RenderDevice>().device;
  const EngineContext& ectx = app.world.resource<EngineContext>();
  const std::uint32_t tw = ectx.target_width, th = ectx.target_height;

  // The denoiser is not consulted here: it reaches DLSS through the first
  // reconciliation. Without the capability nothing is said at start-up.
  if (ectx.caps.dlss) {
    if (const std::optional<DlssRequest> request = dlss_hook::startup_request(config.dlss_mode)) {
      // A failed creation leaves state.feature empty, and the size below then falls back to the
      // render scale.
      if (std::optional<DlssFeature> made = dlss_hook::create_dlss(state.runtime, state.device, tw, th, *request))
        dlss_hook::install_feature(state, std::move(*made), tw, th);
    }
  }
  const auto [w, h] = state.feature ? state.feature->render_resolution()
                                    : buffers::render_dims(tw, th, render_scale,
                                                           buffers::render_size_limit(*state.device));
  {
    // The scope ends the mutable access before the world is changed further.
    auto ctx = app.world.resource_mut<EngineContext>();
    ctx->width = w;
    ctx->height = h;
  }
  // Inserted after its feature was read, because state is moved from here.
  app.world.insert_resource(std::move(state));
  app.world.insert_resource(config);
  app.add_contributor(&dlss_hook::dlss_binding_candidates);

  // Evaluation runs after the exposure read-back and before the frame counter advances.
  app.schedule.add_system(ecs::system<&dlss_hook::sys_evaluate>())
      .in_set(RenderSet::Extract)
      .after(ecs::system<&autoexpose::sys_read_last>())
      .before(ecs::system<&frame::sys_frame_advance>());
  // These three after-constraints chain plain blit, tone map and feature blit in that order behind
  // the graph.
  app.schedule.add_system(ecs::system<&dlss_hook::sys_blit_out>())
      .in_set(RenderSet::Render)
      .after(ecs::system<&graph::sys_run_graph>());
  app.schedule.add_system(ecs::system<&dlss_hook::sys_rr_tonemap>())
      .in_set(RenderSet::Render)
      .after(ecs::system<&dlss_hook::sys_blit_out>());
  app.schedule.add_system(ecs::system<&dlss_hook::sys_blit_dlss>())
      .in_set(RenderSet::Render)
      .after(ecs::system<&dlss_hook::sys_rr_tonemap>());
}

}  // namespace kelvo_render
