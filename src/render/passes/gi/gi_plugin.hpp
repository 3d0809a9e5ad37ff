// The irradiance cache's render plugin: creates the cache, the surface list
// and the filtered cache, inserts GiState, GiConfig and GiPrepared, offers
// bindings 48, 49, 56 and 71, adds the "gi" node and schedules the planner
// (Prepare, before the frame parameters) and the sweep advance (Cleanup).
// Built once by RenderPlugins on the main thread.
#pragma once

#include "core/render_config.hpp"
#include "render/renderer/render_app.hpp"
#include "render/scene/grid.hpp"

namespace kelvo_render {

class GiPlugin : public renderer::Plugin {
 public:
  kelvo_core::GiConfig config;
  const VoxelGrid* grid = nullptr;
  void build(RenderApp& app) override;
};

}  // namespace kelvo_render
