/*
 * Reads configuration from a name-to-value lookup, which defaults to the process environment, in
 * three layers. var drops values that are unset or not valid UTF-8. The whole-value parsers turn
 * text into numbers or reject it. The readers then combine both with their fall-backs.
 * window_config and render_config build the start-up records, and apply_param_overrides later
 * patches the live records in place, so it needs those records to exist first. Values that would
 * break rendering are mended or capped here, and each repair prints one "[config]" line to
 * standard error.
 */
#include "app/env.hpp"

#include "core/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <sstream>
#include <system_error>
#include <tuple>
#include <type_traits>

#include "app/lighting.hpp"

namespace kelvo::env {

using namespace kelvo_core;

// ---- Sources ----

std::optional<std::string> process_env(std::string_view name) {
  // getenv needs a NUL-terminated name and a string_view need not end in one, so the name is
  // copied first.
  const std::string key(name);
  // The value is copied out of the environment's storage, so the result no longer depends on that
  // storage.
  if (const char* value = std::getenv(key.c_str())) return std::string(value);
  return std::nullopt;
}

bool valid_utf8(std::string_view bytes) { return kelvo_core::valid_utf8(bytes); }

std::optional<std::string> var(std::string_view name, const Lookup& lookup) {
  std::optional<std::string> raw = lookup(name);
  // A set value that is not valid UTF-8 is treated exactly like an unset one, so every reader
  // built on var falls back to its default for it.
  if (!raw || !valid_utf8(*raw)) return std::nullopt;
  return raw;
}

// ---- Number parsing ----

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

template <class T>
std::optional<T> parse_integer(std::string_view s) {
  // i marks where the digits start: 1 after a '-' on a signed type, otherwise 0.
  std::size_t i = 0;
  // A leading '+' is removed rather than skipped, because from_chars is later handed s itself.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);  // std::from_chars takes no '+'; a second sign stays invalid below
  } else if constexpr (std::is_signed_v<T>) {
    // The '-' stays in s because from_chars accepts it for signed types; for an unsigned T this
    // branch is not compiled, so a '-' meets the digit check and is rejected.
    if (!s.empty() && s[0] == '-') i = 1;
  }
  if (i >= s.size()) return std::nullopt;  // empty, or a sign alone
  // Only ASCII digits pass, so blanks, a second sign as in "+-3", "0x" prefixes and decimal points
  // are all rejected before from_chars sees them.
  for (std::size_t k = i; k < s.size(); ++k)
    if (!is_digit(s[k])) return std::nullopt;
  T value{};
  // from_chars reports values that do not fit T; for example "4294967296" as u32 gives
  // result_out_of_range and yields nothing rather than a wrapped value.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;  // out of range
  return value;
}

// Only ASCII A-Z in `a` are folded to lower case; `lower` must already be lowercase or it can
// never match.
bool equals_ignore_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    char c = a[k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[k]) return false;
  }
  return true;
}

