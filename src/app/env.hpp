// Environment configuration: the reading rules of the module
// `env` and the readers of the window settings, the renderer settings and the
// late overrides. The records themselves live in the engine core
// (core/window_config.hpp, core/render_config.hpp) so the runtime and the
// renderer can use them without depending on the application.
//
// Reading rules:
// - number: the whole value is parsed, nothing trimmed (`env_or`);
// - flag with a default: unset or not valid text gives the default, any set
//   value gives true except exactly "0" (the empty value gives true);
// - presence switch: true whenever the variable is set to valid text;
// - exact text: byte-for-byte, case-sensitive comparison, no trimming.
// "Valid text" means well-formed UTF-8.
//
// Every reader takes a `Lookup` (name -> raw value when set), which defaults
// to the process environment, so tests need not mutate the environment.
//
// Beyond that, values that would be unsafe downstream are mended with a
// "[config] ..." line on the standard error stream: unusable window sizes
// fall back to the defaults, a non-finite TAA_ALPHA (written into GLSL text)
// falls back to 0.1 and one outside [0, 1] is clamped, exposure settings that
// would blank the image fall back, and loop and dispatch counts are capped
// at the kMax* bounds below. Main thread, before the first frame.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/render_config.hpp"
#include "core/window_config.hpp"

namespace kelvo::env {

// ---- Sources ----

// The raw bytes of a variable when it is set, whatever they are.
using Lookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment (getenv).
std::optional<std::string> process_env(std::string_view name);

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool valid_utf8(std::string_view bytes);

// The value when the variable is set to valid text; otherwise nothing.
std::optional<std::string> var(std::string_view name, const Lookup& lookup = process_env);

// ---- Number parsing ----

// Whole-value parsers. Integers: optional "+" (and "-" for signed types), one
// or more decimal digits, nothing else, within range. Floats: optional sign,
// decimal notation with optional fraction and exponent ("1e3", ".5", "5."),
// or "inf", "infinity", "nan" in any letter case; values beyond the float
// range give infinity or zero. No hexadecimal, no blanks.
template <class T>
std::optional<T> parse_whole(std::string_view text);
extern template std::optional<std::uint32_t> parse_whole<std::uint32_t>(std::string_view);
extern template std::optional<std::uint64_t> parse_whole<std::uint64_t>(std::string_view);
extern template std::optional<std::int32_t> parse_whole<std::int32_t>(std::string_view);
extern template std::optional<float> parse_whole<float>(std::string_view);

// `text` without leading and trailing white space, where white space is the
// Unicode White_Space set (ASCII blanks and controls \t \n \v \f \r, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
// Not part of the number rule (which never trims); for lists whose items are
// trimmed, such as CAM_POS. `text` must be valid UTF-8.
std::string_view trim(std::string_view text);

// ---- Generic readers ----

// The variable parsed as the type of `fallback`; `fallback` when it is unset,
// not valid text or does not parse as a whole. Instances: u32, u64, i32, f32.
template <class T>
T env_or(std::string_view name, T fallback, const Lookup& lookup = process_env);
extern template std::uint32_t env_or<std::uint32_t>(std::string_view, std::uint32_t, const Lookup&);
extern template std::uint64_t env_or<std::uint64_t>(std::string_view, std::uint64_t, const Lookup&);
extern template std::int32_t env_or<std::int32_t>(std::string_view, std::int32_t, const Lookup&);
extern template float env_or<float>(std::string_view, float, const Lookup&);

// Flag with a default: see the reading rules above.
bool flag(std::string_view name, bool fallback, const Lookup& lookup = process_env);

// Presence switch: set to valid text, whatever the text ("0" and "" too).
bool presence(std::string_view name, const Lookup& lookup = process_env);

// Exact text: set to valid text equal to `expected` byte for byte.
bool text_is(std::string_view name, std::string_view expected, const Lookup& lookup = process_env);

// ---- Enumerations chosen by text (nothing = unset or not valid text) ----

// "hybrid" gives Hybrid, everything else Compute.
kelvo_core::TraversalMode traversal_from(std::optional<std::string_view> text);
// The table of DLSS values; everything else Off.
kelvo_core::DlssMode dlss_mode_from(std::optional<std::string_view> text);
// "full" Full, "half" Half, everything else Auto.
kelvo_core::MaskRes mask_res_from(std::optional<std::string_view> text);
// "atrous" Atrous, "svgf" Svgf, "dlss" or "rr" Dlss, everything else Off.
kelvo_core::Denoiser denoiser_from(std::optional<std::string_view> text);

// ---- Safety bounds (see the header comment; the count bounds, kMax*, are
// the settings' own, in core/render_config.hpp) ----

inline constexpr float kMinWindowExtent = 1.0f;      // pixels
inline constexpr float kMaxWindowExtent = 65536.0f;  // pixels, per side

// ---- The configuration readers ----

// The hour of the day from TIME (default 10). An hour that is not finite
// would turn the sun and sky into NaN for the whole run: it falls back to 10,
// with a "[config]" line when `report` is set.
float time_hour(const Lookup& lookup = process_env, bool report = true);

// WindowConfig: title "KELVO", WINDOW_W (1280) and WINDOW_H (720) by env_or.
// A size that is not finite or lies outside [kMinWindowExtent,
// kMaxWindowExtent] falls back to that dimension's default with a "[config]"
// line naming the variable and its value.
kelvo_core::WindowConfig window_config(const Lookup& lookup = process_env);

// RenderConfig at start-up: TIME and the sky first, then the records in
// their declared order, reading the keys in a fixed order.
kelvo_core::RenderConfig render_config(const Lookup& lookup = process_env);

// The late overrides, applied once after the renderer exists to the live
// records of the render world (reached through RenderApp::config_mut by the
// caller). Each field changes only when its variable is set to valid text; a
// set value that does not parse writes the field's fall-back. Order: denoise,
// shade, photon, exposure.
void apply_param_overrides(kelvo_core::DenoiseConfig& denoise, kelvo_core::ShadeConfig& shade,
                           kelvo_core::PhotonConfig& photon, kelvo_core::ExposureConfig& exposure,
                           const Lookup& lookup = process_env);

}  // namespace kelvo::env
