// The raster front-end in the render world: the RasterHolder resource (empty
// while the raster setting is off), the "raster" graph node that draws the
// visibility images first in the frame, the binding provider that offers them
// to the compute passes (45 normals, 46 positions), the Extract system that
// patches the mesh where bricks changed, and the helpers ViewPlugin, live
// respecialisation and resize_world call. Main thread only.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/ecs/world.hpp"
#include "render/passes/raster/raster_frontend.hpp"
#include "render/renderer/graph.hpp"

namespace kelvo_render {

class RenderApp;
struct RenderContext;

struct RasterHolder {
  std::optional<RasterFrontend> frontend;
};

class RasterNode : public RenderNode {
 public:
  // Nothing without a front-end; otherwise the draw, then the "raster" stamp.
  void run(ecs::World& world, RenderContext& ctx) override;
};

namespace passes {

// No writes without a front-end; else 45 = vis_nrm and 46 = vis_pos.
BindingCandidates raster_binding_candidates(const ecs::World& world);

}  // namespace passes

namespace raster {

// ViewPlugin's part: creates the front-end when `on` (mesh shading only when
// the device has it and `meshlet` is set), inserts RasterHolder, registers
// the binding provider and the mesh patch system, and adds the "raster" node.
// Call before the "initial" node is added.
void install(RenderApp& app, const VoxelGrid* grid, bool on, bool meshlet);

// Live respecialisation: keeps a front-end whose path already matches the
// live settings, creates one from the frame's grid when raster is on (fatal
// "grid present during render" without a grid), empties the holder when off.
// Nothing in a world without a RasterHolder.
void apply_setting(ecs::World& world);

// resize_world's part: new visibility images when a front-end exists.
void resize(ecs::World& world, std::uint32_t width, std::uint32_t height);

// Extract, before the scene synchronisation drains them: re-meshes the slices
// the frame's dirty bricks touch and uploads the mesh into the frame's
// command buffer. Nothing without a front-end or without dirty bricks.
void sys_patch_mesh(ecs::World& world);

}  // namespace raster
}  // namespace kelvo_render
