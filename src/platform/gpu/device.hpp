// Instance, physical-device choice, logical device with its one queue, and the
// queue of submitted work that keeps resources alive until their fence signals.
#pragma once

#include <vulkan/vulkan.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/gpu/vk_check.hpp"

namespace gpu {

// ---------------------------------------------------------------- validation
// Messages seen by the debug messenger since start (or the last reset). Tests
// assert validation_error_count() == 0.
uint64_t validation_error_count();
uint64_t validation_warning_count();
void reset_validation_counts();
// True when the environment asks for validation: KELVO_VALIDATION set to any
// value except exactly "0".
bool validation_requested();

// ------------------------------------------------------------------ instance
struct InstanceConfig {
  std::string app_name = "kelvo";
  // Extra instance extensions, e.g. the window system's surface extensions
  // (glfwGetRequiredInstanceExtensions).
  std::vector<std::string> extensions;
  // Defaults to validation_requested().
  std::optional<bool> validation;
};

class Instance {
 public:
  // API 1.3, VK_EXT_debug_utils when available, the caller's extensions; with
  // validation, VK_LAYER_KHRONOS_validation and a messenger printing every
  // message as one "[vk] SEVERITY: text" line on stderr.
  static Result<std::shared_ptr<Instance>> create(const InstanceConfig& config = {});
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  VkInstance handle() const { return instance_; }
  bool debug_utils() const { return debug_utils_; }
  bool validation() const { return validation_; }
  std::vector<VkPhysicalDevice> physical_devices() const;

  // Debug labels; no-ops when debug-utils is unavailable.
  void begin_label(VkCommandBuffer cmd, const char* name, const float color[4] = nullptr) const;
  void end_label(VkCommandBuffer cmd) const;
  void set_name(VkDevice device, VkObjectType type, uint64_t handle, const char* name) const;

 private:
  Instance() = default;
  VkInstance instance_ = VK_NULL_HANDLE;
  VkDebugUtilsMessengerEXT messenger_ = VK_NULL_HANDLE;
  bool debug_utils_ = false;
  bool validation_ = false;
  PFN_vkCmdBeginDebugUtilsLabelEXT begin_label_ = nullptr;
  PFN_vkCmdEndDebugUtilsLabelEXT end_label_ = nullptr;
  PFN_vkSetDebugUtilsObjectNameEXT set_name_ = nullptr;
};

// The extensions a physical device offers.
std::vector<std::string> device_extension_names(VkPhysicalDevice physical);

// ----------------------------------------------------------- device ranking
// Lower is better: discrete 1, integrated 2, virtual 3, cpu 4, other 5.
int device_type_rank(VkPhysicalDeviceType type);
// Index of the best type (lowest rank, first enumerated among equals); nullopt
// for an empty list.
std::optional<size_t> choose_device_by_type(std::span<const VkPhysicalDeviceType> types);

// ------------------------------------------------------------------ device
struct DeviceConfig {
  // Required device extensions (devices lacking one are skipped).
  std::vector<std::string> extensions;
  // pNext chain of VkPhysicalDevice*Features structs (a VkPhysicalDeviceFeatures2
  // may be part of it) passed as is to vkCreateDevice; unsupported features
  // make creation fail with VK_ERROR_FEATURE_NOT_PRESENT.
  const void* features = nullptr;
  // When set, the queue family must also present to it.
  VkSurfaceKHR surface = VK_NULL_HANDLE;
  // Optional score, higher is better; nullopt rejects the device. By default
  // the device type ranking above (first enumerated among equals).
  std::function<std::optional<int64_t>(VkPhysicalDevice, const VkPhysicalDeviceProperties&)> score;
};

class CommandBuffer;
class Fence;

// One queue submission's inputs.
struct SubmitInfo {
  std::vector<VkSemaphore> wait_semaphores;
  std::vector<VkPipelineStageFlags> wait_stages;  // one per wait semaphore
  std::vector<std::shared_ptr<CommandBuffer>> command_buffers;
  std::vector<VkSemaphore> signal_semaphores;
  // Anything else that must live until the submission's fence signals.
  std::vector<std::shared_ptr<void>> keep_alive;
};

class Device : public std::enable_shared_from_this<Device> {
 public:
  // Chooses a physical device (see DeviceConfig), one queue family with
  // graphics + compute (+ present), creates the device. Errors name the step:
  // "no suitable physical device", "create device", ...
  static Result<std::shared_ptr<Device>> create(std::shared_ptr<Instance> instance,
                                                const DeviceConfig& config = {});
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  VkDevice handle() const { return device_; }
  VkPhysicalDevice physical() const { return physical_; }
  const std::shared_ptr<Instance>& instance() const { return instance_; }
  VkQueue queue() const { return queue_; }
  uint32_t queue_family() const { return family_; }
  const VkPhysicalDeviceProperties& properties() const { return props_; }
  const VkPhysicalDeviceLimits& limits() const { return props_.limits; }
  const VkPhysicalDeviceMemoryProperties& memory_properties() const { return mem_props_; }
  std::string name() const { return props_.deviceName; }
  bool has_extension(const std::string& name) const;
  bool buffer_device_address() const { return bda_; }
  // minAccelerationStructureScratchOffsetAlignment, 0 without the extension.
  uint32_t accel_scratch_alignment() const { return accel_scratch_align_; }

