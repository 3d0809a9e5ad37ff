// The raster front-end on a small fixture grid: the slice-wise mesh patch
// against a full re-mesh, the projection against the traced primary rays,
// both drawing paths on lavapipe (mesh sizes, vertex layout against the
// shader's inputs, identical visibility images, hits where the traced ray
// lands, normals out of the face each point lies on), and the front-end in
// the render world (holder, bindings, resize).
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <glm/glm.hpp>
#include <glm/gtc/packing.hpp>

#include "render/passes/raster/raster_frontend.hpp"
#include "render/passes/raster/raster_node.hpp"
#include "render/renderer/buffers.hpp"
#include "render/renderer/glsl_pieces.hpp"
#include "render/render_fixture.hpp"

namespace {

using namespace kelvo_render;
using raster::QuadRec;

bool same_quads(const std::vector<QuadRec>& a, const std::vector<QuadRec>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(QuadRec)) == 0);
}

// A 16 x 8 x 16 checkerboard floor of materials 1 and 2 (no two neighbours
// merge, so there are well over 130 quads) under a 3 x 2 x 3 block of 1.
VoxelGrid fixture_grid() {
  kelvo_core::MaterialRegistry reg;
  reg.add(kelvo_core::Material{});
  reg.add(kelvo_core::Material::diffuse(kelvo_core::Color::gray(0.5f)));
  reg.add(kelvo_core::Material::diffuse(kelvo_core::Color::gray(0.8f)));
  VoxelGrid g(glm::ivec3(16, 8, 16), glm::vec3(0.0f), std::move(reg));
  for (int z = 0; z < 16; ++z)
    for (int x = 0; x < 16; ++x) g.voxels[static_cast<std::size_t>(g.index({x, 0, z}))] = 1u + ((x + z) & 1);
  for (int z = 6; z < 9; ++z)
    for (int y = 1; y < 3; ++y)
      for (int x = 6; x < 9; ++x) g.voxels[static_cast<std::size_t>(g.index({x, y, z}))] = 1u;
  return g;
}

TEST(RasterSliceMesh, PatchedSlicesEqualAFullRemesh) {
  VoxelGrid g = fixture_grid();
  raster::SliceMesh m = raster::SliceMesh::build(g.voxels, g.dim, g.origin);
  EXPECT_TRUE(same_quads(m.quads(), raster::greedy_mesh(g.voxels, g.dim, g.origin)));
  EXPECT_EQ(m.remesh_bricks(g.voxels, {}), 0u);

  // Move the block one cell (across a brick border), add a voxel in the last
  // brick of the grid and empty one of the floor.
  for (int z = 6; z < 9; ++z)
    for (int y = 1; y < 3; ++y) {
      g.voxels[static_cast<std::size_t>(g.index({6, y, z}))] = 0u;
      g.voxels[static_cast<std::size_t>(g.index({9, y, z}))] = 1u;
    }
  g.voxels[static_cast<std::size_t>(g.index({15, 7, 15}))] = 2u;
  g.voxels[static_cast<std::size_t>(g.index({0, 0, 0}))] = 0u;
  const std::vector<glm::ivec3> bricks = {{1, 0, 1}, {1, 0, 2}, {2, 0, 1}, {2, 0, 2}, {3, 1, 3}, {0, 0, 0}};
  EXPECT_GT(m.remesh_bricks(g.voxels, bricks), 0u);
  EXPECT_TRUE(same_quads(m.quads(), raster::greedy_mesh(g.voxels, g.dim, g.origin)));
  EXPECT_EQ(m.quad_count(), m.quads().size());
}

