// Our own narrow interface to the vendor's NGX upscaling run time: the entry
// points the DLSS integration calls (initialisation, capability parameters,
// optimal settings, creation and evaluation of the Super Resolution and Ray
// Reconstruction features, release, parameter destruction, shutdown) with
// their result codes. The program links `ngx::unavailable()`, which answers
// every call with PlatformError because no vendor library is shipped; a real
// binding would implement `ngx::Api` over the vendor's Vulkan entry points and
// be handed to the renderer in its place. Tests hand in a stand-in. Called on
// the main thread only; nothing here knows about voxels.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ngx {

enum class Result : std::uint32_t {
  Success = 1,
  Fail,
  FeatureNotSupported,
  PlatformError,  // the run time is not present
  NotInitialized,
  InvalidParameter,
  UnableToInitializeFeature,
  UnableToWriteToAppDataPath,
  OutOfGpuMemory,
};
inline bool succeeded(Result r) { return r == Result::Success; }
const char* result_name(Result r);

// The vendor's perf-quality values.
enum class PerfQuality : std::uint32_t {
  MaxPerf = 0,
  Balanced = 1,
  MaxQuality = 2,
  UltraPerformance = 3,
  UltraQuality = 4,
  Dlaa = 5,
};
const char* perf_quality_name(PerfQuality q);

struct Parameters;  // a capability parameter block, owned by the run time
struct Handle;      // a created feature, owned by the run time

struct InitInfo {
  std::string project_id;  // 32 lower-case hex digits, fresh per initialisation
  std::string engine_version = "0.1.0";
  std::string data_path;   // where the run time may write its logs and caches
  VkInstance instance = VK_NULL_HANDLE;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  PFN_vkGetInstanceProcAddr get_instance_proc = nullptr;
  PFN_vkGetDeviceProcAddr get_device_proc = nullptr;
  std::uint32_t sdk_version = 0x15;
};

struct OptimalSettings {
  std::uint32_t render_w = 0, render_h = 0;
  std::uint32_t min_w = 0, min_h = 0, max_w = 0, max_h = 0;
  float sharpness = 0.0f;
};

// Feature-creation flags.
inline constexpr std::int32_t kFlagHdr = 0x1;
inline constexpr std::int32_t kFlagMvLowRes = 0x2;
inline constexpr std::int32_t kFlagDepthInverted = 0x8;

struct SrCreateParams {
  std::uint32_t in_width = 0, in_height = 0;
  std::uint32_t target_width = 0, target_height = 0;
  PerfQuality perf_quality = PerfQuality::MaxQuality;
  std::int32_t create_flags = 0;
  bool enable_output_subrects = false;
};

struct RrCreateParams {
  std::uint32_t denoise_mode = 1;    // the unified learned denoiser
  std::uint32_t roughness_mode = 1;  // 1: roughness packed in the normal guide's alpha
  std::uint32_t use_hw_depth = 0;    // 0: linear view depth
  std::uint32_t in_width = 0, in_height = 0;
  std::uint32_t target_width = 0, target_height = 0;
  PerfQuality perf_quality = PerfQuality::MaxQuality;
  std::int32_t create_flags = 0;
  bool enable_output_subrects = false;
};

// One image handed to an evaluation. `layout` is the layout the caller has
// recorded the image into before the evaluation's commands.
struct Resource {
  VkImageView view = VK_NULL_HANDLE;
  VkImage image = VK_NULL_HANDLE;
  VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  VkFormat format = VK_FORMAT_UNDEFINED;
  std::uint32_t width = 0, height = 0;
  VkImageLayout layout = VK_IMAGE_LAYOUT_UNDEFINED;
  bool read_write = false;
};

struct SrEvalParams {
  Resource color, output, depth, motion;
  float jitter_x = 0.0f, jitter_y = 0.0f;
  bool reset = false;
  float mv_scale_x = 1.0f, mv_scale_y = 1.0f;
  VkExtent2D render_subrect{};
};

struct RrEvalParams {
  Resource color, output, depth, motion, normals, diffuse_albedo, specular_albedo;
  std::optional<Resource> exposure;  // a 1 x 1 R32_SFLOAT exposure texture
  float jitter_x = 0.0f, jitter_y = 0.0f;
  bool reset = false;
  float mv_scale_x = 1.0f, mv_scale_y = 1.0f;
  float exposure_scale = 1.0f;
  VkExtent2D render_subrect{};
};

class Api {
 public:
  virtual ~Api() = default;
  virtual Result init(const InitInfo& info) = 0;
  virtual Result get_capability_parameters(Parameters** out) = 0;
  virtual Result set_ui(Parameters* params, std::string_view name, std::uint32_t value) = 0;
  virtual Result get_i(Parameters* params, std::string_view name, std::int32_t* out) = 0;
  virtual Result get_optimal_settings(Parameters* params, std::uint32_t target_w, std::uint32_t target_h,
                                      PerfQuality quality, OptimalSettings* out) = 0;
  virtual Result create_dlss(VkCommandBuffer cmd, std::uint32_t creation_mask, std::uint32_t visibility_mask,
                             Handle** out, Parameters* params, const SrCreateParams& create) = 0;
  virtual Result create_dlssd(VkDevice device, VkCommandBuffer cmd, std::uint32_t creation_mask,
                              std::uint32_t visibility_mask, Handle** out, Parameters* params,
                              const RrCreateParams& create) = 0;
  virtual Result evaluate_dlss(VkCommandBuffer cmd, Handle* handle, Parameters* params,
                               const SrEvalParams& eval) = 0;
  virtual Result evaluate_dlssd(VkCommandBuffer cmd, Handle* handle, Parameters* params,
                                const RrEvalParams& eval) = 0;
  virtual Result release_feature(Handle* handle) = 0;
  virtual Result destroy_parameters(Parameters* params) = 0;
  virtual Result shutdown(VkDevice device) = 0;
};

// The implementation the program links: no vendor library, so every entry
// point reports PlatformError and nothing is ever created.
std::shared_ptr<Api> unavailable();

}  // namespace ngx
