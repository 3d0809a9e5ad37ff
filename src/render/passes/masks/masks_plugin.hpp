// The shadow masks' render plugin: inserts the settings, the mask buffers
// and the frame's plan, registers the buffers' bindings, the slot choice in
// Prepare and the "mask" node. Built once by RenderPlugins on the main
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
