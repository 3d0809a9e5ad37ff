// Graphics pipelines with dynamic rendering on lavapipe: vertex input matched
// to the shader by name, depth test and back-face culling, pushes, and the
// mesh-shader draw, each read back from a small target.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "platform/gpu/gpu.hpp"
#include "platform/gpu/gpu_fixture.hpp"
#include "shaders/draw_id_frag.h"
#include "shaders/draw_id_mesh.h"
#include "shaders/draw_id_vert.h"

namespace {

// Side of every target in pixels. read() sizes its buffer as kSide * kSide uint32_t, which is 256
// words: one texel of a 4-byte format such as R32_UINT, indexed as y * kSide + x.
constexpr uint32_t kSide = 16;

// The shaders are draw_id.{vert,frag,mesh} beside the SPIR-V headers.
std::shared_ptr<gpu::ShaderModule> module(const std::shared_ptr<gpu::Device>& device, std::span<const uint32_t> spv) {
  return std::move(gpu::ShaderModule::create(device, spv)).value_or_fatal();
}

// Laid out as id at byte 0 and pos at byte 4, 16 bytes with no padding. The offsets 0 and 4 in the
// VertexField lists and the stride sizeof(Vert) depend on this.
struct Vert {
  uint32_t id;
  float pos[3];
};

class Graphics : public gpu_test::GpuTest {
 protected:
  // The validation variable is set and the counts are reset before the instance exists, so
  // instance creation can pick the setting up and only this test's messages are counted.
  void SetUp() override {
    setenv("KELVO_VALIDATION", "1", 1);
    gpu::reset_validation_counts();
    instance = std::move(gpu::Instance::create()).value_or_fatal();
    // Mesh shading when the device offers it; the mesh test skips otherwise.
    has_mesh = gpu_test::offers_mesh_shading(instance);
    const gpu::DeviceConfig config = gpu_test::draw_config(features, draw, has_mesh);
    device = std::move(gpu::Device::create(instance, config)).value_or_fatal();
  }

  // Makes a 16x16 device-local image. Color targets also need TRANSFER_SRC so read() can copy them
  // out.
  std::shared_ptr<gpu::Image> target(VkFormat format, VkImageUsageFlags usage) {
    return std::move(gpu::Image::create(device, {format, {kSide, kSide}, usage, gpu::MemoryUsage::Device}))
        .value_or_fatal();
  }

  // Copies the whole image into a host-readable buffer in a one-time submission. EXPECT_TRUE is
  // used because ASSERT cannot appear in a function that returns a value.
  std::vector<uint32_t> read(const std::shared_ptr<gpu::Image>& image) {
    auto dst = std::move(gpu::Subbuffer<uint32_t>::create(device, kSide * kSide, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                                          gpu::MemoryUsage::Readback))
                   .value_or_fatal();
    EXPECT_TRUE(
        gpu::run_one_time(device, [&](gpu::CommandBuffer& c) { c.copy_image_to_buffer(image, dst.bytes()); }).ok());
    return dst.read();
  }

  // Sets up one R32_UINT color attachment with blending off. With depth, LESS against a clear of
  // 1.0 passes only strictly nearer fragments. Clockwise is front and back faces are culled.
  static gpu::GraphicsState state(bool depth) {
    gpu::GraphicsState s;
    s.color_formats = {VK_FORMAT_R32_UINT};
    if (depth) {
      s.depth_format = VK_FORMAT_D32_SFLOAT;
      s.depth_stencil.depthTestEnable = VK_TRUE;
      s.depth_stencil.depthWriteEnable = VK_TRUE;
      s.depth_stencil.depthCompareOp = VK_COMPARE_OP_LESS;
    }
    s.rasterization.polygonMode = VK_POLYGON_MODE_FILL;
    s.rasterization.cullMode = VK_CULL_MODE_BACK_BIT;
    s.rasterization.frontFace = VK_FRONT_FACE_CLOCKWISE;
    s.rasterization.lineWidth = 1.0f;
    VkPipelineColorBlendAttachmentState blend{};
    blend.colorWriteMask = VK_COLOR_COMPONENT_R_BIT;
    s.blend_attachments = {blend};
    s.viewport = {0.0f, 0.0f, float(kSide), float(kSide), 0.0f, 1.0f};
    s.scissor = {{0, 0}, {kSide, kSide}};
    return s;
  }

