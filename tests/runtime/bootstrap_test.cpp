/*
 * Unit tests for the runtime bootstrap helpers. They cover the one-line device capability report
 * and its string quoting, how raw device support maps to capabilities, and which Vulkan device
 * extensions get requested for a set of capabilities. They also check that window sizes are
 * clamped to a usable integer range, and that building the renderer aborts when the world lacks
 * its voxel grid.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "render/renderer/render_app.hpp"
#include "runtime/bootstrap.hpp"

namespace {

using namespace kelvo_runtime::bootstrap;
using kelvo_core::DeviceCaps;

// Brace order in DeviceCaps is dlss, mesh_shader, ray_query, as the expected lines show; two
// spaces separate the quoted device name from the flags.
TEST(Bootstrap, CapsLineFormat) {
  EXPECT_EQ(caps_line("llvmpipe (LLVM 15.0.6, 256 bits)", DeviceCaps{false, true, true}),
            "[caps] device=\"llvmpipe (LLVM 15.0.6, 256 bits)\"  dlss=false mesh_shader=true ray_query=true");
  EXPECT_EQ(caps_line("GPU", DeviceCaps{true, false, false}),
            "[caps] device=\"GPU\"  dlss=true mesh_shader=false ray_query=false");
}

TEST(Bootstrap, CapsLineEscapesQuotesAndControlCharacters) {
  EXPECT_EQ(quote("a \"b\" c"), "\"a \\\"b\\\" c\"");
  EXPECT_EQ(quote("back\\slash"), "\"back\\\\slash\"");
  EXPECT_EQ(quote("tab\there\nnl\rcr"), "\"tab\\there\\nnl\\rcr\"");
  // The explicit length of 5 keeps the embedded NUL, which a plain literal would end at.
  EXPECT_EQ(quote(std::string_view("nul\0x", 5)), "\"nul\\0x\"");
  EXPECT_EQ(quote("esc\x1b" "bell\x07" "del\x7f"), "\"esc\\u{1b}bell\\u{7}del\\u{7f}\"");
  EXPECT_EQ(quote("Ünïcödé"), "\"Ünïcödé\"");  // non-ASCII text is kept
  EXPECT_EQ(caps_line("x\"y", DeviceCaps{}), "[caps] device=\"x\\\"y\"  dlss=false mesh_shader=false ray_query=false");
}

TEST(Bootstrap, CapsFromSupport) {
  DeviceSupport all;
  all.extensions = {"VK_NVX_binary_import", "VK_NVX_image_view_handle", "VK_KHR_push_descriptor",
                    "VK_EXT_mesh_shader", "VK_KHR_ray_query", "VK_KHR_acceleration_structure"};
  // Chained assignment turns on all three feature flags at once.
  all.mesh_shader = all.task_shader = all.ray_query = true;
  EXPECT_EQ(caps_from_support(all), (DeviceCaps{true, true, true}));

  DeviceSupport no_push = all;  // the two NVX extensions without push descriptors: no DLSS
  no_push.extensions = {"VK_NVX_binary_import", "VK_NVX_image_view_handle"};
  EXPECT_FALSE(caps_from_support(no_push).dlss);

  DeviceSupport no_task = all;  // mesh shading needs both features
  no_task.task_shader = false;
  EXPECT_FALSE(caps_from_support(no_task).mesh_shader);
  EXPECT_TRUE(caps_from_support(no_task).ray_query);

  DeviceSupport no_as = all;  // ray queries need acceleration structures too
  no_as.extensions = {"VK_KHR_ray_query"};
  EXPECT_FALSE(caps_from_support(no_as).ray_query);

  DeviceSupport no_feature = all;
  no_feature.ray_query = false;
  EXPECT_FALSE(caps_from_support(no_feature).ray_query);

  // A default support record with no extensions and no features yields all-false caps.
  EXPECT_EQ(caps_from_support(DeviceSupport{}), DeviceCaps{});
}

TEST(Bootstrap, RequestedExtensions) {
  using V = std::vector<std::string>;
  const V base = {"VK_KHR_acceleration_structure", "VK_KHR_deferred_host_operations", "VK_KHR_ray_query",
                  "VK_KHR_swapchain"};
  // Vectors are compared in order, so the base list and the order of appended extras both matter.
  EXPECT_EQ(device_extensions(DeviceCaps{}), base);
  // ray queries are requested whatever the capability says
  EXPECT_EQ(device_extensions(DeviceCaps{false, false, true}), base);
  V dlss = base;
  dlss.insert(dlss.end(), {"VK_KHR_push_descriptor", "VK_NVX_binary_import", "VK_NVX_image_view_handle"});
  EXPECT_EQ(device_extensions(DeviceCaps{true, false, false}), dlss);
  V mesh = base;
  mesh.push_back("VK_EXT_mesh_shader");
  EXPECT_EQ(device_extensions(DeviceCaps{false, true, false}), mesh);
}

// Values round to the nearest integer, then clamp to [1, kMaxWindowSide]; for example 719.6 gives
// 720, while 0.4 rounds to 0 and clamps to 1.
TEST(Bootstrap, WindowSidesNeverReachGlfwUndefined) {
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(window_side(1280.0f), 1280);
  EXPECT_EQ(window_side(719.6f), 720);
  EXPECT_EQ(window_side(std::nanf("")), 1);
  EXPECT_EQ(window_side(inf), kMaxWindowSide);
  EXPECT_EQ(window_side(-inf), 1);
  EXPECT_EQ(window_side(0.0f), 1);
  EXPECT_EQ(window_side(-5.0f), 1);
  EXPECT_EQ(window_side(0.4f), 1);
  EXPECT_EQ(window_side(1e30f), kMaxWindowSide);
  EXPECT_EQ(window_side(std::numeric_limits<float>::max()), kMaxWindowSide);
}

TEST(BootstrapDeathTest, BuildRendererWithoutTheGridIsFatal) {
  // The threadsafe style re-runs the test binary for the child instead of forking the current
  // process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ecs::World world;
  // A fresh World holds no VoxelGrid, so the death message must name that missing resource.
  EXPECT_DEATH(build_renderer(world, nullptr, DeviceCaps{}, 64, 64, kelvo_core::RenderConfig{}),
               "missing resource.*VoxelGrid");
}

}  // namespace
