/*
 * Checks how scene edits reach the device. The first tests run pure host helpers: `voxel_rows`
 * turns dirty bricks into packed buffer-copy regions, `update_occupancy` patches the host
 * occupancy pyramid in place and reports fills and a flip, and `DynamicState::prune` drops retired
 * acceleration structures by frame age. The fixture tests then edit the grid, lights or instances,
 * run one frame and read device buffers back to compare them with a freshly computed pyramid, leap
 * sizes and voxel array. `set_voxel` is the only edit path that marks a brick dirty, and the next
 * frame drains that set.
 */
#include "render/scene/sync.hpp"

#include <gtest/gtest.h>

#include <random>
#include <regex>

#include "render/renderer/frame.hpp"
#include "render/scene/leap_size.hpp"
#include "render/scene/light.hpp"
#include "render/scene/scene_gpu.hpp"
#include "render/render_fixture.hpp"

namespace {

using namespace kelvo_render;
using kelvo_core::MaterialHandle;
using kelvo_core::Model;

// Material 0 is the default entry and material 1 a half-gray diffuse, so a voxel value of 1 is
// solid and 0 is empty; the origin is zero.
VoxelGrid grid_of(glm::ivec3 dim) {
  kelvo_core::MaterialRegistry reg;
  reg.add(kelvo_core::Material{});
  reg.add(kelvo_core::Material::diffuse(kelvo_core::Color::gray(0.5f)));
  return VoxelGrid(dim, glm::vec3(0.0f), std::move(reg));
}

// --- voxel rows ----------------------------------------------------------------

TEST(SyncVoxelRows, RowsOfEachBrickClampedToTheGrid) {
  // `rows` is the expected number of copy regions and `row_len` the number of 32-bit voxels in
  // each one.
  struct Case {
    const char* name;
    glm::ivec3 dim;
    glm::ivec3 brick;
    std::size_t rows;
    std::uint32_t row_len;
  };
  // With 4-voxel bricks, interior brick (1,1,1) of an 8^3 grid gives 4 y rows times 4 z slices, so
  // 16 rows of 4. In a 6x5x7 grid the same brick covers x 4..5, y 4 and z 4..6, so 1*3 rows of 2.
  // A brick starting at x = 8, or at a negative index, gives no rows.
  const Case cases[] = {
      {"interior brick", {8, 8, 8}, {1, 1, 1}, 16, 4},
      {"boundary brick of a 6x5x7 grid", {6, 5, 7}, {1, 1, 1}, 1 * 3, 2},
      {"brick beyond the brick grid", {8, 8, 8}, {2, 0, 0}, 0, 0},
      {"negative brick", {8, 8, 8}, {-1, 0, 0}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VoxelGrid g = grid_of(c.dim);
    // Each voxel gets a distinct non-zero value, so a region copied from the wrong place cannot
    // match by chance.
    for (std::size_t i = 0; i < g.voxels.size(); ++i) g.voxels[i] = static_cast<std::uint32_t>(i + 100);
    const glm::ivec3 bricks[] = {c.brick};
    const sync::VoxelRows r = sync::voxel_rows(g, bricks);
    ASSERT_EQ(r.regions.size(), c.rows);
    ASSERT_EQ(r.data.size(), c.rows * c.row_len);
    // Regions are packed back to back in `data`, so each srcOffset must equal the sum of the sizes
    // before it.
    VkDeviceSize src = 0;
    for (const VkBufferCopy& reg : r.regions) {
      EXPECT_EQ(reg.srcOffset, src);
      // Offsets and sizes are in bytes: four per uint32 voxel.
      EXPECT_EQ(reg.size, c.row_len * 4u);
      EXPECT_EQ(reg.dstOffset % 4, 0u);
      // Applying the row reproduces the grid's values at the destination.
      for (std::uint32_t k = 0; k < c.row_len; ++k)
        EXPECT_EQ(r.data[reg.srcOffset / 4 + k], g.voxels[reg.dstOffset / 4 + k]);
      // `dstOffset / 4` is the linear cell index with x fastest, so its remainder by `dim.x` is
      // the row's first column, which must be the brick's first column.
      const std::size_t cell = reg.dstOffset / 4;
      const int x = static_cast<int>(cell % c.dim.x);
      EXPECT_EQ(x, c.brick.x * 4);
      src += reg.size;
    }
  }
}

// In an 8x4x8 grid each brick has 4 y rows times 4 z slices, so two bricks give 32 regions. Brick
// (1,0,1) comes first because it was listed first, starting at cell (4,0,4). Brick (0,0,0) starts
// at region 16, with 16 rows of 16 bytes before it in the data, so its srcOffset is 256.
TEST(SyncVoxelRows, SeveralBricksAppendInDrainedOrder) {
  VoxelGrid g = grid_of({8, 4, 8});
  const glm::ivec3 bricks[] = {{1, 0, 1}, {0, 0, 0}};
  const sync::VoxelRows r = sync::voxel_rows(g, bricks);
  ASSERT_EQ(r.regions.size(), 32u);
  EXPECT_EQ(r.regions[0].dstOffset, 4u * static_cast<VkDeviceSize>(grid::lin_index(g.dim, 4, 0, 4)));
  EXPECT_EQ(r.regions[16].dstOffset, 0u);
  EXPECT_EQ(r.regions[16].srcOffset, 16u * 16u);
}

// --- occupancy -----------------------------------------------------------------

// After any sequence of edits whose bricks are passed as dirty, the host copies
// equal the pyramid computed from scratch, and a flip is reported exactly when
// level 1 changed.
TEST(SyncOccupancy, HostCopiesFollowRandomEditsLikeAFreshPyramid) {
  // 72 cells: level 1 is 18 wide, level 2 is 5, level 3 is 2, so upper levels
  // have several cells and partial blocks.
  VoxelGrid g = grid_of({72, 9, 40});
  // The host pyramid starts equal to the grid and is then patched only by `update_occupancy`,
  // never rebuilt.
  OccupancyPyramid host = g.occupancy_pyramid();
  // A fixed seed keeps the 300 steps repeatable.
  std::mt19937 rng(7);
  for (int step = 0; step < 300; ++step) {
    std::vector<glm::ivec3> bricks;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      const glm::ivec3 c(rng() % g.dim.x, rng() % g.dim.y, rng() % g.dim.z);
      // About one edit in three writes material 1, so bricks both fill and empty. A step may hit
      // the same cell or brick twice, so duplicate dirty bricks are covered too.
      g.voxels[g.index(c)] = (rng() % 3 == 0) ? 1u : 0u;
      bricks.push_back(grid::brick_of(c));
    }
    // Level 1 is copied first, so the flip flag can be checked against whether level 1 actually
    // changed.
    const std::vector<std::uint32_t> before = host.level1;
    const sync::OccUpdate u = sync::update_occupancy(g, bricks, host.level1, host.level2, host.level3);
    const OccupancyPyramid fresh = g.occupancy_pyramid();
    ASSERT_EQ(host.level1, fresh.level1) << "step " << step;
    ASSERT_EQ(host.level2, fresh.level2) << "step " << step;
    ASSERT_EQ(host.level3, fresh.level3) << "step " << step;
    EXPECT_EQ(u.flip, before != host.level1);
    // Each fill names a level (1 to 3), a cell index and the value now stored there; it must agree
    // with the patched host copy.
    for (const sync::OccFill& f : u.fills) {
      const auto& lvl = f.level == 1 ? host.level1 : f.level == 2 ? host.level2 : host.level3;
      EXPECT_EQ(lvl[f.index], f.value);
    }
  }
}

// Voxel (70,8,39) lies in brick (17,2,9) of an 18x3x10 level 1, giving index 17 + 18*(2 + 3*9).
// Dividing by 4 again gives cell (4,0,2) of a 5x1x3 level 2 and cell (1,0,0) of a 2x1x1 level 3.
// Because the grid started empty, every level changes from 0 to 1.
TEST(SyncOccupancy, FillsPerLevelForFirstVoxelAndForAChangeThatKeepsOccupancy) {
  VoxelGrid g = grid_of({72, 9, 40});
  OccupancyPyramid host = g.occupancy_pyramid();
  const glm::ivec3 c(70, 8, 39);  // last brick on every axis
  const glm::ivec3 b = grid::brick_of(c);
  g.voxels[g.index(c)] = 1;
  const glm::ivec3 bricks[] = {b};
  sync::OccUpdate u = sync::update_occupancy(g, bricks, host.level1, host.level2, host.level3);
  EXPECT_TRUE(u.flip);
  ASSERT_EQ(u.fills.size(), 3u);
  EXPECT_EQ(u.fills[0], (sync::OccFill{1, static_cast<std::uint32_t>(17 + 18 * (2 + 3 * 9)), 1}));
  EXPECT_EQ(u.fills[1], (sync::OccFill{2, static_cast<std::uint32_t>(4 + 5 * (0 + 1 * 2)), 1}));
  EXPECT_EQ(u.fills[2], (sync::OccFill{3, static_cast<std::uint32_t>(1 + 2 * (0 + 1 * 0)), 1}));

  // Another voxel of the same brick, and the same brick again: nothing flips.
  g.voxels[g.index({68, 8, 36})] = 1;
  // The brick is already occupied, so nothing changes at any level. Listing it twice must not
  // produce duplicate fills either.
  const glm::ivec3 twice[] = {b, b};
  u = sync::update_occupancy(g, twice, host.level1, host.level2, host.level3);
  EXPECT_FALSE(u.flip);
  EXPECT_TRUE(u.fills.empty());
}

// An 8x4x8 grid has a 2x1x2 level 1 of four words; passing a level 1 of three words must abort
// with the quoted message.
TEST(SyncOccupancyDeathTest, HostCopiesOfAnotherGridAreFatal) {
  VoxelGrid g = grid_of({8, 4, 8});
  std::vector<std::uint32_t> a(3), b(1), c(1);
  const glm::ivec3 bricks[] = {{0, 0, 0}};
  EXPECT_DEATH(sync::update_occupancy(g, bricks, a, b, c), "host occupancy does not match the grid");
}

// --- retiring --------------------------------------------------------------------

TEST(SyncPrune, KeepsEntriesAtMostTwoFramesOldInWrappingArithmetic) {
  // `now` is the frame passed to `prune`, `pushed` are the retirement frames added in order, and
  // `kept` are the ones expected to survive.
  struct Case {
    std::uint32_t now;
    std::vector<std::uint32_t> pushed, kept;
  };
  // An entry is kept while the unsigned `now - frame` is at most 2. At now 10, frame 7 differs by
  // 3 and is dropped. At now 1, 0xFFFFFFFE wraps to a difference of 3 and is dropped, while
  // 0xFFFFFFFF wraps to 2 and is kept.
  const Case cases[] = {
      {10, {7, 8, 9, 10}, {8, 9, 10}},
      {1, {0xFFFFFFFEu, 0xFFFFFFFFu, 0, 1}, {0xFFFFFFFFu, 0, 1}},
      {5, {6}, {}},  // "from the future": the unsigned difference is huge
      {3, {}, {}},
  };
  for (const Case& c : cases) {
    DynamicState s;
    // The structure pointers are null because only the frame numbers are under test here.
    for (std::uint32_t f : c.pushed) s.retiring_accel.push_back({f, nullptr, nullptr});
    s.prune(c.now);
    std::vector<std::uint32_t> got;
    for (const RetiredAccel& r : s.retiring_accel) got.push_back(r.frame);
    EXPECT_EQ(got, c.kept) << "now " << c.now;
  }
}

// --- on the device ---------------------------------------------------------------

class SyncTest : public render_test::RenderTest {
 protected:
  void SetUp() override {
    RenderTest::SetUp();
    make_app(4, 4);
    target = make_image(4, 4);
    frame(target);  // the start-up state is on the device
  }
  const SceneGpu& scene() { return app->world.resource<SceneGpu>(); }
  const DynamicState& dyn() { return app->world.resource<DynamicState>(); }
  std::uint32_t frame_no() { return app->world.resource<EngineContext>().frame; }
  // This mirrors an edit: it writes the voxel and adds its brick to `dirty_bricks`, which the next
  // frame drains and uploads.
  void set_voxel(glm::ivec3 c, std::uint32_t v) {
    grid.voxels[grid.index(c)] = v;
    grid.dirty_bricks.insert(grid::brick_of(c));
  }
  // Host and device occupancy, and the leap sizes derived from it, agree and
  // match the grid.
  void expect_occupancy_synced() {
    // The reference pyramid and leap sizes are rebuilt from scratch, then compared with both the
    // CPU mirrors and the device buffers.
    const OccupancyPyramid fresh = grid.occupancy_pyramid();
    const std::vector<std::uint32_t> leap = leap_size::build(leap_size::view(fresh));
    EXPECT_EQ(scene().leap_cpu, leap);
    EXPECT_EQ(read_buffer(scene().leap), leap);
    EXPECT_EQ(scene().occ1_cpu, fresh.level1);
    EXPECT_EQ(scene().occ2_cpu, fresh.level2);
    EXPECT_EQ(scene().occ3_cpu, fresh.level3);
    EXPECT_EQ(read_buffer(scene().occ1), fresh.level1);
    EXPECT_EQ(read_buffer(scene().occ2), fresh.level2);
    EXPECT_EQ(read_buffer(scene().occ3), fresh.level3);
  }
  std::shared_ptr<gpu::Image> target;
};

// Brick (0,0,0) is the one occupied at start-up, and all three `set_voxel` edits fall inside it.
// Its occupancy never changes, so the TLAS and the brick list must stay the same.
TEST_F(SyncTest, VoxelChangeInsideAnOccupiedBrickReachesTheDeviceWithoutRebuild) {
  const auto tlas = scene().tlas;
  const auto bricks = read_buffer(scene().brick_buf);
  set_voxel({1, 2, 3}, 1);
  set_voxel({0, 0, 0}, 0);
  set_voxel({3, 3, 3}, 1);  // the brick stays occupied throughout
  // A voxel changed without a dirty mark is not copied: only dirty bricks move.
  grid.voxels[grid.index({7, 3, 7})] = 1;
  frame(target);

  // Voxel (7,3,7) belongs to brick (1,0,1), which was never marked dirty, so the device must still
  // hold the old zero there.
  std::vector<std::uint32_t> want = grid.voxels;
  want[grid.index({7, 3, 7})] = 0;
  EXPECT_EQ(read_buffer(scene().voxel_buf), want);
  EXPECT_TRUE(grid.dirty_bricks.empty());
  EXPECT_EQ(scene().tlas, tlas);
  EXPECT_EQ(read_buffer(scene().brick_buf), bricks);
  EXPECT_TRUE(dyn().retiring_accel.empty());
  // The stray write is undone so the fresh pyramid describes the state the sync actually saw.
  grid.voxels[grid.index({7, 3, 7})] = 0;
  expect_occupancy_synced();
  EXPECT_GT(dyn().sync_ms_ema, 0.0);
}

TEST_F(SyncTest, BrickTurningOccupiedRebuildsAndRetiresTheOldStructuresThreeFramesLater) {
  // Weak pointers let the test see when the old TLAS and BLAS lose their last owner.
  std::weak_ptr<gpu::AccelerationStructure> old_tlas = scene().tlas;
  std::weak_ptr<gpu::AccelerationStructure> old_blas = scene().blas;
  ASSERT_EQ(read_buffer(scene().brick_buf).size(), 1u);

  // The retired pair must carry the frame number read before this frame ran.
  const std::uint32_t f = frame_no();
  set_voxel({5, 2, 6}, 1);  // brick (1, 0, 1), empty until now
  frame(target);

  EXPECT_NE(scene().tlas, old_tlas.lock());
  EXPECT_EQ(read_buffer(scene().brick_buf),
            (std::vector<std::uint32_t>{accel::brick_code(0, 0, 0), accel::brick_code(1, 0, 1)}));
  EXPECT_EQ(read_buffer(scene().voxel_buf), grid.voxels);
  expect_occupancy_synced();
  ASSERT_EQ(dyn().retiring_accel.size(), 1u);
  EXPECT_EQ(dyn().retiring_accel[0].frame, f);

  // Frames f+1 and f+2 keep the pair; the prune of frame f+3 releases it.
  for (int k = 1; k <= 3; ++k) {
    frame(target);
    EXPECT_EQ(dyn().retiring_accel.size(), k < 3 ? 1u : 0u) << "frame f+" << k;
  }
  // The device is idled before the expiry checks.
  device->wait_idle();
  EXPECT_TRUE(old_tlas.expired());
  EXPECT_TRUE(old_blas.expired());
}

TEST_F(SyncTest, EmptyingTheLastOccupiedBrickKeepsTheStructures) {
  const auto tlas = scene().tlas;
  // This empties the only occupied brick. It causes no rebuild and nothing is retired, but the
  // voxel and occupancy data are still copied.
  set_voxel({0, 0, 0}, 0);
  frame(target);
  EXPECT_EQ(scene().tlas, tlas);
  EXPECT_TRUE(dyn().retiring_accel.empty());
  EXPECT_EQ(read_buffer(scene().voxel_buf), grid.voxels);
  expect_occupancy_synced();

  // Occupied again: a normal rebuild.
  set_voxel({2, 1, 1}, 1);
  frame(target);
  EXPECT_NE(scene().tlas, tlas);
  EXPECT_EQ(read_buffer(scene().brick_buf), std::vector<std::uint32_t>{accel::brick_code(0, 0, 0)});
  expect_occupancy_synced();
}

TEST_F(SyncTest, LightsOnlyRenewTheProxyBuffersAndClearTheFlag) {
  const auto voxel_buf = scene().voxel_buf.buffer();
  const auto occ1 = scene().occ1.buffer();
  const auto tlas = scene().tlas;
  lights.nee_lights = {{glm::vec3(1, 2, 3), 0.5f, glm::vec3(1, 0, 0), 2.0f},
                       {glm::vec3(0, 1, 0), 0.25f, glm::vec3(0, 1, 1), 4.0f}};
  lights.dirty = true;
  lights.caustic_aim = glm::vec4(9.0f);  // stale: recomputed from the grid (no glass here)
  frame(target);

  EXPECT_FALSE(lights.dirty);
  EXPECT_EQ(lights.caustic_aim, glm::vec4(0.0f));
  EXPECT_EQ(scene().caustic_aim, glm::vec4(0.0f));
  EXPECT_EQ(scene().proxy_count, 2);
  EXPECT_EQ(read_buffer(scene().proxy_buf), lights.shader_data());
  EXPECT_EQ(read_buffer(scene().proxy_cdf_buf), lights.power_cdf());
  EXPECT_EQ(scene().proxy_meta, scene_pack::proxy_meta(lights));
  // A lights-only change must keep the voxel and occupancy buffer handles and the TLAS.
  EXPECT_EQ(scene().voxel_buf.buffer(), voxel_buf);
  EXPECT_EQ(scene().occ1.buffer(), occ1);
  EXPECT_EQ(scene().tlas, tlas);
  EXPECT_GT(dyn().sync_ms_ema, 0.0);

  // Back to no lights: the zero fallbacks.
  lights.nee_lights.clear();
  lights.dirty = true;
  frame(target);
  EXPECT_EQ(scene().proxy_count, 0);
  // With no lights, the proxy buffer still holds two zero vec4 and the CDF one zero, so neither
  // buffer is empty.
  EXPECT_EQ(read_buffer(scene().proxy_buf), std::vector<glm::vec4>(2, glm::vec4(0.0f)));
  EXPECT_EQ(read_buffer(scene().proxy_cdf_buf), std::vector<float>{0.0f});
}

TEST_F(SyncTest, MovingGlassRenewsTheCausticAimWithoutALightChange) {
  kelvo_core::Material glass = kelvo_core::Material::diffuse(kelvo_core::Color::gray(1.0f));
  glass.model = kelvo_core::MaterialModel::Dielectric;
  // Glass is a white diffuse material switched to the dielectric model; it is registered third,
  // giving handle 2.
  grid.materials.add(glass);  // handle 2
  grid.voxels[grid.index({1, 1, 1})] = 2;
  lights.caustic_aim = light::caustic_aim(grid);
  // The app is rebuilt so that it starts with the glass already in the grid and the aim already
  // computed.
  make_app(4, 4);
  frame(target);
  const glm::vec4 before = scene().caustic_aim;
  // A positive w shows that the grid contains glass to aim at.
  ASSERT_GT(before.w, 0.0f);

  // The glass voxel moves across the grid; the lights stay as they are.
  set_voxel({1, 1, 1}, 0);
  set_voxel({6, 2, 6}, 2);
  // The edits leave `lights.dirty` false, so the aim must be renewed because of the voxel changes
  // alone.
  ASSERT_FALSE(lights.dirty);
  frame(target);
  const glm::vec4 after = light::caustic_aim(grid);
  EXPECT_NE(after, before);
  EXPECT_EQ(scene().caustic_aim, after);
  EXPECT_EQ(lights.caustic_aim, after);

  // A change far from any glass keeps the aim.
  set_voxel({0, 3, 7}, 1);
  frame(target);
  EXPECT_EQ(scene().caustic_aim, after);
}

// A frame with no edits must not reallocate the proxy or motion-box buffers, and the timing EMA
// stays at 0.0.
TEST_F(SyncTest, QuietFrameTouchesNothingAndLeavesTheEmaAlone) {
  const auto proxy = scene().proxy_buf.buffer();
  const auto obb = dyn().obb_buf.buffer();
  frame(target);
  EXPECT_EQ(scene().proxy_buf.buffer(), proxy);
  EXPECT_EQ(dyn().obb_buf.buffer(), obb);
  EXPECT_EQ(dyn().sync_ms_ema, 0.0);
}

TEST_F(SyncTest, MotionBoxesFollowTheInstancesAndBinding57OffersThem) {
  const auto initial = dyn().obb_buf.buffer();
  EXPECT_EQ(dyn().count, 0u);
  // With no instances, the motion-box buffer holds a single zero vec4.
  EXPECT_EQ(dyn().obb_buf.read(), std::vector<glm::vec4>{glm::vec4(0.0f)});

  // This stamps instance 3 as a 2x1x2 cuboid of material 1 at (5,1,5). The boxes are read before
  // the frame so they can be compared afterwards.
  grid::stamp_instance(grid, 3, Model::cuboid({2, 1, 2}, MaterialHandle(1)), {5, 1, 5});
  const std::vector<glm::vec4> boxes = grid.dyn_obbs();
  frame(target);
  EXPECT_EQ(dyn().count, 1u);
  EXPECT_EQ(dyn().obb_buf.read(), boxes);
  EXPECT_NE(dyn().obb_buf.buffer(), initial);
  EXPECT_EQ(read_buffer(scene().voxel_buf), grid.voxels);  // stamping marked its bricks dirty
  expect_occupancy_synced();

  // The only binding candidate the sync offers is the motion-box buffer at binding 57.
  const BindingCandidates c = sync::dyn_binding_candidates(app->world);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].first, 57u);
  EXPECT_EQ(c[0].second.binding, 57u);

  // The last instance leaves: rebuilt once as one zero vec4, then left alone.
  grid::remove_instance(grid, 3);
  frame(target);
  EXPECT_EQ(dyn().count, 0u);
  EXPECT_EQ(dyn().obb_buf.read(), std::vector<glm::vec4>{glm::vec4(0.0f)});
  const auto emptied = dyn().obb_buf.buffer();
  frame(target);
  EXPECT_EQ(dyn().obb_buf.buffer(), emptied);
  EXPECT_EQ(read_buffer(scene().voxel_buf), grid.voxels);
  expect_occupancy_synced();
}

