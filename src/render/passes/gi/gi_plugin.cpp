#include "render/passes/gi/gi_plugin.hpp"

#include "render/passes/gi/gi_node.hpp"
#include "render/passes/gi/gi_state.hpp"
#include "render/renderer/buffers.hpp"
#include "render/renderer/prepare.hpp"

namespace kelvo_render {

void GiPlugin::build(RenderApp& app) {
  // Without a grid (render apps built for settings alone) the cache has no
  // surface and nothing is ever dispatched.
  const VoxelGrid none;
  const VoxelGrid& world_grid = grid ? *grid : none;
  const RenderDevice& rd = app.world.resource<RenderDevice>();
  GiState state = buffers::with_init(
      rd, [&](gpu::CommandBuffer& cmd) { return GiState::create(rd.stager, cmd, world_grid, config); });
  app.world.insert_resource(std::move(state));
  app.world.insert_resource(config);
  app.world.insert_resource(GiPrepared{});
  app.add_contributor(&gi::gi_binding_candidates);
  // Shading reads what this node updates. The usual order puts it after
  // "photon"; "initial" is named as well so that it keeps its place after
  // the first pass while no photon node is in the graph (an unknown
  // dependency is ignored).
  app.add_node("gi", {"photon", "initial"}, {Res::GiCache}, {Res::GiCache}, std::make_unique<GiNode>());
  app.schedule.add_system(ecs::system<&gi::sys_prepare_gi>())
      .in_set(RenderSet::Prepare)
      .before(ecs::system<&passes::sys_prepare>());
  app.schedule.add_system(ecs::system<&gi::sys_advance_cursor>()).in_set(RenderSet::Cleanup);
}

}  // namespace kelvo_render