TEST(RasterProjection, PixelCentresSampleTheTracedSubPixelPoint) {
  // No offset: column 2 is exactly the depth terms.
  const glm::mat4 p0 = raster::projection(0.5f, 1.5f, glm::vec2(0.0f), 320, 180);
  EXPECT_EQ(p0[2][0], 0.0f);
  EXPECT_EQ(p0[2][1], 0.0f);
  EXPECT_NEAR(p0[2][2], -1.0005003f, 1e-6f);
  EXPECT_EQ(p0[2][3], -1.0f);
  EXPECT_NEAR(p0[3][2], -0.0500250f, 1e-6f);

  // With an offset, the point the primary ray of pixel (px, py) aims at
  // (pix + 0.5 + off, row 0 at the bottom of the view) lands on that pixel's
  // centre in the framebuffer, whose row 0 is where Vulkan puts NDC y = -1.
  kelvo_core::Camera cam;
  cam.yaw = 0.7f;
  cam.pitch = -0.3f;
  const glm::vec3 pos(0.3f, 1.2f, -0.4f);
  const std::uint32_t w = 40, h = 30;
  const float aspect = float(w) / float(h);
  const glm::vec2 off(0.3f, -0.2f);
  const auto b = cam.basis();
  const float t = cam.tan_half_fov();
  const glm::mat4 mvp = raster::projection(t, aspect, off, w, h) * raster::view_matrix(pos, b.forward);
  for (const glm::vec2 pix : {glm::vec2(0, 0), glm::vec2(39, 29), glm::vec2(7, 21)}) {
    const glm::vec2 ndc = (pix + 0.5f + off) / glm::vec2(w, h) * 2.0f - 1.0f;
    const glm::vec3 rd = glm::normalize(b.forward + b.right * (ndc.x * t * aspect) + b.up * (ndc.y * t));
    const glm::vec4 clip = mvp * glm::vec4(pos + 3.0f * rd, 1.0f);
    const glm::vec2 fb = (glm::vec2(clip) / clip.w + 1.0f) * 0.5f * glm::vec2(w, h);
    EXPECT_NEAR(fb.x, pix.x + 0.5f, 1e-3f);
    EXPECT_NEAR(fb.y, pix.y + 0.5f, 1e-3f);
    EXPECT_GT(clip.z / clip.w, 0.0f);
    EXPECT_LT(clip.z / clip.w, 1.0f);
  }
}

// Every drawn pixel's normal is the outward axis of the face its position
// lies on: a solid voxel half a voxel behind the point, none half a voxel in
// front; sky pixels keep the clear's zeros. Points within a hair of a voxel
// edge are not checked. Counts the faces checked by direction: +x, -x, +y,
// -y, +z, -z.
void expect_outward_normals(const VoxelGrid& g, const std::vector<glm::vec4>& pos,
                            const std::vector<glm::vec4>& nrm, std::array<int, 6>& seen) {
  const auto solid = [&](glm::vec3 cell) {
    const glm::ivec3 c(cell);
    return glm::all(glm::greaterThanEqual(c, glm::ivec3(0))) && glm::all(glm::lessThan(c, g.dim)) &&
           g.voxels[static_cast<std::size_t>(g.index(c))] != 0;
  };
  for (std::size_t i = 0; i < pos.size(); ++i) {
    const glm::vec4 n = nrm[i];
    if (pos[i].w == 0.0f) {
      EXPECT_EQ(n, glm::vec4(0.0f)) << "sky pixel " << i;
      continue;
    }
    const glm::vec3 a = glm::abs(glm::vec3(n));
    const int axis = a.x == 1.0f ? 0 : a.y == 1.0f ? 1 : 2;
    if (a.x + a.y + a.z != 1.0f || a[axis] != 1.0f || n.w != 0.0f) {
      ADD_FAILURE() << "pixel " << i << ": normal (" << n.x << ", " << n.y << ", " << n.z << ", " << n.w
                    << ") is not a unit axis";
      continue;
    }
    const glm::vec3 p = glm::vec3(pos[i]) * 16.0f;
    const glm::vec3 frac = p - glm::floor(p);
    bool near_edge = false;
    for (int k = 0; k < 3; ++k) near_edge = near_edge || (k != axis && (frac[k] < 0.02f || frac[k] > 0.98f));
    if (near_edge) continue;
    ++seen[std::size_t(2 * axis + (n[axis] < 0.0f ? 1 : 0))];
    EXPECT_TRUE(solid(glm::floor(p - 0.5f * glm::vec3(n)))) << "pixel " << i << ": no voxel behind the face";
    EXPECT_FALSE(solid(glm::floor(p + 0.5f * glm::vec3(n)))) << "pixel " << i << ": the face is covered";
  }
}

// A device like the renderer's: dynamic rendering always, mesh shading when
// offered (and `with_mesh`).
class RasterGpu : public render_test::RenderTest {
 protected:
  void start(bool with_mesh) {
    setenv("KELVO_VALIDATION", "1", 1);
    gpu::reset_validation_counts();
    instance = std::move(gpu::Instance::create()).value_or_fatal();
    const gpu::DeviceConfig config = gpu_test::draw_config(features, draw, with_mesh);
    device = std::move(gpu::Device::create(instance, config)).value_or_fatal();
  }
  void SetUp() override {}