  float timestamp_period() const { return props_.limits.timestampPeriod; }
  // Of the queue family; 64 when the family reports 0.
  uint32_t timestamp_valid_bits() const { return ts_valid_bits_ ? ts_valid_bits_ : 64; }
  uint64_t timestamp_valid_mask() const;

  PFN_vkVoidFunction proc(const char* name) const { return vkGetDeviceProcAddr(device_, name); }

  // Submits on the queue (thread-safe) with a new fence; the command buffers
  // and keep_alive objects stay referenced until the fence signals and
  // retire() runs. Returns the fence.
  Result<std::shared_ptr<Fence>> submit(SubmitInfo info);
  // Present on the queue under the queue lock.
  VkResult present(const VkPresentInfoKHR& info);
  // Drops the references of every submission whose fence has signalled.
  // Called by submit, by fence waits and by wait_idle; cheap to call per frame.
  void retire();
  size_t in_flight() const;
  // Waits for the queue to be idle, then retires everything. Call it before
  // dropping the last reference: in-flight work holds the device.
  VkResult wait_idle();

  // A command pool with its one primary buffer, reset, kept for the next
  // CommandBuffer::begin: a frame makes several command buffers, and
  // resetting a pool costs less than destroying it and creating another.
  struct RecycledCommands {
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
  };
  // Pools kept at most; a pool returned beyond that is destroyed.
  static constexpr size_t kMaxRecycledCommands = 8;
  std::optional<RecycledCommands> take_recycled_commands();
  // `commands` must not be pending; it is reset here.
  void recycle_commands(RecycledCommands commands);
  size_t recycled_commands() const;

 private:
  Device() = default;
  struct InFlight {
    std::shared_ptr<Fence> fence;
    SubmitInfo info;
  };
  std::shared_ptr<Instance> instance_;
  VkPhysicalDevice physical_ = VK_NULL_HANDLE;
  VkDevice device_ = VK_NULL_HANDLE;
  VkQueue queue_ = VK_NULL_HANDLE;
  uint32_t family_ = 0;
  uint32_t ts_valid_bits_ = 0;
  uint32_t accel_scratch_align_ = 0;
  bool bda_ = false;
  VkPhysicalDeviceProperties props_{};
  VkPhysicalDeviceMemoryProperties mem_props_{};
  std::vector<std::string> extensions_;
  std::mutex queue_mutex_;
  mutable std::mutex flight_mutex_;
  std::deque<InFlight> flight_;
  mutable std::mutex recycled_mutex_;
  std::vector<RecycledCommands> recycled_;
};

// A fence; shared between the submission record and whoever waits on it.
class Fence {
 public:
  static Result<std::shared_ptr<Fence>> create(std::shared_ptr<Device> device, bool signaled = false);
  ~Fence();
  VkFence handle() const { return fence_; }
  bool signaled() const;
  // VK_SUCCESS, VK_TIMEOUT or an error. nullopt waits forever. Retires the
  // device's finished work on success.
  VkResult wait(std::optional<std::chrono::nanoseconds> timeout = std::nullopt) const;
  const std::shared_ptr<Device>& device() const { return device_; }

 private:
  std::shared_ptr<Device> device_;
  VkFence fence_ = VK_NULL_HANDLE;
};

// A binary semaphore.
class Semaphore {
 public:
  static Result<std::shared_ptr<Semaphore>> create(std::shared_ptr<Device> device);
  ~Semaphore();
  VkSemaphore handle() const { return sem_; }

 private:
  std::shared_ptr<Device> device_;
  VkSemaphore sem_ = VK_NULL_HANDLE;
};

}  // namespace gpu
