// Needs a display (scripts/test runs under xvfb-run); skipped without one.
#define GLFW_INCLUDE_VULKAN
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <chrono>

#include "gpu_fixture.hpp"
#include "shaders/clear_image.h"

using namespace gpu;
using namespace std::chrono_literals;

namespace {

// Owns a GLFW window, the Vulkan surface on it and a swapchain-capable device. SetUp creates them
// and TearDown destroys them in reverse.
class SwapchainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("KELVO_VALIDATION", "1", 1);
    reset_validation_counts();
    // A skip in SetUp still runs TearDown, which is why TearDown checks each handle before using
    // it.
    if (!glfwInit()) GTEST_SKIP() << "no display for GLFW";
    glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
    window = glfwCreateWindow(64, 48, "gpu test", nullptr, nullptr);
    if (!window) GTEST_SKIP() << "cannot open a window";
    uint32_t n = 0;
    // The instance enables the extensions GLFW reports, which glfwCreateWindowSurface below
    // requires.
    const char** exts = glfwGetRequiredInstanceExtensions(&n);
    InstanceConfig ic;
    for (uint32_t i = 0; i < n; ++i) ic.extensions.emplace_back(exts[i]);
    instance = std::move(Instance::create(ic)).value_or_fatal();
    ASSERT_EQ(glfwCreateWindowSurface(instance->handle(), window, nullptr, &surface), VK_SUCCESS);
    DeviceConfig dc;
    dc.extensions = {VK_KHR_SWAPCHAIN_EXTENSION_NAME};
    dc.surface = surface;
    device = std::move(Device::create(instance, dc)).value_or_fatal();
  }
  // Waits for the device first so nothing in flight still uses what is destroyed. Then it releases
  // the swapchain, device, surface and instance in that order. The validation count is checked
  // last so that teardown messages are counted too.
  void TearDown() override {
    if (device) device->wait_idle();
    swapchain.reset();
    device.reset();
    if (surface) vkDestroySurfaceKHR(instance->handle(), surface, nullptr);
    instance.reset();
    if (window) glfwDestroyWindow(window);
    glfwTerminate();
    EXPECT_EQ(validation_error_count(), 0u);
  }
  GLFWwindow* window = nullptr;
  VkSurfaceKHR surface = VK_NULL_HANDLE;
  std::shared_ptr<Instance> instance;
  std::shared_ptr<Device> device;
  std::shared_ptr<Swapchain> swapchain;
};

}  // namespace