  static bool mesh_offered() {
    return gpu_test::offers_mesh_shading(std::move(gpu::Instance::create()).value_or_fatal());
  }

  // The pixels of a visibility image as floats: the position image's as
  // they are, the normal image's half floats widened.
  std::vector<glm::vec4> read_vec4(const std::shared_ptr<gpu::Image>& image) {
    const VkExtent2D e = image->extent();
    const bool wide = image->format() == raster::kPositionFormat;
    const VkDeviceSize bytes = VkDeviceSize{e.width} * e.height * (wide ? 16 : 8);
    auto dst = std::move(gpu::Subbuffer<std::byte>::create(device, bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                                           gpu::MemoryUsage::Readback))
                   .value_or_fatal();
    EXPECT_TRUE(gpu::run_one_time(device, [&](gpu::CommandBuffer& c) { c.copy_image_to_buffer(image, dst); }).ok());
    const std::vector<std::byte> raw = dst.read();
    std::vector<glm::vec4> out(std::size_t{e.width} * e.height);
    if (wide) {
      std::memcpy(out.data(), raw.data(), raw.size());
      return out;
    }
    std::vector<std::uint16_t> halves(raw.size() / 2);
    std::memcpy(halves.data(), raw.data(), raw.size());
    for (std::size_t i = 0; i < halves.size(); ++i) out[i / 4][int(i % 4)] = glm::unpackHalf1x16(halves[i]);
    return out;
  }

  gpu_test::DrawFeatures draw;
};

TEST_F(RasterGpu, MeshletRequestOnADeviceWithoutMeshShadingBuildsTheVertexPath) {
  start(false);
  const Stager stager = Stager::create(device);
  const VoxelGrid g = fixture_grid();
  RasterFrontend fe(stager, gpu::DescriptorAllocator::create(device), g, 32, 24, true);
  EXPECT_FALSE(fe.meshlet());
  const std::size_t quads = raster::greedy_mesh(g.voxels, g.dim, g.origin).size();
  EXPECT_EQ(fe.geom().vert_count, 6 * quads);
  EXPECT_EQ(fe.geom().quad_count, 0u);
  EXPECT_EQ(fe.geom().meshlet_groups, 0u);
  EXPECT_TRUE(fe.geom().vbuf.has_value());
  EXPECT_FALSE(fe.geom().quad_buf.has_value());
}

