/*
 * Rasterises the voxel grid's slice mesh into a normal image and a position image with a depth
 * buffer. It has two front-ends: a mesh-shader path that reads quad records from a storage buffer,
 * and a vertex path that draws the quads expanded into triangles. The `raster` helpers build the
 * fixed-function state, images, layouts, pipelines and uploads. `RasterFrontend`'s constructor
 * picks the path once, then builds the mesh, the geometry and the targets. `patch` remeshes
 * changed bricks and re-uploads on the caller's command buffer, `resize` recreates only the
 * targets, and `record` draws with a matrix built each call.
 */
#include "render/passes/raster/raster_frontend.hpp"

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include <glm/ext/matrix_transform.hpp>

#include "platform/fatal.hpp"
#include "render/renderer/glsl_pieces.hpp"

namespace kelvo_render {
namespace raster {

namespace {

// Near and far clip distances used by `projection`; depth 0 maps to kNear and 1 to kFar.
constexpr float kNear = 0.05f;
constexpr float kFar = 100.0f;

// Looks the GLSL piece up by path and compiles it into a module for `device`; `label` names the
// module.
std::shared_ptr<gpu::ShaderModule> compile(const std::shared_ptr<gpu::Device>& device, const char* piece,
                                           shaderc_shader_kind kind, const char* label) {
  return ShaderSource{std::string(shaders::piece(piece)), kind, label}.module(device);
}

}  // namespace

// The two colour formats, the blend pair below and the attachment array in `record` all share one
// order: normal, then position. Depth uses LESS against the 1.0 clear in `record`. Clockwise
// triangles are front faces and back faces are culled.
GfxState fixed_function_state(std::uint32_t width, std::uint32_t height) {
  GfxState s;
  s.color_formats = {kNormalFormat, kPositionFormat};
  s.depth_format = kDepthFormat;
  s.depth_stencil.depthTestEnable = VK_TRUE;
  s.depth_stencil.depthWriteEnable = VK_TRUE;
  s.depth_stencil.depthCompareOp = VK_COMPARE_OP_LESS;
  s.rasterization.polygonMode = VK_POLYGON_MODE_FILL;
  s.rasterization.cullMode = VK_CULL_MODE_BACK_BIT;
  s.rasterization.frontFace = VK_FRONT_FACE_CLOCKWISE;
  s.rasterization.lineWidth = 1.0f;
  VkPipelineColorBlendAttachmentState blend{};
  blend.blendEnable = VK_FALSE;
  blend.colorWriteMask =
      VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
  s.blend_attachments = {blend, blend};
  s.viewport = {0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height), 0.0f, 1.0f};
  // An extent of INT32_MAX on both axes, so the static scissor never clips whatever target size is
  // used.
  s.scissor = {{0, 0}, {2147483647u, 2147483647u}};
  // The viewport is dynamic and set in `record`, so the pipeline built from this state keeps
  // working after `resize` changes the target size.
  s.dynamic_viewport = true;
  return s;
}

std::shared_ptr<gpu::Image> make_image(const std::shared_ptr<gpu::Device>& device, VkFormat format,
                                       VkImageUsageFlags usage, std::uint32_t width, std::uint32_t height) {
  gpu::ImageDesc desc;
  desc.format = format;
  // A zero side is raised to 1, because Vulkan does not allow an image with a zero extent.
  desc.extent = {std::max(width, 1u), std::max(height, 1u)};
  desc.usage = usage;
  desc.memory = gpu::MemoryUsage::Device;
  // Any creation failure is fatal rather than returned.
  return std::move(gpu::Image::create(device, desc)).value_or_fatal();
}

std::shared_ptr<gpu::PipelineLayout> layout_with_push(const std::shared_ptr<gpu::Device>& device,
                                                      std::span<const gpu::ShaderStage> stages,
                                                      VkShaderStageFlags push_stage, std::uint32_t push_size) {
  return std::move(gpu::PipelineLayout::create(device, stages, push_stage, push_size)).value_or_fatal();
}

std::shared_ptr<gpu::GraphicsPipeline> make_graphics_pipeline(
    const GfxState& state, std::span<const gpu::ShaderStage> stages, std::shared_ptr<gpu::PipelineLayout> layout,
    const gpu::VertexInput* vertex_input, const VkPipelineInputAssemblyStateCreateInfo* input_assembly) {
  return std::move(gpu::GraphicsPipeline::create(std::move(layout), stages, state, vertex_input, input_assembly))
      .value_or_fatal();
}

std::span<const gpu::VertexField> rvert_fields() {
  // Static, so the returned span stays valid after the call. `match_vertex_input` pairs these
  // names with the vertex shader's inputs.
  static const std::array<gpu::VertexField, 3> fields{{
      {"pos", VK_FORMAT_R32G32B32_SFLOAT, static_cast<std::uint32_t>(offsetof(RVert, pos))},
      {"nrm", VK_FORMAT_R32G32B32_SFLOAT, static_cast<std::uint32_t>(offsetof(RVert, nrm))},
      {"mat", VK_FORMAT_R32_UINT, static_cast<std::uint32_t>(offsetof(RVert, mat))},
  }};
  return fields;
}

gpu::Subbuffer<QuadRec> upload_quads(const Stager& stager, gpu::CommandBuffer* cmd, std::span<const QuadRec> quads) {
  // The constructor uploads the first mesh here, so a grid with no visible face is fatal at
  // start-up; `patch` checks for an empty mesh before calling.
  if (quads.empty()) kelvo::fatal("raster mesh upload", "the mesh has no visible face");
  constexpr VkBufferUsageFlags kUsage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
  // With a command buffer the copy is recorded into it; with none (nullptr) the upload is done at
  // once.
  return cmd ? stager.upload_into<QuadRec>(*cmd, kUsage, quads) : stager.upload_now<QuadRec>(kUsage, quads);
}

gpu::Subbuffer<RVert> upload_verts(const Stager& stager, gpu::CommandBuffer* cmd, std::span<const RVert> verts) {
  if (verts.empty()) kelvo::fatal("raster mesh upload", "the mesh has no visible face");
  constexpr VkBufferUsageFlags kUsage = VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
  return cmd ? stager.upload_into<RVert>(*cmd, kUsage, verts) : stager.upload_now<RVert>(kUsage, verts);
}

FrontendGeom build_meshlet_frontend(const Stager& stager, std::span<const QuadRec> quads, std::uint32_t width,
                                    std::uint32_t height) {
  const auto& device = stager.device();
  const std::array<gpu::ShaderStage, 2> stages{{
      {VK_SHADER_STAGE_MESH_BIT_EXT, compile(device, "raster/raster_mesh.glsl", shaderc_glsl_mesh_shader,
                                             "raster.mesh")},
      {VK_SHADER_STAGE_FRAGMENT_BIT, compile(device, "raster/raster_frag.glsl", shaderc_glsl_fragment_shader,
                                             "raster.frag")},
  }};
  FrontendGeom g;
  g.layout = layout_with_push(device, stages, VK_SHADER_STAGE_MESH_BIT_EXT, sizeof(MeshPush));
  g.pipeline = make_graphics_pipeline(fixed_function_state(width, height), stages, g.layout, nullptr, nullptr);
  g.quad_count = static_cast<std::uint32_t>(quads.size());
  // Rounded up, so a last, partly filled meshlet is still drawn.
  g.meshlet_groups = (g.quad_count + kQuadsPerGroup - 1) / kQuadsPerGroup;
  std::fprintf(stderr, "[RASTER] meshlet front-end: %u quads, %u meshlets (%u tris), %ux%u\n", g.quad_count,
               g.meshlet_groups, 2 * g.quad_count, width, height);
  g.quad_buf = upload_quads(stager, nullptr, quads);
  return g;
}

FrontendGeom build_traditional_frontend(const Stager& stager, std::span<const QuadRec> quads,
                                        std::uint32_t width, std::uint32_t height) {
  const auto& device = stager.device();
  const std::array<gpu::ShaderStage, 2> stages{{
      {VK_SHADER_STAGE_VERTEX_BIT, compile(device, "raster/raster_vert.glsl", shaderc_glsl_vertex_shader,
                                           "raster.vert")},
      {VK_SHADER_STAGE_FRAGMENT_BIT, compile(device, "raster/raster_frag.glsl", shaderc_glsl_fragment_shader,
                                             "raster.frag")},
  }};
  // Matches RVert's fields against the vertex shader's declared inputs; a mismatch is fatal.
  const gpu::VertexInput input =
      std::move(gpu::match_vertex_input(*stages[0].module, rvert_fields(), sizeof(RVert))).value_or_fatal();
  VkPipelineInputAssemblyStateCreateInfo ia{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  ia.primitiveRestartEnable = VK_FALSE;
  FrontendGeom g;
  // The vertex path pushes only the matrix, so its push range is one mat4 for the vertex stage.
  g.layout = layout_with_push(device, stages, VK_SHADER_STAGE_VERTEX_BIT, sizeof(glm::mat4));
  g.pipeline = make_graphics_pipeline(fixed_function_state(width, height), stages, g.layout, &input, &ia);
  const std::vector<RVert> verts = expand_quads(quads);
  g.vert_count = static_cast<std::uint32_t>(verts.size());
  // The log counts three vertices per triangle and six per quad.
  std::fprintf(stderr, "[RASTER] traditional front-end (greedy): %u verts, %u tris (%u merged quads), %ux%u\n",
               g.vert_count, g.vert_count / 3, g.vert_count / 6, width, height);
  g.vbuf = upload_verts(stager, nullptr, verts);
  return g;
}

// Right-handed perspective with Vulkan's 0..1 depth. At z = -kNear, z_clip = 0 with w = kNear,
// giving depth 0; at z = -kFar, z_clip = kFar = w, giving depth 1. Because w = -z, the column-2 x
// and y terms shift every point by -2 * off / size in NDC, i.e. by `off` in pixels. For example,
// width 1920 and off.x 0.5 give an NDC shift of -1/1920. Zero sizes are treated as 1.
glm::mat4 projection(float tan_half_fov, float aspect, glm::vec2 off, std::uint32_t width, std::uint32_t height) {
  const float t = tan_half_fov;
  glm::mat4 p(0.0f);
  p[0] = glm::vec4(1.0f / (aspect * t), 0.0f, 0.0f, 0.0f);
  p[1] = glm::vec4(0.0f, 1.0f / t, 0.0f, 0.0f);
  p[2] = glm::vec4(2.0f * off.x / static_cast<float>(std::max(width, 1u)),
                   2.0f * off.y / static_cast<float>(std::max(height, 1u)), kFar / (kNear - kFar), -1.0f);
  p[3] = glm::vec4(0.0f, 0.0f, kNear * kFar / (kNear - kFar), 0.0f);
  return p;
}

glm::mat4 view_matrix(glm::vec3 pos, glm::vec3 forward) {
  // World up is +Y.
  return glm::lookAtRH(pos, pos + forward, glm::vec3(0.0f, 1.0f, 0.0f));
}

}  // namespace raster

RasterFrontend::RasterFrontend(const Stager& stager, std::shared_ptr<gpu::DescriptorAllocator> desc_alloc,
                               const VoxelGrid& grid, std::uint32_t width, std::uint32_t height,
                               bool meshlet_requested)
    : device_(stager.device()), desc_alloc_(std::move(desc_alloc)) {
  // The mesh path needs both the request and the device's mesh-shader extension; otherwise the
  // traditional path is used.
  meshlet_ = meshlet_requested && device_->has_extension(VK_EXT_MESH_SHADER_EXTENSION_NAME);
  // The slice mesh comes first because both front-ends are built from its quads; the targets come
  // last.
  slices_ = raster::SliceMesh::build(grid.voxels, grid.dim, grid.origin);
  const std::vector<raster::QuadRec> quads = slices_.quads();
  geom_ = meshlet_ ? raster::build_meshlet_frontend(stager, quads, width, height)
                   : raster::build_traditional_frontend(stager, quads, width, height);
  make_targets(width, height);
}

void RasterFrontend::make_targets(std::uint32_t width, std::uint32_t height) {
  // Transfer source as well, so the images can be read back and inspected.
  constexpr VkImageUsageFlags kVis = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT |
                                     VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  vis_nrm_ = raster::make_image(device_, raster::kNormalFormat, kVis, width, height);
  vis_pos_ = raster::make_image(device_, raster::kPositionFormat, kVis, width, height);
  depth_ = raster::make_image(device_, raster::kDepthFormat, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, width,
                              height);
}

// Only the images change; the pipelines stay, since the viewport is set dynamically in `record`.
void RasterFrontend::resize(std::uint32_t width, std::uint32_t height) { make_targets(width, height); }

std::size_t RasterFrontend::patch(const Stager& stager, gpu::CommandBuffer& cmd, const VoxelGrid& grid,
                                  std::span<const glm::ivec3> bricks) {
  // Remeshes only the given bricks and returns how many were remeshed; with 0 the GPU buffers and
  // counts stay as they are.
  const std::size_t remeshed = slices_.remesh_bricks(grid.voxels, bricks);
  if (remeshed == 0) return 0;
  const std::vector<raster::QuadRec> quads = slices_.quads();
  // A grid emptied by its moving objects keeps the last mesh: there is
  // nothing to upload, and an empty buffer cannot exist.
  if (quads.empty()) return remeshed;
  if (meshlet_) {
    // The upload is recorded into `cmd`, and the new buffer and count replace the old ones for
    // later draws.
    geom_.quad_buf = raster::upload_quads(stager, &cmd, quads);
    geom_.quad_count = static_cast<std::uint32_t>(quads.size());
    geom_.meshlet_groups = (geom_.quad_count + raster::kQuadsPerGroup - 1) / raster::kQuadsPerGroup;
  } else {
    const std::vector<raster::RVert> verts = raster::expand_quads(quads);
    geom_.vbuf = raster::upload_verts(stager, &cmd, verts);
    geom_.vert_count = static_cast<std::uint32_t>(verts.size());
  }
  return remeshed;
}

void RasterFrontend::record(gpu::CommandBuffer& cmd, const kelvo_core::Camera& camera, glm::vec3 cam_pos,
                            float aspect, glm::vec2 off, std::uint32_t width, std::uint32_t height) {
  // Projection times view; there is no model transform, so vertices are taken as world positions.
  const glm::mat4 mvp = raster::projection(camera.tan_half_fov(), aspect, off, width, height) *
                        raster::view_matrix(cam_pos, camera.basis().forward);

  const std::array<gpu::CommandBuffer::Attachment, 2> colors{{{vis_nrm_, {}}, {vis_pos_, {}}}};
  gpu::CommandBuffer::Attachment depth{depth_, {}};
  // Depth is cleared to 1, the far value of `projection`, so the LESS test keeps the nearest
  // surface.
  depth.clear.depthStencil = {1.0f, 0};
  cmd.begin_rendering(colors, &depth);
  cmd.set_viewport({0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height), 0.0f, 1.0f});
  cmd.bind_graphics_pipeline(geom_.pipeline);
  if (meshlet_) {
    raster::MeshPush push;
    // The column-major matrix is copied as is into the push block.
    std::memcpy(push.mvp, &mvp[0][0], sizeof(push.mvp));
    push.quad_count = geom_.quad_count;
    cmd.push_graphics(&push, sizeof(push));
    const std::array<gpu::DescriptorWrite, 1> writes{gpu::DescriptorWrite::storage_buffer(0, *geom_.quad_buf)};
    // A descriptor set is allocated every call with `quad_buf` at binding 0, so a buffer replaced
    // by `patch` is picked up on the next draw.
    auto set = std::move(desc_alloc_->allocate(geom_.layout->set_layout(0), writes)).value_or_fatal();
    cmd.bind_graphics_descriptor_set(0, std::move(set));
    // `draw_mesh_tasks` returns false when the device cannot draw mesh tasks, and that is fatal.
    if (!cmd.draw_mesh_tasks(geom_.meshlet_groups, 1, 1))
      kelvo::fatal("raster draw", "the device has no mesh-shader support");
  } else {
    cmd.push_graphics(&mvp[0][0], sizeof(glm::mat4));
    cmd.bind_vertex_buffer(0, geom_.vbuf->bytes());
    // One instance of all vertices; a vertex path buffer replaced by `patch` is bound here on the
    // next call.
    cmd.draw(geom_.vert_count, 1, 0, 0);
  }
  cmd.end_rendering();
}

}  // namespace kelvo_render