// Works in phases: the sign, the special words, a hand-written grammar check, from_chars, and then
// an out-of-range step that chooses between infinity and zero.
std::optional<float> parse_float(std::string_view s) {
  bool negative = false;
  // The sign is taken off up front and applied at the end, so "-inf", "-nan" and "-1e99" all keep
  // it; a second sign as in "--1" then fails the grammar below.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  const float sign = negative ? -1.0f : 1.0f;
  if (equals_ignore_case(s, "inf") || equals_ignore_case(s, "infinity"))
    return sign * std::numeric_limits<float>::infinity();
  // copysign sets the sign bit of the NaN directly, which multiplying a NaN by -1 does not
  // guarantee.
  if (equals_ignore_case(s, "nan")) return std::copysign(std::numeric_limits<float>::quiet_NaN(), sign);

  // Grammar: digits* ['.' digits*] [(e|E) [+|-] digits+], at least one
  // mantissa digit. Checked here so from_chars sees nothing it would accept
  // beyond plain decimal notation ("nan(...)", hexadecimal).
  std::size_t i = 0;
  // int_begin is 0 because the sign is already removed; the digit bounds are kept for the
  // out-of-range step below.
  const std::size_t int_begin = i;
  while (i < s.size() && is_digit(s[i])) ++i;
  const std::size_t int_end = i;
  std::size_t frac_begin = i, frac_end = i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    frac_begin = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    frac_end = i;
  }
  // At least one mantissa digit is required, so "." and "e5" fail while ".5" and "5." pass.
  if (int_end == int_begin && frac_end == frac_begin) return std::nullopt;
  long long exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      exp_negative = s[i] == '-';
      ++i;
    }
    const std::size_t exp_begin = i;
    while (i < s.size() && is_digit(s[i])) {
      // Growth stops once the exponent passes one billion, so any length of exponent digits stays
      // within long long; such exponents are far beyond the float range either way.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (s[i] - '0');  // saturates
      ++i;
    }
    // An 'e' with no digits after it, as in "1e" or "1e+", is rejected.
    if (i == exp_begin) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  // Any trailing text, blanks included, rejects the whole value.
  if (i != s.size()) return std::nullopt;

  float value = 0.0f;
  // s carries no sign here, so value is non-negative; general format accepts the fixed and
  // scientific forms the grammar just allowed.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  if (ec == std::errc{} && end == s.data() + s.size()) return sign * value;
  // Any failure other than out of range is rejected; only out-of-range values go on to the step
  // below.
  if (ec != std::errc::result_out_of_range) return std::nullopt;
  // Beyond the float range: infinity when the decimal magnitude is at least
  // 1, zero when it is tiny (the mantissa is not zero, or it would parse).
  long long magnitude = exponent;
  std::size_t k = int_begin;
  while (k < int_end && s[k] == '0') ++k;
  // magnitude becomes the decimal exponent of the first significant digit. "1e39": one integer
  // digit, so 39 + 1 - 1 = 39, giving infinity. "0.001e-50": the integer part is all zeros and the
  // fraction has two leading zeros, so -50 - 2 - 1 = -53, giving zero.
  if (k < int_end) {
    magnitude += static_cast<long long>(int_end - k) - 1;
  } else {
    std::size_t m = frac_begin;
    while (m < frac_end && s[m] == '0') ++m;
    magnitude -= static_cast<long long>(m - frac_begin) + 1;
  }
  // The sign is reapplied here too, so "-1e99" gives negative infinity and "-1e-99" negative zero.
  return magnitude >= 0 ? sign * std::numeric_limits<float>::infinity() : sign * 0.0f;
}

}  // namespace

// Chooses the parser at compile time; other files can use only the four types instantiated below.
template <class T>
std::optional<T> parse_whole(std::string_view s) {
  if constexpr (std::is_same_v<T, float>)
    return parse_float(s);
  else
    return parse_integer<T>(s);
}

// These explicit instantiations match the extern declarations in the header; a new type needs a
// line in both places.
template std::optional<std::uint32_t> parse_whole<std::uint32_t>(std::string_view);
template std::optional<std::uint64_t> parse_whole<std::uint64_t>(std::string_view);
template std::optional<std::int32_t> parse_whole<std::int32_t>(std::string_view);
template std::optional<float> parse_whole<float>(std::string_view);

// ---- Trimming ----