TEST_F(SyncTest, DynLinesOnlyOnTheirFramesWithGpuTimingAndWork) {
  // Each step sets the timing flag and the frame counter, optionally sets one voxel to 1 and marks
  // it dirty, and sets the lights flag. It lists the `[dyn]` stderr lines it expects as regexes,
  // in order.
  struct Step {
    const char* name;
    bool timing;
    std::uint32_t frame;
    std::optional<glm::ivec3> voxel;  // set to 1 and marked dirty
    bool lights;
    std::vector<std::string> lines;  // regexes, in order
  };
  // Timings are printed with exactly three decimals.
  const std::string num = "[0-9]+\\.[0-9]{3}";
  // The steps run in order on one grid. Brick (1,0,1) is already occupied by the first step, so
  // (6,2,6) does not flip, while (5,2,2) and (1,2,6) each occupy a new brick. The EMA summary
  // appears on frames 100 and 200 but not on frames 40 or 80.
  const Step steps[] = {
      {"timing off", false, 200, glm::ivec3(5, 2, 6), false, {}},
      // The first timed body also says once what a surface-list rebuild would cost.
      {"no flip on frame 40",
       true,
       40,
       glm::ivec3(6, 2, 6),
       false,
       {"\\[dyn\\] full gi-surface rebuild would cost " + num +
        " ms \\(3 surface voxels\\) — v1 keeps the static list \\(see sync_scene\\)"}},
      {"quiet frame 100", true, 100, std::nullopt, false, {}},
      {"lights on frame 100",
       true,
       100,
       std::nullopt,
       true,
       {"\\[dyn\\] CPU sync " + num + " ms \\(EMA\\)  bricks=0 lights=true occ_flip=false dyn_instances=0"}},
      {"flip on frame 200",
       true,
       200,
       glm::ivec3(5, 2, 2),
       false,
       {"\\[dyn\\] sync CPU " + num + " ms \\(of which tlas rebuild " + num + " ms\\)",
        "\\[dyn\\] CPU sync " + num + " ms \\(EMA\\)  bricks=1 lights=false occ_flip=true dyn_instances=0"}},
      {"flip on frame 80", true, 80, glm::ivec3(1, 2, 6), false,
       {"\\[dyn\\] sync CPU " + num + " ms \\(of which tlas rebuild " + num + " ms\\)"}},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    app->config_mut<kelvo_core::TimingConfig>().gpu_timing = st.timing;
    // The frame counter is overwritten so each step controls the frame number its output depends
    // on.
    app->world.resource_mut<EngineContext>()->frame = st.frame;
    if (st.voxel) set_voxel(*st.voxel, 1);
    lights.dirty = st.lights;
    testing::internal::CaptureStderr();
    frame(target);
    const std::string err = testing::internal::GetCapturedStderr();
    std::vector<std::string> got;
    std::size_t at = 0;
    // The captured text is split at newlines, and only lines starting with "[dyn]" are kept, so
    // other logging does not change the count.
    while (at < err.size()) {
      const std::size_t nl = err.find('\n', at);
      const std::string line = err.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      if (line.rfind("[dyn]", 0) == 0) got.push_back(line);
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
    // On a count mismatch, the whole captured stderr is printed to show what appeared.
    ASSERT_EQ(got.size(), st.lines.size()) << err;
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_TRUE(std::regex_match(got[i], std::regex(st.lines[i]))) << got[i];
  }
}

}  // namespace
