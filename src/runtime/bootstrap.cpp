/*
 * Decides the device capabilities with a throwaway Vulkan instance, builds the real instance and
 * device for them, opens the GLFW window with its surface and swapchain renderer, and creates the
 * render app with its plugins. The probe's result feeds create_context, whose instance and device
 * feed create_window and build_renderer, so the calls run in that order. Every failure along the
 * way ends in kelvo::fatal, after the Vulkan and GLFW objects made so far are destroyed.
 */
#include "runtime/bootstrap.hpp"

#include <dlfcn.h>

#define GLFW_INCLUDE_VULKAN
#include <GLFW/glfw3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/fatal.hpp"
#include "platform/gpu/gpu.hpp"
#include "render/renderer/plugins.hpp"
#include "render/renderer/render_app.hpp"
#include "render/scene/grid.hpp"
#include "render/scene/light.hpp"
#include "runtime/glfw_window.hpp"

namespace kelvo_runtime::bootstrap {

namespace {

// Exact, case-sensitive match against each name in the list.
bool has(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

const char* flag(bool b) { return b ? "true" : "false"; }

}  // namespace

// ------------------------------------------------------------------ probe

kelvo_core::DeviceCaps caps_from_support(const DeviceSupport& s) {
  // Each capability needs all of its extensions plus, for mesh shading and ray queries, the device
  // features; an extension without its feature leaves the capability false.
  kelvo_core::DeviceCaps caps;
  caps.dlss = has(s.extensions, "VK_NVX_binary_import") && has(s.extensions, "VK_NVX_image_view_handle") &&
              has(s.extensions, "VK_KHR_push_descriptor");
  caps.mesh_shader = has(s.extensions, "VK_EXT_mesh_shader") && s.mesh_shader && s.task_shader;
  caps.ray_query =
      has(s.extensions, "VK_KHR_ray_query") && has(s.extensions, "VK_KHR_acceleration_structure") && s.ray_query;
  return caps;
}

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string caps_line(std::string_view device_name, kelvo_core::DeviceCaps caps) {
  // For a device named Test with only ray queries this reads: [caps] device="Test"  dlss=false
  // mesh_shader=false ray_query=true.
  return "[caps] device=" + quote(device_name) + "  dlss=" + flag(caps.dlss) +
         " mesh_shader=" + flag(caps.mesh_shader) + " ray_query=" + flag(caps.ray_query);
}

kelvo_core::DeviceCaps probe_device_caps() {
  // 1. The system's Vulkan library (the program links the loader; this names
  //    the failure when it is missing or broken).
  if (void* lib = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL); !lib) {
    const char* why = dlerror();
    kelvo::fatal("load Vulkan library", why ? why : "libvulkan.so.1");
  } else {
    dlclose(lib);
  }

