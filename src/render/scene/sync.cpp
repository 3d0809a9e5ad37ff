/*
 * Each frame, takes the grid and the lights out of the frame input, records into the frame's
 * command buffer the voxel row copies of the dirty bricks, the occupancy word and leap-size fills,
 * the light re-uploads and the caustic aim update, and returns both to the frame input before it
 * leaves. The host copies of the three occupancy levels are updated first and the leap sizes are
 * then derived from them, so that order must hold. Replaced acceleration structures move into
 * DynamicState's retiring list and are dropped by prune three frames later.
 */
#include "render/scene/sync.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <utility>

#include "core/render_config.hpp"
#include "platform/fatal.hpp"
#include "render/passes/gi/gi_state.hpp"
#include "render/passes/masks/masks.hpp"
#include "render/renderer/buffers.hpp"
#include "render/renderer/core_resources.hpp"
#include "render/renderer/frame.hpp"
#include "render/scene/accel_build.hpp"
#include "render/scene/leap_size.hpp"
#include "render/scene/light.hpp"
#include "render/scene/scene_gpu.hpp"
#include "render/scene/scene_pack.hpp"

namespace kelvo_render {

namespace {

// Transfer source too, like the start-up upload, so the scene stays readable.
constexpr VkBufferUsageFlags kSceneUsage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT;

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Linear index with x varying fastest: for d = (8, 4, 2) and c = (1, 2, 1) it gives 1 + 8 * (2 + 4
// * 1) = 49. It does no bounds check; callers first test `inside`.
std::uint32_t idx(glm::ivec3 c, glm::ivec3 d) {
  return static_cast<std::uint32_t>(c.x + d.x * (c.y + d.y * c.z));
}

bool inside(glm::ivec3 c, glm::ivec3 d) {
  return c.x >= 0 && c.y >= 0 && c.z >= 0 && c.x < d.x && c.y < d.y && c.z < d.z;
}

// Whether any value in the 4x4x4 block of `src` (dims d) under parent cell p
// is non-zero; the block is clamped to d.
bool any_in_block(std::span<const std::uint32_t> src, glm::ivec3 d, glm::ivec3 p) {
  // For p = (1, 0, 0) in dims (6, 4, 4) the block runs from (4, 0, 0) to the clamped (6, 4, 4), a
  // block only two cells wide.
  const glm::ivec3 lo = p * kBrickEdge;
  const glm::ivec3 hi = glm::min(lo + kBrickEdge, d);
  for (int z = lo.z; z < hi.z; ++z)
    for (int y = lo.y; y < hi.y; ++y)
      for (int x = lo.x; x < hi.x; ++x)
        if (src[idx({x, y, z}, d)] != 0) return true;
  return false;
}

// A linear search that keeps the order in which each coordinate was first seen.
void push_unique(std::vector<glm::ivec3>& v, glm::ivec3 c) {
  if (std::find(v.begin(), v.end(), c) == v.end()) v.push_back(c);
}

}  // namespace

DynamicState DynamicState::create(const std::shared_ptr<gpu::Device>& device) {
  const glm::vec4 zero(0.0f);
  DynamicState s;
  // One zero vec4 keeps binding 57 bound before any instance exists.
  s.obb_buf = buffers::make_dyn_buf(device, std::span<const glm::vec4>(&zero, 1));
  return s;
}

void DynamicState::update_motion_vectors(const std::shared_ptr<gpu::Device>& device, const VoxelGrid& grid) {
  std::vector<glm::vec4> boxes = grid.dyn_obbs();
  // Three vec4 per instance; a trailing partial group is not counted.
  const auto n = static_cast<std::uint32_t>(boxes.size() / 3);
  // A new buffer is made whenever there are instances now or there were last frame, so going from
  // some instances to none still replaces the old boxes with one zero vec4.
  if (count != 0 || n != 0) {
    if (boxes.empty()) boxes.emplace_back(0.0f);
    // A fresh buffer each time: the previous frame may still read the old one.
    obb_buf = buffers::make_dyn_buf(device, boxes);
  }
  count = n;
}

void DynamicState::prune(std::uint32_t frame) {
  // Unsigned subtraction wraps, so an entry retired at frame 0xFFFFFFFF is still kept at frame 1
  // (difference 2). An entry retired at frame 5 survives frames 5 to 7 and is erased at frame 8.
  std::erase_if(retiring_accel, [frame](const RetiredAccel& r) { return frame - r.frame > 2u; });
}

namespace sync {

VoxelRows voxel_rows(const VoxelGrid& grid, std::span<const glm::ivec3> bricks) {
  VoxelRows out;
  const glm::ivec3 d1 = grid::brick_dims(grid.dim);
  // Each in-grid brick yields one copy region per (y, z) row, so a full brick gives 16 rows of 4
  // cells.
  for (const glm::ivec3 b : bricks) {
    if (!inside(b, d1)) continue;
    const glm::ivec3 lo = b * kBrickEdge;
    const glm::ivec3 hi = glm::min(lo + kBrickEdge, grid.dim);
    for (int z = lo.z; z < hi.z; ++z)
      for (int y = lo.y; y < hi.y; ++y) {
        if (hi.x <= lo.x) continue;
        const auto start = static_cast<std::size_t>(grid::lin_index(grid.dim, lo.x, y, z));
        const auto len = static_cast<std::size_t>(hi.x - lo.x);
        // The source offset is taken before the insert, so each region reads the handles it
        // appends; the destination offset is start * 4 because each cell is one 32-bit handle.
        const VkDeviceSize src = out.data.size() * 4;
        out.data.insert(out.data.end(), grid.voxels.begin() + start, grid.voxels.begin() + start + len);
        out.regions.push_back(VkBufferCopy{src, start * 4, len * 4});
      }
  }
  return out;
}

OccUpdate update_occupancy(const VoxelGrid& grid, std::span<const glm::ivec3> bricks,
                           std::vector<std::uint32_t>& occ1, std::vector<std::uint32_t>& occ2,
                           std::vector<std::uint32_t>& occ3) {
  const glm::ivec3 d1 = grid::brick_dims(grid.dim);
  const glm::ivec3 d2 = grid::brick_dims(d1);
  const glm::ivec3 d3 = grid::brick_dims(d2);
  auto cells = [](glm::ivec3 d) { return static_cast<std::size_t>(d.x) * d.y * d.z; };
  // The host copies must already have the sizes of the three levels; a size mismatch stops the
  // program here, before any index is used.
  if (occ1.size() != cells(d1) || occ2.size() != cells(d2) || occ3.size() != cells(d3))
    kelvo::fatal("sync occupancy", "host occupancy does not match the grid");

  OccUpdate out;
  std::vector<glm::ivec3> l2;
  for (const glm::ivec3 b : bricks) {
    if (!inside(b, d1)) continue;
    // The level-1 value is recomputed from the voxels themselves, and an unchanged value is
    // skipped, so a brick edited without changing emptiness adds nothing above it.
    const std::uint32_t v = any_in_block(grid.voxels, grid.dim, b) ? 1u : 0u;
    const std::uint32_t i = idx(b, d1);
    if (occ1[i] == v) continue;
    occ1[i] = v;
    out.fills.push_back({1, i, v});
    out.flip = true;
    // The parent level-2 cell is the brick coordinate divided by the block edge; coordinates are
    // non-negative here, so the division does not round toward a neighbour.
    push_unique(l2, b / kBrickEdge);
  }
  std::vector<glm::ivec3> l3;
  for (const glm::ivec3 c2 : l2) {
    // Reads occ1 after the loop above has updated it, which is why the levels are walked from 1 up
    // to 3.
    const std::uint32_t v = any_in_block(occ1, d1, c2) ? 1u : 0u;
    const std::uint32_t i = idx(c2, d2);
    if (occ2[i] == v) continue;
    occ2[i] = v;
    out.fills.push_back({2, i, v});
    push_unique(l3, c2 / kBrickEdge);
  }
  for (const glm::ivec3 c3 : l3) {
    const std::uint32_t v = any_in_block(occ2, d2, c3) ? 1u : 0u;
    const std::uint32_t i = idx(c3, d3);
    if (occ3[i] == v) continue;
    occ3[i] = v;
    out.fills.push_back({3, i, v});
  }
  return out;
}

namespace {

// Brings the scene's leap sizes (host copy) in line with its pyramid after
// `occ` changed it, returning the words to write on the device.
std::vector<leap_size::Run> update_leap_sizes(const VoxelGrid& grid, const OccUpdate& occ, SceneGpu& scene) {
  // With no changed word there is nothing to derive, and leap_cpu stays as it was.
  if (occ.fills.empty()) return {};
  std::vector<leap_size::ChangedCell> changed;
  changed.reserve(occ.fills.size());
  for (const OccFill& f : occ.fills) changed.push_back({f.level, f.index});
  // The pyramid views the host copies that update_occupancy has just changed, so this must run
  // after it.
  const leap_size::Pyramid p{scene.occ1_cpu, scene.occ2_cpu, scene.occ3_cpu, grid::brick_dims(grid.dim)};
  return leap_size::update(p, changed, scene.leap_cpu);
}

}  // namespace

BindingCandidates dyn_binding_candidates(const ecs::World& world) {
  BindingCandidates out;
  out.emplace_back(57, gpu::DescriptorWrite::storage_buffer(57, world.resource<DynamicState>().obb_buf));
  return out;
}

// Nothing returned early skips put_back: both exits move the grid, the lights and the command
// context back where they came from.
void sys_sync_scene(ecs::World& world) {
  std::optional<VoxelGrid> grid_opt;
  std::optional<LightState> lights_opt;
  {
    FrameInput& in = world.resource_mut<FrameInput>().bypass_change_detection();
    if (!in.grid) kelvo::fatal("grid present during render");
    if (!in.lights) kelvo::fatal("lights present during render");
    grid_opt = std::move(in.grid);
    lights_opt = std::move(in.lights);
    // Moving from a std::optional leaves it holding a moved-from value, so the explicit reset
    // empties it.
    in.grid.reset();
    in.lights.reset();
  }
  VoxelGrid& grid = *grid_opt;
  LightState& lights = *lights_opt;
  const Clock::time_point t0 = Clock::now();
  const RenderDevice& rd = world.resource<RenderDevice>();
  const std::uint32_t frame = world.resource<EngineContext>().frame;
  const kelvo_core::TimingConfig* timing = world.get_resource<kelvo_core::TimingConfig>();
  const bool gpu_timing = timing && timing->gpu_timing;
  std::optional<RenderContext> ctx = std::move(world.resource_mut<FrameCmd>().bypass_change_detection().ctx);
  // Same take-and-reset as for the grid, so the context is held only here until put_back.
  world.resource_mut<FrameCmd>().bypass_change_detection().ctx.reset();
  if (!ctx) kelvo::fatal("frame command context missing");

  // Everything taken out goes back the same way on both exits.
  auto put_back = [&] {
    world.resource_mut<FrameCmd>().bypass_change_detection().ctx = std::move(ctx);
    FrameInput& in = world.resource_mut<FrameInput>().bypass_change_detection();
    // The lights' dirty flag is cleared on every exit, so a light change is acted on in exactly
    // one frame.
    lights.dirty = false;
    in.grid = std::move(grid_opt);
    in.lights = std::move(lights_opt);
  };

  DynamicState& dyn = world.resource_mut<DynamicState>().write();
  // The instance boxes are refreshed every frame, before the dirty check, so motion data stays
  // current even when the voxels and lights do not change.
  dyn.update_motion_vectors(rd.device, grid);

  const std::vector<glm::ivec3> bricks = grid::take_dirty(grid);
  const bool lights_dirty = lights.dirty;
  // With nothing dirty no buffer work is recorded, but retired structures are still pruned so they
  // do not outlive their three frames.
  if (bricks.empty() && !lights_dirty) {
    dyn.prune(frame);
    put_back();
    return;
  }

  // Runs at most once per DynamicState, and only when GPU timing is on; it times a surface-list
  // build that is only measured and then discarded.
  if (gpu_timing && !dyn.gi_surf_rebuild_logged) {
    // What rebuilding the cache's surface list for every change would cost;
    // the cache keeps the list made at start-up.
    const Clock::time_point ts = Clock::now();
    const std::size_t surface = gi::build_gi_surface_list(grid).size();
    std::fprintf(stderr,
                 "[dyn] full gi-surface rebuild would cost %.3f ms (%zu surface voxels) — v1 keeps the static "
                 "list (see sync_scene)\n",
                 ms_since(ts), surface);
    dyn.gi_surf_rebuild_logged = true;
  }

  SceneGpu& scene = world.resource_mut<SceneGpu>().write();
  gpu::CommandBuffer& cmd = *ctx->cmd;

  const VoxelRows rows = voxel_rows(grid, bricks);
  // Voxel rows, occupancy fills, leap fills and the cache clear are all recorded into the same
  // frame command buffer, ahead of the passes that read them.
  rd.stager.update_regions(cmd, scene.voxel_buf, rows.data, rows.regions);

  const OccUpdate occ = update_occupancy(grid, bricks, scene.occ1_cpu, scene.occ2_cpu, scene.occ3_cpu);
  for (const OccFill& f : occ.fills) {
    // Each fill writes exactly one 32-bit word of the level it names.
    const gpu::Subbuffer<std::uint32_t>& level = f.level == 1 ? scene.occ1 : f.level == 2 ? scene.occ2 : scene.occ3;
    cmd.fill_buffer(level.slice(f.index, 1).bytes(), f.value);
  }
  // Leap-size runs are derived from the host pyramid that update_occupancy has just changed, so
  // they match the occupancy fills recorded above.
  for (const leap_size::Run& r : update_leap_sizes(grid, occ, scene))
    cmd.fill_buffer(scene.leap.slice(r.first, r.count).bytes(), r.value);

  gi::record_cache_clear(world, cmd, grid, bricks);

  // A moving glass object moves the aim too, lights changed or not; only
  // changes that touch glass or the aim sphere pay for the full rescan.
  if (lights_dirty || light::aim_may_change(grid, bricks, scene.caustic_aim)) {
    scene.caustic_aim = light::caustic_aim(grid);
    lights.caustic_aim = scene.caustic_aim;
  }
  if (lights_dirty) {
    // Fresh buffers replace the old ones; the binding candidates bind whatever SceneGpu holds at
    // the next dispatch.
    scene.proxy_buf = buffers::upload<glm::vec4>(rd.stager, cmd, scene_pack::proxy_data(lights), kSceneUsage);
    scene.proxy_cdf_buf = rd.stager.upload_into<float>(cmd, kSceneUsage, scene_pack::proxy_cdf(lights));
    scene.proxy_meta = scene_pack::proxy_meta(lights);
    // The count comes from the real lights, not the padded buffer, so zero lights give 0 even
    // though proxy_buf holds two zero vec4.
    scene.proxy_count = static_cast<std::int32_t>(lights.nee_lights.size());
    // Every chosen light gets its slot afresh, so no slot keeps the history
    // of a light that moved or changed.
    if (world.contains_resource<MaskState>()) world.resource_mut<MaskState>().write().slot = kInitialSlots;
  }

  const Clock::time_point t1 = Clock::now();
  // With no occupied brick left there is nothing to build over (an empty
  // bottom level is invalid); the old structures then only lead into bricks
  // whose occupancy and voxels are already empty, so they stay.
  const bool any_brick = std::any_of(scene.occ1_cpu.begin(), scene.occ1_cpu.end(), [](auto v) { return v != 0; });
  if (occ.flip && any_brick) {
    accel::SceneAccel a = accel::build_scene_tlas_occ(rd.device, rd.stager, grid, scene.occ1_cpu);
    // The replaced pair is tagged with this frame, and prune below keeps it for this frame and the
    // two after.
    dyn.retiring_accel.push_back({frame, std::move(scene.tlas), std::move(scene.blas)});
    scene.tlas = std::move(a.tlas);
    scene.blas = std::move(a.blas);
    // The brick list is swapped together with the structures, because blas primitive i is looked
    // up through brick_buf at index i.
    scene.brick_buf = std::move(a.brick_buf);
  }
  const double tlas_ms = ms_since(t1);

  dyn.prune(frame);
  const double total_ms = ms_since(t0);
  if (frame % 40 == 0 && gpu_timing && occ.flip)
    std::fprintf(stderr, "[dyn] sync CPU %.3f ms (of which tlas rebuild %.3f ms)\n", total_ms, tlas_ms);
  // The first measured frame seeds the average; after that, for example, an average of 2.0 ms and
  // a frame of 4.0 ms give 0.9 * 2.0 + 0.1 * 4.0 = 2.2 ms. Only frames that had dirty bricks or
  // lights reach this line.
  dyn.sync_ms_ema = dyn.sync_ms_ema == 0.0 ? total_ms : 0.9 * dyn.sync_ms_ema + 0.1 * total_ms;
  // Prints only when a hundredth frame also had dirty work, since clean frames return above.
  if (frame % 100 == 0 && gpu_timing)
    std::fprintf(stderr, "[dyn] CPU sync %.3f ms (EMA)  bricks=%zu lights=%s occ_flip=%s dyn_instances=%u\n",
                 dyn.sync_ms_ema, bricks.size(), lights_dirty ? "true" : "false", occ.flip ? "true" : "false",
                 dyn.count);
  put_back();
}

}  // namespace sync
}  // namespace kelvo_render
