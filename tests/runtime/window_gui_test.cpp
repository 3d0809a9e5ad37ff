// The real context, window, swapchain renderer and GUI overlay on the device
// the machine has (lavapipe under Xvfb in CI), with validation on.
#include <imgui.h>

#include <chrono>
#include <thread>

#include "runtime/bootstrap.hpp"
#include "runtime/glfw_window.hpp"
#include "runtime/imgui_overlay.hpp"
#include "vk_fixture.hpp"

namespace {

using namespace kelvo_runtime;
using namespace std::chrono_literals;

// Builds the real stack in dependency order: probe the device caps, create the Vulkan context from
// them, then create the window with its swapchain renderer.
class WindowGuiTest : public runtime_test::GlfwVulkanTest {
 protected:
  void SetUp() override {
    GlfwVulkanTest::SetUp();
    if (IsSkipped()) return;
    caps = bootstrap::probe_device_caps();
    context = bootstrap::create_context(caps);
    // Stops early if validation is off, since TearDown's error count would otherwise pass without
    // checking anything.
    ASSERT_TRUE(context.instance->validation());
    windows = bootstrap::create_window(context, kelvo_core::WindowConfig{"KELVO test", 320, 240});
    ASSERT_TRUE(windows.primary);
    // The downcast reaches GLFW-specific calls such as handle() and raw_motion().
    window = dynamic_cast<GlfwWindow*>(windows.primary.get());
    ASSERT_NE(window, nullptr);
    renderer = windows.primary->renderer();
    ASSERT_TRUE(renderer);
  }
  void TearDown() override {
    // Waits for the GPU before releasing anything. It then drops the renderer, the window and the
    // context in that order, so the swapchain goes before the device. Only then does the base
    // class terminate GLFW and count validation errors.
    if (context.device) context.device->wait_idle();
    renderer.reset();
    windows.primary.reset();
    context = {};
    GlfwVulkanTest::TearDown();
  }
  // Clears the acquired image to `rgba` and returns the chained future.
  gpu::GpuFuture clear(gpu::AcquireResult& acq, VkClearColorValue rgba) {
    auto cmd = gpu::CommandBuffer::begin(context.device).value_or_fatal();
    cmd->clear_image(acq.image, rgba);
    // The clear is submitted after the acquire's wait, and the returned future carries both.
    return std::move(acq.future).then_execute(cmd);
  }

