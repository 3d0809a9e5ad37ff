/*
 * Manages the life of the DLSS feature in the render world. apply_dlss_mode_world tears down
 * whatever is live and turns the denoiser and DLSS mode into a request. If the device has the NGX
 * extensions, create_dlss builds the feature and install_feature pairs it with target-size output
 * images and a pending history reset. resize_to_target later rebuilds the same kind and preset at
 * a new target size, and falls back to render_scale sizing when no feature is live. DlssFeature
 * holds either kind in one variant and forwards the shared queries to whichever is present.
 */
#include "render/dlss/dlss_state.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "core/render_config.hpp"
#include "render/dlss/snippets.hpp"
#include "render/renderer/buffers.hpp"
#include "render/renderer/core_resources.hpp"

namespace kelvo_render {

// Forwards to the kind the variant currently holds.
std::pair<std::uint32_t, std::uint32_t> DlssFeature::render_resolution() const {
  return is_rr() ? rr()->render_resolution() : sr()->render_resolution();
}
DlssPreset DlssFeature::quality() const { return is_rr() ? rr()->quality() : sr()->quality(); }
// Null when the feature is Ray Reconstruction, and rr() below is the mirror, so callers test the
// result before using it.
DlssSr* DlssFeature::sr() const {
  const auto* p = std::get_if<std::unique_ptr<DlssSr>>(&f_);
  return p ? p->get() : nullptr;
}
DlssRr* DlssFeature::rr() const {
  const auto* p = std::get_if<std::unique_ptr<DlssRr>>(&f_);
  return p ? p->get() : nullptr;
}

void DlssState::release() {
  // The feature goes first: its destructor waits for the device to go idle and releases the NGX
  // feature while the images it evaluated into are still alive.
  feature.reset();
  output.reset();
  rr_hdr.reset();
  output_ready = false;
}

std::pair<std::uint32_t, std::uint32_t> DlssState::resize_to_target(std::uint32_t old_w, std::uint32_t old_h,
                                                                    std::uint32_t w, std::uint32_t h,
                                                                    float render_scale) {
  // With no feature, the render size comes from render_scale, bounded by the device's size limit.
  if (!feature) return buffers::render_dims(w, h, render_scale, buffers::render_size_limit(*device));
  // An unchanged target keeps the live feature and reports its existing render size.
  if (w == old_w && h == old_h) return feature->render_resolution();
  // Kind and preset are read before the reset below destroys the feature they come from.
  const DlssRequest same{feature->is_rr(), feature->quality()};
  // The old feature and its HDR image are dropped before the new one is created, so the old NGX
  // session is closed first; output is kept until install_feature replaces it.
  feature.reset();
  rr_hdr.reset();
  output_ready = false;
  std::optional<DlssFeature> made = dlss_hook::create_dlss(runtime, device, w, h, same);
  if (!made) {
    std::fprintf(stderr, "[DLSS] resize recreate failed; DLSS disabled\n");
    // On failure the output goes too, so the state matches having no feature and render_scale
    // sizing takes over.
    output.reset();
    return buffers::render_dims(w, h, render_scale, buffers::render_size_limit(*device));
  }
  const auto [rw, rh] = made->render_resolution();
  std::fprintf(stderr, "[DLSS] resize: render %ux%u -> target %ux%u\n", rw, rh, w, h);
  // Installing replaces the output with one at the new target size and sets reset, so the first
  // evaluation after a resize starts without history.
  dlss_hook::install_feature(*this, std::move(*made), w, h);
  return {rw, rh};
}

BindingCandidates DlssState::binding_candidates() const {
  BindingCandidates out;
  // The HDR image is offered only while a Ray Reconstruction feature has one; otherwise the list
  // is empty.
  if (rr_hdr) out.emplace_back(55, gpu::DescriptorWrite::storage_image(55, rr_hdr));
  return out;
}

namespace dlss_hook {

void create_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path sofar;
  // Builds the path one component at a time, so /a/b tries /, then /a, then /a/b; an existing
  // folder is fine, and any other error silently stops the walk.
  for (const auto& part : dir) {
    sofar /= part;
    // Other users must not be able to plant files the vendor run time loads
    // or writes next to: owner-writable, never world-writable.
    if (::mkdir(sofar.c_str(), 0755) != 0 && errno != EEXIST) return;
  }
}

NgxFolders ngx_folders(const NgxRuntime& runtime) {
  // The fallback order is the runtime's home, then the executable's folder, then ".".
  const std::filesystem::path home =
      runtime.home.empty() ? snippets::exe_dir().value_or(std::filesystem::path(".")) : runtime.home;
  NgxFolders folders{home, home / "ngx_data"};
  create_private_dirs(folders.data);
  return folders;
}

std::optional<DlssFeature> create_dlss(const NgxRuntime& runtime, const std::shared_ptr<gpu::Device>& device,
                                       std::uint32_t target_w, std::uint32_t target_h, DlssRequest request) {
  const NgxFolders folders = ngx_folders(runtime);
  std::optional<DlssFeature> feature;
  std::string error;
  // Both branches have the same shape: the error text is kept whichever kind fails, for the log
  // line below.
  if (request.rr) {
    Made<DlssRr> made = DlssRr::create(runtime.api, device, target_w, target_h, request.quality, folders);
    if (made.feature) feature.emplace(std::move(made.feature));
    error = std::move(made.error);
  } else {
    Made<DlssSr> made = DlssSr::create(runtime.api, device, target_w, target_h, request.quality, folders);
    if (made.feature) feature.emplace(std::move(made.feature));
    error = std::move(made.error);
  }
  if (!feature) {
    std::fprintf(stderr, "[DLSS] create failed (%s); falling back to render_scale\n", error.c_str());
    return std::nullopt;
  }
  const auto [rw, rh] = feature->render_resolution();
  const std::string_view preset = preset_line_text(request.quality);
  std::fprintf(stderr, "[DLSS] %s %.*s (%s): render %ux%u -> target %ux%u\n",
               request.rr ? "Ray Reconstruction" : "Super Resolution", static_cast<int>(preset.size()),
               preset.data(), rw == target_w && rh == target_h ? "native" : "upscaled", rw, rh, target_w, target_h);
  return feature;
}

void install_feature(DlssState& state, DlssFeature feature, std::uint32_t target_w, std::uint32_t target_h) {
  // A Super Resolution feature gets no HDR image; both callers have cleared rr_hdr before this.
  if (feature.is_rr())
    state.rr_hdr = buffers::make_screen_image(state.device, target_w, target_h, VK_FORMAT_R16G16B16A16_SFLOAT);
  state.output = buffers::make_target(state.device, target_w, target_h);
  state.feature.emplace(std::move(feature));
  state.reset = true;
  state.output_ready = false;
}

void apply_dlss_mode_world(ecs::World& world) {
  DlssState& state = world.resource_mut<DlssState>().write();
  // Releasing first means mode Off, a missing capability or a failed creation all leave no feature
  // behind.
  state.release();
  const auto* denoise = world.get_resource<kelvo_core::DenoiseConfig>();
  const std::optional<DlssRequest> request =
      dlss_request(denoise ? denoise->denoiser : kelvo_core::Denoiser::Off,
                   world.resource<kelvo_core::DlssConfig>().dlss_mode);
  if (!request) return;
  const EngineContext& ctx = world.resource<EngineContext>();
  // The capability check comes after the request, so a configuration that asks for nothing never
  // logs this line.
  if (!ctx.caps.dlss) {
    std::fprintf(stderr, "[DLSS] requested but device lacks NGX extensions; ignoring\n");
    return;
  }
  std::optional<DlssFeature> made =
      create_dlss(state.runtime, state.device, ctx.target_width, ctx.target_height, *request);
  if (made) install_feature(state, std::move(*made), ctx.target_width, ctx.target_height);
}

BindingCandidates dlss_binding_candidates(const ecs::World& world) {
  return world.resource<DlssState>().binding_candidates();
}

}  // namespace dlss_hook
}  // namespace kelvo_render
