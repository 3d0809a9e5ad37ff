/*
 * Sets up Vulkan for the program. It creates an instance with debug-utils and, when asked, the
 * validation layer, whose messages are counted and printed. It then picks a physical device by
 * required extensions, a graphics+compute(+present) queue family and a score, and creates a
 * logical device with a single queue. Device::submit pairs each submission with a new Fence and
 * records the submission's inputs in flight_ until retire, Fence::wait or wait_idle finds the work
 * done. queue_mutex_ serialises every use of the one queue, flight_mutex_ guards the in-flight
 * records, and recycled_mutex_ guards the reset command pools kept for reuse.
 */
#include "platform/gpu/device.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/gpu/command_buffer.hpp"

namespace gpu {

namespace {

// Process-wide counters, so every Instance's messenger adds to the same totals.
std::atomic<uint64_t> g_errors{0};
std::atomic<uint64_t> g_warnings{0};

// Labels the message by the highest severity bit set, testing error first. It bumps the matching
// counter for errors and warnings only.
VKAPI_ATTR VkBool32 VKAPI_CALL debug_callback(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                              VkDebugUtilsMessageTypeFlagsEXT,
                                              const VkDebugUtilsMessengerCallbackDataEXT* data,
                                              void*) {
  const char* sev = "VERBOSE";
  if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) {
    sev = "ERROR";
    g_errors.fetch_add(1);
  } else if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT) {
    sev = "WARNING";
    g_warnings.fetch_add(1);
  } else if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT) {
    sev = "INFO";
  }
  // One line: newlines inside the message become spaces.
  std::string text = data && data->pMessage ? data->pMessage : "";
  std::replace(text.begin(), text.end(), '\n', ' ');
  std::fprintf(stderr, "[vk] %s: %s\n", sev, text.c_str());
  // VK_FALSE tells the layer not to abort the Vulkan call that raised the message.
  return VK_FALSE;
}