namespace {

// Takes a decoded code point, so a multi-byte space such as U+3000 is matched as a whole and never
// byte by byte.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point of the well-formed UTF-8 sequence s[begin, end).
char32_t decode(std::string_view s, std::size_t begin, std::size_t end) {
  // Bytes are read as unsigned, so lead bytes above 0x7F are not sign-extended into the result.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const std::size_t len = end - begin;
  if (len == 1) return byte(begin);
  // The lead byte gives 5, 4 or 3 payload bits for 2-, 3- and 4-byte sequences, and each
  // continuation byte adds 6. For example, E3 80 80 gives 0x03, then 0xC0, then 0x3000.
  char32_t c = byte(begin) & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (std::size_t k = begin + 1; k < end; ++k) c = (c << 6) | (byte(k) & 0x3F);
  return c;
}

std::size_t sequence_length(unsigned char lead) {
  // The length comes from the lead byte alone, so s[begin] must be a lead byte; that holds for
  // valid UTF-8 when begin moves by whole sequences.
  return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

// Continuation bytes have the bit form 10xxxxxx.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    // min clamps the sequence end to the string, so a sequence cut short at the end never reads
    // past it.
    const std::size_t end = std::min(s.size(), begin + sequence_length(static_cast<unsigned char>(s[begin])));
    if (!is_white_space(decode(s, begin, end))) break;
    begin = end;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && is_continuation(s[start])) --start;
    if (!is_white_space(decode(s, start, end))) break;
    end = start;
  }
  // Input made only of white space leaves begin == end == size and gives an empty view; the result
  // borrows s, so s must outlive it.
  return s.substr(begin, end - begin);
}

// ---- Generic readers ----

template <class T>
T env_or(std::string_view name, T fallback, const Lookup& lookup) {
  // Unset, invalid UTF-8 and unparsable text all collapse to fallback, so callers cannot tell
  // these cases apart.
  const std::optional<std::string> value = var(name, lookup);
  if (!value) return fallback;
  return parse_whole<T>(*value).value_or(fallback);
}

template std::uint32_t env_or<std::uint32_t>(std::string_view, std::uint32_t, const Lookup&);
template std::uint64_t env_or<std::uint64_t>(std::string_view, std::uint64_t, const Lookup&);
template std::int32_t env_or<std::int32_t>(std::string_view, std::int32_t, const Lookup&);
template float env_or<float>(std::string_view, float, const Lookup&);

bool flag(std::string_view name, bool fallback, const Lookup& lookup) {
  const std::optional<std::string> value = var(name, lookup);
  if (!value) return fallback;
  // For example "false", "00" and " 0" all count as true.
  return *value != "0";
}

bool presence(std::string_view name, const Lookup& lookup) { return var(name, lookup).has_value(); }

bool text_is(std::string_view name, std::string_view expected, const Lookup& lookup) {
  const std::optional<std::string> value = var(name, lookup);
  return value && *value == expected;
}

// ---- Enumerations ----

TraversalMode traversal_from(std::optional<std::string_view> t) {
  // An empty optional never equals "hybrid", so unset text falls to Compute without a separate
  // check.
  return t == "hybrid" ? TraversalMode::Hybrid : TraversalMode::Compute;
}

DlssMode dlss_mode_from(std::optional<std::string_view> t) {
  // Matching is case-sensitive; "DLAA" reaches the final Off just as unset text does here.
  if (!t) return DlssMode::Off;
  const std::string_view v = *t;
  if (v == "dlaa") return DlssMode::Dlaa;
  if (v == "quality") return DlssMode::Quality;
  if (v == "balanced") return DlssMode::Balanced;
  if (v == "perf" || v == "performance") return DlssMode::Performance;
  if (v == "ultra" || v == "ultraperf") return DlssMode::UltraPerformance;
  if (v == "rr" || v == "rr-dlaa") return DlssMode::RrDlaa;
  if (v == "rr-quality") return DlssMode::RrQuality;
  if (v == "rr-balanced") return DlssMode::RrBalanced;
  if (v == "rr-perf" || v == "rr-performance") return DlssMode::RrPerformance;
  if (v == "rr-ultra" || v == "rr-ultraperf") return DlssMode::RrUltraPerformance;
  return DlssMode::Off;
}

MaskRes mask_res_from(std::optional<std::string_view> t) {
  if (t == "full") return MaskRes::Full;
  if (t == "half") return MaskRes::Half;
  return MaskRes::Auto;
}

