// The shadow masks' render plugin. Built once by RenderPlugins on the main
// thread.
#pragma once

#include "core/render_config.hpp"
#include "render/renderer/render_app.hpp"

namespace kelvo_render {

class MasksPlugin : public renderer::Plugin {
 public:
  kelvo_core::MaskConfig config;
  void build(RenderApp& app) override;
};

}  // namespace kelvo_render