TEST_F(SwapchainTest, ClearBlitPresentAndReadBack) {
  int fw = 0, fh = 0;
  glfwGetFramebufferSize(window, &fw, &fh);
  // The framebuffer size is in pixels, the unit the swapchain extent takes.
  swapchain = Swapchain::create(device, {surface, {uint32_t(fw), uint32_t(fh)}}).value_or_fatal();
  EXPECT_EQ(swapchain->format(), VK_FORMAT_B8G8R8A8_UNORM);
  // Both transfer usages are needed: the blit writes into the swapchain image, and the copy reads
  // it back.
  EXPECT_TRUE(swapchain->usage() & VK_IMAGE_USAGE_TRANSFER_DST_BIT);
  EXPECT_TRUE(swapchain->usage() & VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
  EXPECT_TRUE(swapchain->present_mode() == VK_PRESENT_MODE_MAILBOX_KHR ||
              swapchain->present_mode() == VK_PRESENT_MODE_FIFO_KHR);
  const VkExtent2D ext = swapchain->extent();
  ASSERT_GT(ext.width, 0u);

  auto module = ShaderModule::create(device, clear_image_spv).value_or_fatal();
  auto pipeline = ComputePipeline::create(module).value_or_fatal();
  auto target = Image::create(device, {VK_FORMAT_R8G8B8A8_UNORM, {16, 16},
                                       VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT})
                    .value_or_fatal();
  auto alloc = DescriptorAllocator::create(device);
  // Binding 21 of set 0 has to match the storage image that the clear_image shader declares.
  std::vector<DescriptorWrite> writes = {DescriptorWrite::storage_image(21, target)};
  auto set = alloc->allocate(pipeline->set_layout(0), writes).value_or_fatal();
  // Holds the whole swapchain image at 4 bytes per pixel.
  auto readback = Subbuffer<uint8_t>::create(device, size_t(ext.width) * ext.height * 4,
                                             VK_BUFFER_USAGE_TRANSFER_DST_BIT, MemoryUsage::Readback)
                      .value_or_fatal();
  struct {
    float top[4] = {1.0f, 0.5f, 0.0f, 1.0f};     // orange in image rows 0..7
    float bottom[4] = {0.0f, 0.0f, 1.0f, 1.0f};  // blue in rows 8..15
  } push;

  for (int frame = 0; frame < 3; ++frame) {
    auto acq = swapchain->acquire(1s);
    ASSERT_TRUE(acq.ok()) << result_name(acq.result);
    auto cmd = CommandBuffer::begin(device).value_or_fatal();
    cmd->bind_pipeline(pipeline);
    cmd->bind_descriptor_set(0, set);
    cmd->push(push);
    cmd->dispatch(2, 2);
    // The blit flips rows, so image row 0 lands at the bottom of the window.
    cmd->blit_image(target, acq.image, /*flip_y=*/true);
    cmd->copy_image_to_buffer(acq.image, readback.bytes());
    VkResult present = VK_SUCCESS;
    // The acquire's future runs cmd and then presents. waited holds the wait result and present
    // holds the present result, where SUBOPTIMAL is also accepted.
    auto waited = std::move(acq.future).then_execute(cmd).present_and_wait(5s, &present);
    ASSERT_TRUE(waited.ok()) << waited.error().message();
    EXPECT_EQ(waited.value(), VK_SUCCESS);
    EXPECT_TRUE(present == VK_SUCCESS || present == VK_SUBOPTIMAL_KHR) << result_name(present);
    EXPECT_EQ(acq.image->layout(), VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);

    // Flipped: the window's top row is blue, its bottom row orange (B, G, R, A bytes).
    auto px = readback.read();
    auto at = [&](uint32_t x, uint32_t y) { return &px[(size_t(y) * ext.width + x) * 4]; };
    // Bytes are B, G, R, A. Blue on top gives B 255 and R 0. Orange (1, 0.5, 0, 1) at the bottom
    // gives B 0, G 0.5 * 255 = 127.5 (within 1 of 128), R 255 and A 255.
    const uint8_t* top = at(ext.width / 2, 0);
    const uint8_t* bottom = at(ext.width / 2, ext.height - 1);
    EXPECT_EQ(top[0], 255);
    EXPECT_EQ(top[2], 0);
    EXPECT_EQ(bottom[0], 0);
    EXPECT_NEAR(bottom[1], 128, 1);
    EXPECT_EQ(bottom[2], 255);
    EXPECT_EQ(bottom[3], 255);
    // Requested after frame 1, so the third acquire runs after a re-creation; the generation check
    // after the loop relies on this.
    if (frame == 1) swapchain->request_recreate();
  }
  EXPECT_GE(swapchain->generation(), 2u);
}

TEST_F(SwapchainTest, DroppedAcquireNeitherLeaksNorHangs) {
  int fw = 0, fh = 0;
  glfwGetFramebufferSize(window, &fw, &fh);
  swapchain = Swapchain::create(device, {surface, {uint32_t(fw), uint32_t(fh)}}).value_or_fatal();
  size_t images = swapchain->images().size();
  // Acquire and drop more times than there are images: each drop presents.
  for (size_t i = 0; i < images * 3; ++i) {
    auto acq = swapchain->acquire(1s);
    ASSERT_TRUE(acq.ok()) << result_name(acq.result);
  }
  EXPECT_EQ(device->wait_idle(), VK_SUCCESS);
  // Resize request with an explicit size re-creates before the next acquire.
  swapchain->request_recreate(VkExtent2D{uint32_t(fw), uint32_t(fh)});
  auto acq = swapchain->acquire(1s);
  EXPECT_TRUE(acq.ok());
  // A successful acquire must not leave the recreate request pending.
  EXPECT_FALSE(swapchain->needs_recreate() && acq.result == VK_SUCCESS);
}

TEST_F(SwapchainTest, PresentTransitionOnlyWhenTheWorkLeftTheImageElsewhere) {
  int fw = 0, fh = 0;
  glfwGetFramebufferSize(window, &fw, &fh);
  swapchain = Swapchain::create(device, {surface, {uint32_t(fw), uint32_t(fh)}}).value_or_fatal();
  // A frame that clears the image and then moves it to PRESENT_SRC itself
  // submits just its own command buffer; one that leaves it as a transfer
  // target gets the extra transition. The validation layer checks the layout
  // at present either way; released command buffers are counted as they
  // hand their pools back.
  for (bool moves_it_itself : {true, false, true}) {
    auto acq = swapchain->acquire(1s);
    ASSERT_TRUE(acq.ok()) << result_name(acq.result);
    auto cmd = CommandBuffer::begin(device).value_or_fatal();
    // Clearing leaves the image as a transfer target unless the next line moves it to PRESENT_SRC.
    cmd->clear_image(acq.image, VkClearColorValue{{0.0f, 1.0f, 0.0f, 1.0f}});
    if (moves_it_itself) cmd->transition(acq.image, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
    // Read before submission so the difference counts just this frame's released command buffers.
    // That is 1 for the frame's own, or 2 when a separate transition is also submitted.
    const size_t before = device->recycled_commands();
    auto waited = std::move(acq.future).then_execute(std::move(cmd)).present_and_wait(5s);
    ASSERT_TRUE(waited.ok()) << waited.error().message();
    EXPECT_EQ(device->recycled_commands() - before, moves_it_itself ? 1u : 2u);
    EXPECT_EQ(acq.image->layout(), VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
  }
}