  // 2. A probe instance with default settings: no layers, no extensions.
  VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
  app.pApplicationName = "kelvo probe";
  app.apiVersion = VK_API_VERSION_1_3;
  VkInstanceCreateInfo ci{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  ci.pApplicationInfo = &app;
  VkInstance instance = VK_NULL_HANDLE;
  // The probe enables no layers and no extensions; only the instance is created, and it is
  // destroyed on every later path.
  if (VkResult r = vkCreateInstance(&ci, nullptr, &instance); r != VK_SUCCESS)
    kelvo::fatal("create probe instance", gpu::result_name(r));

  // 3. Physical devices.
  uint32_t n = 0;
  // The usual two-call enumeration: first the count, then the handles. VK_INCOMPLETE is accepted,
  // and the resize below keeps only the handles actually written.
  VkResult r = vkEnumeratePhysicalDevices(instance, &n, nullptr);
  std::vector<VkPhysicalDevice> devices(n);
  if (r == VK_SUCCESS || r == VK_INCOMPLETE) r = vkEnumeratePhysicalDevices(instance, &n, devices.data());
  if (r != VK_SUCCESS && r != VK_INCOMPLETE) {
    // The instance is destroyed before each fatal so the probe does not leave it behind.
    vkDestroyInstance(instance, nullptr);
    kelvo::fatal("enumerate physical devices", gpu::result_name(r));
  }
  devices.resize(n);

  // 4. The best-ranked device, first enumerated among equals.
  std::vector<VkPhysicalDeviceType> types;
  for (VkPhysicalDevice pd : devices) {
    VkPhysicalDeviceProperties p;
    vkGetPhysicalDeviceProperties(pd, &p);
    types.push_back(p.deviceType);
  }
  auto chosen = gpu::choose_device_by_type(types);
  if (!chosen) {
    vkDestroyInstance(instance, nullptr);
    kelvo::fatal("no physical device");
  }
  VkPhysicalDevice pd = devices[*chosen];
  VkPhysicalDeviceProperties props;
  // The properties are read again for the chosen device only, to get the name printed in the
  // "[caps]" line.
  vkGetPhysicalDeviceProperties(pd, &props);

  // 5. Extensions and the three features (each feature struct is chained only
  //    when its extension is there).
  DeviceSupport support;
  support.extensions = gpu::device_extension_names(pd);
  VkPhysicalDeviceMeshShaderFeaturesEXT mesh{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MESH_SHADER_FEATURES_EXT};
  VkPhysicalDeviceRayQueryFeaturesKHR rq{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_RAY_QUERY_FEATURES_KHR};
  VkPhysicalDeviceFeatures2 f2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
  // `next` always points at the last pNext slot in the chain, so each feature struct present is
  // appended after the one before.
  void** next = &f2.pNext;
  if (has(support.extensions, VK_EXT_MESH_SHADER_EXTENSION_NAME)) {
    *next = &mesh;
    next = &mesh.pNext;
  }
  if (has(support.extensions, VK_KHR_RAY_QUERY_EXTENSION_NAME)) {
    *next = &rq;
    next = &rq.pNext;
  }
  vkGetPhysicalDeviceFeatures2(pd, &f2);
  // A struct that was not chained keeps its zero-initialised members, so a missing extension reads
  // as VK_FALSE.
  support.mesh_shader = mesh.meshShader == VK_TRUE;
  support.task_shader = mesh.taskShader == VK_TRUE;
  support.ray_query = rq.rayQuery == VK_TRUE;
  kelvo_core::DeviceCaps caps = caps_from_support(support);

  // 6. The one "[caps]" line.
  std::fprintf(stderr, "%s\n", caps_line(props.deviceName, caps).c_str());
  // Flushed so the capability line appears before any later output.
  std::fflush(stderr);

  // 7. Done with the probe.
  vkDestroyInstance(instance, nullptr);
  return caps;
}

// ------------------------------------------------------------------ context

std::vector<std::string> device_extensions(kelvo_core::DeviceCaps caps) {
  // Acceleration structures, deferred host operations, ray queries and the swapchain are always
  // requested, whatever caps.ray_query says; only the DLSS and mesh-shader extensions depend on
  // the capabilities.
  std::vector<std::string> out = {VK_KHR_ACCELERATION_STRUCTURE_EXTENSION_NAME,
                                  VK_KHR_DEFERRED_HOST_OPERATIONS_EXTENSION_NAME, VK_KHR_RAY_QUERY_EXTENSION_NAME,
                                  VK_KHR_SWAPCHAIN_EXTENSION_NAME};
  if (caps.dlss) {
    out.emplace_back(VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME);
    out.emplace_back("VK_NVX_binary_import");
    out.emplace_back("VK_NVX_image_view_handle");
  }
  if (caps.mesh_shader) out.emplace_back(VK_EXT_MESH_SHADER_EXTENSION_NAME);
  return out;
}

VulkanContext create_context(kelvo_core::DeviceCaps caps) {
  gpu::InstanceConfig ic;
  ic.app_name = "KELVO";
  uint32_t count = 0;
  // Starts the instance extensions with the ones GLFW needs for window surfaces.
  const char** required = glfwGetRequiredInstanceExtensions(&count);
  if (!required) kelvo::fatal("create instance", "GLFW reports no Vulkan surface extensions");
  for (uint32_t i = 0; i < count; ++i) ic.extensions.emplace_back(required[i]);
  auto instance = gpu::Instance::create(ic);
  if (!instance) kelvo::fatal("create instance", instance.error().message());

  // The features, always: accelerationStructure, bufferDeviceAddress,
  // dynamicRendering, rayQuery, scalarBlockLayout, shaderFloat16; with mesh
  // shading also meshShader and taskShader.
  VkPhysicalDeviceVulkan12Features v12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
  v12.bufferDeviceAddress = VK_TRUE;
  v12.scalarBlockLayout = VK_TRUE;
  v12.shaderFloat16 = VK_TRUE;
  VkPhysicalDeviceVulkan13Features v13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
  v13.dynamicRendering = VK_TRUE;
  VkPhysicalDeviceAccelerationStructureFeaturesKHR as{
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ACCELERATION_STRUCTURE_FEATURES_KHR};
  as.accelerationStructure = VK_TRUE;
  VkPhysicalDeviceRayQueryFeaturesKHR rq{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_RAY_QUERY_FEATURES_KHR};
  rq.rayQuery = VK_TRUE;
  VkPhysicalDeviceMeshShaderFeaturesEXT mesh{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MESH_SHADER_FEATURES_EXT};
  mesh.meshShader = VK_TRUE;
  mesh.taskShader = VK_TRUE;
  // The chain v12, v13, acceleration structure, ray query and optionally mesh points at locals,
  // which stay alive through Device::create below.
  v12.pNext = &v13;
  v13.pNext = &as;
  as.pNext = &rq;
  // The mesh struct is linked only when its extension is also requested, matching the check in
  // device_extensions.
  if (caps.mesh_shader) rq.pNext = &mesh;

  gpu::DeviceConfig dc;
  dc.extensions = device_extensions(caps);
  dc.features = &v12;
  VkInstance vk_instance = instance.value()->handle();
  // Ranked by type, among the devices that can present through GLFW.
  dc.score = [vk_instance](VkPhysicalDevice pd,
                           const VkPhysicalDeviceProperties& p) -> std::optional<int64_t> {
    uint32_t n = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(pd, &n, nullptr);
    bool present = false;
    // Stops at the first queue family that can present.
    for (uint32_t i = 0; i < n && !present; ++i)
      present = glfwGetPhysicalDevicePresentationSupport(vk_instance, pd, i) == GLFW_TRUE;
    if (!present) return std::nullopt;
    return -static_cast<int64_t>(gpu::device_type_rank(p.deviceType));
  };
  auto device = gpu::Device::create(instance.value(), dc);
  if (!device) kelvo::fatal("create device", device.error().message());
  return VulkanContext{std::move(instance).value(), std::move(device).value()};
}

// ------------------------------------------------------------------ window

int window_side(float size) {
  // NaN and values below 1 give 1 and values at or above the limit give kMaxWindowSide; otherwise
  // the size is rounded to the nearest integer, so 1279.6 gives 1280.
  if (std::isnan(size) || size < 1.0f) return 1;
  if (size >= static_cast<float>(kMaxWindowSide)) return kMaxWindowSide;
  return std::max(1, static_cast<int>(std::lround(size)));
}

WindowSet create_window(const VulkanContext& context, const kelvo_core::WindowConfig& config) {
  // Resets the hints first so no earlier setting leaks into this window.
  glfwDefaultWindowHints();
  // No client API, because rendering goes through Vulkan and not a GL context.
  glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
  glfwWindowHint(GLFW_RESIZABLE, GLFW_TRUE);
  glfwWindowHint(GLFW_DECORATED, GLFW_TRUE);
  glfwWindowHint(GLFW_VISIBLE, GLFW_TRUE);
  glfwWindowHint(GLFW_TRANSPARENT_FRAMEBUFFER, GLFW_FALSE);
  glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_FALSE);
  GLFWwindow* window = glfwCreateWindow(window_side(config.width), window_side(config.height),
                                        config.title.c_str(), /*monitor=*/nullptr, /*share=*/nullptr);
  if (!window) {
    const char* why = nullptr;
    // Passes GLFW's own error text to the fatal message when GLFW provides one.
    glfwGetError(&why);
    kelvo::fatal("create window", why ? why : "glfwCreateWindow failed");
  }
  // The window cannot be made smaller than 180 by 120; there is no upper limit.
  glfwSetWindowSizeLimits(window, 180, 120, GLFW_DONT_CARE, GLFW_DONT_CARE);
  glfwSetInputMode(window, GLFW_CURSOR, GLFW_CURSOR_NORMAL);