  gpu_test::DrawFeatures draw;
  bool has_mesh = false;
};

TEST_F(Graphics, VertexInputIsMatchedByNameAndReportsWhatIsMissing) {
  auto vs = module(device, draw_id_vert_spv);
  // The vertex shader's two inputs are reflected in location order: id at location 0, then pos at
  // location 1.
  ASSERT_EQ(vs->reflection().inputs.size(), 2u);
  EXPECT_EQ(vs->reflection().inputs[0].name, "id");
  EXPECT_EQ(vs->reflection().inputs[1].location, 1u);

  // Fields listed in another order than the locations.
  const std::array<gpu::VertexField, 2> fields{{{"pos", VK_FORMAT_R32G32B32_SFLOAT, 4}, {"id", VK_FORMAT_R32_UINT, 0}}};
  // Matching goes by name, so the result is in location order whatever order the fields are listed
  // in. Attribute 0 is id (R32_UINT) and attribute 1 is pos at offset 4, with stride 16.
  auto input = gpu::match_vertex_input(*vs, fields, sizeof(Vert));
  ASSERT_TRUE(input.ok()) << input.error().message();
  ASSERT_EQ(input->attributes.size(), 2u);
  EXPECT_EQ(input->bindings[0].stride, sizeof(Vert));
  EXPECT_EQ(input->attributes[0].location, 0u);
  EXPECT_EQ(input->attributes[0].format, VK_FORMAT_R32_UINT);
  EXPECT_EQ(input->attributes[1].location, 1u);
  EXPECT_EQ(input->attributes[1].offset, 4u);

  // A shader input with no field fails, and the message names that input.
  const std::array<gpu::VertexField, 1> missing{{{"pos", VK_FORMAT_R32G32B32_SFLOAT, 4}}};
  auto a = gpu::match_vertex_input(*vs, missing, sizeof(Vert));
  ASSERT_FALSE(a.ok());
  EXPECT_NE(a.error().message().find("'id'"), std::string::npos);
  // A field the shader does not read also fails, so the two sides must match exactly.
  const std::array<gpu::VertexField, 3> extra{
      {{"pos", VK_FORMAT_R32G32B32_SFLOAT, 4}, {"id", VK_FORMAT_R32_UINT, 0}, {"uv", VK_FORMAT_R32G32_SFLOAT, 16}}};
  auto b = gpu::match_vertex_input(*vs, extra, sizeof(Vert));
  ASSERT_FALSE(b.ok());
  EXPECT_NE(b.error().message().find("'uv'"), std::string::npos);
}

TEST_F(Graphics, DrawKeepsTheNearerSurfaceAndCullsBackFaces) {
  std::array<gpu::ShaderStage, 2> stages{{{VK_SHADER_STAGE_VERTEX_BIT, module(device, draw_id_vert_spv)},
                                          {VK_SHADER_STAGE_FRAGMENT_BIT,
                                           module(device, draw_id_frag_spv)}}};
  const std::array<gpu::VertexField, 2> fields{{{"id", VK_FORMAT_R32_UINT, 0}, {"pos", VK_FORMAT_R32G32B32_SFLOAT, 4}}};
  auto input = std::move(gpu::match_vertex_input(*stages[0].module, fields, sizeof(Vert))).value_or_fatal();
  // A 16-byte vertex push range, the size of the float[4] pushed in draw. These shaders declare no
  // descriptors, so the layout has no sets.
  auto layout = std::move(gpu::PipelineLayout::create(device, stages, VK_SHADER_STAGE_VERTEX_BIT, 16)).value_or_fatal();
  EXPECT_EQ(layout->set_count(), 0u);
  VkPipelineInputAssemblyStateCreateInfo ia{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  auto pipeline =
      std::move(gpu::GraphicsPipeline::create(layout, stages, state(true), &input, &ia)).value_or_fatal();

  // Full-screen triangles, clockwise on screen (y down): id 1 far, id 2 near
  // but drawn second, id 3 nearest but wound the other way (culled).
  auto tri = [](uint32_t id, float z, bool flip) {
    // The corners (-1,-1), (3,-1), (-1,3) give a long edge x + y = 2 through (1,1), so the
    // triangle covers the whole [-1,1] square. Swapping the last two vertices reverses the
    // winding.
    std::array<Vert, 3> v{{{id, {-1.0f, -1.0f, z}}, {id, {3.0f, -1.0f, z}}, {id, {-1.0f, 3.0f, z}}}};
    if (flip) std::swap(v[1], v[2]);
    return v;
  };
  std::vector<Vert> verts;
  // Id 1 at z 0.5 fills every pixel, then id 2 at z 0.25 passes LESS and replaces it. Id 3 at z
  // 0.1 is back-facing and culled, so every pixel ends as 2.
  for (auto t : {tri(1, 0.5f, false), tri(2, 0.25f, false), tri(3, 0.1f, true)}) verts.insert(verts.end(), t.begin(), t.end());
  // The vertices are staged, then copied into the device-local buffer inside the first submission,
  // before the draw.
  auto staging = gpu::BufferArena::staging(device);
  auto src = std::move(staging->upload<Vert>(verts)).value_or_fatal();
  auto vbuf = std::move(gpu::Subbuffer<Vert>::create(device, verts.size(),
                                                     VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                                     gpu::MemoryUsage::Device))
                  .value_or_fatal();
  auto color = target(VK_FORMAT_R32_UINT, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
  auto depth = target(VK_FORMAT_D32_SFLOAT, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT);

  // `count` vertices moved right by `shift_x`, into targets cleared to 7 and
  // depth 1.
  auto draw = [&](gpu::CommandBuffer& c, float shift_x, uint32_t count) {
    gpu::CommandBuffer::Attachment col{color, {}};
    col.clear.color.uint32[0] = 7;
    gpu::CommandBuffer::Attachment dep{depth, {}};
    dep.clear.depthStencil = {1.0f, 0};
    c.begin_rendering(std::span(&col, 1), &dep);
    c.set_viewport({0.0f, 0.0f, float(kSide), float(kSide), 0.0f, 1.0f});
    c.bind_graphics_pipeline(pipeline);
    const float shift[4] = {shift_x, 0.0f, 0.0f, 0.0f};
    c.push_graphics(shift, sizeof(shift));
    c.bind_vertex_buffer(0, vbuf.bytes());
    c.draw(count);
    c.end_rendering();
  };
  ASSERT_TRUE(gpu::run_one_time(device, [&](gpu::CommandBuffer& c) {
                c.copy_buffer(src.bytes(), vbuf.bytes());
                draw(c, 0.0f, static_cast<uint32_t>(verts.size()));
              }).ok());
  for (uint32_t v : read(color)) ASSERT_EQ(v, 2u);

  // The clear value survives where a shifted draw does not reach: the left
  // edge moves to the middle.
  ASSERT_TRUE(gpu::run_one_time(device, [&](gpu::CommandBuffer& c) { draw(c, 1.0f, 3); }).ok());
  const std::vector<uint32_t> px = read(color);
  EXPECT_EQ(px[0], 7u);
  EXPECT_EQ(px[kSide - 1], 1u);
}

TEST_F(Graphics, MeshShaderDrawReadsItsStorageBufferAndPush) {
  if (!has_mesh) GTEST_SKIP() << "no VK_EXT_mesh_shader";
  std::array<gpu::ShaderStage, 2> stages{{{VK_SHADER_STAGE_MESH_BIT_EXT, module(device, draw_id_mesh_spv)},
                                          {VK_SHADER_STAGE_FRAGMENT_BIT,
                                           module(device, draw_id_frag_spv)}}};
  // A 4-byte mesh push range. The mesh shader's storage buffer yields one set, whose binding 0 is
  // visible to the mesh stage alone.
  auto layout = std::move(gpu::PipelineLayout::create(device, stages, VK_SHADER_STAGE_MESH_BIT_EXT, 4)).value_or_fatal();
  ASSERT_EQ(layout->set_count(), 1u);
  ASSERT_NE(layout->set_layout(0)->find(0), nullptr);
  EXPECT_EQ(layout->set_layout(0)->find(0)->stageFlags, VkShaderStageFlags(VK_SHADER_STAGE_MESH_BIT_EXT));
  // A mesh pipeline takes no vertex input or input assembly. There is no depth either:
  // state(false) here, and no depth attachment below.
  auto pipeline = std::move(gpu::GraphicsPipeline::create(layout, stages, state(false), nullptr, nullptr))
                      .value_or_fatal();

  // The left half of the target, clockwise on screen.
  const std::vector<float> corners = {-1, -1, 0, 1, 0, -1, 0, 1, 0, 1, 0, 1, -1, 1, 0, 1};
  auto staging = gpu::BufferArena::staging(device);
  auto src = std::move(staging->upload<float>(corners)).value_or_fatal();
  auto buf = std::move(gpu::Subbuffer<float>::create(device, corners.size(),
                                                     VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                                     gpu::MemoryUsage::Device))
                 .value_or_fatal();
  auto alloc = gpu::DescriptorAllocator::create(device);
  const std::array<gpu::DescriptorWrite, 1> writes{gpu::DescriptorWrite::storage_buffer(0, buf)};
  auto set = std::move(alloc->allocate(layout->set_layout(0), writes)).value_or_fatal();
  auto color = target(VK_FORMAT_R32_UINT, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
  bool drawn = false;
  ASSERT_TRUE(gpu::run_one_time(device, [&](gpu::CommandBuffer& c) {
                c.copy_buffer(src.bytes(), buf.bytes());
                // The clear value is zero-initialized, so uncovered pixels read 0.
                gpu::CommandBuffer::Attachment col{color, {}};
                c.begin_rendering(std::span(&col, 1), nullptr);
                c.set_viewport({0.0f, 0.0f, float(kSide), float(kSide), 0.0f, 1.0f});
                c.bind_graphics_pipeline(pipeline);
                const uint32_t value = 42;
                c.push_graphics(&value, 4);
                c.bind_graphics_descriptor_set(0, set);
                drawn = c.draw_mesh_tasks(1);
                c.end_rendering();
              }).ok());
  EXPECT_TRUE(drawn);
  const std::vector<uint32_t> px = read(color);
  // Column 0 of each row is in the covered left half and must hold the pushed 42. Column 15 is in
  // the right half and keeps the clear value 0.
  for (uint32_t y = 0; y < kSide; ++y) {
    EXPECT_EQ(px[y * kSide], 42u);
    EXPECT_EQ(px[y * kSide + kSide - 1], 0u);
  }
}

}  // namespace
