/*
 * Tests RenderApp against a real device from the shared render fixture. Creation seeds the core
 * resources and sizes, and plugins scale the render size and insert their config resources. The
 * tests also check the order of the frame systems in the schedule and that a frame lends the
 * caller's grid and lights to FrameInput and hands them back. They then check that injected passes
 * land between an anchor node and its successor in the render graph, and that resizing rebuilds
 * the screen resources at the scaled size while refusing a zero side.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include <algorithm>

#include "render/renderer/buffers.hpp"
#include "render/renderer/frame.hpp"
#include "render/renderer/scratch.hpp"
#include "render/render_fixture.hpp"

namespace {

using namespace kelvo_render;
using render_test::RenderTest;

TEST_F(RenderTest, CreateInsertsCoreResourcesAndPluginsSetTheRenderSize) {
  // Before any plugin is added, the 40 x 30 output size is both the render size and the target
  // size.
  RenderApp app = RenderApp::create(device, {8, 4, 8}, {1, 2, 3}, {false, false, true}, 40, 30);
  EXPECT_EQ(app.resolution(), std::make_pair(40u, 30u));
  EXPECT_EQ(app.target_resolution(), std::make_pair(40u, 30u));
  EXPECT_TRUE(app.caps().ray_query);
  const EngineContext& ctx = app.world.resource<EngineContext>();
  EXPECT_EQ(ctx.frame, 0u);
  EXPECT_EQ(ctx.dim, glm::ivec3(8, 4, 8));
  EXPECT_EQ(ctx.prev_cam, CamSnapshot{});  // pos 0, fwd -Z, right +X, up +Y, tan 1, aspect 1
  EXPECT_EQ(ctx.prev_cam.fwd, glm::vec3(0, 0, -1));
  EXPECT_FALSE(app.world.resource<FrameInput>().grid.has_value());
  EXPECT_FALSE(app.world.resource<FrameCmd>().ctx.has_value());
  EXPECT_EQ(app.num_lights(), 0);

  kelvo_core::RenderConfig config;
  config.spec.render_scale = 0.5f;
  config.spec.gbuf_oct = false;
  config.shade.nee_det = 7;
  app.add_plugins(RenderPlugins(config, grid, lights));
  // A render_scale of 0.5 halves only the render size (40 x 30 becomes 20 x 15); the target stays
  // at the output size.
  EXPECT_EQ(app.resolution(), std::make_pair(20u, 15u));
  EXPECT_EQ(app.target_resolution(), std::make_pair(40u, 30u));
  EXPECT_EQ(app.config<kelvo_core::ShadeConfig>().nee_det, 7);
  app.config_mut<kelvo_core::DenoiseConfig>().denoise_iters = 3;
  EXPECT_EQ(app.config<kelvo_core::DenoiseConfig>().denoise_iters, 3);
  // Each config record, FrameParams and Capture exist only once the plugins are added.
  for (auto present : {app.world.contains_resource<kelvo_core::SpecConfig>(),
                       app.world.contains_resource<kelvo_core::DlssConfig>(),
                       app.world.contains_resource<kelvo_core::PhotonConfig>(),
                       app.world.contains_resource<kelvo_core::GiConfig>(),
                       app.world.contains_resource<kelvo_core::ExposureConfig>(),
                       app.world.contains_resource<kelvo_core::MaskConfig>(),
                       app.world.contains_resource<kelvo_core::TimingConfig>(),
                       app.world.contains_resource<kelvo_core::SkyConfig>(),
                       app.world.contains_resource<FrameParams>(), app.world.contains_resource<Capture>()})
    EXPECT_TRUE(present);
  // Screen-sized resources take the render size.
  EXPECT_EQ(app.world.resource<Scratch>().out_view->extent().width, 20u);
  // In this configuration gcur holds eight floats per render pixel: 20 * 15 * 8 = 2400.
  EXPECT_EQ(app.world.resource<Scratch>().gcur.count(), 20u * 15u * 8u);

  // Every stage's systems in their run order.
  const std::vector<std::string> keys = app.schedule.ordered_keys();
  // Keys carry a prefix, so a system is matched by suffix; a missing name fails here and yields
  // keys.size() as its index.
  auto at = [&](const std::string& name) {
    auto it = std::find_if(keys.begin(), keys.end(), [&](const std::string& k) { return k.ends_with(name); });
    EXPECT_NE(it, keys.end()) << name;
    return it - keys.begin();
  };
  // Most of the systems form one chain; swap_history and snapshot_camera are only required after
  // submit, not in a set order with each other.
  EXPECT_LT(at("sys_begin_frame"), at("sys_frame_advance"));
  EXPECT_LT(at("sys_frame_advance"), at("sys_run_graph"));
  EXPECT_LT(at("sys_run_graph"), at("sys_blit_out"));
  EXPECT_LT(at("sys_blit_out"), at("sys_capture_record"));
  EXPECT_LT(at("sys_capture_record"), at("sys_submit"));
  EXPECT_LT(at("sys_submit"), at("sys_swap_history"));
  EXPECT_LT(at("sys_submit"), at("sys_snapshot_camera"));
}

TEST_F(RenderTest, RenderMovesGridAndLightsInAndBackAndAdvancesTheFrame) {
  make_app(4, 4);
  grid = VoxelGrid({4, 4, 4}, {0, 0, 0}, {});
  // A non-zero voxel makes the content comparison after each frame meaningful, not just a match
  // between two empty grids.
  grid.voxels[5] = 3;
  lights.nee_lights.push_back(ProxyLight{{1, 2, 3}, 0.5f, {1, 1, 1}, 2.0f});
  const VoxelGrid grid_before = grid;
  const std::vector<ProxyLight> lights_before = lights.nee_lights;
  auto target = make_image(4, 4);

  // The -1 and 99 defaults differ from every expected value, so a peek system that never ran fails
  // the checks.
  struct Seen {
    glm::ivec3 grid_dim{-1};
    size_t lights = 99;
    glm::ivec3 caller_dim{-1};
  };
  auto seen = std::make_shared<Seen>();
  // The closure holds its own shared_ptr to the record and reads the caller's grid through this
  // while the frame runs.
  app->schedule.add_system(ecs::system("peek", [seen, this](ecs::Sys& s) {
                       const FrameInput& in = s.res<FrameInput>();
                       seen->grid_dim = in.grid ? in.grid->dim : glm::ivec3(-1);
                       seen->lights = in.lights ? in.lights->nee_lights.size() : 99;
                       seen->caller_dim = grid.dim;  // the caller's grid is empty meanwhile
                     }))
      .in_set(RenderSet::Prepare);

  // Two frames check that the counter rises by one per frame and that the lend-and-return repeats
  // cleanly.
  for (uint32_t n = 1; n <= 2; ++n) {
    frame(target);
    EXPECT_EQ(app->world.resource<EngineContext>().frame, n);
    EXPECT_EQ(seen->grid_dim, glm::ivec3(4, 4, 4));
    EXPECT_EQ(seen->lights, 1u);
    // A zero dim seen from inside the frame shows the grid was moved into FrameInput rather than
    // copied.
    EXPECT_EQ(seen->caller_dim, glm::ivec3(0));
    EXPECT_EQ(grid.voxels, grid_before.voxels);
    EXPECT_EQ(grid.dim, grid_before.dim);
    EXPECT_EQ(lights.nee_lights, lights_before);
    const FrameInput& in = app->world.resource<FrameInput>();
    // After each frame every borrowed input slot is empty again, and no future or command context
    // is left over.
    EXPECT_FALSE(in.grid || in.lights || in.target || in.before);
    EXPECT_FALSE(app->world.resource<FrameOutput>().future.has_value());
    EXPECT_FALSE(app->world.resource<FrameCmd>().ctx.has_value());
  }
  // The snapshot copies the frame's camera record for the next frame.
  const FrameParams& p = app->world.resource<FrameParams>();
  EXPECT_EQ(app->world.resource<EngineContext>().prev_cam, (CamSnapshot{p.cam_pos, p.fwd, p.right, p.up, p.tan, p.aspect}));
  // tan(pi/6) is about 0.57735, matching the fixture camera.
  EXPECT_NEAR(p.tan, std::tan(std::numbers::pi / 6), 1e-6);
}

TEST_F(RenderTest, FrameWithEmptyGraphChainsAfterTheAcquireFuture) {
  make_app(2, 2);
  auto target = make_image(2, 2);
  // Even with no graph nodes, render returns a future chained after the acquire future given to
  // it.
  gpu::GpuFuture f = app->render(grid, lights, cam, {}, 0.0f, gpu::GpuFuture::now(device), target);
  EXPECT_EQ(f.pending_command_buffers(), 1u);
  // The call consumes the moved future, so f must not be used after this line.
  auto fence = std::move(f).then_signal_fence_and_flush();
  ASSERT_TRUE(fence.ok());
  EXPECT_EQ(fence->wait(), VK_SUCCESS);
}

// A node that records nothing, standing in for a standard pass.
class NopNode : public RenderNode {
 public:
  // The node ignores the world and the context, so graph order depends only on ids and
  // dependencies.
  void run(ecs::World&, RenderContext&) override {}
};

// The nodes are added out of order on purpose; ordered_ids must come from the dependencies, giving
// raster, initial, photon, gi, mask, shade, denoise, autoexpose, stash_exposure, present.
void add_standard_nodes(RenderApp& app) {
  auto add = [&](std::string id, std::vector<std::string> deps) {
    app.add_node(std::move(id), std::move(deps), {}, {}, std::make_unique<NopNode>());
  };
  add("photon", {"initial"});
  add("gi", {"photon"});
  add("autoexpose", {"denoise"});
  add("stash_exposure", {"autoexpose"});
  add("mask", {"gi"});
  add("raster", {});
  add("initial", {"raster"});
  add("shade", {"mask"});
  add("denoise", {"shade"});
  add("present", {"stash_exposure"});
}

// Each slot names an anchor node. The pass goes right after that anchor and before the next
// standard node, and two passes on one slot keep their registration order (p0 then p1).
TEST_F(RenderTest, RegisterPassPlacesPassesBetweenAnchorAndSuccessor) {
  struct Case {
    std::vector<PassSlot> slots;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {{PassSlot::AfterShade},
       {"raster", "initial", "photon", "gi", "mask", "shade", "p0", "denoise", "autoexpose", "stash_exposure",
        "present"}},
      {{PassSlot::BeforePresent},
       {"raster", "initial", "photon", "gi", "mask", "shade", "denoise", "autoexpose", "stash_exposure", "p0",
        "present"}},
      {{PassSlot::AfterInitial},
       {"raster", "initial", "p0", "photon", "gi", "mask", "shade", "denoise", "autoexpose", "stash_exposure",
        "present"}},
      {{PassSlot::AfterGi, PassSlot::AfterGi},
       {"raster", "initial", "photon", "gi", "p0", "p1", "mask", "shade", "denoise", "autoexpose", "stash_exposure",
        "present"}},
      {{PassSlot::AfterDenoise},
       {"raster", "initial", "photon", "gi", "mask", "shade", "denoise", "p0", "autoexpose", "stash_exposure",
        "present"}},
  };
  for (const Case& c : cases) {
    // A fresh app per case keeps passes from earlier cases out of the graph.
    RenderApp app = RenderApp::create(device, {1, 1, 1}, {}, {}, 1, 1);
    add_standard_nodes(app);
    for (size_t i = 0; i < c.slots.size(); ++i)
      app.register_pass(InjectedPass{c.slots[i], nullptr, {}, {1, 1}, std::string("p").append(std::to_string(i))});
    EXPECT_EQ(app.world.resource<RenderGraph>().ordered_ids(), c.want);
  }
  // Without the successor in the graph the pass still follows its anchor.
  RenderApp app = RenderApp::create(device, {1, 1, 1}, {}, {}, 1, 1);
  app.add_node("shade", {}, {}, {}, std::make_unique<NopNode>());
  app.add_node("other", {}, {}, {}, std::make_unique<NopNode>());
  app.register_pass(InjectedPass{PassSlot::AfterShade, nullptr, {}, {1, 1}, "late"});
  // Here the pass ends up last, after both shade and the unrelated node "other".
  EXPECT_EQ(app.world.resource<RenderGraph>().ordered_ids(), (std::vector<std::string>{"shade", "other", "late"}));
}

TEST_F(RenderTest, InjectedPassReadsSvAAndWritesSvB) {
  make_app(4, 2);
  // The shader writes binding 11 as binding 10 plus the push-constant seed; these bindings are
  // sv_a and sv_b per the test name.
  auto pipeline = app->compile_injected(R"(#version 450
layout(local_size_x = 8) in;
layout(set = 0, binding = 10) readonly buffer In { float cin[]; };
layout(set = 0, binding = 11) writeonly buffer Out { float cout[]; };
layout(push_constant) uniform Push { uint uPassSeed; };
void main() { uint i = gl_GlobalInvocationID.x; cout[i] = cin[i] + float(uPassSeed); }
)");
  PushConstants push;
  push.u_pass_seed = 5;
  // Four groups of eight invocations give 32 threads, one per float of sv_b at 4 x 2 render pixels
  // with four floats each.
  app->register_pass(InjectedPass{PassSlot::AfterShade, pipeline, push, {4, 1}, "inject"});
  frame(make_image(4, 2));
  const std::vector<float> out = read_buffer(app->world.resource<Scratch>().sv_b);
  ASSERT_EQ(out.size(), 4u * 4u * 2u);
  // Every value equal to the seed 5 means sv_a held zeros and the pass wrote every element.
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 5.0f; }));
}

TEST_F(RenderTest, ResizeRecreatesScreenResourcesZeroFilledAtTheScaledSize) {
  kelvo_core::RenderConfig config;
  config.spec.render_scale = 0.5f;
  make_app(8, 8, config);
  // The mutable reference is taken without flagging a change, so the fill alone cannot trigger a
  // rebuild.
  Scratch& before = app->world.resource_mut<Scratch>().bypass_change_detection();
  // Filling gcur with a non-zero byte lets the check after the resize tell a fresh zero-filled
  // buffer from the old one.
  ASSERT_TRUE(gpu::run_one_time(device, [&](gpu::CommandBuffer& c) { c.fill_buffer(before.gcur.bytes(), 7); }).ok());

  app->resize(20, 10);
  EXPECT_EQ(app->target_resolution(), std::make_pair(20u, 10u));
  // 20 x 10 at scale 0.5 gives a 10 x 5 render size.
  EXPECT_EQ(app->resolution(), std::make_pair(10u, 5u));
  const Scratch& after = app->world.resource<Scratch>();
  EXPECT_EQ(after.out_view->extent().width, 10u);
  EXPECT_EQ(after.out_view->extent().height, 5u);
  EXPECT_EQ(app->world.resource<ScreenImages>().raw3->extent().width, 10u);
  const std::vector<float> g = read_buffer(after.gcur);
  // Six floats per pixel here: 10 * 5 * 6 = 300.
  EXPECT_EQ(g.size(), 10u * 5u * 6u);
  EXPECT_TRUE(std::all_of(g.begin(), g.end(), [](float v) { return v == 0.0f; }));
  // A frame at the new target size must run after the resize.
  frame(make_image(20, 10));

  // A zero side is refused rather than asking for empty buffers.
  testing::internal::CaptureStderr();
  // A zero side only logs a message; the previous 20 x 10 target stays in place.
  app->resize(0, 10);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[render] resize to 0x10 ignored"), std::string::npos);
  EXPECT_EQ(app->target_resolution(), std::make_pair(20u, 10u));
}

}  // namespace
