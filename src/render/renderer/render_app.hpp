// The renderer as the rest of the program sees it: a render world of its own
// (every piece of render state is a main-thread resource there) and one
// schedule whose systems sit in the six chained RenderSet stages. Created once
// by the device bootstrap, built by RenderPlugins, then called once per frame
// by the application's render system through `render`, which moves the grid
// and the lights in, runs the schedule once and hands back the frame's GPU
// future. Also settings access, sizes, resizing, capture and run-time
// injection of compute passes at fixed places of the graph. Main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <glm/vec3.hpp>

#include "core/camera.hpp"
#include "core/device_caps.hpp"
#include "platform/ecs/schedule.hpp"
#include "platform/ecs/world.hpp"
#include "platform/gpu/gpu.hpp"
#include "render/renderer/core_resources.hpp"
#include "render/renderer/frame_params.hpp"
#include "render/renderer/graph.hpp"

namespace kelvo_render {

class RenderApp;

namespace renderer {
// A render plugin adds resources, systems, graph nodes and binding
// contributors once, when built.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual void build(RenderApp& app) = 0;
};
}  // namespace renderer

// Where an injected compute pass goes: after an anchor node, before a
// successor node.
enum class PassSlot : std::uint32_t {
  AfterInitial = 0,
  AfterGi = 1,
  AfterShade = 2,
  AfterDenoise = 3,
  BeforePresent = 4,
};

struct SlotNeighbours {
  const char* anchor;
  const char* successor;
};
SlotNeighbours slot_neighbours(PassSlot slot);

struct InjectedPass {
  PassSlot slot = PassSlot::AfterShade;
  std::shared_ptr<gpu::ComputePipeline> pipeline;
  PushConstants push;
  std::array<std::uint32_t, 2> grid{1, 1};
  std::string label;  // graph id, debug label and timestamp label
};

// Runs an injected pass with the colour ping-pong buffers sv_a (in) and sv_b
// (out).
class InjectedPassNode : public RenderNode {
 public:
  std::shared_ptr<gpu::ComputePipeline> pipeline;
  PushConstants push;
  std::array<std::uint32_t, 2> grid{1, 1};
  std::string label;
  void run(ecs::World& world, RenderContext& ctx) override;
};

class RenderApp {
 public:
  ecs::World world;
  ecs::Schedule schedule;

  // Core resources (RenderDevice, EngineContext at render size = output size
  // = width x height, FrameInput, ExtractOut, FrameCmd, FrameOutput,
  // RenderGraph, BindingRegistry) and an empty schedule of chained stages.
  static RenderApp create(std::shared_ptr<gpu::Device> device, glm::ivec3 dim, glm::vec3 origin,
                          kelvo_core::DeviceCaps caps, std::uint32_t width, std::uint32_t height);

  // Builds each plugin once, in the order given.
  template <class... P>
  void add_plugins(P&&... plugins) {
    (static_cast<renderer::Plugin&>(plugins).build(*this), ...);
  }
  void add_node(std::string id, std::vector<std::string> deps, std::vector<Res> reads, std::vector<Res> writes,
                std::unique_ptr<RenderNode> node);
  void add_contributor(BindingContributor f);
  void register_binding_source(std::unique_ptr<BindingSource> source);
  // Adds the pass after its slot's anchor and, when the successor exists,
  // before it. A cycle is fatal.
  void register_pass(InjectedPass pass);
  // Compiles a complete compute-shader source (not assembled from pieces)
  // for the renderer's device, without optimisation. A compile error is
  // fatal ("shaderc compile").
  std::shared_ptr<gpu::ComputePipeline> compile_injected(std::string_view source) const;

  void request_capture();
  // Writes the last captured frame as a PPM file; reports (and writes
  // nothing) when there is no capture of the current frame.
  void screenshot(const std::string& path);

  // One frame: moves grid and lights in (leaving empty ones with the caller)
  // and back out, runs the schedule once, returns the frame's future.
  gpu::GpuFuture render(VoxelGrid& grid, LightState& lights, const kelvo_core::Camera& cam, glm::vec3 cam_pos,
                        float dt, gpu::GpuFuture before, std::shared_ptr<gpu::Image> target);

  template <class T>
  const T& config() const {
    return world.resource<T>();
  }
  template <class T>
  T& config_mut() {
    return world.resource_mut<T>().write();
  }

  kelvo_core::DeviceCaps caps() const;
  std::pair<std::uint32_t, std::uint32_t> resolution() const;
  std::pair<std::uint32_t, std::uint32_t> target_resolution() const;
  // Proxy lights on the GPU; 0 while no scene is on the GPU.
  std::int32_t num_lights() const;
  // Recreates every screen-sized resource for a new output size.
  void resize(std::uint32_t width, std::uint32_t height);
};

}  // namespace kelvo_render
