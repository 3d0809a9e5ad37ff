/*
 * Connects RasterFrontend to the render world through RasterHolder, whose optional front-end
 * install creates at startup, apply_setting rebuilds or drops and resize gives new targets. Each
 * frame the Extract system sys_patch_mesh records mesh patches for dirty bricks into the frame's
 * command buffer, then the "raster" node records the draw, and raster_binding_candidates offers
 * the two visibility images to later passes. Every entry point does nothing when the holder or its
 * front-end is absent.
 */
#include "render/passes/raster/raster_node.hpp"

#include <vector>

#include "core/render_config.hpp"
#include "platform/fatal.hpp"
#include "render/renderer/core_resources.hpp"
#include "render/renderer/frame.hpp"
#include "render/renderer/frame_params.hpp"
#include "render/renderer/render_app.hpp"
#include "render/renderer/timing.hpp"
#include "render/scene/sync.hpp"

namespace kelvo_render {

void RasterNode::run(ecs::World& world, RenderContext& ctx) {
  auto holder = world.get_resource_mut<RasterHolder>();
  // A missing resource and an empty holder both skip the draw and the timestamp.
  if (!holder || !holder->get().frontend) return;
  // bypass_change_detection gives mutable access without reporting RasterHolder as changed, since
  // drawing leaves the front-end in place.
  RasterFrontend& fe = *holder->bypass_change_detection().frontend;
  const FrameParams& params = world.resource<FrameParams>();
  const FrameInput& in = world.resource<FrameInput>();
  ctx.cmd->begin_label("raster");
  // FrameParams supplies the render size and sub-pixel offset, the same values the projection uses
  // to line raster pixel centres up with the traced rays.
  fe.record(*ctx.cmd, in.cam, params.cam_pos_v, params.aspect, params.off, params.w, params.h);
  ctx.cmd->end_label();
  graph::ts_write(world, ctx, "raster");
}

namespace passes {

BindingCandidates raster_binding_candidates(const ecs::World& world) {
  BindingCandidates out;
  const RasterHolder* holder = world.get_resource<RasterHolder>();
  if (!holder || !holder->frontend) return out;
  // Only the two visibility images are offered; the depth image stays private to the front-end.
  out.emplace_back(45, gpu::DescriptorWrite::storage_image(45, holder->frontend->vis_nrm()));
  out.emplace_back(46, gpu::DescriptorWrite::storage_image(46, holder->frontend->vis_pos()));
  return out;
}

}  // namespace passes

namespace raster {

namespace {

RasterFrontend create(const ecs::World& world, const VoxelGrid& grid, bool meshlet) {
  const RenderDevice& rd = world.resource<RenderDevice>();
  const EngineContext& ctx = world.resource<EngineContext>();
  // The mesh path needs both the request and the device's mesh_shader capability.
  return RasterFrontend(rd.stager, rd.desc_alloc, grid, ctx.width, ctx.height, meshlet && ctx.caps.mesh_shader);
}

}  // namespace

void install(RenderApp& app, const VoxelGrid* grid, bool on, bool meshlet) {
  RasterHolder holder;
  if (on) {
    if (!grid) kelvo::fatal("build raster front-end", "no grid");
    holder.frontend.emplace(create(app.world, *grid, meshlet));
  }
  // The holder is inserted even when raster is off, so apply_setting can later create a front-end
  // in it.
  app.world.insert_resource(std::move(holder));
  app.add_contributor(&passes::raster_binding_candidates);
  // Placed after sys_begin_frame and before sys_sync_scene, so the patch finds this frame's
  // command context and sees dirty_bricks before synchronisation runs.
  app.schedule.add_system(ecs::system<&sys_patch_mesh>())
      .in_set(RenderSet::Extract)
      .after(ecs::system<&frame::sys_begin_frame>())
      .before(ecs::system<&sync::sys_sync_scene>());
  app.add_node("raster", {}, {}, {Res::RasterVis}, std::make_unique<RasterNode>());
}

void apply_setting(ecs::World& world) {
  // A render world built without the view plugin has no front-end to manage.
  if (!world.contains_resource<RasterHolder>()) return;
  const kelvo_core::SpecConfig& spec = world.resource<kelvo_core::SpecConfig>();
  if (!spec.raster) {
    world.resource_mut<RasterHolder>()->frontend.reset();
    return;
  }
  const bool want_meshlet = spec.meshlet && world.resource<EngineContext>().caps.mesh_shader;
  // A front-end already on the wanted path is kept, avoiding a full re-mesh and upload.
  if (const auto& fe = world.resource<RasterHolder>().frontend; fe && fe->meshlet() == want_meshlet) return;
  const FrameInput& in = world.resource<FrameInput>();
  if (!in.grid) kelvo::fatal("grid present during render");
  // The new front-end is built completely before emplace replaces the old one in the holder.
  RasterFrontend fe = create(world, *in.grid, want_meshlet);
  world.resource_mut<RasterHolder>()->frontend.emplace(std::move(fe));
}

void resize(ecs::World& world, std::uint32_t width, std::uint32_t height) {
  auto holder = world.get_resource_mut<RasterHolder>();
  if (holder && holder->get().frontend) holder->write().frontend->resize(width, height);
}

void sys_patch_mesh(ecs::World& world) {
  auto holder = world.get_resource_mut<RasterHolder>();
  if (!holder || !holder->get().frontend) return;
  const FrameInput& in = world.resource<FrameInput>();
  if (!in.grid || in.grid->dirty_bricks.empty()) return;
  // The dirty set is copied into a contiguous vector because patch takes a span.
  const std::vector<glm::ivec3> bricks(in.grid->dirty_bricks.begin(), in.grid->dirty_bricks.end());
  const FrameCmd& fc = world.resource<FrameCmd>();
  if (!fc.ctx) kelvo::fatal("frame command context missing");
  holder->bypass_change_detection().frontend->patch(world.resource<RenderDevice>().stager, *fc.ctx->cmd, *in.grid,
                                                    bricks);
}

}  // namespace raster
}  // namespace kelvo_render