Denoiser denoiser_from(std::optional<std::string_view> t) {
  if (t == "atrous") return Denoiser::Atrous;
  if (t == "svgf") return Denoiser::Svgf;
  if (t == "dlss" || t == "rr") return Denoiser::Dlss;
  return Denoiser::Off;
}

// ---- Mending ----

namespace {

// The view borrows the string inside the optional. At each call here the optional is a temporary
// that lives until the end of the full expression, which outlasts the enum lookup that uses the
// view.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// Shortest text of a float for messages.
std::string number_text(float v) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  // to_chars with no format writes the shortest text that round-trips; "?" appears only when it
  // reports an error.
  return ec == std::errc{} ? std::string(buf, end) : std::string("?");
}

template <class T>
std::string number_text(T v) {
  return std::to_string(v);
}

void config_line(const std::string& line) { std::cerr << "[config] " << line << '\n'; }

// A window side read by env_or, mended when unusable.
float window_extent(std::string_view name, float fallback, const Lookup& lookup) {
  const std::optional<std::string> raw = var(name, lookup);
  // This parses the same way as env_or, but the raw text is kept so the message can quote it.
  const float value = raw ? parse_whole<float>(*raw).value_or(fallback) : fallback;  // env_or
  // NaN fails every comparison, so it takes the fall-back branch along with the infinities; for
  // example WINDOW_W=0 or 70000 also falls back.
  if (std::isfinite(value) && value >= kMinWindowExtent && value <= kMaxWindowExtent) return value;
  std::ostringstream line;
  line << name << "=" << raw.value_or("") << " is not a usable window size (" << number_text(kMinWindowExtent)
       << " to " << number_text(kMaxWindowExtent) << "); using " << number_text(fallback);
  config_line(line.str());
  return fallback;
}

// A float that later becomes GLSL source text: non-finite values fall back.
float finite_or(std::string_view name, float value, float fallback) {
  if (std::isfinite(value)) return value;
  config_line(std::string(name) + "=" + number_text(value) + " is not a finite number; using " +
              number_text(fallback));
  return fallback;
}

// The weight of the current frame in a running blend: outside [0, 1] the
// blend extrapolates and, frame after frame, runs off to infinity.
float blend_weight(std::string_view name, float value, float fallback) {
  // Non-finite values are replaced first, so only finite values reach the clamp: 1.5 becomes 1 and
  // -0.2 becomes 0.
  value = finite_or(name, value, fallback);
  if (value >= 0.0f && value <= 1.0f) return value;
  const float clamped = value < 0.0f ? 0.0f : 1.0f;
  config_line(std::string(name) + "=" + number_text(value) + " is outside 0 to 1; using " + number_text(clamped));
  return clamped;
}

}  // namespace

float time_hour(const Lookup& lookup, bool report) {
  // Unparsable text already gives 10 through env_or; the test below catches "inf" and "nan", which
  // do parse.
  const float hour = env_or<float>("TIME", 10.0f, lookup);
  if (std::isfinite(hour)) return hour;
  // render_config calls this with report false, so a bad TIME prints no message from that call.
  if (report) config_line("TIME=" + number_text(hour) + " is not a finite hour; using 10");
  return 10.0f;
}

