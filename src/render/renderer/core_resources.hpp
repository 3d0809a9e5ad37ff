// The render world's core resources, inserted by RenderApp::create before any
// plugin is built: the device handles every render system records with, the
// renderer's lasting context (grid placement, frame number, render and output
// sizes, last frame's camera), what the caller hands to one frame and what the
// frame hands back, and the stage labels of the render schedule. Main-thread
// resources of the render world; read by nearly every render module.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <glm/vec3.hpp>

#include "core/camera.hpp"
#include "core/device_caps.hpp"
#include "platform/gpu/gpu.hpp"
#include "render/renderer/staging.hpp"
#include "render/scene/grid.hpp"
#include "render/scene/light.hpp"

namespace kelvo_render {

// The stages of the render schedule, configured as one chain in this order.
enum class RenderSet : int {
  Reconcile = 0,
  Extract = 1,
  Prepare = 2,
  Queue = 3,
  Render = 4,
  Cleanup = 5,
};

// The device owns the one queue and allocates all memory, so it stands in for
// queue and allocator alike.
struct RenderDevice {
  std::shared_ptr<gpu::Device> device;
  std::shared_ptr<gpu::DescriptorAllocator> desc_alloc;
  // Per-frame uniform blocks are carved from this arena (host-visible,
  // written sequentially).
  std::shared_ptr<gpu::BufferArena> uniform_alloc;
  Stager stager;
  // Set 0 of every graph dispatch, kept across frames (see record_dispatch).
  std::shared_ptr<gpu::DescriptorSetCache> desc_cache;
};

// A camera as the renderer keeps it for reprojection.
struct CamSnapshot {
  glm::vec3 pos{0.0f};
  glm::vec3 fwd{0.0f, 0.0f, -1.0f};
  glm::vec3 right{1.0f, 0.0f, 0.0f};
  glm::vec3 up{0.0f, 1.0f, 0.0f};
  float tan = 1.0f;
  float aspect = 1.0f;
  bool operator==(const CamSnapshot&) const = default;
};

struct EngineContext {
  glm::ivec3 dim{0};
  glm::vec3 origin{0.0f};
  std::uint32_t frame = 0;  // advanced once per frame in Extract, wrapping
  std::uint32_t width = 0, height = 0;                // render size
  std::uint32_t target_width = 0, target_height = 0;  // output size
  CamSnapshot prev_cam;
  kelvo_core::DeviceCaps caps;
};

// What the caller hands to one frame. Between frames it holds neither grid,
// lights nor target.
struct FrameInput {
  std::optional<VoxelGrid> grid;
  std::optional<LightState> lights;
  kelvo_core::Camera cam;
  glm::vec3 cam_pos{0.0f};
  float dt = 0.0f;
  std::shared_ptr<gpu::Image> target;
  // The future the frame's command buffer must follow (the image acquire).
  std::optional<gpu::GpuFuture> before;
};

// The submitted frame's future, taken by RenderApp::render.
struct FrameOutput {
  std::optional<gpu::GpuFuture> future;
};

// Values produced in Extract for later stages.
struct ExtractOut {
  float exposure_scale = 0.0f;
  std::uint32_t phases = 0;  // DLSS jitter phase count
};

}  // namespace kelvo_render