TEST_F(RasterGpu, BothPathsDrawTheSameVisibilityWhereTheTracedRaysLand) {
  if (!mesh_offered()) GTEST_SKIP() << "no VK_EXT_mesh_shader";
  start(true);
  const Stager stager = Stager::create(device);
  const VoxelGrid g = fixture_grid();
  const std::vector<QuadRec> quads = raster::greedy_mesh(g.voxels, g.dim, g.origin);
  ASSERT_GT(quads.size(), 130u);
  ASSERT_NE(quads.size() % raster::kQuadsPerGroup, 0u) << "the last workgroup should be partial";

  // The vertex layout against raster.vert's inputs.
  const auto vs = ShaderSource{std::string(shaders::piece("raster/raster_vert.glsl")), shaderc_glsl_vertex_shader,
                               "raster.vert"}
                      .module(device);
  const auto input = std::move(gpu::match_vertex_input(*vs, raster::rvert_fields(), sizeof(raster::RVert)))
                         .value_or_fatal();
  ASSERT_EQ(input.attributes.size(), 3u);
  const std::array<std::array<std::uint32_t, 3>, 3> want{{{0, VK_FORMAT_R32G32B32_SFLOAT, 0},
                                                          {1, VK_FORMAT_R32G32B32_SFLOAT, 12},
                                                          {2, VK_FORMAT_R32_UINT, 24}}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(input.attributes[i].location, want[i][0]);
    EXPECT_EQ(std::uint32_t(input.attributes[i].format), want[i][1]);
    EXPECT_EQ(input.attributes[i].offset, want[i][2]);
  }
  EXPECT_EQ(input.bindings[0].stride, 28u);

  const std::uint32_t w = 48, h = 32;
  auto alloc = gpu::DescriptorAllocator::create(device);
  RasterFrontend vert(stager, alloc, g, w, h, false);
  RasterFrontend mesh_fe(stager, alloc, g, w, h, true);
  ASSERT_TRUE(mesh_fe.meshlet());
  EXPECT_EQ(vert.geom().vert_count, 6 * quads.size());
  EXPECT_EQ(mesh_fe.geom().quad_count, quads.size());
  EXPECT_EQ(mesh_fe.geom().meshlet_groups, (quads.size() + 63) / 64);
  EXPECT_EQ(mesh_fe.geom().vert_count, 0u);

  kelvo_core::Camera c;
  c.yaw = -1.9f;
  c.pitch = -0.35f;
  const glm::vec3 pos(0.62f, 0.45f, 1.35f);
  const float aspect = float(w) / float(h);
  const glm::vec2 off(0.25f, -0.125f);
  for (RasterFrontend* fe : {&vert, &mesh_fe})
    ASSERT_TRUE(gpu::run_one_time(device, [&](gpu::CommandBuffer& cmd) {
                  fe->record(cmd, c, pos, aspect, off, w, h);
                }).ok());
  const std::vector<glm::vec4> vp = read_vec4(vert.vis_pos());
  const std::vector<glm::vec4> mp = read_vec4(mesh_fe.vis_pos());
  const std::vector<glm::vec4> vn = read_vec4(vert.vis_nrm());
  const std::vector<glm::vec4> mn = read_vec4(mesh_fe.vis_nrm());
  // Same triangles, so the same winners; the interpolated positions may
  // differ in the last bits between the two pipelines, the normals may not.
  for (std::size_t i = 0; i < vp.size(); ++i) {
    EXPECT_EQ(vp[i].w, mp[i].w) << "pixel " << i;
    EXPECT_LT(glm::length(glm::vec3(vp[i]) - glm::vec3(mp[i])), 1e-5f) << "pixel " << i;
    EXPECT_EQ(vn[i], mn[i]) << "pixel " << i;
  }

  // Each path's normals, also with the camera turned about the grid's
  // centre in quarter turns, so that faces of every horizontal direction are
  // drawn.
  std::array<int, 6> faces_seen{};
  expect_outward_normals(g, vp, vn, faces_seen);
  for (int quarter = 1; quarter < 4; ++quarter) {
    const float turn = 1.5707963f * float(quarter);
    kelvo_core::Camera turned = c;
    turned.yaw += turn;
    const glm::vec2 d(pos.x - 0.5f, pos.z - 0.5f);
    const glm::vec3 turned_pos(0.5f + d.x * std::cos(turn) - d.y * std::sin(turn), pos.y,
                               0.5f + d.x * std::sin(turn) + d.y * std::cos(turn));
    for (RasterFrontend* fe : {&vert, &mesh_fe}) {
      ASSERT_TRUE(gpu::run_one_time(device, [&](gpu::CommandBuffer& cmd) {
                    fe->record(cmd, turned, turned_pos, aspect, off, w, h);
                  }).ok());
      expect_outward_normals(g, read_vec4(fe->vis_pos()), read_vec4(fe->vis_nrm()), faces_seen);
    }
  }
  for (int dir : {0, 1, 2, 4, 5}) EXPECT_GT(faces_seen[std::size_t(dir)], 10) << "direction " << dir;

  // Where the traced primary ray meets the floor's top (y = 1/16) away from
  // the block, the image holds that point and the checker's material; rays
  // that miss leave zeros.
  const auto b = c.basis();
  const float t = c.tan_half_fov();
  int floor_hits = 0, misses = 0;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const glm::vec2 ndc = (glm::vec2(x, y) + 0.5f + off) / glm::vec2(w, h) * 2.0f - 1.0f;
      const glm::vec3 rd = glm::normalize(b.forward + b.right * (ndc.x * t * aspect) + b.up * (ndc.y * t));
      const glm::vec4 got = vp[std::size_t{y} * w + x];
      const float s = (1.0f / 16.0f - pos.y) / rd.y;
      const glm::vec3 p = pos + s * rd;
      const bool on_floor = rd.y < 0.0f && p.x > 0.01f && p.x < 0.99f && p.z > 0.01f && p.z < 0.99f;
      // Rays that touch the block (slab test with a margin) are left out.
      const glm::vec3 lo = glm::vec3(6, 1, 6) / 16.0f - 0.01f, hi = glm::vec3(9, 3, 9) / 16.0f + 0.01f;
      const glm::vec3 t0 = (lo - pos) / rd, t1 = (hi - pos) / rd;
      const glm::vec3 tn = glm::min(t0, t1), tf = glm::max(t0, t1);
      const bool clear_of_block =
          std::max(std::max(tn.x, tn.y), tn.z) > std::min(std::min(tf.x, tf.y), tf.z) || std::min(std::min(tf.x, tf.y), tf.z) < 0.0f;
      const glm::vec3 cell = glm::floor(p * 16.0f);
      const glm::vec3 frac = p * 16.0f - cell;
      const bool off_edges = frac.x > 0.05f && frac.x < 0.95f && frac.z > 0.05f && frac.z < 0.95f;
      if (on_floor && clear_of_block && off_edges) {
        ++floor_hits;
        EXPECT_NEAR(got.x, p.x, 2e-3f) << x << "," << y;
        EXPECT_NEAR(got.y, p.y, 2e-3f) << x << "," << y;
        EXPECT_NEAR(got.z, p.z, 2e-3f) << x << "," << y;
        EXPECT_EQ(got.w, float(1 + ((int(cell.x) + int(cell.z)) & 1))) << x << "," << y;
        EXPECT_EQ(vn[std::size_t{y} * w + x], glm::vec4(0.0f, 1.0f, 0.0f, 0.0f)) << x << "," << y;
      }
      const bool misses_grid = rd.y > 0.0f;  // the camera is above everything
      if (misses_grid) {
        ++misses;
        EXPECT_EQ(got, glm::vec4(0.0f)) << x << "," << y;
      }
    }
  EXPECT_GT(floor_hits, 100);
  EXPECT_GT(misses, 0);
}