namespace {

// A loop or dispatch count: capped at `bound`.
template <class T>
T capped(std::string_view name, T value, T bound) {
  // Only an upper bound is applied: a negative signed count passes through unchanged.
  if (value <= bound) return value;
  config_line(std::string(name) + "=" + number_text(value) + " exceeds the limit " + number_text(bound) +
              "; using " + number_text(bound));
  return bound;
}

// Late override of a number: unchanged when unset or not valid text, the
// fall-back when set but unparsable.
template <class T>
bool override_number(std::string_view name, T& field, T fallback, const Lookup& lookup) {
  const std::optional<std::string> value = var(name, lookup);
  if (!value) return false;
  // The return value tells the caller the field was written, so capping runs only on fields the
  // environment touched.
  field = parse_whole<T>(*value).value_or(fallback);
  return true;
}

void override_flag(std::string_view name, bool& field, const Lookup& lookup) {
  // Same text rule as flag, but an unset variable leaves the field as it was instead of writing a
  // default.
  if (const std::optional<std::string> value = var(name, lookup)) field = *value != "0";
}

// Exposure values that would turn the image black (or NaN) for the whole
// run fall back to their defaults: any that is not finite, and a maximum
// exposure or key that is not positive (the metered scale would be zero or
// negative as soon as auto exposure is on).
void mend_exposure(ExposureConfig& x) {
  // A default-constructed record supplies the fall-backs, so they follow the record's own defaults
  // rather than the literals passed in apply_param_overrides.
  const ExposureConfig d;
  x.ev = finite_or("EV", x.ev, d.ev);
  x.ae_speed_up = finite_or("AE_SPEED_UP", x.ae_speed_up, d.ae_speed_up);
  x.ae_speed_down = finite_or("AE_SPEED_DOWN", x.ae_speed_down, d.ae_speed_down);
  x.ae_min_exposure = finite_or("AE_MIN_EXPOSURE", x.ae_min_exposure, d.ae_min_exposure);
  x.ae_max_exposure = finite_or("AE_MAX_EXPOSURE", x.ae_max_exposure, d.ae_max_exposure);
  x.ae_key = finite_or("AE_KEY", x.ae_key, d.ae_key);
  x.ae_trim_low = finite_or("AE_TRIM_LOW", x.ae_trim_low, d.ae_trim_low);
  x.ae_trim_high = finite_or("AE_TRIM_HIGH", x.ae_trim_high, d.ae_trim_high);
  // This pass runs after the finiteness pass, so each field here is finite and only zero or
  // negative values are replaced.
  for (auto [name, field, fallback] : {std::tuple{"AE_MAX_EXPOSURE", &x.ae_max_exposure, d.ae_max_exposure},
                                       std::tuple{"AE_KEY", &x.ae_key, d.ae_key}}) {
    if (*field > 0.0f) continue;
    config_line(std::string(name) + "=" + number_text(*field) + " is not positive; using " + number_text(fallback));
    *field = fallback;
  }
}

}  // namespace

// ---- The configuration readers ----

WindowConfig window_config(const Lookup& lookup) {
  // defaults supplies only the fall-back sizes; the title is set here whatever the environment
  // holds.
  const WindowConfig defaults;
  WindowConfig config;
  config.title = "KELVO";
  config.width = window_extent("WINDOW_W", defaults.width, lookup);
  config.height = window_extent("WINDOW_H", defaults.height, lookup);
  return config;
}

