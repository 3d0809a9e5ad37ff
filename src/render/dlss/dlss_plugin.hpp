// The DLSS plugin: first of the render plugins. At start-up it creates the
// configured DLSS feature when the device has the capability (silently
// without it), fixes the render size in EngineContext (the feature's optimal
// size, else the render scale) before any screen-sized resource exists,
// inserts DlssState and the DlssConfig, registers the first binding
// contributor and the evaluation, tone-map and blit systems. The NGX
// implementation comes from an NgxRuntime resource already in the render
// world (tests put a stand-in there) or is the one that reports NGX
// unavailable. Built once by RenderPlugins on the main thread.
#pragma once

#include "core/render_config.hpp"
#include "render/renderer/render_app.hpp"

namespace kelvo_render {

class DlssPlugin : public renderer::Plugin {
 public:
  kelvo_core::DlssConfig config;
  float render_scale = 1.0f;
  void build(RenderApp& app) override;
};

}  // namespace kelvo_render