bool has_name(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

// Standard two-call enumeration: the first call gets the count and the second fills a vector of
// that size.
std::vector<std::string> device_extension_names(VkPhysicalDevice physical) {
  uint32_t n = 0;
  vkEnumerateDeviceExtensionProperties(physical, nullptr, &n, nullptr);
  std::vector<VkExtensionProperties> props(n);
  vkEnumerateDeviceExtensionProperties(physical, nullptr, &n, props.data());
  std::vector<std::string> out;
  for (uint32_t i = 0; i < n; ++i) out.emplace_back(props[i].extensionName);
  return out;
}

uint64_t validation_error_count() { return g_errors.load(); }
uint64_t validation_warning_count() { return g_warnings.load(); }
void reset_validation_counts() {
  g_errors = 0;
  g_warnings = 0;
}

// A set value other than exactly "0" enables validation, so "00" or "false" also turn it on.
bool validation_requested() {
  const char* v = std::getenv("KELVO_VALIDATION");
  return v != nullptr && std::strcmp(v, "0") != 0;
}

// ------------------------------------------------------------------ Instance

Result<std::shared_ptr<Instance>> Instance::create(const InstanceConfig& config) {
  // The constructor is private, so make_shared cannot reach it and the object is built with new
  // inside the member.
  std::shared_ptr<Instance> inst(new Instance());
  // An explicit config value wins over the environment variable.
  inst->validation_ = config.validation.value_or(validation_requested());

  uint32_t n = 0;
  vkEnumerateInstanceExtensionProperties(nullptr, &n, nullptr);
  std::vector<VkExtensionProperties> avail(n);
  vkEnumerateInstanceExtensionProperties(nullptr, &n, avail.data());
  auto available = [&](const char* name) {
    for (auto& e : avail)
      if (std::strcmp(e.extensionName, name) == 0) return true;
    return false;
  };

  std::vector<const char*> exts;
  for (auto& e : config.extensions) exts.push_back(e.c_str());
  // Debug-utils is enabled whenever the loader offers it, even without validation, so labels and
  // object names still work. It is appended only if the caller did not already list it, which
  // avoids a duplicate name.
  if (available(VK_EXT_DEBUG_UTILS_EXTENSION_NAME)) {
    inst->debug_utils_ = true;
    bool listed = false;
    for (auto* e : exts) listed |= std::strcmp(e, VK_EXT_DEBUG_UTILS_EXTENSION_NAME) == 0;
    if (!listed) exts.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
  }

  std::vector<const char*> layers;
  // If validation is wanted but the layer is absent, validation_ is cleared. No messenger is then
  // made, and validation() reports what is actually active.
  if (inst->validation_) {
    uint32_t ln = 0;
    vkEnumerateInstanceLayerProperties(&ln, nullptr);
    std::vector<VkLayerProperties> lp(ln);
    vkEnumerateInstanceLayerProperties(&ln, lp.data());
    bool found = false;
    for (auto& l : lp) found |= std::strcmp(l.layerName, "VK_LAYER_KHRONOS_validation") == 0;
    if (found) {
      layers.push_back("VK_LAYER_KHRONOS_validation");
    } else {
      std::fprintf(stderr, "[vk] WARNING: VK_LAYER_KHRONOS_validation not installed; validation off\n");
      inst->validation_ = false;
    }
  }

  // Brace-initialising with the sType zeroes every other field.
  VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
  app.pApplicationName = config.app_name.c_str();
  app.applicationVersion = VK_MAKE_VERSION(1, 3, 0);
  app.pEngineName = "kelvo";
  app.engineVersion = VK_MAKE_VERSION(0, 1, 0);
  app.apiVersion = VK_API_VERSION_1_3;

  // Only warnings and errors reach the callback, so only those two counters can grow through this
  // messenger.
  VkDebugUtilsMessengerCreateInfoEXT dbg{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
  dbg.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT |
                        VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
  dbg.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                    VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                    VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
  dbg.pfnUserCallback = debug_callback;

  VkInstanceCreateInfo ci{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  ci.pApplicationInfo = &app;
  ci.enabledExtensionCount = static_cast<uint32_t>(exts.size());
  ci.ppEnabledExtensionNames = exts.data();
  ci.enabledLayerCount = static_cast<uint32_t>(layers.size());
  ci.ppEnabledLayerNames = layers.data();
  if (inst->validation_ && inst->debug_utils_) ci.pNext = &dbg;  // covers create/destroy too

  // On failure instance_ stays null, and the destructor of the dropped inst destroys nothing.
  VkResult r = vkCreateInstance(&ci, nullptr, &inst->instance_);
  if (r != VK_SUCCESS) return Error{"create instance", r};

  // Extension entry points are looked up per instance. A null result leaves the matching wrapper a
  // no-op.
  if (inst->debug_utils_) {
    auto gp = [&](const char* n) { return vkGetInstanceProcAddr(inst->instance_, n); };
    inst->begin_label_ = reinterpret_cast<PFN_vkCmdBeginDebugUtilsLabelEXT>(gp("vkCmdBeginDebugUtilsLabelEXT"));
    inst->end_label_ = reinterpret_cast<PFN_vkCmdEndDebugUtilsLabelEXT>(gp("vkCmdEndDebugUtilsLabelEXT"));
    inst->set_name_ = reinterpret_cast<PFN_vkSetDebugUtilsObjectNameEXT>(gp("vkSetDebugUtilsObjectNameEXT"));
    if (inst->validation_) {
      auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(gp("vkCreateDebugUtilsMessengerEXT"));
      // A missing create function leaves the instance without a messenger and is not an error.
      if (create) {
        r = create(inst->instance_, &dbg, nullptr, &inst->messenger_);
        // Returning here drops inst, whose destructor destroys the already created instance.
        if (r != VK_SUCCESS) return Error{"create debug messenger", r};
      }
    }
  }
  return inst;
}

Instance::~Instance() {
  // The messenger is a child of the instance, so it must be destroyed first.
  if (messenger_) {
    auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(instance_, "vkDestroyDebugUtilsMessengerEXT"));
    if (destroy) destroy(instance_, messenger_, nullptr);
  }
  if (instance_) vkDestroyInstance(instance_, nullptr);
}

std::vector<VkPhysicalDevice> Instance::physical_devices() const {
  uint32_t n = 0;
  vkEnumeratePhysicalDevices(instance_, &n, nullptr);
  std::vector<VkPhysicalDevice> out(n);
  vkEnumeratePhysicalDevices(instance_, &n, out.data());
  // Shrinks to the count the second call actually wrote.
  out.resize(n);
  return out;
}

void Instance::begin_label(VkCommandBuffer cmd, const char* name, const float color[4]) const {
  if (!begin_label_) return;
  VkDebugUtilsLabelEXT label{VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT};
  label.pLabelName = name;
  // Without a color, the label keeps the all-zero color from value-initialisation.
  if (color) std::memcpy(label.color, color, sizeof label.color);
  begin_label_(cmd, &label);
}

void Instance::end_label(VkCommandBuffer cmd) const {
  if (end_label_) end_label_(cmd);
}

void Instance::set_name(VkDevice device, VkObjectType type, uint64_t handle, const char* name) const {
  if (!set_name_) return;
  VkDebugUtilsObjectNameInfoEXT info{VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT};
  info.objectType = type;
  info.objectHandle = handle;
  info.pObjectName = name;
  set_name_(device, &info);
}

// ------------------------------------------------------------------ ranking

int device_type_rank(VkPhysicalDeviceType type) {
  switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return 1;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return 2;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return 3;
    case VK_PHYSICAL_DEVICE_TYPE_CPU: return 4;
    default: return 5;
  }
}

std::optional<size_t> choose_device_by_type(std::span<const VkPhysicalDeviceType> types) {
  std::optional<size_t> best;
  for (size_t i = 0; i < types.size(); ++i)
    if (!best || device_type_rank(types[i]) < device_type_rank(types[*best])) best = i;
  return best;
}

// ------------------------------------------------------------------ Device

namespace {

// Walks a pNext chain for bufferDeviceAddress = VK_TRUE.
bool chain_enables_bda(const void* chain) {
  // Only the Vulkan 1.2 features struct and the dedicated buffer-device-address struct are
  // examined. This records what the caller requests, not what the device supports.
  for (auto* s = static_cast<const VkBaseInStructure*>(chain); s; s = s->pNext) {
    if (s->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES &&
        reinterpret_cast<const VkPhysicalDeviceVulkan12Features*>(s)->bufferDeviceAddress)
      return true;
    if (s->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_BUFFER_DEVICE_ADDRESS_FEATURES &&
        reinterpret_cast<const VkPhysicalDeviceBufferDeviceAddressFeatures*>(s)->bufferDeviceAddress)
      return true;
  }
  return false;
}

std::optional<uint32_t> pick_family(VkPhysicalDevice pd, VkSurfaceKHR surface) {
  uint32_t n = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(pd, &n, nullptr);
  std::vector<VkQueueFamilyProperties> fams(n);
  vkGetPhysicalDeviceQueueFamilyProperties(pd, &n, fams.data());
  for (uint32_t i = 0; i < n; ++i) {
    // Graphics and compute must share one family, and the first family that qualifies is returned.
    VkQueueFlags need = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT;
    if ((fams[i].queueFlags & need) != need || fams[i].queueCount == 0) continue;
    if (surface) {
      VkBool32 ok = VK_FALSE;
      // A failed support query counts the same as no present support.
      if (vkGetPhysicalDeviceSurfaceSupportKHR(pd, i, surface, &ok) != VK_SUCCESS || !ok) continue;
    }
    return i;
  }
  return std::nullopt;
}

}  // namespace

Result<std::shared_ptr<Device>> Device::create(std::shared_ptr<Instance> instance,
                                               const DeviceConfig& config) {
  if (!instance) return Error{"create device", VK_ERROR_INITIALIZATION_FAILED, "no instance"};
  auto pds = instance->physical_devices();
  if (pds.empty()) return Error{"enumerate physical devices", VK_ERROR_INITIALIZATION_FAILED, "no physical device"};

  VkPhysicalDevice best = VK_NULL_HANDLE;
  // The starting score is never compared against, because the first surviving candidate is always
  // taken through !best.
  int64_t best_score = 0;
  uint32_t best_family = 0;
  // Collects one reason per skipped device. It is reported only when no device survives.
  std::string rejected;
  for (auto pd : pds) {
    VkPhysicalDeviceProperties p;
    vkGetPhysicalDeviceProperties(pd, &p);
    auto exts = device_extension_names(pd);
    std::string missing;
    for (auto& e : config.extensions)
      if (!has_name(exts, e)) missing += (missing.empty() ? "" : ",") + e;
    if (!missing.empty()) {
      rejected += std::string(p.deviceName) + " lacks " + missing + "; ";
      continue;
    }
    auto fam = pick_family(pd, config.surface);
    if (!fam) {
      rejected += std::string(p.deviceName) + " has no graphics+compute" +
                  (config.surface ? "+present" : "") + " queue family; ";
      continue;
    }
    int64_t score;
    if (config.score) {
      auto s = config.score(pd, p);
      if (!s) {
        rejected += std::string(p.deviceName) + " rejected by score; ";
        continue;
      }
      score = *s;
    } else {
      // Negating the rank makes higher better. Discrete scores -1 and beats integrated at -2, and
      // the strict > below keeps the first enumerated among ties.
      score = -device_type_rank(p.deviceType);
    }
    if (!best || score > best_score) {
      best = pd;
      best_score = score;
      best_family = *fam;
    }
  }
  if (!best) return Error{"choose physical device", VK_ERROR_INITIALIZATION_FAILED,
                          "no suitable physical device: " + rejected};

  std::shared_ptr<Device> dev(new Device());
  dev->instance_ = std::move(instance);
  dev->physical_ = best;
  dev->family_ = best_family;
  dev->extensions_ = config.extensions;
  vkGetPhysicalDeviceProperties(best, &dev->props_);
  vkGetPhysicalDeviceMemoryProperties(best, &dev->mem_props_);
  {
    uint32_t n = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(best, &n, nullptr);
    std::vector<VkQueueFamilyProperties> fams(n);
    vkGetPhysicalDeviceQueueFamilyProperties(best, &n, fams.data());
    // best_family came from pick_family over this same list, so the index is in range. A reported
    // 0 is turned into 64 by timestamp_valid_bits().
    dev->ts_valid_bits_ = fams[best_family].timestampValidBits;
  }
  // Checks the extensions the caller enabled, not those the device merely offers. Without the
  // extension the alignment stays 0.
  if (dev->has_extension(VK_KHR_ACCELERATION_STRUCTURE_EXTENSION_NAME)) {
    VkPhysicalDeviceAccelerationStructurePropertiesKHR asp{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ACCELERATION_STRUCTURE_PROPERTIES_KHR};
    VkPhysicalDeviceProperties2 p2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
    p2.pNext = &asp;
    vkGetPhysicalDeviceProperties2(best, &p2);
    dev->accel_scratch_align_ = asp.minAccelerationStructureScratchOffsetAlignment;
  }
  dev->bda_ = chain_enables_bda(config.features);

  // prio and the strings behind exts only need to outlive the vkCreateDevice call below.
  float prio = 1.0f;
  VkDeviceQueueCreateInfo qci{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
  qci.queueFamilyIndex = best_family;
  qci.queueCount = 1;
  qci.pQueuePriorities = &prio;
  std::vector<const char*> exts;
  for (auto& e : config.extensions) exts.push_back(e.c_str());
  VkDeviceCreateInfo ci{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
  ci.pNext = config.features;
  ci.queueCreateInfoCount = 1;
  ci.pQueueCreateInfos = &qci;
  ci.enabledExtensionCount = static_cast<uint32_t>(exts.size());
  ci.ppEnabledExtensionNames = exts.data();
  VkResult r = vkCreateDevice(best, &ci, nullptr, &dev->device_);
  if (r != VK_SUCCESS) {
    // Forces a null handle so the destructor skips waiting on and destroying a device that does
    // not exist.
    dev->device_ = VK_NULL_HANDLE;
    return Error{"create device", r, dev->props_.deviceName};
  }
  // Queue index 0 is the only queue, since queueCount is 1.
  vkGetDeviceQueue(dev->device_, best_family, 0, &dev->queue_);
  return dev;
}

Device::~Device() {
  if (device_) {
    // Waits so no recycled pool is still in use when it is destroyed. Pools are destroyed before
    // the device that owns them.
    vkDeviceWaitIdle(device_);
    flight_.clear();
    for (const RecycledCommands& c : recycled_) vkDestroyCommandPool(device_, c.pool, nullptr);
    vkDestroyDevice(device_, nullptr);
  }
}

bool Device::has_extension(const std::string& name) const { return has_name(extensions_, name); }

uint64_t Device::timestamp_valid_mask() const {
  uint32_t bits = timestamp_valid_bits();
  // Shifting a 64-bit value by 64 is undefined, hence the special case. For example, 36 bits gives
  // 2^36-1 and 64 bits gives all ones.
  return bits >= 64 ? ~uint64_t{0} : ((uint64_t{1} << bits) - 1);
}

Result<std::shared_ptr<Fence>> Device::submit(SubmitInfo info) {
  // The fence is made before anything is submitted, so a fence failure leaves the queue untouched.
  auto fence = Fence::create(shared_from_this());
  if (!fence) return fence.error();
  std::vector<VkCommandBuffer> cmds;
  for (auto& c : info.command_buffers) cmds.push_back(c->handle());
  VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
  si.waitSemaphoreCount = static_cast<uint32_t>(info.wait_semaphores.size());
  si.pWaitSemaphores = info.wait_semaphores.data();
  // wait_stages is read with the semaphore count, so it must be at least as long as
  // wait_semaphores.
  si.pWaitDstStageMask = info.wait_stages.data();
  si.commandBufferCount = static_cast<uint32_t>(cmds.size());
  si.pCommandBuffers = cmds.data();
  si.signalSemaphoreCount = static_cast<uint32_t>(info.signal_semaphores.size());
  si.pSignalSemaphores = info.signal_semaphores.data();
  VkResult r;
  {
    // vkQueueSubmit needs the queue externally synchronised, and present and wait_idle take the
    // same lock.
    std::lock_guard lock(queue_mutex_);
    r = vkQueueSubmit(queue_, 1, &si, fence.value()->handle());
  }
  // On failure info is dropped here rather than recorded, so nothing waits to be retired for it.
  if (r != VK_SUCCESS) return Error{"queue submit", r};
  retire();
  {
    std::lock_guard lock(flight_mutex_);
    // si points into info's vectors, which is why info is moved into the record only after the
    // submit call has returned.
    flight_.push_back(InFlight{fence.value(), std::move(info)});
  }
  return fence;
}

VkResult Device::present(const VkPresentInfoKHR& info) {
  std::lock_guard lock(queue_mutex_);
  return vkQueuePresentKHR(queue_, &info);
}

void Device::retire() {
  std::vector<InFlight> done;
  {
    std::lock_guard lock(flight_mutex_);
    // Removes every signalled record wherever it sits, not only from the front.
    for (auto it = flight_.begin(); it != flight_.end();) {
      // Any fence status other than VK_SUCCESS, including device loss, leaves the record in place.
      if (it->fence->signaled()) {
        done.push_back(std::move(*it));
        it = flight_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // `done` drops here, outside the lock.
}

size_t Device::in_flight() const {
  std::lock_guard lock(flight_mutex_);
  return flight_.size();
}

VkResult Device::wait_idle() {
  VkResult r;
  {
    std::lock_guard lock(queue_mutex_);
    // vkDeviceWaitIdle also needs all queues externally synchronised.
    r = vkDeviceWaitIdle(device_);
  }
  // The swapped-out records are released when the function returns, outside flight_mutex_. After a
  // failed wait they stay listed.
  std::deque<InFlight> all;
  if (r == VK_SUCCESS) {
    std::lock_guard lock(flight_mutex_);
    all.swap(flight_);
  }
  return r;
}

std::optional<Device::RecycledCommands> Device::take_recycled_commands() {
  std::lock_guard lock(recycled_mutex_);
  if (recycled_.empty()) return std::nullopt;
  // Last in, first out: the most recently returned pool is reused first.
  RecycledCommands c = recycled_.back();
  recycled_.pop_back();
  return c;
}

void Device::recycle_commands(RecycledCommands commands) {
  // The reset runs before the lock is taken. A failed reset or a full list, e.g. a ninth pool
  // while eight are kept, sends the pool to the destroy below.
  if (vkResetCommandPool(device_, commands.pool, 0) == VK_SUCCESS) {
    std::lock_guard lock(recycled_mutex_);
    if (recycled_.size() < kMaxRecycledCommands) {
      recycled_.push_back(commands);
      return;
    }
  }
  vkDestroyCommandPool(device_, commands.pool, nullptr);  // frees its buffer
}

size_t Device::recycled_commands() const {
  std::lock_guard lock(recycled_mutex_);
  return recycled_.size();
}

// ------------------------------------------------------------------ Fence

Result<std::shared_ptr<Fence>> Fence::create(std::shared_ptr<Device> device, bool signaled) {
  auto f = std::make_shared<Fence>();
  VkFenceCreateInfo ci{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  if (signaled) ci.flags = VK_FENCE_CREATE_SIGNALED_BIT;
  // device must be non-null here, since it is used before being stored.
  VkResult r = vkCreateFence(device->handle(), &ci, nullptr, &f->fence_);
  if (r != VK_SUCCESS) return Error{"create fence", r};
  // device_ is set only on success. A failed fence has a null fence_, so the destructor never
  // reads the null device_.
  f->device_ = std::move(device);
  return f;
}

Fence::~Fence() {
  if (fence_) vkDestroyFence(device_->handle(), fence_, nullptr);
}

bool Fence::signaled() const { return vkGetFenceStatus(device_->handle(), fence_) == VK_SUCCESS; }

VkResult Fence::wait(std::optional<std::chrono::nanoseconds> timeout) const {
  // A negative timeout is clamped to 0, which only polls; e.g. -5 ns becomes 0. nullopt waits
  // without limit.
  uint64_t ns = timeout ? static_cast<uint64_t>(std::max<int64_t>(0, timeout->count())) : UINT64_MAX;
  VkResult r = vkWaitForFences(device_->handle(), 1, &fence_, VK_TRUE, ns);
  // VK_TIMEOUT and errors leave finished records in place until the next retire.
  if (r == VK_SUCCESS) device_->retire();
  return r;
}

// ------------------------------------------------------------------ Semaphore

Result<std::shared_ptr<Semaphore>> Semaphore::create(std::shared_ptr<Device> device) {
  auto s = std::make_shared<Semaphore>();
  VkSemaphoreCreateInfo ci{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
  // Same pattern as Fence::create: device_ is stored only once the handle exists.
  VkResult r = vkCreateSemaphore(device->handle(), &ci, nullptr, &s->sem_);
  if (r != VK_SUCCESS) return Error{"create semaphore", r};
  s->device_ = std::move(device);
  return s;
}

Semaphore::~Semaphore() {
  if (sem_) vkDestroySemaphore(device_->handle(), sem_, nullptr);
}

}  // namespace gpu
