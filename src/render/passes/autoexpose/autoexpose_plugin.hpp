// The auto-exposure render plugin: the metering state, its bindings, the
// read-back of last frame's exposure and the "autoexpose" and
// "stash_exposure" nodes. Built once by RenderPlugins on the main thread.
#pragma once

#include "core/render_config.hpp"
#include "render/renderer/render_app.hpp"

namespace kelvo_render {

class AutoExposePlugin : public renderer::Plugin {
 public:
  kelvo_core::ExposureConfig config;
  void build(RenderApp& app) override;
};

}  // namespace kelvo_render
