// The NGX-facing side of DLSS: creation of a Super Resolution (`DlssSr`) or
// Ray Reconstruction (`DlssRr`) feature on the renderer's device through an
// `ngx::Api`, its per-frame evaluation, and its teardown in a fixed order
// (device idle, the feature's own objects, NGX shut down last). Every NGX
// initialisation belongs to exactly one feature. Failures come back as text;
// nothing here prints except the optimal-settings progress line on the
// standard output. Main thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/gpu/gpu.hpp"
#include "platform/ngx/ngx.hpp"
#include "render/dlss/dlss_request.hpp"

namespace kelvo_render {

// Where one creation puts its files: the vendor's run-time libraries are
// staged into `libraries`, and NGX keeps its logs and caches under `data`.
struct NgxFolders {
  std::filesystem::path libraries;
  std::filesystem::path data;
};

// A created feature, or the text of why it could not be created.
template <class T>
struct Made {
  std::unique_ptr<T> feature;
  std::string error;
};

namespace common {

// The view must be on `device`, exactly w x h, and of a plain colour format.
std::optional<std::string> check_view(const char* name, const gpu::Image& view, const gpu::Device& device,
                                      std::uint32_t w, std::uint32_t h);
// First memory type whose bit is in `type_bits` and that has every `required` flag.
std::optional<std::uint32_t> find_memory_type(const VkPhysicalDeviceMemoryProperties& props, std::uint32_t type_bits,
                                              VkMemoryPropertyFlags required);
// A fresh random project id: 32 lower-case hexadecimal digits.
std::string fresh_project_id();

}  // namespace common

namespace dlss_env {
// DLSS_PRESET for Super Resolution: unset/unparsable 11, "default" 0, "f" 6,
// "j" 10, "k" 11, otherwise the decimal u32 (optional "+").
std::uint32_t sr_preset_hint(const std::optional<std::string>& text);
// DLSS_PRESET for Ray Reconstruction: the decimal u32 (optional "+"), else 5.
std::uint32_t rr_preset_hint(const std::optional<std::string>& text);
// RR_FLAGS as a signed decimal, 3 (HDR + low-res motion) otherwise.
std::int32_t rr_create_flags(const std::optional<std::string>& text);
}  // namespace dlss_env

// What one feature of either kind owns and shares: the NGX initialisation,
// the loader opened for it, the capability parameters and the device.
struct NgxSession {
  std::shared_ptr<ngx::Api> api;
  std::shared_ptr<gpu::Device> device;
  void* loader = nullptr;  // the system's Vulkan loader, opened again for NGX
  bool initialised = false;
  ngx::Parameters* params = nullptr;
  ngx::Handle* handle = nullptr;
  DlssPreset quality = DlssPreset::Quality;
  std::uint32_t render_w = 0, render_h = 0;
  std::uint32_t out_w = 0, out_h = 0;

  // What the feature is made for: its device, quality and output size.
  void target(std::shared_ptr<ngx::Api> ngx_api, std::shared_ptr<gpu::Device> gpu_device, DlssPreset preset,
              std::uint32_t w, std::uint32_t h);
  // Staging, loader handles and NGX initialisation, then the capability
  // parameters: the creation steps both kinds share.
  std::optional<std::string> open(const NgxFolders& folders, const char* params_failure_prefix);
  // The same render preset `hint` for every quality level of the family
  // ("DLSS" or "RayReconstruction").
  void set_preset_hints(const std::string& family, std::uint32_t hint);
  // The optimal-settings progress line, `label` naming the family.
  void print_optimal_settings(const char* label) const;
  void release_feature();  // waits for the device, then releases the handle
  void release_params();
  void close();  // shuts NGX down (when initialised) and closes the loader
};

class DlssSr {
 public:
  static Made<DlssSr> create(std::shared_ptr<ngx::Api> api, std::shared_ptr<gpu::Device> device,
                             std::uint32_t target_w, std::uint32_t target_h, DlssPreset quality,
                             const NgxFolders& folders);
  ~DlssSr();
  DlssSr(const DlssSr&) = delete;
  DlssSr& operator=(const DlssSr&) = delete;

  std::optional<std::string> evaluate(const std::shared_ptr<gpu::Image>& color,
                                      const std::shared_ptr<gpu::Image>& depth,
                                      const std::shared_ptr<gpu::Image>& motion,
                                      const std::shared_ptr<gpu::Image>& output, float jitter_x, float jitter_y,
                                      bool reset);
  std::pair<std::uint32_t, std::uint32_t> render_resolution() const { return {s_.render_w, s_.render_h}; }
  DlssPreset quality() const { return s_.quality; }

 private:
  DlssSr() = default;
  NgxSession s_;
};

// The views one Ray Reconstruction evaluation reads and writes.
struct RrGuides {
  std::shared_ptr<gpu::Image> color, depth, motion, normal, albedo, spec, output;
};

class DlssRr {
 public:
  static Made<DlssRr> create(std::shared_ptr<ngx::Api> api, std::shared_ptr<gpu::Device> device,
                             std::uint32_t target_w, std::uint32_t target_h, DlssPreset quality,
                             const NgxFolders& folders);
  ~DlssRr();
  DlssRr(const DlssRr&) = delete;
  DlssRr& operator=(const DlssRr&) = delete;

  std::optional<std::string> evaluate(const RrGuides& guides, float jitter_x, float jitter_y, bool reset,
                                      std::optional<float> exposure_scale);
  std::pair<std::uint32_t, std::uint32_t> render_resolution() const { return {s_.render_w, s_.render_h}; }
  DlssPreset quality() const { return s_.quality; }
  const std::shared_ptr<gpu::Image>& exposure_image() const { return exposure_image_; }

 private:
  DlssRr() = default;
  NgxSession s_;
  std::shared_ptr<gpu::Image> exposure_image_;  // 1 x 1 R32_SFLOAT, GENERAL between evaluations
  gpu::Subbuffer<float> exposure_staging_;      // 4 bytes, host-visible, coherent, mapped
};

}  // namespace kelvo_render
