// Device and window bootstrap: the four start-up functions the
// runner calls once each, in the order probe, context, window, renderer, plus
// the pure pieces they are made of, for tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/device_caps.hpp"
#include "core/render_config.hpp"
#include "core/window_config.hpp"
#include "platform/ecs/world.hpp"
#include "runtime/context.hpp"
#include "runtime/window.hpp"

namespace kelvo_render {
class RenderApp;
}

namespace kelvo_runtime::bootstrap {

// ---- probe ----

// What a device offers, as the probe reads it.
struct DeviceSupport {
  std::vector<std::string> extensions;
  bool mesh_shader = false;  // feature meshShader
  bool task_shader = false;  // feature taskShader
  bool ray_query = false;    // feature rayQuery
};
// What the probed device offers, as capabilities.
kelvo_core::DeviceCaps caps_from_support(const DeviceSupport& support);

// The text between double quotes: '"' and '\' escaped with a backslash, \t \r
// \n \0 by name, other control characters (below 0x20, and 0x7f) as \u{hex}.
std::string quote(std::string_view text);
// "[caps] device=\"NAME\"  dlss=B mesh_shader=B ray_query=B" (no line end).
std::string caps_line(std::string_view device_name, kelvo_core::DeviceCaps caps);

// Loads the Vulkan library, probes the best-ranked device with a throw-away
// instance (no layers, no extensions), prints the "[caps]" line on stderr.
// Fatal: "load Vulkan library", "create probe instance", "enumerate physical
// devices", "no physical device".
kelvo_core::DeviceCaps probe_device_caps();

// ---- context ----

// The device extensions create_context requests for these capabilities.
std::vector<std::string> device_extensions(kelvo_core::DeviceCaps caps);

// Instance with GLFW's required surface extensions (GLFW must be initialised),
// debug utils and API 1.3; device among those that support VK_KHR_swapchain
// and can present through GLFW, ranked by type, with the renderer's extensions
// and features. A device without them fails: fatal "create device: ...".
VulkanContext create_context(kelvo_core::DeviceCaps caps);

// ---- window ----

// Largest window side asked of GLFW.
inline constexpr int kMaxWindowSide = 16384;
// A WindowConfig size as GLFW takes it: NaN, zero and negative sizes give 1,
// +infinity and sizes above kMaxWindowSide give kMaxWindowSide; others are
// rounded to the nearest integer.
int window_side(float size);

// One resizable, decorated GLFW window (no client API) titled and sized by the
// config, minimum size 180 x 120, with its surface and swapchain renderer
// (mailbox preferred, B8G8R8A8_UNORM, transfer source and destination usage).
// The returned set's primary window is a GlfwWindow.
WindowSet create_window(const VulkanContext& context, const kelvo_core::WindowConfig& config);

// ---- renderer ----

// Reads VoxelGrid and LightState from `world` (fatal when
// missing), creates the RenderApp and adds the render plugins.
// The queue is the device's one queue and the allocator is the device itself
// (the gpu layer has no separate allocator object).
kelvo_render::RenderApp build_renderer(ecs::World& world, std::shared_ptr<gpu::Device> device,
                                       kelvo_core::DeviceCaps caps, std::uint32_t width, std::uint32_t height,
                                       kelvo_core::RenderConfig config);

}  // namespace kelvo_runtime::bootstrap
