/*
 * Draws the Dear ImGui overlay onto swapchain images with its own load-and-store render pass,
 * replaying the runner's window events into ImGui's GLFW back-end instead of letting it install
 * callbacks. A frame moves through three states: None until new_frame or run_frame, Building while
 * widgets are added, Rendered after ImGui::Render; draw_after consumes the frame and returns to
 * None. Framebuffers are rebuilt lazily when the swapchain generation changes, and each draw's
 * command buffer keeps its framebuffer set alive. Pass owns the render pass and descriptor pool
 * and is shared by every framebuffer set.
 */
#include "runtime/imgui_overlay.hpp"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_vulkan.h>

#include <string>
#include <vector>

namespace kelvo_runtime {

namespace {

// Given to the Vulkan back-end as CheckVkResultFn, so any failing back-end call ends the program
// with the result's name.
void check_imgui_vk(VkResult r) {
  if (r != VK_SUCCESS) kelvo::fatal("GUI Vulkan call", gpu::result_name(r));
}

}  // namespace

// The render pass and the descriptor pool of the Vulkan back-end.
struct ImguiOverlay::Pass {
  std::shared_ptr<gpu::Device> device;
  VkRenderPass render_pass = VK_NULL_HANDLE;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  ~Pass() {
    // Each handle is destroyed only if it exists; the constructor nulls a handle whose creation
    // failed.
    if (pool) vkDestroyDescriptorPool(device->handle(), pool, nullptr);
    if (render_pass) vkDestroyRenderPass(device->handle(), render_pass, nullptr);
  }
};

// One framebuffer per image of one swapchain generation; command buffers that
// use them keep them alive until their submission has finished.
struct ImguiOverlay::Framebuffers {
  std::shared_ptr<Pass> pass;
  std::uint64_t generation = 0;
  std::vector<std::shared_ptr<gpu::Image>> images;
  std::vector<VkFramebuffer> framebuffers;
  VkExtent2D extent{};
  ~Framebuffers() {
    // Destroys through pass->device, so the device and pass live as long as any framebuffer set
    // does.
    for (VkFramebuffer fb : framebuffers) vkDestroyFramebuffer(pass->device->handle(), fb, nullptr);
  }
};

VkRenderPass ImguiOverlay::render_pass() const { return pass_->render_pass; }

ImguiOverlay::ImguiOverlay(GLFWwindow* window, std::shared_ptr<gpu::Device> device,
                           std::shared_ptr<SwapchainRenderer> renderer)
    : window_(window), device_(std::move(device)), renderer_(std::move(renderer)) {
  // ImGui has one global current context; a second overlay would share it and later destroy it, so
  // it is fatal instead.
  if (ImGui::GetCurrentContext()) kelvo::fatal("create GUI", "a GUI overlay already exists");
  VkDevice dev = device_->handle();
  pass_ = std::make_shared<Pass>();
  pass_->device = device_;

  // Overlay pass: load what is there, one sample, no sRGB target.
  VkAttachmentDescription color{};
  color.format = renderer_->format();
  color.samples = VK_SAMPLE_COUNT_1_BIT;
  color.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
  color.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  color.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  color.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
  // Matches the transition draw_after records before beginning the pass; the pass itself leaves
  // the image in PRESENT_SRC_KHR.
  color.initialLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  color.finalLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
  VkAttachmentReference ref{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  VkSubpassDescription subpass{};
  subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  subpass.colorAttachmentCount = 1;
  subpass.pColorAttachments = &ref;
  // Earlier work on the image (the scene's blit, a clear) before our load,
  // and our store before whatever follows (present, a copy).
  VkSubpassDependency deps[2]{};
  deps[0].srcSubpass = VK_SUBPASS_EXTERNAL;
  deps[0].dstSubpass = 0;
  deps[0].srcStageMask = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
  deps[0].dstStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  deps[0].srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
  deps[0].dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
  deps[1].srcSubpass = 0;
  deps[1].dstSubpass = VK_SUBPASS_EXTERNAL;
  deps[1].srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  deps[1].dstStageMask = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
  deps[1].srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
  deps[1].dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
  VkRenderPassCreateInfo rp{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
  rp.attachmentCount = 1;
  rp.pAttachments = &color;
  rp.subpassCount = 1;
  rp.pSubpasses = &subpass;
  rp.dependencyCount = 2;
  rp.pDependencies = deps;
  if (VkResult r = vkCreateRenderPass(dev, &rp, nullptr, &pass_->render_pass); r != VK_SUCCESS) {
    // Nulled so the Pass destructor finds no render pass to destroy.
    pass_->render_pass = VK_NULL_HANDLE;
    kelvo::fatal("create GUI: render pass", gpu::result_name(r));
  }

  // Up to 16 sets of combined image samplers, each freeable on its own because of the flag below.
  VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 16}};
  VkDescriptorPoolCreateInfo dp{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  dp.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
  dp.maxSets = 16;
  dp.poolSizeCount = 1;
  dp.pPoolSizes = sizes;
  if (VkResult r = vkCreateDescriptorPool(dev, &dp, nullptr, &pass_->pool); r != VK_SUCCESS) {
    pass_->pool = VK_NULL_HANDLE;
    kelvo::fatal("create GUI: descriptor pool", gpu::result_name(r));
  }

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // no imgui.ini in the working directory
  io.LogFilename = nullptr;
  ImGui::StyleColorsDark();
  // Without installed callbacks, GlfwWindow keeps GLFW's callbacks and on_window_event forwards
  // the events it receives.
  if (!ImGui_ImplGlfw_InitForVulkan(window_, /*install_callbacks=*/false))
    kelvo::fatal("create GUI", "GLFW back-end");

  const auto image_count = static_cast<uint32_t>(renderer_->swapchain()->images().size());
  ImGui_ImplVulkan_InitInfo info{};
  info.Instance = device_->instance()->handle();
  info.PhysicalDevice = device_->physical();
  info.Device = dev;
  info.QueueFamily = device_->queue_family();
  info.Queue = device_->queue();
  info.PipelineCache = VK_NULL_HANDLE;
  info.DescriptorPool = pass_->pool;
  info.Subpass = 0;
  // The back-end is given at least two images: a swapchain of 3 images gives 3, one of 1 image
  // gives 2.
  info.MinImageCount = image_count < 2 ? 2 : image_count;
  info.ImageCount = info.MinImageCount;
  info.MSAASamples = VK_SAMPLE_COUNT_1_BIT;
  info.Allocator = nullptr;
  info.CheckVkResultFn = check_imgui_vk;
  if (!ImGui_ImplVulkan_Init(&info, pass_->render_pass)) kelvo::fatal("create GUI", "Vulkan back-end");

  // The font atlas is recorded into a one-time command buffer; its upload objects are freed only
  // after run_one_time has returned.
  auto uploaded = gpu::run_one_time(device_, [](gpu::CommandBuffer& cmd) {
    if (!ImGui_ImplVulkan_CreateFontsTexture(cmd.handle())) kelvo::fatal("create GUI", "font texture");
  });
  if (!uploaded) kelvo::fatal("create GUI: font upload", uploaded.error().message());
  ImGui_ImplVulkan_DestroyFontUploadObjects();
}

ImguiOverlay::~ImguiOverlay() {
  // Waiting for the device first means no submitted GUI command buffer still uses the framebuffers
  // or back-end resources destroyed below.
  device_->wait_idle();
  // A frame begun but never rendered is ended so the context is shut down outside a frame.
  if (frame_ == Frame::Building) ImGui::EndFrame();
  // Framebuffers go before the back-ends, and the pass last because every framebuffer set refers
  // to it.
  framebuffers_.reset();
  ImGui_ImplVulkan_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  pass_.reset();
}

void ImguiOverlay::on_window_event(const WindowEvent& event) {
  if (const auto* key = std::get_if<KeyInput>(&event)) {
    ImGui_ImplGlfw_KeyCallback(window_, key->raw_key, key->raw_scancode, key->raw_action, key->raw_mods);
  } else if (const auto* button = std::get_if<MouseInput>(&event)) {
    ImGui_ImplGlfw_MouseButtonCallback(window_, button->raw_button, button->raw_action, button->raw_mods);
  } else if (const auto* scroll = std::get_if<Scrolled>(&event)) {
    ImGui_ImplGlfw_ScrollCallback(window_, scroll->dx, scroll->dy);
  } else if (const auto* ch = std::get_if<CharInput>(&event)) {
    ImGui_ImplGlfw_CharCallback(window_, ch->codepoint);
  } else if (const auto* focus = std::get_if<FocusChanged>(&event)) {
    ImGui_ImplGlfw_WindowFocusCallback(window_, focus->focused ? GLFW_TRUE : GLFW_FALSE);
  } else if (const auto* enter = std::get_if<CursorEntered>(&event)) {
    ImGui_ImplGlfw_CursorEnterCallback(window_, enter->entered ? GLFW_TRUE : GLFW_FALSE);
  }
  // Resize, close and redraw carry nothing for the GUI: the GLFW back-end
  // reads the window and framebuffer sizes itself every frame.
}

bool ImguiOverlay::pointer_over_gui() const {
  // Either ImGui wants the mouse or the pointer hovers any ImGui window; both count as over the
  // GUI.
  return ImGui::GetIO().WantCaptureMouse || ImGui::IsWindowHovered(ImGuiHoveredFlags_AnyWindow);
}

void ImguiOverlay::new_frame() {
  if (frame_ == Frame::Building) ImGui::EndFrame();  // an unfinished frame is dropped
  ImGui_ImplVulkan_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  ImGui::NewFrame();
  frame_ = Frame::Building;
}

void ImguiOverlay::run_frame(const std::function<void()>& build) {
  new_frame();
  build();
  // Rendering here finishes the frame, and the Rendered state keeps draw_after from rendering it
  // again.
  ImGui::Render();
  frame_ = Frame::Rendered;
}

std::shared_ptr<ImguiOverlay::Framebuffers> ImguiOverlay::framebuffers() {
  const auto& swapchain = renderer_->swapchain();
  // The cached set is reused while the generation matches; after a recreation a new set is built
  // and the old one lives on only in command buffers that kept it.
  if (framebuffers_ && framebuffers_->generation == swapchain->generation()) return framebuffers_;
  auto fbs = std::make_shared<Framebuffers>();
  fbs->pass = pass_;
  fbs->generation = swapchain->generation();
  fbs->images = swapchain->images();
  fbs->extent = swapchain->extent();
  for (const auto& image : fbs->images) {
    VkImageView view = image->view();
    VkFramebufferCreateInfo ci{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
    ci.renderPass = pass_->render_pass;
    ci.attachmentCount = 1;
    ci.pAttachments = &view;
    ci.width = fbs->extent.width;
    ci.height = fbs->extent.height;
    ci.layers = 1;
    VkFramebuffer fb = VK_NULL_HANDLE;
    if (VkResult r = vkCreateFramebuffer(device_->handle(), &ci, nullptr, &fb); r != VK_SUCCESS)
      kelvo::fatal("GUI framebuffer", gpu::result_name(r));
    fbs->framebuffers.push_back(fb);
  }
  // Tells the back-end the new image count, clamped to at least two as at initialisation.
  ImGui_ImplVulkan_SetMinImageCount(static_cast<uint32_t>(fbs->images.size() < 2 ? 2 : fbs->images.size()));
  framebuffers_ = fbs;
  return fbs;
}

gpu::GpuFuture ImguiOverlay::draw_after(gpu::GpuFuture after, std::uint32_t image_index) {
  if (frame_ == Frame::None) return after;
  // A frame started with new_frame alone is finished here, so both ways of building a frame end up
  // drawn.
  if (frame_ == Frame::Building) ImGui::Render();
  // Reset before any early return, so each built frame is drawn at most once.
  frame_ = Frame::None;
  ImDrawData* draw = ImGui::GetDrawData();
  if (!draw) return after;

  auto fbs = framebuffers();
  // An index from another swapchain generation or out of range is fatal rather than reading past
  // the framebuffer list.
  if (image_index >= fbs->images.size()) kelvo::fatal("GUI draw", "swapchain image index out of range");
  const auto& image = fbs->images[image_index];

  auto begun = gpu::CommandBuffer::begin(device_);
  if (!begun) kelvo::fatal("GUI draw", begun.error().message());
  std::shared_ptr<gpu::CommandBuffer> cmd = std::move(begun).value();
  cmd->begin_label("gui");
  // Brings the image to the layout the render pass declares as its initial layout.
  cmd->transition(image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
  VkRenderPassBeginInfo rb{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
  rb.renderPass = pass_->render_pass;
  rb.framebuffer = fbs->framebuffers[image_index];
  rb.renderArea = {{0, 0}, fbs->extent};
  vkCmdBeginRenderPass(cmd->handle(), &rb, VK_SUBPASS_CONTENTS_INLINE);
  ImGui_ImplVulkan_RenderDrawData(draw, cmd->handle());
  vkCmdEndRenderPass(cmd->handle());
  // Records the layout the pass leaves, so the image's tracked layout matches the GPU state for
  // the next transition or present.
  image->set_layout(VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);  // the pass's final layout
  cmd->end_label();
  // Holding the set keeps its framebuffers and images alive until this command buffer's submission
  // has finished, even if the swapchain is recreated meanwhile.
  cmd->keep(fbs);
  // The GUI commands run after the caller's future, and the chained future is what the caller
  // presents.
  return std::move(after).then_execute(std::move(cmd));
}

}  // namespace kelvo_runtime
