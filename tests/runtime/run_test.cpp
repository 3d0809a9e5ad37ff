// The real start-up sequence and event loop under Xvfb: kelvo_runtime::run
// opens the window on the machine's device (lavapipe in CI), runs frames that
// acquire, clear, draw the GUI and present through the resources the start-up
// inserted, and ends cleanly when the schedule sets ExitFlag.
#include <imgui.h>

#include <cmath>
#include <memory>
#include <tuple>

#include "core/input_messages.hpp"
#include "core/materials.hpp"
#include "core/time.hpp"
#include "render/renderer/render_app.hpp"
#include "render/scene/grid.hpp"
#include "render/scene/light.hpp"
#include "runtime/context.hpp"
#include "runtime/gui.hpp"
#include "runtime/run.hpp"
#include "runtime/swapchain_renderer.hpp"
#include "runtime/window.hpp"
#include "vk_fixture.hpp"

namespace {

using namespace kelvo_runtime;

// Shared through a shared_ptr so the test can still read what the system recorded after run has
// consumed the App that holds the lambda.
struct Seen {
  int frames = 0;
  int presented = 0;
  int skipped = 0;
  // Starts true and is and-ed every frame, so a single frame that lacks a resource leaves it
  // false.
  bool had_resources = true;
  bool cursor = false;
  bool gui_pointer = false;
  std::uint32_t width = 0, height = 0;
  std::chrono::steady_clock::time_point started{};
  // Time.last_frame as the first frame saw it; comparing it with started shows that run set it
  // during start-up.
  std::chrono::steady_clock::time_point first_tick_base{};
};

// Builds an App whose only system is a minimal frame. It records what start-up inserted, acquires
// the primary swapchain image, clears it, draws a small ImGui window over it and presents. On
// frame exit_after it sets ExitFlag. Time and the three message queues are inserted here; run
// supplies the context, windows and GUI.
kelvo_core::App frame_app(std::shared_ptr<Seen> seen, int exit_after) {
  kelvo_core::App app;
  app.insert_resource(kelvo_core::Time{});
  app.insert_resource(ecs::Messages<kelvo_core::KeyStroke>{});
  app.insert_resource(ecs::Messages<kelvo_core::GrabClick>{});
  app.insert_resource(ecs::Messages<kelvo_core::MouseLook>{});
  app.schedule.add_system(ecs::system("frame", [seen, exit_after](ecs::Sys& s) {
    if (seen->frames == 0) seen->first_tick_base = s.res<kelvo_core::Time>().last_frame;
    ++seen->frames;
    seen->had_resources &= s.opt_res<VulkanContext>() != nullptr && s.opt_res<WindowSet>() != nullptr &&
                           s.opt_res<Gui>() != nullptr;
    // opt_res is tested first so that a missing resource reads as false instead of reaching res,
    // which dies on a missing resource.
    seen->cursor = s.opt_res<kelvo_core::PrimaryCursor>() && s.res<kelvo_core::PrimaryCursor>().window;
    seen->gui_pointer = s.opt_res<kelvo_core::GuiPointer>() && s.res<kelvo_core::GuiPointer>().over_gui;
    const WindowSet& windows = s.res<WindowSet>();
    std::tie(seen->width, seen->height) = windows.primary->inner_size();
    SwapchainRenderer& sc = *windows.primary->renderer();
    // A failed acquire draws nothing and is counted as skipped, so presented plus skipped always
    // equals frames.
    gpu::AcquireResult acq = sc.acquire();
    if (acq.ok()) {
      auto cmd = gpu::CommandBuffer::begin(sc.device()).value_or_fatal();
      cmd->clear_image(acq.image, {{0.1f, 0.2f, 0.3f, 1.0f}});
      // The clear is chained after the acquire's future and the GUI after the clear, so the
      // overlay loads the cleared pixels.
      gpu::GpuFuture f = std::move(acq.future).then_execute(cmd);
      GuiOverlay& gui = *s.res<Gui>().overlay;
      gui.run_frame([] {
        ImGui::Begin("KELVO");
        ImGui::Text("frame");
        ImGui::End();
      });
      // The image index selects the GUI's target for the acquired swapchain image.
      f = gui.draw_after(std::move(f), acq.index);
      sc.present(std::move(f));
      ++seen->presented;
    } else {
      ++seen->skipped;
    }
    // Setting ExitFlag in frame N means run stops before frame N+1, which the test checks as an
    // exact frame count.
    if (seen->frames == exit_after) s.res_mut<ExitFlag>()->value = true;
  }));
  return app;
}

class RunTest : public runtime_test::GlfwVulkanTest {
 protected:
  // The base class skips when there is no display and fails if glfwInit does not work with one.
  void SetUp() override {
    GlfwVulkanTest::SetUp();
    if (IsSkipped()) return;
    glfwTerminate();  // run() starts GLFW itself
  }
};

TEST_F(RunTest, StartsRunsFramesAndExitsCleanly) {
  auto seen = std::make_shared<Seen>();
  seen->started = std::chrono::steady_clock::now();
  RunOptions options;
  options.build_renderer = false;  // no scene here: steps 7-8 are skipped
  bool finalized = false;
  ::testing::internal::CaptureStderr();
  // stderr is captured for the whole run so the caps report can be checked as the very first
  // output.
  run(frame_app(seen, 5), kelvo_core::WindowConfig{"KELVO", 256, 192}, kelvo_core::RenderConfig{},
      Finalize([&](kelvo_render::RenderApp&, std::shared_ptr<gpu::Device>, ecs::World&) { finalized = true; }),
      options);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(seen->frames, 5);  // no frame after the one that set ExitFlag
  EXPECT_EQ(seen->presented + seen->skipped, 5);
  // At most one of the five frames may have skipped its present.
  EXPECT_GE(seen->presented, 4);
  EXPECT_TRUE(seen->had_resources);
  EXPECT_TRUE(seen->cursor);
  EXPECT_TRUE(seen->gui_pointer);
  EXPECT_EQ(seen->width, 256u);
  EXPECT_EQ(seen->height, 192u);
  EXPECT_GE(seen->first_tick_base, seen->started);  // Time.last_frame was set at start-up
  EXPECT_FALSE(finalized);                          // no renderer, no finalize
  // The "[caps]" line, once, before anything else the run printed.
  const auto caps = err.find("[caps] device=\"");
  // Position 0 means nothing was printed before the caps line; the second search, starting after
  // it, must fail so the line appears only once.
  EXPECT_EQ(caps, 0u) << err;
  EXPECT_EQ(err.find("[caps]", caps + 1), std::string::npos) << err;
  EXPECT_EQ(err.find("[vk] ERROR"), std::string::npos) << err;
}

TEST_F(RunTest, InsaneWindowSizesAreClamped) {
  auto seen = std::make_shared<Seen>();
  RunOptions options;
  options.build_renderer = false;
  // A NaN width and a negative height must still give a window at least one pixel wide and high.
  run(frame_app(seen, 2), kelvo_core::WindowConfig{"KELVO", std::nanf(""), -3.0f}, kelvo_core::RenderConfig{},
      std::nullopt, options);
  EXPECT_EQ(seen->frames, 2);
  EXPECT_GE(seen->width, 1u);
  EXPECT_GE(seen->height, 1u);
}

TEST(RunDeathTest, NoDisplayIsFatalAsCreateEventLoop) {
  // The threadsafe style re-executes the test binary for the death check, so the child does not
  // inherit state from a forked parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Unsetting both display variables inside the statement affects only the child; run must die
  // while creating its event loop with the matching message.
  EXPECT_DEATH(
      {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        run(kelvo_core::App{}, kelvo_core::WindowConfig{}, kelvo_core::RenderConfig{}, std::nullopt);
      },
      "create event loop: ");
}

TEST(RunDeathTest, MissingTimeIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs with validation off and no Time resource, and run must abort with a message
  // naming the missing Time.
  EXPECT_DEATH(
      {
        setenv("KELVO_VALIDATION", "0", 1);
        kelvo_core::App app;  // no Time
        RunOptions options;
        options.build_renderer = false;
        run(std::move(app), kelvo_core::WindowConfig{}, kelvo_core::RenderConfig{}, std::nullopt, options);
      },
      "missing resource.*Time");
}

}  // namespace

