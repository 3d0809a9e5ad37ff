// The thirteen render plugins and the group that builds them in their fixed
// order, each handed its slice of the RenderConfig. The order is load-bearing:
// the DLSS plugin fixes the render size before any screen-sized resource
// exists, the plugins add binding contributors and graph nodes in the order
// that decides which offer wins and how ties in the graph order break. Built
// once by the device bootstrap through RenderApp::add_plugins.
#pragma once

#include "core/render_config.hpp"
#include "render/dlss/dlss_plugin.hpp"
#include "render/passes/autoexpose/autoexpose_plugin.hpp"
#include "render/passes/gi/gi_plugin.hpp"
#include "render/passes/masks/masks_plugin.hpp"
#include "render/renderer/capture.hpp"
#include "render/renderer/frame.hpp"
#include "render/renderer/render_app.hpp"
#include "render/renderer/scratch.hpp"
#include "render/scene/grid.hpp"
#include "render/scene/light.hpp"

namespace kelvo_render {

// Builds the first PipelineSet into a fresh PipelineCache (every pipeline
// compiled here, on the main thread) and inserts both with the live,
// editable SpecConfig, the BuiltState it was built for and an empty
// PendingPipeline, and schedules the live respecialisation in Reconcile.
// While some pass body is not embedded the set is not built (one
// "[pipelines]" line) and only the empty cache is inserted.
class PipelinesPlugin : public renderer::Plugin {
 public:
  kelvo_core::SpecConfig spec;
  kelvo_core::DlssMode dlss_mode = kelvo_core::DlssMode::Off;
  kelvo_core::Denoiser denoiser = kelvo_core::Denoiser::Off;
  kelvo_core::MaskRes mask_res = kelvo_core::MaskRes::Auto;
  bool shadow_masks = false;
  bool gi_prefilter = true;
  void build(RenderApp& app) override;
};

// Uploads the voxel scene once (SceneGpu, render/scene/scene_gpu.hpp), builds its
// acceleration structures and registers the scene's binding contributor.
class SceneGpuPlugin : public renderer::Plugin {
 public:
  const VoxelGrid* grid = nullptr;
  const LightState* lights = nullptr;
  std::int32_t nee_det = 2;
  bool traversal_rq = false;
  void build(RenderApp& app) override;
};

// The caustic photon buffers and the screen images with their binding
// contributors (photon, then screen), the graph node "photon"; inserts
// PhotonConfig.
class BuffersPlugin : public renderer::Plugin {
 public:
  kelvo_core::PhotonConfig photon;
  void build(RenderApp& app) override;
};

// Inserts DynamicState (render/scene/sync.hpp), registers its binding-57
// contributor and schedules the per-frame scene synchronisation in Extract.
class SyncPlugin : public renderer::Plugin {
 public:
  void build(RenderApp& app) override;
};

// With gpu_timing on and a queue that writes timestamps, inserts Timing
// (render/renderer/timing.hpp); always
// inserts the TimingConfig and registers the timing systems, which do
// nothing while Timing is absent.
class TimingPlugin : public renderer::Plugin {
 public:
  kelvo_core::TimingConfig config;
  void build(RenderApp& app) override;
};

// Inserts the FrameParams placeholder (fourteen fresh uniform sub-buffers)
// and the view settings the panel edits (DenoiseConfig, ShadeConfig,
// SkyConfig), and adds passes::sys_prepare to the Prepare stage. With
// `raster` on it creates the raster front-end (raster::install, which also
// adds the "raster" node and its binding provider either way).
class ViewPlugin : public renderer::Plugin {
 public:
  kelvo_core::DenoiseConfig denoise;
  kelvo_core::ShadeConfig shade;
  kelvo_core::SkyConfig sky;
  const VoxelGrid* grid = nullptr;
  bool raster = false;
  bool meshlet = false;
  void build(RenderApp& app) override;
};

// Builds the thirteen plugins in order, each with its slice of `config`.
class RenderPlugins : public renderer::Plugin {
 public:
  kelvo_core::RenderConfig config;
  const VoxelGrid* grid = nullptr;
  const LightState* lights = nullptr;

  RenderPlugins(kelvo_core::RenderConfig c, const VoxelGrid& g, const LightState& l)
      : config(c), grid(&g), lights(&l) {}
  void build(RenderApp& app) override;
};

}  // namespace kelvo_render
