/*
 * Sets up the render world and its staged schedule, and is the interface driven each frame. create
 * inserts the device resources, the engine context and the per-frame slots, and chains the six
 * stages. Plugins then add graph nodes, binding contributors and sources, and register_pass wires
 * injected compute passes into the graph between two named nodes. render lends the scene to
 * FrameInput, runs the schedule once and hands back the future left in FrameOutput. The remaining
 * calls read EngineContext or SceneGpu, or forward to the capture, buffer and shader-compile
 * modules.
 */
#include "render/renderer/render_app.hpp"

#include "render/renderer/shader_compile.hpp"
#include "render/scene/scene_gpu.hpp"

#include <cstdio>

#include "platform/fatal.hpp"
#include "render/renderer/buffers.hpp"
#include "render/renderer/capture.hpp"
#include "render/renderer/frame.hpp"
#include "render/renderer/scratch.hpp"

namespace kelvo_render {

// Maps each slot to the graph node an injected pass must follow and the one it must precede;
// AfterGi, for example, sits between "gi" and "mask".
SlotNeighbours slot_neighbours(PassSlot slot) {
  switch (slot) {
    case PassSlot::AfterInitial: return {"initial", "photon"};
    case PassSlot::AfterGi: return {"gi", "mask"};
    case PassSlot::AfterShade: return {"shade", "denoise"};
    case PassSlot::AfterDenoise: return {"denoise", "autoexpose"};
    case PassSlot::BeforePresent: return {"stash_exposure", "present"};
  }
  // Reached only by a value outside the listed enumerators.
  kelvo::fatal("unknown pass slot");
}

// Runs the injected pipeline with the Scratch view sv_a as input and sv_b as output; the node
// itself holds only the pipeline, push data, grid and label.
void InjectedPassNode::run(ecs::World& world, RenderContext& ctx) {
  const Scratch& scratch = world.resource<Scratch>();
  Dispatch d;
  d.pipeline = pipeline;
  d.cin = scratch.sv_a;
  d.cout = scratch.sv_b;
  d.push = push;
  d.grid = grid;
  d.label = label;
  graph::record_dispatch(world, ctx, d);
}

// Inserts the RenderDevice first, then the context and the empty per-frame resources that plugins
// read; the render size starts equal to the target size.
RenderApp RenderApp::create(std::shared_ptr<gpu::Device> device, glm::ivec3 dim, glm::vec3 origin,
                            kelvo_core::DeviceCaps caps, std::uint32_t width, std::uint32_t height) {
  RenderApp app;
  std::shared_ptr<gpu::DescriptorAllocator> desc_alloc = gpu::DescriptorAllocator::create(device);
  RenderDevice rd{device, desc_alloc, gpu::BufferArena::uniform(device), Stager::create(device),
                  gpu::DescriptorSetCache::create(desc_alloc)};
  app.world.insert_resource(std::move(rd));
  EngineContext ctx;
  ctx.dim = dim;
  ctx.origin = origin;
  ctx.width = ctx.target_width = width;
  ctx.height = ctx.target_height = height;
  ctx.caps = caps;
  app.world.insert_resource(ctx);
  app.world.insert_resource(FrameInput{});
  app.world.insert_resource(ExtractOut{});
  app.world.insert_resource(FrameCmd{});
  app.world.insert_resource(FrameOutput{});
  app.world.insert_resource(RenderGraph{});
  app.world.insert_resource(BindingRegistry{});
  app.schedule.chain_sets(RenderSet::Reconcile, RenderSet::Extract, RenderSet::Prepare, RenderSet::Queue,
                          RenderSet::Render, RenderSet::Cleanup);
  return app;
}

void RenderApp::add_node(std::string id, std::vector<std::string> deps, std::vector<Res> reads,
                         std::vector<Res> writes, std::unique_ptr<RenderNode> node) {
  world.resource_mut<RenderGraph>()->add_node(std::move(id), std::move(deps), std::move(reads), std::move(writes),
                                              std::move(node));
}

void RenderApp::add_contributor(BindingContributor f) { world.resource_mut<BindingRegistry>()->add(std::move(f)); }

void RenderApp::register_binding_source(std::unique_ptr<BindingSource> source) {
  world.resource_mut<BindingRegistry>()->add_source(std::move(source));
}

// The pass node depends on the slot's anchor, and the successor gains a dependency on the pass, so
// the pass lands between them; it both reads and writes Res::Color.
void RenderApp::register_pass(InjectedPass pass) {
  const SlotNeighbours n = slot_neighbours(pass.slot);
  auto node = std::make_unique<InjectedPassNode>();
  node->pipeline = pass.pipeline;
  node->push = pass.push;
  node->grid = pass.grid;
  node->label = pass.label;
  add_node(pass.label, {n.anchor}, {Res::Color}, {Res::Color}, std::move(node));
  // A missing successor leaves the pass after its anchor only.
  world.resource_mut<RenderGraph>()->add_dep(n.successor, pass.label);
}

void RenderApp::request_capture() { world.resource_mut<Capture>()->request(); }

void RenderApp::screenshot(const std::string& path) {
  const std::uint32_t frame = world.resource<EngineContext>().frame;
  world.resource_mut<Capture>()->screenshot(world.resource<RenderDevice>().device, path, frame);
}

// Lends the grid and lights to FrameInput for one schedule run; the caller's objects stay empty
// until the run ends and they are moved back.
gpu::GpuFuture RenderApp::render(VoxelGrid& grid, LightState& lights, const kelvo_core::Camera& cam,
                                 glm::vec3 cam_pos, float dt, gpu::GpuFuture before,
                                 std::shared_ptr<gpu::Image> target) {
  {
    FrameInput& in = world.resource_mut<FrameInput>().write();
    in.grid = std::exchange(grid, VoxelGrid());
    in.lights = std::exchange(lights, LightState());
    in.cam = cam;
    in.cam_pos = cam_pos;
    in.dt = dt;
    in.target = std::move(target);
    in.before = std::move(before);
  }
  schedule.run(world);
  {
    FrameInput& in = world.resource_mut<FrameInput>().write();
    // A system that takes the grid or lights without returning them makes the frame fatal here.
    if (!in.grid) kelvo::fatal("grid missing after render");
    if (!in.lights) kelvo::fatal("lights missing after render");
    grid = std::move(*in.grid);
    lights = std::move(*in.lights);
    in.grid.reset();
    in.lights.reset();
    // The target is dropped so that FrameInput does not keep the frame image alive between frames.
    in.target.reset();
  }
  std::optional<gpu::GpuFuture> out = std::move(world.resource_mut<FrameOutput>()->future);
  // Moving out of the optional leaves it engaged; reset empties it, so a later frame that sets no
  // future trips the check below.
  world.resource_mut<FrameOutput>()->future.reset();
  if (!out) kelvo::fatal("frame future missing");
  return std::move(*out);
}

kelvo_core::DeviceCaps RenderApp::caps() const { return world.resource<EngineContext>().caps; }

std::pair<std::uint32_t, std::uint32_t> RenderApp::resolution() const {
  const EngineContext& c = world.resource<EngineContext>();
  return {c.width, c.height};
}

std::pair<std::uint32_t, std::uint32_t> RenderApp::target_resolution() const {
  const EngineContext& c = world.resource<EngineContext>();
  return {c.target_width, c.target_height};
}

std::int32_t RenderApp::num_lights() const {
  const SceneGpu* scene = world.get_resource<SceneGpu>();
  return scene ? scene->proxy_count : 0;
}

void RenderApp::resize(std::uint32_t width, std::uint32_t height) {
  // A zero side would ask for empty half-resolution buffers, which is fatal.
  if (width == 0 || height == 0) {
    std::fprintf(stderr, "[render] resize to %ux%u ignored\n", width, height);
    return;
  }
  buffers::resize_world(world, width, height);
}

std::shared_ptr<gpu::ComputePipeline> RenderApp::compile_injected(std::string_view source) const {
  return pipelines::compile_source(world.resource<RenderDevice>().device, source, false);
}

}  // namespace kelvo_render
