#include "render/renderer/plugins.hpp"

#include "render/renderer/blit.hpp"
#include "render/renderer/buffers.hpp"
#include "render/renderer/frame_params.hpp"

namespace kelvo_render {

void DlssPlugin::build(RenderApp& app) {
  // Every screen-sized resource made by later plugins takes this size.
  auto ctx = app.world.resource_mut<EngineContext>();
  const auto [w, h] = buffers::render_dims(ctx.get().target_width, ctx.get().target_height, render_scale);
  ctx->width = w;
  ctx->height = h;
  app.world.insert_resource(config);
  app.schedule.add_system(ecs::system<&dlss_hook::sys_blit_out>())
      .in_set(RenderSet::Render)
      .after(ecs::system<&graph::sys_run_graph>());
}

void PipelinesPlugin::build(RenderApp& app) { app.world.insert_resource(spec); }

void SceneGpuPlugin::build(RenderApp&) {}

void BuffersPlugin::build(RenderApp& app) {
  const EngineContext& ctx = app.world.resource<EngineContext>();
  const RenderDevice& rd = app.world.resource<RenderDevice>();
  app.world.insert_resource(ScreenImages::create(rd.device, ctx.width, ctx.height));
  app.world.insert_resource(photon);
  app.add_contributor(&buffers::screen_binding_candidates);
}

void GiPlugin::build(RenderApp& app) { app.world.insert_resource(config); }

void SyncPlugin::build(RenderApp&) {}

void AutoExposePlugin::build(RenderApp& app) { app.world.insert_resource(config); }

void MasksPlugin::build(RenderApp& app) { app.world.insert_resource(config); }

void TimingPlugin::build(RenderApp& app) { app.world.insert_resource(config); }

void ViewPlugin::build(RenderApp& app) {
  app.world.insert_resource(FrameParams{});
  app.world.insert_resource(denoise);
  app.world.insert_resource(shade);
  app.world.insert_resource(sky);
}

void RenderPlugins::build(RenderApp& app) {
  const kelvo_core::RenderConfig& c = config;

  DlssPlugin dlss;
  dlss.config = c.dlss;
  dlss.render_scale = c.spec.render_scale;

  PipelinesPlugin pipelines;
  pipelines.spec = c.spec;
  pipelines.dlss_mode = c.dlss.dlss_mode;
  pipelines.denoiser = c.denoise.denoiser;
  pipelines.mask_res = c.mask.mask_res;
  pipelines.shadow_masks = c.mask.shadow_masks;
  pipelines.gi_prefilter = c.gi.gi_prefilter;

  SceneGpuPlugin scene;
  scene.grid = grid;
  scene.lights = lights;
  scene.nee_det = c.shade.nee_det;
  scene.traversal_rq = c.spec.traversal == kelvo_core::TraversalMode::Hybrid;

  BuffersPlugin buffers_plugin;
  buffers_plugin.photon = c.photon;

  GiPlugin gi;
  gi.grid = grid;
  gi.config = c.gi;

  SyncPlugin sync;

  AutoExposePlugin autoexpose;
  autoexpose.config = c.exposure;

  MasksPlugin masks;
  masks.config = c.mask;

  ScratchPlugin scratch;

  TimingPlugin timing;
  timing.config = c.timing;

  ViewPlugin view;
  view.denoise = c.denoise;
  view.shade = c.shade;
  view.sky = c.sky;
  view.grid = grid;
  view.raster = c.spec.raster;
  view.meshlet = c.spec.meshlet;

  CapturePlugin capture_plugin;
  FramePlugin frame_plugin;

  app.add_plugins(dlss, pipelines, scene, buffers_plugin, gi, sync, autoexpose, masks, scratch, timing, view,
                  capture_plugin, frame_plugin);
}

}  // namespace kelvo_render
