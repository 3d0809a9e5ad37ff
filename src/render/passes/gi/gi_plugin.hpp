// The irradiance cache's render plugin. Built once by RenderPlugins on the
// main thread.
#pragma once

#include "core/render_config.hpp"
#include "render/renderer/render_app.hpp"
#include "render/scene/grid.hpp"

namespace kelvo_render {

class GiPlugin : public renderer::Plugin {
 public:
  const VoxelGrid* grid = nullptr;
  kelvo_core::GiConfig config;
  void build(RenderApp& app) override;
};

}  // namespace kelvo_render