  VkSurfaceKHR surface = VK_NULL_HANDLE;
  if (VkResult r = glfwCreateWindowSurface(context.instance->handle(), window, nullptr, &surface); r != VK_SUCCESS) {
    glfwDestroyWindow(window);
    kelvo::fatal("create window surface", gpu::result_name(r));
  }
  VkBool32 can_present = VK_FALSE;
  // Checks that the device's queue family, and not just any family, can present to this surface;
  // on failure the surface is destroyed before the window.
  vkGetPhysicalDeviceSurfaceSupportKHR(context.device->physical(), context.device->queue_family(), surface,
                                       &can_present);
  if (!can_present) {
    vkDestroySurfaceKHR(context.instance->handle(), surface, nullptr);
    glfwDestroyWindow(window);
    kelvo::fatal("create window", "the device's queue cannot present to the window");
  }

  SwapchainRenderer::Config sc;
  sc.format = VK_FORMAT_B8G8R8A8_UNORM;
  sc.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  // Mailbox presentation, with transfer use enabled on the swapchain images so they can be copied
  // to and from.
  sc.present_mode = VK_PRESENT_MODE_MAILBOX_KHR;
  auto framebuffer_size = [window] {
    int w = 0, h = 0;
    glfwGetFramebufferSize(window, &w, &h);
    // Negative sizes are clamped to 0 before the unsigned conversion.
    return VkExtent2D{static_cast<uint32_t>(std::max(w, 0)), static_cast<uint32_t>(std::max(h, 0))};
  };
  auto renderer = std::make_shared<SwapchainRenderer>(context.device, surface, framebuffer_size, sc);
  return WindowSet{std::make_shared<GlfwWindow>(window, std::move(renderer))};
}

// ------------------------------------------------------------------ renderer

kelvo_render::RenderApp build_renderer(ecs::World& world, std::shared_ptr<gpu::Device> device,
                                       kelvo_core::DeviceCaps caps, std::uint32_t width, std::uint32_t height,
                                       kelvo_core::RenderConfig config) {
  // The world must already hold the VoxelGrid and LightState resources; the plugins take them at
  // construction.
  const auto& grid = world.resource<kelvo_render::VoxelGrid>();
  const auto& lights = world.resource<kelvo_render::LightState>();
  kelvo_render::RenderApp app =
      kelvo_render::RenderApp::create(std::move(device), grid.dim, grid.origin, caps, width, height);
  kelvo_render::RenderPlugins plugins(std::move(config), grid, lights);
  app.add_plugins(plugins);
  return app;
}

}  // namespace kelvo_runtime::bootstrap
