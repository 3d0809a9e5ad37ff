// The raster front-end: draws the greedy-meshed voxel world into two
// visibility images (world normal; world position + material) with a depth
// buffer, so the primary pass reads its opaque hits instead of tracing them.
// Two paths: a mesh-shader path that expands the uploaded quads on the GPU
// (64 per workgroup) and a vertex path that draws a pre-expanded triangle
// list. Created by ViewPlugin and by live respecialisation, resized by
// buffers::resize_world, recorded by the "raster" node; the mesh is patched
// slice by slice when bricks change. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "core/camera.hpp"
#include "platform/gpu/gpu.hpp"
#include "render/passes/raster/slice_mesh.hpp"
#include "render/renderer/staging.hpp"
#include "render/scene/greedy_mesh.hpp"
#include "render/scene/grid.hpp"

namespace kelvo_render {

namespace raster {

inline constexpr VkFormat kNormalFormat = VK_FORMAT_R16G16B16A16_SFLOAT;
inline constexpr VkFormat kPositionFormat = VK_FORMAT_R32G32B32A32_SFLOAT;
inline constexpr VkFormat kDepthFormat = VK_FORMAT_D32_SFLOAT;
inline constexpr std::uint32_t kQuadsPerGroup = 64;

// Push block of the mesh path (GLSL block `PC`: mvp, quadCount, p0..p2).
struct MeshPush {
  float mvp[16];  // column-major
  std::uint32_t quad_count = 0;
  std::uint32_t pad[3] = {0, 0, 0};
};
static_assert(sizeof(MeshPush) == 80);
static_assert(offsetof(MeshPush, quad_count) == 64);

// The fixed-function state both paths share (dynamic rendering into the two
// colour formats and the depth format, depth LESS with writes, back faces
// culled with clockwise front faces, no blending, dynamic viewport of
// width x height, a scissor that never clips).
using GfxState = gpu::GraphicsState;
GfxState fixed_function_state(std::uint32_t width, std::uint32_t height);

// What each path's builder returns.
struct FrontendGeom {
  std::shared_ptr<gpu::GraphicsPipeline> pipeline;
  std::shared_ptr<gpu::PipelineLayout> layout;
  std::optional<gpu::Subbuffer<RVert>> vbuf;
  std::uint32_t vert_count = 0;
  std::optional<gpu::Subbuffer<QuadRec>> quad_buf;
  std::uint32_t quad_count = 0;
  std::uint32_t meshlet_groups = 0;
};

// Building blocks; every Vulkan failure is fatal.
std::shared_ptr<gpu::Image> make_image(const std::shared_ptr<gpu::Device>& device, VkFormat format,
                                       VkImageUsageFlags usage, std::uint32_t width, std::uint32_t height);
std::shared_ptr<gpu::PipelineLayout> layout_with_push(const std::shared_ptr<gpu::Device>& device,
                                                      std::span<const gpu::ShaderStage> stages,
                                                      VkShaderStageFlags push_stage, std::uint32_t push_size);
std::shared_ptr<gpu::GraphicsPipeline> make_graphics_pipeline(
    const GfxState& state, std::span<const gpu::ShaderStage> stages, std::shared_ptr<gpu::PipelineLayout> layout,
    const gpu::VertexInput* vertex_input, const VkPipelineInputAssemblyStateCreateInfo* input_assembly);

// The vertex layout of RVert named as raster.vert names its inputs.
std::span<const gpu::VertexField> rvert_fields();

// Uploads of a quad list for each path (fatal when empty: nothing to draw).
gpu::Subbuffer<QuadRec> upload_quads(const Stager& stager, gpu::CommandBuffer* cmd, std::span<const QuadRec> quads);
gpu::Subbuffer<RVert> upload_verts(const Stager& stager, gpu::CommandBuffer* cmd, std::span<const RVert> verts);

FrontendGeom build_meshlet_frontend(const Stager& stager, std::span<const QuadRec> quads, std::uint32_t width,
                                    std::uint32_t height);
FrontendGeom build_traditional_frontend(const Stager& stager, std::span<const QuadRec> quads,
                                        std::uint32_t width, std::uint32_t height);

// Right-handed view along `forward` (world up +Y) and the perspective with
// depth 0..1, near 0.05, far 100, shifted by the sub-pixel offset `off` (in
// pixels) so that pixel centres sample pix + 0.5 + off, like the traced rays.
glm::mat4 projection(float tan_half_fov, float aspect, glm::vec2 off, std::uint32_t width, std::uint32_t height);
glm::mat4 view_matrix(glm::vec3 pos, glm::vec3 forward);

}  // namespace raster

class RasterFrontend {
 public:
  // Mesh path when `meshlet_requested` and the device has VK_EXT_mesh_shader
  // enabled; the vertex path otherwise. Meshes `grid` as it is now and prints
  // the path's "[RASTER]" line.
  RasterFrontend(const Stager& stager, std::shared_ptr<gpu::DescriptorAllocator> desc_alloc, const VoxelGrid& grid,
                 std::uint32_t width, std::uint32_t height, bool meshlet_requested);

  void record(gpu::CommandBuffer& cmd, const kelvo_core::Camera& camera, glm::vec3 cam_pos, float aspect,
              glm::vec2 off, std::uint32_t width, std::uint32_t height);
  // New visibility and depth images; mesh, buffers and pipeline are kept.
  void resize(std::uint32_t width, std::uint32_t height);
  // Re-meshes the slices that `bricks` touch from the grid's live voxels and
  // uploads the whole mesh again into `cmd` (a new buffer, so the frame in
  // flight keeps the old one). Returns the slices re-meshed.
  std::size_t patch(const Stager& stager, gpu::CommandBuffer& cmd, const VoxelGrid& grid,
                    std::span<const glm::ivec3> bricks);

  const std::shared_ptr<gpu::Image>& vis_nrm() const { return vis_nrm_; }
  const std::shared_ptr<gpu::Image>& vis_pos() const { return vis_pos_; }
  const std::shared_ptr<gpu::Image>& depth() const { return depth_; }
  bool meshlet() const { return meshlet_; }
  const raster::FrontendGeom& geom() const { return geom_; }

 private:
  void make_targets(std::uint32_t width, std::uint32_t height);
  std::shared_ptr<gpu::Device> device_;
  std::shared_ptr<gpu::DescriptorAllocator> desc_alloc_;
  bool meshlet_ = false;
  raster::FrontendGeom geom_;
  raster::SliceMesh slices_;
  std::shared_ptr<gpu::Image> vis_nrm_, vis_pos_, depth_;
};

}  // namespace kelvo_render