  kelvo_core::DeviceCaps caps;
  VulkanContext context;
  WindowSet windows;
  GlfwWindow* window = nullptr;
  std::shared_ptr<SwapchainRenderer> renderer;
};

TEST_F(WindowGuiTest, WindowAndSwapchainAsAskedFor) {
  EXPECT_TRUE(caps.ray_query);  // lavapipe has ray queries; the context requires them anyway
  // This format is why Pixels reads each pixel as B, G, R, A bytes.
  EXPECT_EQ(renderer->format(), VK_FORMAT_B8G8R8A8_UNORM);
  // Transfer source serves the readback copy, transfer destination the clear, and colour
  // attachment the GUI pass.
  const auto usage = renderer->swapchain()->usage();
  EXPECT_TRUE(usage & VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
  EXPECT_TRUE(usage & VK_IMAGE_USAGE_TRANSFER_DST_BIT);
  EXPECT_TRUE(usage & VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
  const auto mode = renderer->swapchain()->present_mode();
  EXPECT_TRUE(mode == VK_PRESENT_MODE_MAILBOX_KHR || mode == VK_PRESENT_MODE_FIFO_KHR);
  auto [w, h] = windows.primary->inner_size();
  EXPECT_EQ(w, 320u);
  EXPECT_EQ(h, 240u);
  EXPECT_EQ(renderer->extent().width, 320u);
  EXPECT_EQ(glfwGetWindowAttrib(window->handle(), GLFW_RESIZABLE), GLFW_TRUE);
  EXPECT_EQ(glfwGetWindowAttrib(window->handle(), GLFW_DECORATED), GLFW_TRUE);
  // NO_API means the window has no GL context; Vulkan presents to it.
  EXPECT_EQ(glfwGetWindowAttrib(window->handle(), GLFW_CLIENT_API), GLFW_NO_API);
  EXPECT_TRUE(context.device->has_extension(VK_KHR_RAY_QUERY_EXTENSION_NAME));
  EXPECT_TRUE(context.device->has_extension(VK_KHR_SWAPCHAIN_EXTENSION_NAME));
  // The mesh shader extension is enabled exactly when the caps report it.
  EXPECT_EQ(context.device->has_extension(VK_EXT_MESH_SHADER_EXTENSION_NAME), caps.mesh_shader);
  EXPECT_TRUE(context.device->buffer_device_address());
}

TEST_F(WindowGuiTest, AcquirePresentAndRecreateOnResize) {
  for (int frame = 0; frame < 4; ++frame) {
    gpu::AcquireResult acq = renderer->acquire();
    ASSERT_TRUE(acq.ok()) << acquire_error_name(acq.result);
    ASSERT_TRUE(acq.image);
    EXPECT_EQ(acq.image, renderer->image(acq.index));
    VkResult presented = renderer->present(clear(acq, {{0.f, 1.f, 0.f, 1.f}}));
    EXPECT_TRUE(presented == VK_SUCCESS || presented == VK_SUBOPTIMAL_KHR) << gpu::result_name(presented);
    // After present the image is left in the present layout.
    EXPECT_EQ(acq.image->layout(), VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
    // On the second frame the window is resized between presents.
    if (frame == 1) {
      const uint64_t before = renderer->swapchain()->generation();
      glfwSetWindowSize(window->handle(), 400, 300);
      // Polls up to 20 times at 5 ms, about 100 ms, for the server to apply the new size.
      for (int i = 0; i < 20 && windows.primary->inner_size().first != 400; ++i) {
        glfwPollEvents();
        std::this_thread::sleep_for(5ms);
      }
      windows.primary->mark_swapchain_dirty();  // what the runner does on a resize event
      EXPECT_TRUE(renderer->dirty());
      // The next acquire sees the dirty flag and recreates the swapchain, which raises its
      // generation and takes the window's current width.
      gpu::AcquireResult next = renderer->acquire();
      ASSERT_TRUE(next.ok()) << acquire_error_name(next.result);
      EXPECT_GT(renderer->swapchain()->generation(), before);
      EXPECT_EQ(renderer->extent().width, windows.primary->inner_size().first);
      renderer->present(clear(next, {{0.f, 0.f, 1.f, 1.f}}));
    }
  }
  EXPECT_EQ(acquire_error_name(VK_ERROR_OUT_OF_DATE_KHR), "OutOfDate");
  EXPECT_EQ(acquire_error_name(VK_TIMEOUT), "Timeout");
}

TEST_F(WindowGuiTest, CursorModes) {
  using kelvo_core::CursorGrabMode;
  EXPECT_FALSE(window->set_cursor_grab(CursorGrabMode::Confined));  // not in GLFW 3.3: the caller falls back
  EXPECT_TRUE(window->set_cursor_grab(CursorGrabMode::Locked));
  window->set_cursor_visible(false);
  EXPECT_EQ(glfwGetInputMode(window->handle(), GLFW_CURSOR), GLFW_CURSOR_DISABLED);
  // Locked with the cursor hidden disables the cursor, and raw motion is on only where GLFW
  // supports it.
  EXPECT_EQ(window->raw_motion(), glfwRawMouseMotionSupported() == GLFW_TRUE);
  EXPECT_TRUE(window->set_cursor_grab(CursorGrabMode::None));
  // Releasing the grab while still invisible leaves the cursor hidden, not normal.
  EXPECT_EQ(glfwGetInputMode(window->handle(), GLFW_CURSOR), GLFW_CURSOR_HIDDEN);
  EXPECT_FALSE(window->raw_motion());
  window->set_cursor_visible(true);
  EXPECT_EQ(glfwGetInputMode(window->handle(), GLFW_CURSOR), GLFW_CURSOR_NORMAL);
}

TEST_F(WindowGuiTest, WindowEventsReachTheHandlers) {
  std::vector<WindowEvent> seen;
  // Device events are ignored; only window events are collected.
  window->set_event_handlers([&](const WindowEvent& e) { seen.push_back(e); }, [](const DeviceEvent&) {});
  glfwSetWindowSize(window->handle(), 360, 250);
  bool resized = false;
  // Up to 200 polls at 5 ms; the handler may see intermediate sizes first, so any Resized with the
  // exact size counts.
  for (int i = 0; i < 200 && !resized; ++i) {
    glfwPollEvents();
    for (const auto& e : seen)
      if (const auto* r = std::get_if<Resized>(&e)) resized = r->width == 360 && r->height == 250;
    if (!resized) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(resized);
  // take_redraw_request reads and clears a flag: false before any request, true once after
  // request_redraw, then false again.
  EXPECT_TRUE(windows.primary->take_redraw_request() == false);
  windows.primary->request_redraw();
  EXPECT_TRUE(windows.primary->take_redraw_request());
  EXPECT_FALSE(windows.primary->take_redraw_request());
}

TEST_F(WindowGuiTest, GuiDrawsOverAClearedImage) {
  ImguiOverlay gui(window->handle(), context.device, renderer);
  const VkExtent2D ext = renderer->extent();
  // Sized for one swapchain image at 4 bytes per pixel, in host-readable memory.
  auto readback = gpu::Subbuffer<uint8_t>::create(context.device, size_t(ext.width) * ext.height * 4,
                                                  VK_BUFFER_USAGE_TRANSFER_DST_BIT, gpu::MemoryUsage::Readback)
                      .value_or_fatal();
  // No frame built: draw_after hands the future back untouched.
  {
    gpu::AcquireResult acq = renderer->acquire();
    ASSERT_TRUE(acq.ok());
    gpu::GpuFuture f = clear(acq, {{0.f, 0.f, 1.f, 1.f}});
    // With no frame built, draw_after must add no command buffers.
    const size_t cmds = f.pending_command_buffers();
    f = gui.draw_after(std::move(f), acq.index);
    EXPECT_EQ(f.pending_command_buffers(), cmds);
    renderer->present(std::move(f));
  }
  for (int frame = 0; frame < 3; ++frame) {
    gpu::AcquireResult acq = renderer->acquire();
    ASSERT_TRUE(acq.ok()) << acquire_error_name(acq.result);
    gpu::GpuFuture f = clear(acq, {{0.f, 0.f, 1.f, 1.f}});  // blue
    gui.run_frame([] {
      ImGui::SetNextWindowPos(ImVec2(10, 10));
      ImGui::SetNextWindowSize(ImVec2(150, 100));
      ImGui::Begin("KELVO");
      ImGui::Text("FPS       60");
      ImGui::End();
    });
    f = gui.draw_after(std::move(f), acq.index);
    // draw_after closes the frame that run_frame opened.
    EXPECT_FALSE(gui.frame_open());
    auto copy = gpu::CommandBuffer::begin(context.device).value_or_fatal();
    copy->copy_image_to_buffer(acq.image, readback.bytes());
    // The copy is chained after the GUI draw, so the readback holds the final image.
    f = std::move(f).then_execute(copy);
    renderer->present(std::move(f));

    runtime_test::Pixels px{readback.read(), ext.width};
    { FILE* fp = fopen("/tmp/gui.ppm", "wb"); fprintf(fp, "P6 %u %u 255\n", ext.width, ext.height);
      for (size_t i = 0; i < px.bytes.size(); i += 4) { fputc(px.bytes[i+2], fp); fputc(px.bytes[i+1], fp); fputc(px.bytes[i], fp); } fclose(fp); }
    // Outside the panel the clear colour stays (the overlay loads, not clears).
    const uint8_t* corner = px.at(ext.width - 5, ext.height - 5);
    EXPECT_EQ(corner[0], 255);
    EXPECT_EQ(corner[1], 0);
    EXPECT_EQ(corner[2], 0);
    // Inside the panel the GUI's window background covers it.
    const uint8_t* inside = px.at(80, 70);
    EXPECT_FALSE(inside[0] == 255 && inside[1] == 0 && inside[2] == 0)
        << int(inside[0]) << "," << int(inside[1]) << "," << int(inside[2]);
  }
  // The pointer test answers (the pointer is nowhere near the panel under Xvfb).
  (void)gui.pointer_over_gui();
  // Events of every kind are accepted.
  gui.on_window_event(KeyInput{kelvo_core::KeyCode::KeyW, true, GLFW_KEY_W, 25, GLFW_PRESS, 0});
  gui.on_window_event(MouseInput{MouseButton::Left, true, GLFW_MOUSE_BUTTON_LEFT, GLFW_PRESS, 0});
  gui.on_window_event(CharInput{'a'});
  gui.on_window_event(Scrolled{0, 1});
  gui.on_window_event(FocusChanged{true});
  gui.on_window_event(CursorEntered{true});
  gui.on_window_event(Resized{10, 10});
  // A swapchain re-creation rebuilds the framebuffers.
  renderer->mark_dirty();
  gpu::AcquireResult acq = renderer->acquire();
  ASSERT_TRUE(acq.ok());
  // Here the frame is opened with new_frame and plain ImGui calls instead of run_frame, and it
  // must still draw into the recreated images.
  gui.new_frame();
  ImGui::Begin("KELVO");
  ImGui::End();
  renderer->present(gui.draw_after(clear(acq, {{1.f, 0.f, 0.f, 1.f}}), acq.index));
}

}  // namespace
