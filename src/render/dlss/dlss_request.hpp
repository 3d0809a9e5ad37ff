// What DLSS is asked for: the five quality presets with their vendor
// perf-quality values and names, and the rules that turn the configured mode
// and denoiser into a request for Super Resolution or Ray Reconstruction.
// Pure functions, called by the DLSS life cycle on the main thread.
#pragma once

#include <optional>
#include <string_view>

#include "core/render_config.hpp"
#include "platform/ngx/ngx.hpp"

namespace kelvo_render {

enum class DlssPreset { Dlaa = 0, Quality = 1, Balanced = 2, Performance = 3, UltraPerformance = 4 };

// The vendor's perf-quality value of a preset.
ngx::PerfQuality preset_ngx(DlssPreset p);
// The preset's display name ("DLAA (native)", "Ultra Performance", ...).
std::string_view preset_name(DlssPreset p);
// The preset as written in the creation line ("Dlaa", "UltraPerformance", ...).
std::string_view preset_line_text(DlssPreset p);

struct DlssRequest {
  bool rr = false;
  DlssPreset quality = DlssPreset::Quality;
  bool operator==(const DlssRequest&) const = default;
};

namespace dlss_hook {

bool is_rr_mode(kelvo_core::DlssMode mode);
DlssPreset quality_of(kelvo_core::DlssMode mode);
// Ray Reconstruction when the denoiser is Dlss or the mode is an RR mode;
// mode Off asks for nothing unless the denoiser is Dlss (then RR at DLAA).
std::optional<DlssRequest> dlss_request(kelvo_core::Denoiser denoiser, kelvo_core::DlssMode mode);
// At start-up only the mode counts: the denoiser reaches DLSS through the
// first reconciliation.
std::optional<DlssRequest> startup_request(kelvo_core::DlssMode mode);

}  // namespace dlss_hook
}  // namespace kelvo_render
