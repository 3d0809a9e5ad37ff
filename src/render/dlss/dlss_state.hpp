// The DLSS feature's life cycle in the render world: `DlssState` (the live
// feature, its target-size output images and the history-reset flag), its
// creation with the one success or failure line, its replacement after a
// change of the DLSS mode or of the ray-reconstruction state, its re-creation
// for a new target size, and the binding it offers the passes. `NgxRuntime`
// carries the NGX implementation and the folder its files go to: the
// program's build inserts the one that reports NGX unavailable, beside the
// executable; tests insert a stand-in and a temporary folder before the render
// plugins are built. Main thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "platform/ecs/world.hpp"
#include "platform/ngx/ngx.hpp"
#include "render/dlss/ngx_feature.hpp"
#include "render/renderer/graph.hpp"

namespace kelvo_render {

struct NgxRuntime {
  std::shared_ptr<ngx::Api> api;
  // The folder the vendor's libraries are staged into and NGX's "ngx_data"
  // folder is made in; empty means the running executable's folder.
  std::filesystem::path home;
};

// One live feature of either kind.
class DlssFeature {
 public:
  explicit DlssFeature(std::unique_ptr<DlssSr> sr) : f_(std::move(sr)) {}
  explicit DlssFeature(std::unique_ptr<DlssRr> rr) : f_(std::move(rr)) {}
  std::pair<std::uint32_t, std::uint32_t> render_resolution() const;
  bool is_rr() const { return std::holds_alternative<std::unique_ptr<DlssRr>>(f_); }
  DlssPreset quality() const;
  DlssSr* sr() const;
  DlssRr* rr() const;

 private:
  std::variant<std::unique_ptr<DlssSr>, std::unique_ptr<DlssRr>> f_;
};

struct DlssState {
  std::optional<DlssFeature> feature;
  std::shared_ptr<gpu::Image> output;  // R8G8B8A8_UNORM at the target size
  std::shared_ptr<gpu::Image> rr_hdr;  // R16G16B16A16_SFLOAT at the target size (RR only)
  bool reset = true;                   // the next evaluation discards DLSS's history
  // The output holds this feature's latest successful evaluation. A failed
  // evaluation clears it, so the window shows the path tracer's own frame
  // rather than a stale DLSS image.
  bool output_ready = false;
  // What creation needs again on a resize.
  NgxRuntime runtime;
  std::shared_ptr<gpu::Device> device;

  // Drops the feature (full teardown) and both images.
  void release();
  // The render size for a new target size w x h; re-creates the feature
  // (same kind and preset) when the target changed.
  std::pair<std::uint32_t, std::uint32_t> resize_to_target(std::uint32_t old_w, std::uint32_t old_h,
                                                           std::uint32_t w, std::uint32_t h, float render_scale);
  BindingCandidates binding_candidates() const;
};

namespace dlss_hook {

// The runtime's home (else the executable's folder, else the working folder)
// for the libraries, and that folder joined with "ngx_data" for NGX's data,
// which is created with missing parents, owner-writable only; a failure to
// create it is ignored.
NgxFolders ngx_folders(const NgxRuntime& runtime);
// Creates owner-writable folders along `dir` (mode 0755 before the umask).
void create_private_dirs(const std::filesystem::path& dir);

// Creates the requested feature and prints its success or failure line.
std::optional<DlssFeature> create_dlss(const NgxRuntime& runtime, const std::shared_ptr<gpu::Device>& device,
                                       std::uint32_t target_w, std::uint32_t target_h, DlssRequest request);
// Installs a created feature with its images; `reset` set.
void install_feature(DlssState& state, DlssFeature feature, std::uint32_t target_w, std::uint32_t target_h);

// Replaces the feature after a change of the DLSS mode or of the
// ray-reconstruction state; the caller resizes afterwards.
void apply_dlss_mode_world(ecs::World& world);

BindingCandidates dlss_binding_candidates(const ecs::World& world);

}  // namespace dlss_hook
}  // namespace kelvo_render
