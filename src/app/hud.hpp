// The panel over the rendered image: frame statistics, the live renderer
// settings and the time of day. It keeps nothing between frames: each
// rendered frame it copies seven settings records out of the render world,
// lets the widgets edit the copies and writes all seven back, so consumers
// that react to edits compare values themselves.
//
// What the panel shows and how a choice maps to a setting are plain functions
// here, usable without a window; `hud` only lays them out as widgets.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "core/device_caps.hpp"
#include "core/render_config.hpp"
#include "platform/ecs/system.hpp"

struct ImGuiContext;

namespace kelvo::hud {

// One read-out row: the key already padded to 10 columns, then the value.
struct Readout {
  std::string key;
  std::string value;
  bool operator==(const Readout&) const = default;
};

// FPS, frame time, render size, light count and primary rays per frame.
std::array<Readout, 5> readouts(float fps, float frame_ms, std::uint32_t width, std::uint32_t height,
                                std::int32_t lights);

// The rate the FPS row shows: the frame rate of the smoothed frame time
// (1000 / frame_ms), or `fps` while no frame time is known. Time.fps averages
// 1 / dt, which one very short interval (a skipped frame) inflates for a
// minute at low frame rates; the frame-time average barely notices it, and
// the row then always agrees with the frame time beside it.
float panel_fps(float fps, float frame_ms);

// "time of day (HH:MM)" from the hour as it stands before the slider moves.
std::string time_of_day_label(float hour);

// One selectable label and the value it sets.
template <class T>
struct Choice {
  const char* label;
  T value;
};

inline constexpr std::array<Choice<kelvo_core::Denoiser>, 4> kDenoiserChoices{{
    {"off", kelvo_core::Denoiser::Off},
    {"à-trous", kelvo_core::Denoiser::Atrous},
    {"SVGF", kelvo_core::Denoiser::Svgf},
    {"DLSS-RR", kelvo_core::Denoiser::Dlss},
}};
inline constexpr std::array<Choice<kelvo_core::TraversalMode>, 2> kTraversalChoices{{
    {"compute", kelvo_core::TraversalMode::Compute},
    {"hybrid", kelvo_core::TraversalMode::Hybrid},
}};
inline constexpr std::array<Choice<kelvo_core::MaskRes>, 3> kMaskResChoices{{
    {"full", kelvo_core::MaskRes::Full},
    {"half", kelvo_core::MaskRes::Half},
    {"auto", kelvo_core::MaskRes::Auto},
}};
inline constexpr std::array<Choice<kelvo_core::DlssMode>, 6> kDlssChoices{{
    {"off", kelvo_core::DlssMode::Off},
    {"DLAA", kelvo_core::DlssMode::Dlaa},
    {"quality", kelvo_core::DlssMode::Quality},
    {"balanced", kelvo_core::DlssMode::Balanced},
    {"perf", kelvo_core::DlssMode::Performance},
    {"ultra", kelvo_core::DlssMode::UltraPerformance},
}};
inline constexpr std::array<Choice<kelvo_core::DlssMode>, 5> kDlssRrChoices{{
    {"DLAA", kelvo_core::DlssMode::RrDlaa},
    {"quality", kelvo_core::DlssMode::RrQuality},
    {"balanced", kelvo_core::DlssMode::RrBalanced},
    {"perf", kelvo_core::DlssMode::RrPerformance},
    {"ultra", kelvo_core::DlssMode::RrUltraPerformance},
}};

// Whether a widget is interactive (otherwise it is shown greyed out), from
// the values as they stand when the widget is built.
bool choice_enabled(kelvo_core::Denoiser choice, kelvo_core::DeviceCaps caps);
bool choice_enabled(kelvo_core::TraversalMode choice, kelvo_core::DeviceCaps caps);
bool denoise_iters_enabled(kelvo_core::Denoiser denoiser);
bool svgf_group_enabled(kelvo_core::Denoiser denoiser);
bool meshlet_enabled(const kelvo_core::SpecConfig& spec, kelvo_core::DeviceCaps caps);
bool mask_res_enabled(const kelvo_core::MaskConfig& mask);
bool dlss_rows_enabled(kelvo_core::DeviceCaps caps);
bool render_scale_enabled(const kelvo_core::DlssConfig& dlss);

// Builds the "KELVO" window in the current GUI frame of `ctx`. The records and
// the hour are edited in place; the rest is read-only.
void hud(ImGuiContext* ctx, float fps, float frame_ms, std::uint32_t width, std::uint32_t height, std::int32_t lights,
         kelvo_core::DenoiseConfig& denoise, kelvo_core::ShadeConfig& shade, kelvo_core::PhotonConfig& photon,
         kelvo_core::ExposureConfig& exposure, kelvo_core::SpecConfig& spec, kelvo_core::DlssConfig& dlss,
         kelvo_core::MaskConfig& mask, kelvo_core::DeviceCaps caps, float& sun_tod);

// Hud stage, on rendered frames only: one GUI frame of `hud` on copies of the
// render world's records, then all seven written back unconditionally.
void sys_hud(ecs::Sys& s);

}  // namespace kelvo::hud
