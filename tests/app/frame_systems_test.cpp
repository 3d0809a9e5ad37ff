// The frame systems around a failed image acquisition: the line, what is
// skipped (capture request, render, GUI and present) and what still happens
// (the frame is counted, a listed frame reports its missing screenshot), then
// a frame that acquires and renders normally.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/frame_plugin.hpp"
#include "app/frame_stage.hpp"
#include "app/frame_systems.hpp"
#include "app/shot_config.hpp"
#include "core/app.hpp"
#include "core/camera.hpp"
#include "core/spatial.hpp"
#include "core/time.hpp"
#include "render/render_fixture.hpp"
#include "render/renderer/capture.hpp"
#include "runtime/runner.hpp"

namespace {

using namespace kelvo;

class FrameSystemsTest : public render_test::RenderTest {
 protected:
  void SetUp() override {
    RenderTest::SetUp();
    shot = std::filesystem::temp_directory_path() / ("kelvo_frame_systems_" + std::to_string(::getpid()) + ".ppm");
    make_app(16, 8);
    ecs::World& w = a.world;
    w.insert_resource(std::move(*app));
    app.reset();
    w.insert_resource(FrameContext{});
    w.insert_resource(FrameCounter{});
    w.insert_resource(kelvo_core::Time{});
    w.insert_resource(kelvo_runtime::ExitFlag{});
    w.insert_resource(ShotConfig{{1, 2}, shot.string(), false});
    w.insert_resource(std::move(grid));
    w.insert_resource(std::move(lights));
    player = w.spawn(kelvo_core::Position{glm::vec3(0.5f, 0.5f, 2.0f)}, kelvo_core::Camera{});
    a.schedule.add_system(ecs::system<&sys_frame_end>());
  }
  void TearDown() override {
    device->wait_idle();
    a.world.remove_resource<kelvo_render::RenderApp>();
    std::filesystem::remove(std::filesystem::path(shot.string()));
    for (const char* n : {"_1", "_2"}) std::filesystem::remove(shot.parent_path() / (shot.stem().string() + n + ".ppm"));
    RenderTest::TearDown();
  }
  kelvo_render::RenderApp& renderer() { return a.world.resource_mut<kelvo_render::RenderApp>().bypass_change_detection(); }
  std::uint32_t render_frame() { return renderer().world.resource<kelvo_render::EngineContext>().frame; }

  kelvo_core::App a;
  ecs::Entity player;
  std::filesystem::path shot;
};

TEST_F(FrameSystemsTest, OutOfDateAcquisitionSkipsTheFrameButCountsIt) {
  // Frame 1, a listed screenshot frame: the swapchain is out of date.
  testing::internal::CaptureStderr();
  render_acquired(a.world, player, gpu::AcquireResult{VK_ERROR_OUT_OF_DATE_KHR});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "acquire failed: OutOfDate\n");
  EXPECT_FALSE(frame_ready(a.world));  // no GUI, no present
  EXPECT_FALSE(renderer().world.resource<kelvo_render::Capture>().pending);  // no capture asked for
  EXPECT_EQ(render_frame(), 0u);                                               // nothing rendered
  testing::internal::CaptureStderr();
  a.run_frame();  // FrameEnd
  const std::string end = testing::internal::GetCapturedStderr();
  EXPECT_EQ(a.world.resource<FrameCounter>().frames, 1u);
  EXPECT_EQ(end, "screenshot: no captured frame (request_capture not called?)\n");
  EXPECT_FALSE(std::filesystem::exists(shot.parent_path() / (shot.stem().string() + "_1.ppm")));

  // Frame 2 acquires: it renders, captures and writes its screenshot.
  render_acquired(a.world, player,
                  gpu::AcquireResult{VK_SUCCESS, 0, make_image(16, 8), gpu::GpuFuture::now(device)});
  ASSERT_TRUE(frame_ready(a.world));
  EXPECT_EQ(render_frame(), 1u);
  FrameContext& ctx = a.world.resource_mut<FrameContext>().bypass_change_detection();
  auto fence = std::move(*ctx.scene_future).then_signal_fence_and_flush();
  ctx.scene_future.reset();
  ASSERT_TRUE(fence.ok());
  ASSERT_EQ(fence->wait(), VK_SUCCESS);
  testing::internal::CaptureStderr();
  a.run_frame();
  const std::string wrote = testing::internal::GetCapturedStderr();
  EXPECT_EQ(a.world.resource<FrameCounter>().frames, 2u);
  EXPECT_NE(wrote.find("wrote screenshot: "), std::string::npos) << wrote;
  EXPECT_TRUE(std::filesystem::exists(shot.parent_path() / (shot.stem().string() + "_2.ppm")));
  EXPECT_TRUE(a.world.resource<kelvo_runtime::ExitFlag>().value);
  EXPECT_EQ(gpu::validation_error_count(), 0u);
}

}  // namespace
