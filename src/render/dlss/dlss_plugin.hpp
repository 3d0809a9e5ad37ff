// The DLSS plugin: first of the render plugins, it fixes the render size in
// EngineContext before any screen-sized resource exists, inserts the
// DlssConfig and registers the output blit. Built once by RenderPlugins on
// the main thread.
#pragma once

#include "core/render_config.hpp"
#include "render/renderer/render_app.hpp"

namespace kelvo_render {

// Fixes the render size from render_scale (no DLSS feature is created) and
// registers the output blit.
class DlssPlugin : public renderer::Plugin {
 public:
  kelvo_core::DlssConfig config;
  float render_scale = 1.0f;
  void build(RenderApp& app) override;
};

}  // namespace kelvo_render
