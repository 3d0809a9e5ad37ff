/*
 * Maps presets to NGX perf-quality values, display names and line text, and turns the configured
 * denoiser and mode into an optional request. A request says whether Ray Reconstruction is wanted
 * and with which preset. Start-up uses only the mode; the general request also lets a Dlss
 * denoiser force Ray Reconstruction.
 */
#include "render/dlss/dlss_request.hpp"

namespace kelvo_render {

using kelvo_core::Denoiser;
using kelvo_core::DlssMode;

ngx::PerfQuality preset_ngx(DlssPreset p) {
  switch (p) {
    case DlssPreset::Dlaa: return ngx::PerfQuality::Dlaa;
    case DlssPreset::Quality: return ngx::PerfQuality::MaxQuality;
    case DlssPreset::Balanced: return ngx::PerfQuality::Balanced;
    // Performance maps to MaxPerf, not a same-named value.
    case DlssPreset::Performance: return ngx::PerfQuality::MaxPerf;
    case DlssPreset::UltraPerformance: return ngx::PerfQuality::UltraPerformance;
  }
  // Out-of-range presets fall back to MaxQuality, matching the Quality fallbacks below.
  return ngx::PerfQuality::MaxQuality;
}

std::string_view preset_name(DlssPreset p) {
  switch (p) {
    case DlssPreset::Dlaa: return "DLAA (native)";
    case DlssPreset::Quality: return "Quality";
    case DlssPreset::Balanced: return "Balanced";
    case DlssPreset::Performance: return "Performance";
    case DlssPreset::UltraPerformance: return "Ultra Performance";
  }
  return "Quality";
}

std::string_view preset_line_text(DlssPreset p) {
  switch (p) {
    case DlssPreset::Dlaa: return "Dlaa";
    case DlssPreset::Quality: return "Quality";
    case DlssPreset::Balanced: return "Balanced";
    case DlssPreset::Performance: return "Performance";
    case DlssPreset::UltraPerformance: return "UltraPerformance";
  }
  return "Quality";
}

namespace dlss_hook {

bool is_rr_mode(DlssMode mode) {
  switch (mode) {
    case DlssMode::RrDlaa:
    case DlssMode::RrQuality:
    case DlssMode::RrBalanced:
    case DlssMode::RrPerformance:
    case DlssMode::RrUltraPerformance: return true;
    // Plain modes and Off are not Ray Reconstruction.
    default: return false;
  }
}

DlssPreset quality_of(DlssMode mode) {
  switch (mode) {
    case DlssMode::Dlaa:
    case DlssMode::RrDlaa: return DlssPreset::Dlaa;
    case DlssMode::Balanced:
    case DlssMode::RrBalanced: return DlssPreset::Balanced;
    case DlssMode::Performance:
    case DlssMode::RrPerformance: return DlssPreset::Performance;
    case DlssMode::UltraPerformance:
    case DlssMode::RrUltraPerformance: return DlssPreset::UltraPerformance;
    // Quality, RrQuality and any mode not listed, Off included, give Quality.
    default: return DlssPreset::Quality;
  }
}

std::optional<DlssRequest> dlss_request(Denoiser denoiser, DlssMode mode) {
  // A Dlss denoiser forces Ray Reconstruction even with a plain mode: Dlss with Balanced gives
  // {true, Balanced}.
  const bool rr = denoiser == Denoiser::Dlss || is_rr_mode(mode);
  if (mode == DlssMode::Off) {
    if (denoiser != Denoiser::Dlss) return std::nullopt;
    // Off with the Dlss denoiser still asks for Ray Reconstruction at DLAA; Off with any other
    // denoiser asks for nothing.
    return DlssRequest{true, DlssPreset::Dlaa};
  }
  return DlssRequest{rr, quality_of(mode)};
}

std::optional<DlssRequest> startup_request(DlssMode mode) {
  if (mode == DlssMode::Off) return std::nullopt;
  // Ignores the denoiser: RrQuality gives {true, Quality} and Balanced gives {false, Balanced}.
  return DlssRequest{is_rr_mode(mode), quality_of(mode)};
}

}  // namespace dlss_hook
}  // namespace kelvo_render
