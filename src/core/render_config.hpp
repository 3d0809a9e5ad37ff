// All renderer settings: the enumerations chosen by text and the
// ten records of RenderConfig. The application fills them from the
// environment (src/app/env.*); the runtime hands a copy to the renderer, whose
// plugins keep each record as a main-thread resource of the render world,
// where the panel edits it live. What each field
// does is documented where it is read.
//
// Every default member value is the start-up value with an empty environment,
// except SkyConfig, whose start-up value is the time-of-day lighting at 10 h,
// computed by the application; here it is zero.
#pragma once

#include <cstdint>
#include <string_view>

#include <glm/vec3.hpp>

namespace kelvo_core {

// ---- Enumerations chosen by text (ordinals as stored) ----

enum class TraversalMode : std::uint32_t { Compute = 0, Hybrid = 1 };

enum class Denoiser : std::uint32_t { Off = 0, Atrous = 1, Svgf = 2, Dlss = 3 };

enum class DlssMode : std::uint32_t {
  Off = 0,
  Dlaa = 1,
  Quality = 2,
  Balanced = 3,
  Performance = 4,
  UltraPerformance = 5,
  RrDlaa = 6,
  RrQuality = 7,
  RrBalanced = 8,
  RrPerformance = 9,
  RrUltraPerformance = 10,
};

enum class MaskRes : std::uint32_t { Full = 0, Half = 1, Auto = 2 };

// The enumerators' names as written in the source ("Hybrid", "RrDlaa", ...),
// for messages and the panel.
constexpr std::string_view name(TraversalMode v) {
  switch (v) {
    case TraversalMode::Compute: return "Compute";
    case TraversalMode::Hybrid: return "Hybrid";
  }
  return "?";
}

constexpr std::string_view name(Denoiser v) {
  switch (v) {
    case Denoiser::Off: return "Off";
    case Denoiser::Atrous: return "Atrous";
    case Denoiser::Svgf: return "Svgf";
    case Denoiser::Dlss: return "Dlss";
  }
  return "?";
}

constexpr std::string_view name(DlssMode v) {
  switch (v) {
    case DlssMode::Off: return "Off";
    case DlssMode::Dlaa: return "Dlaa";
    case DlssMode::Quality: return "Quality";
    case DlssMode::Balanced: return "Balanced";
    case DlssMode::Performance: return "Performance";
    case DlssMode::UltraPerformance: return "UltraPerformance";
    case DlssMode::RrDlaa: return "RrDlaa";
    case DlssMode::RrQuality: return "RrQuality";
    case DlssMode::RrBalanced: return "RrBalanced";
    case DlssMode::RrPerformance: return "RrPerformance";
    case DlssMode::RrUltraPerformance: return "RrUltraPerformance";
  }
  return "?";
}

constexpr std::string_view name(MaskRes v) {
  switch (v) {
    case MaskRes::Full: return "Full";
    case MaskRes::Half: return "Half";
    case MaskRes::Auto: return "Auto";
  }
  return "?";
}

// ---- The ten records ----

// Pipeline-shaping settings.
struct SpecConfig {
  TraversalMode traversal = TraversalMode::Compute;
  bool shadow_sw = false;
  bool gbuf_oct = true;
  bool motion_vec = false;
  float render_scale = 1.0f;
  bool raster = false;
  bool meshlet = false;
  bool no_skip = false;
  float taa_alpha = 0.1f;
  bool taa_noclamp = false;
  bool operator==(const SpecConfig&) const = default;
};

struct DlssConfig {
  DlssMode dlss_mode = DlssMode::Off;
  bool dlss_exposure_input = false;
  bool operator==(const DlssConfig&) const = default;
};

struct TimingConfig {
  bool gpu_timing = false;
  bool operator==(const TimingConfig&) const = default;
};

struct ExposureConfig {
  float ev = 0.0f;
  bool auto_exposure = false;
  float ae_speed_up = 3.0f;
  float ae_speed_down = 1.0f;
  float ae_min_exposure = 0.0625f;
  float ae_max_exposure = 16.0f;
  float ae_key = 0.18f;
  float ae_trim_low = 0.02f;
  float ae_trim_high = 0.05f;
  bool operator==(const ExposureConfig&) const = default;
};

struct PhotonConfig {
  float caustic_strength = 2.0f;
  std::int32_t photon_dim = 128;
  float photon_alpha = 0.1f;
  bool operator==(const PhotonConfig&) const = default;
};

struct GiConfig {
  std::uint32_t gi_rays = 65536;
  float gi_alpha = 0.03f;
  std::uint32_t gi_spp = 1;
  float gi_clamp = 10.0f;
  float gi_clamp_floor = 0.02f;
  std::uint32_t gi_warmup = 8;
  float gi_alpha_warm = 0.5f;
  float gi_rearm = 0.0f;
  float gi_rearm_dec = 2.0f;
  std::uint32_t gi_blend = 0;
  std::uint32_t gi_read_blend = 2;
  bool gi_prefilter = true;
  float gi_floor_rel = 0.0f;
  std::uint32_t gi_dbg_noquick = 0;
  std::uint32_t gi_dbg_noglossy = 0;
  float glossy_cache_cutoff = 0.55f;
  bool operator==(const GiConfig&) const = default;
};

struct MaskConfig {
  bool shadow_masks = false;
  MaskRes mask_res = MaskRes::Auto;
  std::int32_t mask_refresh = 2;
  float mask_alpha = 0.2f;
  std::int32_t mask_iters = 2;
  std::uint32_t mask_res_auto_w = 960;
  bool operator==(const MaskConfig&) const = default;
};

struct DenoiseConfig {
  Denoiser denoiser = Denoiser::Off;
  std::int32_t denoise_iters = 5;
  float sigma_n = 64.0f;
  float sigma_z = 0.1f;
  float sigma_l = 4.0f;
  float svgf_alpha = 0.1f;
  std::int32_t hist_max = 32;
  bool adaptive = true;
  bool atrous_swizzle = true;
  bool atrous_fp16 = true;
  bool atrous_adaptive = true;
  float atrous_var_eps = 0.001f;
  bool operator==(const DenoiseConfig&) const = default;
};

struct ShadeConfig {
  std::int32_t refl_samples = 2;
  std::int32_t nee_det = 2;
  float glass_rough = 0.0f;
  bool operator==(const ShadeConfig&) const = default;
};

// Sky and sun, rewritten every frame by the time-of-day system.
struct SkyConfig {
  glm::vec3 sky_horizon{0.0f};
  glm::vec3 sky_zenith{0.0f};
  glm::vec3 sun_dir{0.0f};
  glm::vec3 sun_color{0.0f};
  bool operator==(const SkyConfig&) const = default;
};

// The ten records in their declared order.
struct RenderConfig {
  SpecConfig spec;
  DlssConfig dlss;
  TimingConfig timing;
  ExposureConfig exposure;
  PhotonConfig photon;
  GiConfig gi;
  MaskConfig mask;
  DenoiseConfig denoise;
  ShadeConfig shade;
  SkyConfig sky;
  bool operator==(const RenderConfig&) const = default;
};

// Upper bounds of the settings that size a shader loop or a dispatch: an
// unbounded count would stall the GPU. The one home of these limits; the
// environment readers cap the start-up and late values with a "[config]"
// line, and the frame preparation bounds again whatever the panel or a caller
// wrote since.
inline constexpr std::int32_t kMaxReflSamples = 64;      // glossy rays per pixel (panel: 0 to 8)
inline constexpr std::int32_t kMaxNeeDet = 64;           // deterministic shadow rays per pixel
inline constexpr std::int32_t kMaxDenoiseIters = 16;     // à-trous dispatches (step 1 << i; panel: 0 to 6)
inline constexpr std::int32_t kMaxMaskIters = 16;        // mask filter dispatches (step 1 << i)
inline constexpr std::int32_t kMaxPhotonDim = 4096;      // photon grid side: 16.7 M photons per frame
inline constexpr std::uint32_t kMaxGiRays = 1u << 24;    // irradiance-cache rays per frame (default 65536)
inline constexpr std::uint32_t kMaxGiSpp = 4096;         // rays averaged per slot touch
inline constexpr std::uint32_t kMaxGiBlendRadius = 16;   // tangent blend radius: (2R+1)^2 taps

}  // namespace kelvo_core