namespace {

// With a (tiny, empty) scene the real start-up also builds the RenderApp and
// runs the one-shot finalize before the GUI exists.
TEST_F(RunTest, BuildsTheRendererAndRunsFinalizeOnceBeforeTheGui) {
  auto seen = std::make_shared<Seen>();
  kelvo_core::App app = frame_app(seen, 3);
  kelvo_core::MaterialRegistry materials;
  materials.add(kelvo_core::Material{});
  materials.add(kelvo_core::Material{});
  // The renderer needs at least one occupied brick to build its scene.
  kelvo_render::VoxelGrid grid(glm::ivec3(16, 16, 16), glm::vec3(0.0f), materials);
  grid.voxels[0] = 1;
  app.insert_resource(std::move(grid));
  app.insert_resource(kelvo_render::LightState{});
  bool has_render_app = false;
  // has_render_app is captured by reference and overwritten every frame, so it reflects the last
  // frame that ran.
  app.schedule.add_system(ecs::system("check", [&has_render_app](ecs::Sys& s) {
    has_render_app = s.opt_res<kelvo_render::RenderApp>() != nullptr;
  }));
  int finalized = 0;
  // Starts true so the check fails unless finalize actually ran and found no Gui.
  bool gui_at_finalize = true;
  std::pair<std::uint32_t, std::uint32_t> size_at_finalize{};
  run(std::move(app), kelvo_core::WindowConfig{"KELVO", 200, 150}, kelvo_core::RenderConfig{},
      Finalize([&](kelvo_render::RenderApp& r, std::shared_ptr<gpu::Device> device, ecs::World& world) {
        ++finalized;
        gui_at_finalize = world.get_resource<Gui>() != nullptr;
        // The render resolution seen at finalize must equal the requested window size of 200 by
        // 150.
        size_at_finalize = r.resolution();
        EXPECT_TRUE(device);
      }));
  EXPECT_EQ(finalized, 1);
  EXPECT_FALSE(gui_at_finalize);
  EXPECT_EQ(size_at_finalize, (std::pair<std::uint32_t, std::uint32_t>{200, 150}));
  EXPECT_TRUE(has_render_app);
  EXPECT_EQ(seen->frames, 3);
}

}  // namespace
