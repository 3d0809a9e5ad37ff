/*
 * Tests that kelvo::build_app assembles the same world on every call and schedules its systems in
 * the required order. The first test checks the default resources, that all 126 models are baked
 * into the voxel grid, and that two builds give equal hashes of the grid's voxels and equal light
 * lists. The second test checks pairwise positions in the schedule's ordered keys.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "app/assembly.hpp"
#include "app/frame_stage.hpp"
#include "app/lighting.hpp"
#include "app/shot_config.hpp"
#include "core/model.hpp"
#include "render/scene/grid.hpp"
#include "render/scene/light.hpp"
#include "schedule_order.hpp"

namespace {

// FNV-1a 64 over each word's four bytes, low byte first. The bytes are taken by shifting, so equal
// voxel arrays hash the same on any host byte order.
std::uint64_t fnv1a(const std::vector<std::uint32_t>& words) {
  std::uint64_t h = 1469598103934665603ull;
  for (std::uint32_t w : words)
    for (int b = 0; b < 4; ++b) h = (h ^ ((w >> (8 * b)) & 0xff)) * 1099511628211ull;
  return h;
}

TEST(BuildApp, DefaultWorldAndResources) {
  // The build time is only printed and not asserted.
  const auto start = std::chrono::steady_clock::now();
  kelvo_core::App app = kelvo::build_app();
  const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("build_app (world build and bake): %.1f ms\n", ms);

  const ecs::World& w = app.world;
  EXPECT_EQ(w.resource<kelvo::TimeOfDay>().hour, 10.0f);
  EXPECT_EQ(w.resource<kelvo::ShotConfig>().shot_frames, std::vector<std::uint64_t>{40});
  EXPECT_EQ(w.resource<kelvo::FrameCounter>().frames, 0u);

  const auto& grid = w.resource<kelvo_render::VoxelGrid>();
  EXPECT_EQ(grid.dim, glm::ivec3(128, 72, 128));
  EXPECT_EQ(grid.origin, glm::vec3(-4, 0, -4));
  EXPECT_EQ(ecs::Query<kelvo_core::Model>(w, 0).size(), 126u);
  // Every model also has GridBaked, so no model was left out of the bake.
  EXPECT_EQ(ecs::Query<kelvo_core::Model>(w, 0, ecs::With<kelvo_render::GridBaked>{}).size(), 126u);
  EXPECT_FALSE(w.resource<kelvo_render::LightState>().nee_lights.empty());

  // The same world, cell for cell, on every build.
  kelvo_core::App again = kelvo::build_app();
  // The two grids are compared through their hashes, so a mismatch reports two numbers and not
  // whole arrays.
  EXPECT_EQ(fnv1a(grid.voxels), fnv1a(again.world.resource<kelvo_render::VoxelGrid>().voxels));
  EXPECT_EQ(w.resource<kelvo_render::LightState>().nee_lights,
            again.world.resource<kelvo_render::LightState>().nee_lights);
}

TEST(BuildApp, ResizeStageRunsGridChainInOrder) {
  kelvo_core::App app = kelvo::build_app();
  const std::vector<std::string> keys = app.schedule.ordered_keys();
  auto pos = [&](std::string_view part) {
    // A key that is not scheduled fails here, with its name, before its position is used in the
    // order checks.
    const int at = test_support::position_of(keys, part);
    EXPECT_GE(at, 0) << part << " not scheduled";
    return at;
  };
  EXPECT_LT(pos("sys_tick"), pos("sys_input"));
  EXPECT_LT(pos("sys_input"), pos("sys_camera_update"));
  EXPECT_LT(pos("sys_camera_update"), pos("sys_apply_grab"));
  EXPECT_LT(pos("sys_begin_dyn_frame"), pos("sys_dyn_demo"));
  EXPECT_LT(pos("sys_dyn_demo"), pos("sys_dyn_lantern"));
  EXPECT_LT(pos("sys_dyn_lantern"), pos("propagate_absolute"));
  EXPECT_LT(pos("propagate_absolute"), pos("sys_voxel_mutations"));
  EXPECT_LT(pos("sys_voxel_mutations"), pos("sys_collect_lights"));
  EXPECT_LT(pos("sys_collect_lights"), pos("sys_render_scene"));
  EXPECT_LT(pos("sys_render_scene"), pos("sys_present"));
  EXPECT_LT(pos("sys_present"), pos("sys_frame_end"));
}

}  // namespace
