/*
 * Uploads the scene into GPU storage buffers inside one init command buffer. It covers voxels,
 * packed lights and their power sums, the material table, blue noise, the three occupancy levels,
 * the leap sizes and the acceleration structures. The occupancy levels and leap sizes also stay on
 * the host in `SceneGpu`, in the form `leap_size::update` edits in place. `install` builds the
 * resource, inserts it into the render world and registers `scene_binding_candidates`. That
 * function pairs each buffer with its fixed binding number for descriptor writes.
 */
#include "render/scene/scene_gpu.hpp"

#include <cstdio>

#include "platform/fatal.hpp"
#include "render/renderer/buffers.hpp"
#include "render/renderer/render_app.hpp"
#include "render/scene/blue_noise.hpp"
#include "render/scene/leap_size.hpp"

namespace kelvo_render {

namespace {
// Transfer source too, so captures and tests can read the scene back.
constexpr VkBufferUsageFlags kSceneUsage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
}  // namespace

SceneGpu SceneGpu::build(const std::shared_ptr<gpu::Device>& device, const Stager& stager, gpu::CommandBuffer& init,
                         const VoxelGrid& grid, const LightState& lights, std::int32_t nee_det, bool traversal_rq) {
  // A grid without cells has nothing to upload; say why rather than failing
  // on the first empty upload.
  if (grid.dim.x < 1 || grid.dim.y < 1 || grid.dim.z < 1) kelvo::fatal("grid has no occupied bricks");

  SceneGpu s;
  s.voxel_buf = stager.upload_into<std::uint32_t>(init, kSceneUsage, grid.voxels);

  s.proxy_buf = stager.upload_into<glm::vec4>(init, kSceneUsage, scene_pack::proxy_data(lights));
  s.proxy_meta = scene_pack::proxy_meta(lights);
  s.proxy_cdf_buf = stager.upload_into<float>(init, kSceneUsage, scene_pack::proxy_cdf(lights));
  // Prints one summary line about the lights to stderr at each build.
  std::fprintf(stderr, "%s\n",
               scene_pack::light_line(lights.nee_lights.size(), nee_det, lights.caustic_aim).c_str());

  s.mat_buf = stager.upload_into<glm::vec4>(init, kSceneUsage, scene_pack::material_table(grid.materials));
  s.stbn_buf = stager.upload_into<float>(init, kSceneUsage, buffers::blue_noise_stbn(scene_gpu::kStbnSize));

  // One pyramid serves both the uploads and the brick list.
  OccupancyPyramid occ = grid.occupancy_pyramid();
  s.occ1 = stager.upload_into<std::uint32_t>(init, kSceneUsage, occ.level1);
  s.occ2 = stager.upload_into<std::uint32_t>(init, kSceneUsage, occ.level2);
  s.occ3 = stager.upload_into<std::uint32_t>(init, kSceneUsage, occ.level3);
  // `view` only holds spans over occ's vectors, so the leap sizes must be built before the levels
  // are moved out below.
  s.leap_cpu = leap_size::build(leap_size::view(occ));
  s.leap = stager.upload_into<std::uint32_t>(init, kSceneUsage, s.leap_cpu);
  s.occ1_cpu = std::move(occ.level1);
  s.occ2_cpu = std::move(occ.level2);
  s.occ3_cpu = std::move(occ.level3);

  // Reads the member `occ1_cpu`, because `occ.level1` has already been moved from.
  accel::SceneAccel a = accel::build_scene_tlas_occ(device, stager, grid, s.occ1_cpu);
  s.tlas = std::move(a.tlas);
  s.blas = std::move(a.blas);
  s.brick_buf = std::move(a.brick_buf);

  s.proxy_count = static_cast<std::int32_t>(lights.nee_lights.size());
  s.caustic_aim = lights.caustic_aim;
  s.traversal_rq = traversal_rq;
  return s;
}

namespace scene_gpu {

// Each pair's first number repeats the binding of its write. The reserve matches the eleven
// entries.
BindingCandidates scene_binding_candidates(const ecs::World& world) {
  const SceneGpu& s = world.resource<SceneGpu>();
  using W = gpu::DescriptorWrite;
  BindingCandidates out;
  out.reserve(11);
  out.emplace_back(1, W::storage_buffer(1, s.voxel_buf));
  out.emplace_back(2, W::storage_buffer(2, s.proxy_buf));
  out.emplace_back(3, W::storage_buffer(3, s.mat_buf));
  out.emplace_back(23, W::storage_buffer(23, s.occ1));
  out.emplace_back(24, W::storage_buffer(24, s.occ2));
  out.emplace_back(25, W::storage_buffer(25, s.occ3));
  out.emplace_back(35, W::storage_buffer(35, s.proxy_cdf_buf));
  out.emplace_back(36, W::acceleration_structure(36, s.tlas));
  out.emplace_back(37, W::storage_buffer(37, s.brick_buf));
  out.emplace_back(39, W::storage_buffer(39, s.stbn_buf));
  out.emplace_back(75, W::storage_buffer(75, s.leap));
  return out;
}

void install(RenderApp& app, const VoxelGrid& grid, const LightState& lights, std::int32_t nee_det,
             bool traversal_rq) {
  const RenderDevice& rd = app.world.resource<RenderDevice>();
  // `buffers::with_init` supplies the command buffer that every upload in `build` records into.
  SceneGpu scene = buffers::with_init(rd, [&](gpu::CommandBuffer& init) {
    return SceneGpu::build(rd.device, rd.stager, init, grid, lights, nee_det, traversal_rq);
  });
  // Inserted before the contributor is registered, because `scene_binding_candidates` looks up the
  // SceneGpu resource.
  app.world.insert_resource(std::move(scene));
  app.add_contributor(&scene_binding_candidates);
}

}  // namespace scene_gpu
}  // namespace kelvo_render