RenderConfig render_config(const Lookup& lookup) {
  RenderConfig config;  // defaults: the start-up values with an empty environment

  // The time-of-day resource reports a bad TIME; the sky only follows it.
  const DayLighting day = day_lighting(time_hour(lookup, false));
  // Only these four lighting values reach the start-up sky; a TIME of "nan" has already become 10
  // at this point.
  config.sky = SkyConfig{day.sky_horizon, day.sky_zenith, day.sun_dir, day.sun_color};

  SpecConfig& spec = config.spec;
  spec.traversal = traversal_from(view(var("TRAVERSAL", lookup)));
  spec.shadow_sw = presence("SHADOW_SW", lookup);
  spec.gbuf_oct = flag("GBUF_OCT", true, lookup);
  spec.motion_vec = flag("MOTION_VEC", false, lookup);
  // RENDER_SCALE is parsed inline because it needs a positivity test; "0", "-2" and unparsable
  // text all give 1.
  const std::optional<float> scale = [&]() -> std::optional<float> {
    const std::optional<std::string> t = var("RENDER_SCALE", lookup);
    return t ? parse_whole<float>(*t) : std::nullopt;
  }();
  spec.render_scale = scale && *scale > 0.0f ? *scale : 1.0f;  // NaN fails the test
  // RASTER set to anything but "0", or PRIMARY equal to "raster", sets the field; neither can
  // clear it while the other holds.
  spec.raster = flag("RASTER", false, lookup) || text_is("PRIMARY", "raster", lookup);
  spec.meshlet = flag("MESHLET", false, lookup);
  spec.no_skip = presence("NO_SKIP", lookup);
  // "nan" parses, fails the finiteness test and becomes 0.1, while "2" is clamped to 1.
  spec.taa_alpha = blend_weight("TAA_ALPHA", env_or<float>("TAA_ALPHA", 0.1f, lookup), 0.1f);
  spec.taa_noclamp = presence("TAA_NOCLAMP", lookup);

  config.dlss.dlss_mode = dlss_mode_from(view(var("DLSS", lookup)));
  config.dlss.dlss_exposure_input = flag("DLSS_EXPOSURE", false, lookup);

  config.timing.gpu_timing = presence("GPU_TIMING", lookup);

  // exposure, photon: fixed start-up values (late overrides only).

  GiConfig& gi = config.gi;
  // The cap applies to the default as well as to a set value.
  gi.gi_rays = capped<std::uint32_t>("GI_RAYS", env_or<std::uint32_t>("GI_RAYS", 65536, lookup), kMaxGiRays);
  gi.gi_alpha = env_or<float>("GI_ALPHA", 0.03f, lookup);
  std::uint32_t spp = env_or<std::uint32_t>("GI_SPP", 1, lookup);
  // Zero samples per pixel is raised to one before capping, and with no message; GI_SPP=0 gives 1.
  if (spp == 0) spp = 1;
  gi.gi_spp = capped<std::uint32_t>("GI_SPP", spp, kMaxGiSpp);
  gi.gi_clamp = env_or<float>("GI_CLAMP", 10.0f, lookup);
  gi.gi_clamp_floor = env_or<float>("GI_CLAMP_FLOOR", 0.02f, lookup);
  gi.gi_warmup = env_or<std::uint32_t>("GI_WARMUP", 8, lookup);
  gi.gi_alpha_warm = env_or<float>("GI_ALPHA_WARM", 0.5f, lookup);
  gi.gi_rearm = env_or<float>("GI_REARM", 0.0f, lookup);
  gi.gi_rearm_dec = env_or<float>("GI_REARM_DEC", 2.0f, lookup);
  gi.gi_blend = capped<std::uint32_t>("GI_BLEND", env_or<std::uint32_t>("GI_BLEND", 0, lookup), kMaxGiBlendRadius);
  gi.gi_read_blend =
      capped<std::uint32_t>("GI_READ_BLEND", env_or<std::uint32_t>("GI_READ_BLEND", 2, lookup), kMaxGiBlendRadius);
  gi.gi_prefilter = flag("GI_PREFILTER", true, lookup);
  gi.gi_floor_rel = env_or<float>("GI_FLOOR_REL", 0.0f, lookup);
  gi.gi_dbg_noquick = env_or<std::uint32_t>("GI_DBG_NOQUICK", 0, lookup);
  gi.gi_dbg_noglossy = env_or<std::uint32_t>("GI_DBG_NOGLOSSY", 0, lookup);
  gi.glossy_cache_cutoff = env_or<float>("GLOSSY_CACHE_CUTOFF", 0.55f, lookup);

  MaskConfig& mask = config.mask;
  mask.shadow_masks = flag("SHADOW_MASKS", false, lookup);
  mask.mask_res = mask_res_from(view(var("MASK_RES", lookup)));
  mask.mask_refresh = env_or<std::int32_t>("MASK_REFRESH", 2, lookup);
  // MASK_ALPHA only gets the finiteness check, not the [0, 1] clamp that TAA_ALPHA gets.
  mask.mask_alpha = finite_or("MASK_ALPHA", env_or<float>("MASK_ALPHA", 0.2f, lookup), 0.2f);
  mask.mask_iters = capped<std::int32_t>("MASK_ITERS", env_or<std::int32_t>("MASK_ITERS", 2, lookup), kMaxMaskIters);
  mask.mask_res_auto_w = env_or<std::uint32_t>("MASK_RES_AUTO_W", 960, lookup);

  // denoise: fixed start-up values (late overrides only).

  config.shade.nee_det = capped<std::int32_t>("NEE_DET", env_or<std::int32_t>("NEE_DET", 2, lookup), kMaxNeeDet);
  config.shade.glass_rough = env_or<float>("GLASS_ROUGH", 0.0f, lookup);
  // refl_samples: fixed start-up value (late override only).

  return config;
}

