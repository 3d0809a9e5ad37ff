#include "render/passes/masks/masks_plugin.hpp"

#include "render/passes/masks/mask_node.hpp"
#include "render/passes/masks/masks.hpp"
#include "render/renderer/core_resources.hpp"
#include "render/renderer/prepare.hpp"

namespace kelvo_render {

void MasksPlugin::build(RenderApp& app) {
  const EngineContext& ctx = app.world.resource<EngineContext>();
  app.world.insert_resource(config);
  app.world.insert_resource(MaskState::create(app.world.resource<RenderDevice>(), ctx.width, ctx.height,
                                              config.shadow_masks, config.mask_res, config));
  app.world.insert_resource(MaskPrepared{});
  app.add_contributor(&masks::mask_binding_candidates);
  app.schedule.add_system(ecs::system<&masks::sys_prepare_masks>())
      .in_set(RenderSet::Prepare)
      .before(ecs::system<&passes::sys_prepare>());
  // "initial" is named besides "gi" so that the masks follow the G-buffer
  // while no irradiance-cache node is in the graph (an unknown dependency
  // is ignored).
  app.add_node("mask", {"gi", "initial"}, {Res::Gbuffer}, {Res::Masks}, std::make_unique<MaskNode>());
}

}  // namespace kelvo_render
