#include "render/passes/autoexpose/autoexpose_plugin.hpp"

#include "render/passes/autoexpose/autoexpose.hpp"
#include "render/passes/autoexpose/autoexpose_node.hpp"
#include "render/renderer/core_resources.hpp"
#include "render/scene/sync.hpp"

namespace kelvo_render {

void AutoExposePlugin::build(RenderApp& app) {
  app.world.insert_resource(AutoExposure::create(app.world.resource<RenderDevice>()));
  app.world.insert_resource(config);
  app.add_contributor(&autoexpose::ae_binding_candidates);
  // After the scene sync, as the DLSS evaluation that reads exposure_scale
  // is ordered after this system.
  app.schedule.add_system(ecs::system<&autoexpose::sys_read_last>())
      .in_set(RenderSet::Extract)
      .after(ecs::system<&sync::sys_sync_scene>());
  // Metering reads the frame's final colour, which "denoise" leaves (it
  // records nothing when no denoiser runs, and then follows "shade").
  app.add_node("autoexpose", {"denoise"}, {Res::Color, Res::RrHdr, Res::Exposure}, {Res::Exposure},
               std::make_unique<AutoExposeNode>());
  app.add_node("stash_exposure", {"autoexpose"}, {Res::Exposure}, {}, std::make_unique<StashExposureNode>());
}

}  // namespace kelvo_render