TEST_F(RasterGpu, TheRenderWorldHoldsBindsAndResizesTheFrontEnd) {
  start(false);
  grid = fixture_grid();
  kelvo_core::RenderConfig off;
  make_app(40, 24, off);
  EXPECT_FALSE(app->world.resource<RasterHolder>().frontend.has_value());
  EXPECT_TRUE(passes::raster_binding_candidates(app->world).empty());
  app.reset();

  kelvo_core::RenderConfig on;
  on.spec.raster = true;
  on.spec.meshlet = true;  // no mesh shading on this device: the vertex path
  make_app(40, 24, on);
  const RasterFrontend& fe = *app->world.resource<RasterHolder>().frontend;
  EXPECT_FALSE(fe.meshlet());
  const auto pipeline = fe.geom().pipeline;
  const BindingCandidates c = passes::raster_binding_candidates(app->world);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].first, 45u);
  EXPECT_EQ(c[0].second.image, fe.vis_nrm());
  EXPECT_EQ(c[1].first, 46u);
  EXPECT_EQ(c[1].second.image, fe.vis_pos());

  buffers::resize_world(app->world, 128, 72);
  const RasterFrontend& r = *app->world.resource<RasterHolder>().frontend;
  for (const auto& img : {r.vis_nrm(), r.vis_pos(), r.depth()}) {
    EXPECT_EQ(img->extent().width, 128u);
    EXPECT_EQ(img->extent().height, 72u);
  }
  EXPECT_EQ(r.geom().pipeline, pipeline) << "a resize keeps the pipeline";

  // A frame at the new size draws and the primary pass reads the images.
  frame(make_image(128, 72));
  EXPECT_EQ(r.vis_pos()->layout(), VK_IMAGE_LAYOUT_GENERAL);

  // Live settings: meshlet flipped on a device without mesh shading keeps the
  // vertex-path front-end; raster off drops it.
  app->world.resource_mut<kelvo_core::SpecConfig>()->meshlet = false;
  raster::apply_setting(app->world);
  ASSERT_TRUE(app->world.resource<RasterHolder>().frontend.has_value());
  EXPECT_EQ(app->world.resource<RasterHolder>().frontend->geom().pipeline, pipeline);
  app->world.resource_mut<kelvo_core::SpecConfig>()->raster = false;
  raster::apply_setting(app->world);
  EXPECT_FALSE(app->world.resource<RasterHolder>().frontend.has_value());
  EXPECT_TRUE(passes::raster_binding_candidates(app->world).empty());
}

}  // namespace