// Each record is patched in place. mend_exposure runs last, so it sees every exposure override
// before checking.
void apply_param_overrides(DenoiseConfig& denoise, ShadeConfig& shade, PhotonConfig& photon,
                           ExposureConfig& exposure, const Lookup& lookup) {
  // 1. Denoise.
  if (const std::optional<std::string> t = var("DENOISER", lookup)) denoise.denoiser = denoiser_from(*t);
  override_flag("A_SVGF", denoise.adaptive, lookup);
  override_number<float>("SIGMA_N", denoise.sigma_n, 64.0f, lookup);
  override_number<float>("SIGMA_Z", denoise.sigma_z, 0.1f, lookup);
  // The cap runs only when ITERS was set, so a record value above the bound that came from
  // elsewhere is left as it is.
  if (override_number<std::int32_t>("ITERS", denoise.denoise_iters, 5, lookup))
    denoise.denoise_iters = capped("ITERS", denoise.denoise_iters, kMaxDenoiseIters);
  override_flag("ATROUS_SWIZZLE", denoise.atrous_swizzle, lookup);
  override_flag("ATROUS_FP16", denoise.atrous_fp16, lookup);
  override_flag("ATROUS_ADAPTIVE", denoise.atrous_adaptive, lookup);
  override_number<float>("ATROUS_VAR_EPS", denoise.atrous_var_eps, 0.001f, lookup);
  override_number<float>("SVGF_ALPHA", denoise.svgf_alpha, 0.1f, lookup);

  // 2. Shade.
  if (override_number<std::int32_t>("REFL_SAMPLES", shade.refl_samples, 2, lookup))
    shade.refl_samples = capped("REFL_SAMPLES", shade.refl_samples, kMaxReflSamples);

  // 3. Photon: the fall-backs (1.0, 512) differ from the start-up values.
  override_number<float>("CAUSTIC", photon.caustic_strength, 1.0f, lookup);
  if (override_number<std::int32_t>("PHOTON_DIM", photon.photon_dim, 512, lookup))
    photon.photon_dim = capped("PHOTON_DIM", photon.photon_dim, kMaxPhotonDim);
  override_number<float>("PHOTON_ALPHA", photon.photon_alpha, 0.1f, lookup);

  // 4. Exposure.
  override_number<float>("EV", exposure.ev, 0.0f, lookup);
  override_flag("AUTO_EXPOSURE", exposure.auto_exposure, lookup);
  override_number<float>("AE_SPEED_UP", exposure.ae_speed_up, 3.0f, lookup);
  override_number<float>("AE_SPEED_DOWN", exposure.ae_speed_down, 1.0f, lookup);
  override_number<float>("AE_MIN_EXPOSURE", exposure.ae_min_exposure, 0.0625f, lookup);
  override_number<float>("AE_MAX_EXPOSURE", exposure.ae_max_exposure, 16.0f, lookup);
  override_number<float>("AE_KEY", exposure.ae_key, 0.18f, lookup);
  override_number<float>("AE_TRIM_LOW", exposure.ae_trim_low, 0.02f, lookup);
  override_number<float>("AE_TRIM_HIGH", exposure.ae_trim_high, 0.05f, lookup);
  // mend_exposure runs whether or not any exposure variable was set, so it also checks values no
  // variable touched.
  mend_exposure(exposure);
}

}  // namespace kelvo::env
