/*
 * Wires the renderer's plugins into the render app. Each build inserts world resources, registers
 * binding contributors, adds graph nodes with their dependencies and the resources they read and
 * write, and orders systems within render sets. RenderPlugins copies the relevant parts of one
 * RenderConfig into each plugin and adds them all in one call.
 */
#include "render/renderer/plugins.hpp"

#include <cstdio>
#include <optional>

#include "platform/fatal.hpp"
#include "render/dlss/dlss_state.hpp"
#include "render/passes/denoise/denoise_node.hpp"
#include "render/passes/initial/initial_node.hpp"
#include "render/passes/photon/photon_buffers.hpp"
#include "render/passes/photon/photon_node.hpp"
#include "render/passes/present/present_node.hpp"
#include "render/passes/raster/raster_node.hpp"
#include "render/passes/shade/shade_node.hpp"
#include "render/renderer/buffers.hpp"
#include "render/renderer/frame_params.hpp"
#include "render/renderer/pipeline_specs.hpp"
#include "render/renderer/prepare.hpp"
#include "render/renderer/respec.hpp"
#include "render/renderer/timing.hpp"
#include "render/scene/scene_gpu.hpp"
#include "render/scene/sync.hpp"

namespace kelvo_render {

void PipelinesPlugin::build(RenderApp& app) {
  const RenderDevice& rd = app.world.resource<RenderDevice>();
  // A fresh cache for this build; it is then moved into the world, so the entries compiled here
  // are kept as a world resource.
  PipelineCache cache(rd.device);
  const DlssState* dlss = app.world.get_resource<DlssState>();
  // DlssState is optional; without it, or without a live feature, dlss_on and the Ray
  // Reconstruction flag are both false.
  const bool dlss_on = dlss && dlss->feature;
  PipelineSet set =
      pipelines::build_pipelines(cache, spec, gi_prefilter, shadow_masks, dlss_on, dlss_on && dlss->feature->is_rr());
  app.world.insert_resource(std::move(cache));
  app.world.insert_resource(std::move(set));
  app.world.insert_resource(PendingPipeline{});
  // Stores the plugin's configured dlss_mode, not the live feature state the pipelines were built
  // with.
  app.world.insert_resource(BuiltState{spec, dlss_mode, shadow_masks, mask_res, denoiser});
  app.world.insert_resource(spec);
  app.schedule.add_system(ecs::system<&pipelines::sys_apply_toggles>()).in_set(RenderSet::Reconcile);
}

void SceneGpuPlugin::build(RenderApp& app) {
  // Both pointers must be set before build; if either is null, kelvo::fatal is called.
  if (!grid || !lights) kelvo::fatal("build scene plugin", "no grid or light state");
  scene_gpu::install(app, *grid, *lights, nee_det, traversal_rq);
}

void BuffersPlugin::build(RenderApp& app) {
  const EngineContext& ctx = app.world.resource<EngineContext>();
  const RenderDevice& rd = app.world.resource<RenderDevice>();
  app.world.insert_resource(PhotonBuffers::create(rd, ctx.dim));
  app.world.insert_resource(ScreenImages::create(rd.device, ctx.width, ctx.height));
  app.world.insert_resource(photon);
  app.add_contributor(&buffers::photon_binding_candidates);
  app.add_contributor(&buffers::screen_binding_candidates);
  // The photon node runs after "initial" and declares that it writes Res::Photon, which the shade
  // node reads.
  app.add_node("photon", {"initial"}, {}, {Res::Photon}, std::make_unique<PhotonNode>());
}

void SyncPlugin::build(RenderApp& app) {
  app.world.insert_resource(DynamicState::create(app.world.resource<RenderDevice>().device));
  app.add_contributor(&sync::dyn_binding_candidates);
  // After the frame's command buffer opens (the scene updates are recorded
  // ahead of every pass) and before the frame number advances (retiring is
  // counted in this frame's number).
  app.schedule.add_system(ecs::system<&sync::sys_sync_scene>())
      .in_set(RenderSet::Extract)
      .after(ecs::system<&frame::sys_begin_frame>())
      .before(ecs::system<&frame::sys_frame_advance>());
}

void TimingPlugin::build(RenderApp& app) {
  // Timing::create may return nothing; then no Timing resource exists, but the config is still
  // inserted and the systems are still registered.
  if (config.gpu_timing) {
    if (std::optional<Timing> t = Timing::create(app.world.resource<RenderDevice>().device))
      app.world.insert_resource(std::move(*t));
  }
  app.world.insert_resource(config);
  // The read waits for the stamps the previous frame left pending; the
  // systems stay registered with timing off and then do nothing.
  app.schedule.add_system(ecs::system<&timing::sys_read_prev>())
      .in_set(RenderSet::Extract)
      .after(ecs::system<&frame::sys_frame_advance>());
  // "start" must be query 0, before any dispatch of the graph.
  app.schedule.add_system(ecs::system<&timing::sys_ts_begin>())
      .in_set(RenderSet::Render)
      .before(ecs::system<&graph::sys_run_graph>());
}

void ViewPlugin::build(RenderApp& app) {
  // The front-end, its binding provider and the "raster" node come first: the
  // raster node must exist before "initial", which depends on it.
  raster::install(app, grid, raster, meshlet);
  // A placeholder frame-params resource exists from build onward, before sys_prepare first runs in
  // Prepare.
  app.world.insert_resource(passes::frame_params_placeholder(app.world.resource<RenderDevice>()));
  app.world.insert_resource(denoise);
  app.world.insert_resource(shade);
  app.world.insert_resource(sky);
  app.schedule.add_system(ecs::system<&passes::sys_prepare>()).in_set(RenderSet::Prepare);
  // initial depends on raster, shade on mask, denoise on shade and present on stash_exposure;
  // these names must match nodes that other plugins add.
  app.add_node("initial", {"raster"}, {}, {Res::Gbuffer, Res::Color}, std::make_unique<InitialNode>());
  app.add_node("shade", {"mask"}, {Res::Gbuffer, Res::GiCache, Res::Photon, Res::Masks}, {Res::Color},
               std::make_unique<ShadeNode>());
  app.add_node("denoise", {"shade"}, {Res::Color}, {Res::Color}, std::make_unique<DenoiseNode>());
  app.add_node("present", {"stash_exposure"}, {Res::Color, Res::Exposure}, {Res::Output},
               std::make_unique<PresentNode>());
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
  // Ray-query traversal is enabled in the scene only for the Hybrid traversal mode.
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
