// The reading rules, the window and render configuration, the late
// overrides, and the mended faults (unusable window sizes, non-finite
// TAA_ALPHA, unbounded loop counts). Environments are maps handed in as the
// lookup, so the process environment is not touched (one test checks the
// default lookup against setenv).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/env.hpp"
#include "app/lighting.hpp"

namespace {

using namespace kelvo_core;
namespace env = kelvo::env;

using Vars = std::map<std::string, std::string>;

// Wraps a map as an env::Lookup. The lambda owns a moved copy of the map, so the lookup stays
// valid after the caller's map is gone. A missing key gives nullopt while a key set to "" gives an
// empty string, and the readers below treat those two cases differently.
env::Lookup from(Vars vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Every reader below treats this value exactly as if the key were unset. Defaults, fallbacks and
// live values all stay as they are, and the window reader stays silent.
const std::string kBadUtf8 = "\xff\xfe";  // set, but not valid text

// Expected wherever a float overflows as well as for "inf". For example, "1e39" exceeds the float
// maximum of about 3.4e38 and parses to this value.
constexpr float kInf = std::numeric_limits<float>::infinity();

// ---- Text and number parsing ----

TEST(EnvUtf8, ValidAndInvalidSequences) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  // The invalid rows follow the UTF-8 rules. Each sequence must use its shortest form, surrogate
  // code points are refused, nothing above U+10FFFF is allowed, no multi-byte sequence may be cut
  // short, and a continuation byte may not appear without a lead byte. The empty string counts as
  // valid.
  const std::vector<Case> cases = {
      {"", true},
      {"plain", true},
      {"caf\xc3\xa9", true},
      {"\xe2\x82\xac", true},          // euro sign
      {"\xf0\x9f\x98\x80", true},      // emoji
      {"\xff", false},
      {"\xc0\x80", false},             // overlong NUL
      {"\xe0\x80\xaf", false},         // overlong
      {"\xed\xa0\x80", false},         // surrogate
      {"\xf4\x90\x80\x80", false},     // above U+10FFFF
      {"\xc3", false},                 // truncated
      {"\xe2\x82", false},             // truncated
      {"a\x80", false},                // stray continuation
  };
  for (const Case& c : cases) EXPECT_EQ(env::valid_utf8(c.bytes), c.valid) << c.bytes;
}

// The whole text must be decimal digits with at most one leading '+'. Leading zeros are fine, so
// "007" gives 7. Any minus sign is refused, even on "-0", and so is any blank, point, exponent or
// hex prefix. 4294967295 (2^32 - 1) is the largest accepted value; one more gives nullopt instead
// of wrapping.
TEST(EnvParse, Unsigned32) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> want;
  };
  const std::vector<Case> cases = {
      {"0", 0u},           {"42", 42u},       {"+7", 7u},         {"007", 7u},
      {"4294967295", 4294967295u},            {"4294967296", std::nullopt},
      {"-0", std::nullopt}, {"-1", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
      {"++1", std::nullopt}, {"+-1", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt},
      {"1.0", std::nullopt}, {"0x10", std::nullopt}, {"1e3", std::nullopt}, {"abc", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(env::parse_whole<std::uint32_t>(c.text), c.want) << c.text;
}

// The same rules at 64 bits: 2^64 - 1 parses, 2^64 is refused, and a minus sign is refused rather
// than wrapped.
TEST(EnvParse, Unsigned64) {
  EXPECT_EQ(env::parse_whole<std::uint64_t>("18446744073709551615"), 18446744073709551615ull);
  EXPECT_EQ(env::parse_whole<std::uint64_t>("18446744073709551616"), std::nullopt);
  EXPECT_EQ(env::parse_whole<std::uint64_t>("+5"), 5ull);
  EXPECT_EQ(env::parse_whole<std::uint64_t>("-5"), std::nullopt);
}

// Signed parsing allows exactly one sign, either + or -, and "-0" gives 0. The range is exactly
// -2^31 to 2^31 - 1, and one step past either end gives nullopt. The minimum is written as
// -2147483647 - 1 because the literal 2147483648 does not fit in int.
TEST(EnvParse, Signed32) {
  struct Case {
    const char* text;
    std::optional<std::int32_t> want;
  };
  const std::vector<Case> cases = {
      {"7", 7},        {"+7", 7},           {"-3", -3},          {"-0", 0},
      {"2147483647", 2147483647},           {"-2147483648", -2147483647 - 1},
      {"2147483648", std::nullopt},         {"-2147483649", std::nullopt},
      {"-", std::nullopt}, {"+", std::nullopt}, {"", std::nullopt}, {"+-3", std::nullopt},
      {"-+3", std::nullopt}, {"--3", std::nullopt}, {"7.0", std::nullopt}, {" 7", std::nullopt},
      {"7 ", std::nullopt}, {"7x", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(env::parse_whole<std::int32_t>(c.text), c.want) << c.text;
}

// Accepted: an optional sign, digits with a point allowed on either side as long as at least one
// digit is present, and an optional e/E exponent that needs at least one digit. "inf" and
// "infinity" are accepted in any case. Magnitudes that are too large become plus or minus
// infinity. Values that are too small become 0, such as 1e-50, which is below the smallest float
// subnormal of about 1.4e-45. A zero mantissa with a huge exponent is also 0.
TEST(EnvParse, Float) {
  struct Case {
    const char* text;
    std::optional<float> want;
  };
  // Refused: hex floats, a comma as the decimal mark, the "nan(...)" payload form, a partial word
  // such as "infinit", doubled signs or points, and any blank at either end.
  const std::vector<Case> cases = {
      {"0.5", 0.5f},     {"1", 1.0f},       {"+2.5", 2.5f},    {"-2.5", -2.5f},
      {"1e3", 1000.0f},  {"1E3", 1000.0f},  {"1e+3", 1000.0f}, {"2.5e-1", 0.25f},
      {".5", 0.5f},      {"5.", 5.0f},      {"-.5", -0.5f},    {"0", 0.0f},
      {"inf", kInf},     {"INF", kInf},     {"Infinity", kInf}, {"-inf", -kInf}, {"+inf", kInf},
      {"1e39", kInf},    {"-1e400", -kInf}, {"1e-50", 0.0f},   {"0.0000e99999999999999", 0.0f},
      {"", std::nullopt}, {".", std::nullopt}, {"+", std::nullopt}, {"e3", std::nullopt},
      {"1e", std::nullopt}, {"1e+", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt},
      {"0x10", std::nullopt}, {"0x1p3", std::nullopt}, {"1,5", std::nullopt}, {"abc", std::nullopt},
      {"nan(1)", std::nullopt}, {"infinit", std::nullopt}, {"++1", std::nullopt}, {"1..0", std::nullopt},
      {"--1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(env::parse_whole<float>(c.text), c.want) << c.text;
  // NaN is checked on its own because NaN never compares equal, so EXPECT_EQ on the optional would
  // fail even when both sides hold NaN. A sign before "nan" is still accepted.
  for (const char* t : {"nan", "NaN", "NAN", "-nan", "+nan"}) {
    const std::optional<float> v = env::parse_whole<float>(t);
    ASSERT_TRUE(v.has_value()) << t;
    EXPECT_TRUE(std::isnan(*v)) << t;
  }
}

// Trimming strips Unicode White_Space code points in their UTF-8 form from both ends, not only
// ASCII blanks. Blanks inside the text stay. Code points outside that property, such as the
// zero-width space, are kept, and text that is all blanks trims to "".
TEST(EnvTrim, UnicodeWhiteSpace) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"1.5", "1.5"},
      {"  1.5\t", "1.5"},
      {"\n\r\v\f 2 ", "2"},
      {"\xc2\xa0" "3" "\xe3\x80\x80", "3"},       // no-break space, ideographic space
      {"\xe2\x80\x83x y\xe2\x80\xa8", "x y"},   // em space, line separator; inner blank stays
      {"\xc3\xa9", "\xc3\xa9"},                  // e-acute is not white space
      {"\xe2\x80\x8b" "4", "\xe2\x80\x8b" "4"},  // zero-width space is not White_Space
      {" \t ", ""},
  };
  // The text is streamed into the failure message so that a failing row names itself.
  for (const Case& c : cases) EXPECT_EQ(env::trim(c.text), c.want) << c.text;
}

// ---- Generic readers ----

TEST(EnvReaders, EnvOrGivesDefaultWhenUnsetNotTextOrUnparsable) {
  // env_or gives the default in three cases: the key is unset, its value is not valid UTF-8, or
  // parse_whole refuses the text. In every other case it gives the parsed value, using the parse
  // rules of the requested type.
  EXPECT_EQ(env::env_or<std::uint32_t>("K", 9, from({})), 9u);
  EXPECT_EQ(env::env_or<std::uint32_t>("K", 9, from({{"K", kBadUtf8}})), 9u);
  EXPECT_EQ(env::env_or<std::uint32_t>("K", 9, from({{"K", "x"}})), 9u);
  EXPECT_EQ(env::env_or<std::uint32_t>("K", 9, from({{"K", "3"}})), 3u);
  // 5000000000 is above 2^32, so it passes only because the 64-bit parser was chosen through the
  // template argument.
  EXPECT_EQ(env::env_or<std::uint64_t>("K", 9, from({{"K", "5000000000"}})), 5000000000ull);
  EXPECT_EQ(env::env_or<std::int32_t>("K", 9, from({{"K", "-4"}})), -4);
  // An empty value counts as set but unparsable, so the default comes back just as it does for an
  // unset key.
  EXPECT_EQ(env::env_or<float>("K", 9.0f, from({{"K", ""}})), 9.0f);
  EXPECT_EQ(env::env_or<float>("K", 9.0f, from({{"K", "0.25"}})), 0.25f);
}

// The flag rule, read from the table: when the key is unset or its value is not valid text, the
// fallback is returned. Only the exact text "0" gives false. Any other text gives true, including
// "", "no", "false", " 0" and "00".
TEST(EnvReaders, Flag) {
  struct Case {
    std::optional<std::string> value;
    bool fallback;
    bool want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, true, true}, {std::nullopt, false, false}, {kBadUtf8, true, true},
      {kBadUtf8, false, false},   {"0", true, false},           {"", false, true},
      {"1", false, true},         {"no", false, true},          {"false", false, true},
      {" 0", true, true},         {"00", true, true},
  };
  for (const Case& c : cases) {
    Vars vars;
    // The key is inserted only when the case has a value, so nullopt rows test a truly unset
    // variable rather than an empty one.
    if (c.value) vars["F"] = *c.value;
    EXPECT_EQ(env::flag("F", c.fallback, from(vars)), c.want) << c.value.value_or("<unset>");
  }
}

// presence is true for any value that is valid text, including "0" and "". text_is compares bytes
// exactly, so case and a trailing blank both matter, and an unset key is false.
TEST(EnvReaders, PresenceAndExactText) {
  EXPECT_FALSE(env::presence("P", from({})));
  EXPECT_FALSE(env::presence("P", from({{"P", kBadUtf8}})));
  EXPECT_TRUE(env::presence("P", from({{"P", "0"}})));
  EXPECT_TRUE(env::presence("P", from({{"P", ""}})));
  EXPECT_TRUE(env::text_is("T", "raster", from({{"T", "raster"}})));
  EXPECT_FALSE(env::text_is("T", "raster", from({{"T", "Raster"}})));
  EXPECT_FALSE(env::text_is("T", "raster", from({{"T", "raster "}})));
  EXPECT_FALSE(env::text_is("T", "raster", from({})));
}

// Called without a lookup argument, the readers read the real process environment with the same
// parse rules; "+12" gives 12. The unsetenv call in the middle checks that an unset variable again
// gives the default and no presence.
TEST(EnvReaders, DefaultLookupIsTheProcessEnvironment) {
  ::setenv("KELVO_ENV_TEST_VAR", "+12", 1);
  EXPECT_EQ(env::env_or<std::int32_t>("KELVO_ENV_TEST_VAR", 0), 12);
  EXPECT_TRUE(env::presence("KELVO_ENV_TEST_VAR"));
  ::unsetenv("KELVO_ENV_TEST_VAR");
  EXPECT_EQ(env::env_or<std::int32_t>("KELVO_ENV_TEST_VAR", 3), 3);
  EXPECT_FALSE(env::presence("KELVO_ENV_TEST_VAR"));
}

// ---- Enumerations ----

TEST(EnvEnums, DlssTable) {
  struct Case {
    std::optional<std::string> value;
    DlssMode want;
  };
  // Only the exact lowercase names are recognised. Aliases map onto the same modes:
  // perf/performance, ultra/ultraperf, and rr/rr-dlaa. Any other text, including "off", "", a
  // capitalised name or a trailing blank, leaves DLSS off.
  const std::vector<Case> cases = {
      {std::nullopt, DlssMode::Off},
      {kBadUtf8, DlssMode::Off},
      {"dlaa", DlssMode::Dlaa},
      {"quality", DlssMode::Quality},
      {"balanced", DlssMode::Balanced},
      {"perf", DlssMode::Performance},
      {"performance", DlssMode::Performance},
      {"ultra", DlssMode::UltraPerformance},
      {"ultraperf", DlssMode::UltraPerformance},
      {"rr", DlssMode::RrDlaa},
      {"rr-dlaa", DlssMode::RrDlaa},
      {"rr-quality", DlssMode::RrQuality},
      {"rr-balanced", DlssMode::RrBalanced},
      {"rr-perf", DlssMode::RrPerformance},
      {"rr-performance", DlssMode::RrPerformance},
      {"rr-ultra", DlssMode::RrUltraPerformance},
      {"rr-ultraperf", DlssMode::RrUltraPerformance},
      {"RR", DlssMode::Off},
      {"Quality", DlssMode::Off},
      {"off", DlssMode::Off},
      {"", DlssMode::Off},
      {"dlaa ", DlssMode::Off},
  };
  for (const Case& c : cases) {
    Vars vars;
    if (c.value) vars["DLSS"] = *c.value;
    EXPECT_EQ(env::render_config(from(vars)).dlss.dlss_mode, c.want) << c.value.value_or("<unset>");
  }
}

TEST(EnvEnums, OrdinalsAsStored) {
  // Pins the integer values of some enumerators and the text that name() gives for them, so a
  // reordered or renamed enumeration fails here.
  EXPECT_EQ(static_cast<int>(TraversalMode::Hybrid), 1);
  EXPECT_EQ(static_cast<int>(Denoiser::Dlss), 3);
  EXPECT_EQ(static_cast<int>(DlssMode::RrUltraPerformance), 10);
  EXPECT_EQ(static_cast<int>(MaskRes::Auto), 2);
  EXPECT_EQ(name(MaskRes::Half), "Half");
  EXPECT_EQ(name(DlssMode::RrDlaa), "RrDlaa");
}

// ---- WindowConfig ----

TEST(EnvWindow, DefaultsAndValues) {
  // With nothing set, the window is titled KELVO and sized 1280 by 720. The size is parsed as a
  // float, so a fractional height such as 600.5 is kept.
  const WindowConfig d = env::window_config(from({}));
  EXPECT_EQ(d.title, "KELVO");
  EXPECT_EQ(d.width, 1280.0f);
  EXPECT_EQ(d.height, 720.0f);
  const WindowConfig w = env::window_config(from({{"WINDOW_W", "800"}, {"WINDOW_H", "600.5"}}));
  EXPECT_EQ(w.width, 800.0f);
  EXPECT_EQ(w.height, 600.5f);
}

TEST(EnvWindow, UnparsableSizeGivesDefaultSilently) {
  // These values fail to parse at all, so both sizes keep their defaults and nothing is printed.
  // Blanks are not trimmed here, because " 800" is refused.
  for (const std::string& v : std::vector<std::string>{" 800", "800 ", "abc", "", "0x400", kBadUtf8}) {
    testing::internal::CaptureStderr();
    const WindowConfig w = env::window_config(from({{"WINDOW_W", v}, {"WINDOW_H", v}}));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(w.width, 1280.0f) << v;
    EXPECT_EQ(w.height, 720.0f) << v;
    EXPECT_EQ(err, "") << v;
  }
}

TEST(EnvWindow, UnusableSizeFallsBackWithConfigLine) {
  // These values parse but cannot be used as a size: not finite (1e39 overflows to infinity), zero
  // or negative, below 1, or above the maximum extent. Each one falls back with a "[config]
  // WINDOW_W=<text>" line.
  for (const std::string v : {"nan", "NaN", "inf", "-inf", "0", "-0", "-1", "-800", "0.5", "1e10", "1e39"}) {
    testing::internal::CaptureStderr();
    const WindowConfig w = env::window_config(from({{"WINDOW_W", v}}));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(w.width, 1280.0f) << v;
    EXPECT_EQ(w.height, 720.0f) << v;
    EXPECT_NE(err.find("[config] WINDOW_W=" + v), std::string::npos) << err;
    // Each key is checked on its own: a bad width leaves the height at its default and prints
    // nothing about WINDOW_H.
    EXPECT_EQ(err.find("WINDOW_H"), std::string::npos) << err;

    testing::internal::CaptureStderr();
    // Here the width is valid and only the height is bad, so 640 stays and only the height falls
    // back with its own line.
    const WindowConfig h = env::window_config(from({{"WINDOW_W", "640"}, {"WINDOW_H", v}}));
    const std::string err_h = testing::internal::GetCapturedStderr();
    EXPECT_EQ(h.width, 640.0f) << v;
    EXPECT_EQ(h.height, 720.0f) << v;
    EXPECT_NE(err_h.find("[config] WINDOW_H=" + v), std::string::npos) << err_h;
  }
  // The bounds themselves are usable.
  const WindowConfig edge = env::window_config(from({{"WINDOW_W", "1"}, {"WINDOW_H", "65536"}}));
  EXPECT_EQ(edge.width, 1.0f);
  // Both bounds are inclusive: 1 and 65536 are accepted unchanged, so this passes only while
  // kMaxWindowExtent equals 65536.
  EXPECT_EQ(edge.height, env::kMaxWindowExtent);
}

// ---- RenderConfig ----

RenderConfig expected_defaults() {
  // The expected start-up record: every field keeps its default member value, except the sky,
  // which day_lighting computes for hour 10. Hour 10 is the value time_hour falls back to further
  // down.
  RenderConfig want;  // the record defaults are the start-up values...
  const kelvo::DayLighting day = kelvo::day_lighting(10.0f);  // ...except the sky at 10 h
  want.sky = SkyConfig{day.sky_horizon, day.sky_zenith, day.sun_dir, day.sun_color};
  return want;
}

TEST(EnvRender, EmptyEnvironmentGivesEveryDefault) {
  // Whole-record equality comes first. The field-by-field checks that follow make a changed
  // default show up by name.
  const RenderConfig c = env::render_config(from({}));
  EXPECT_EQ(c, expected_defaults());

  // The tables spelled out, so a changed default in the header shows here.
  EXPECT_EQ(c.spec.traversal, TraversalMode::Compute);
  EXPECT_FALSE(c.spec.shadow_sw);
  EXPECT_TRUE(c.spec.gbuf_oct);
  EXPECT_FALSE(c.spec.motion_vec);
  EXPECT_EQ(c.spec.render_scale, 1.0f);
  EXPECT_FALSE(c.spec.raster);
  EXPECT_FALSE(c.spec.meshlet);
  EXPECT_FALSE(c.spec.no_skip);
  EXPECT_EQ(c.spec.taa_alpha, 0.1f);
  EXPECT_FALSE(c.spec.taa_noclamp);
  EXPECT_EQ(c.dlss.dlss_mode, DlssMode::Off);
  EXPECT_FALSE(c.dlss.dlss_exposure_input);
  EXPECT_FALSE(c.timing.gpu_timing);
  EXPECT_EQ(c.exposure.ev, 0.0f);
  EXPECT_FALSE(c.exposure.auto_exposure);
  EXPECT_EQ(c.exposure.ae_speed_up, 3.0f);
  EXPECT_EQ(c.exposure.ae_speed_down, 1.0f);
  EXPECT_EQ(c.exposure.ae_min_exposure, 0.0625f);
  EXPECT_EQ(c.exposure.ae_max_exposure, 16.0f);
  EXPECT_EQ(c.exposure.ae_key, 0.18f);
  EXPECT_EQ(c.exposure.ae_trim_low, 0.02f);
  EXPECT_EQ(c.exposure.ae_trim_high, 0.05f);
  EXPECT_EQ(c.photon.caustic_strength, 2.0f);
  EXPECT_EQ(c.photon.photon_dim, 128);
  EXPECT_EQ(c.photon.photon_alpha, 0.1f);
  EXPECT_EQ(c.gi.gi_rays, 65536u);
  EXPECT_EQ(c.gi.gi_alpha, 0.03f);
  EXPECT_EQ(c.gi.gi_spp, 1u);
  EXPECT_EQ(c.gi.gi_clamp, 10.0f);
  EXPECT_EQ(c.gi.gi_clamp_floor, 0.02f);
  EXPECT_EQ(c.gi.gi_warmup, 8u);
  EXPECT_EQ(c.gi.gi_alpha_warm, 0.5f);
  EXPECT_EQ(c.gi.gi_rearm, 0.0f);
  EXPECT_EQ(c.gi.gi_rearm_dec, 2.0f);
  EXPECT_EQ(c.gi.gi_blend, 0u);
  EXPECT_EQ(c.gi.gi_read_blend, 2u);
  EXPECT_TRUE(c.gi.gi_prefilter);
  EXPECT_EQ(c.gi.gi_floor_rel, 0.0f);
  EXPECT_EQ(c.gi.gi_dbg_noquick, 0u);
  EXPECT_EQ(c.gi.gi_dbg_noglossy, 0u);
  EXPECT_EQ(c.gi.glossy_cache_cutoff, 0.55f);
  EXPECT_FALSE(c.mask.shadow_masks);
  EXPECT_EQ(c.mask.mask_res, MaskRes::Auto);
  EXPECT_EQ(c.mask.mask_refresh, 2);
  EXPECT_EQ(c.mask.mask_alpha, 0.2f);
  EXPECT_EQ(c.mask.mask_iters, 2);
  EXPECT_EQ(c.mask.mask_res_auto_w, 960u);
  EXPECT_EQ(c.denoise.denoiser, Denoiser::Off);
  EXPECT_EQ(c.denoise.denoise_iters, 5);
  EXPECT_EQ(c.denoise.sigma_n, 64.0f);
  EXPECT_EQ(c.denoise.sigma_z, 0.1f);
  EXPECT_EQ(c.denoise.sigma_l, 4.0f);
  EXPECT_EQ(c.denoise.svgf_alpha, 0.1f);
  EXPECT_EQ(c.denoise.hist_max, 32);
  EXPECT_TRUE(c.denoise.adaptive);
  EXPECT_TRUE(c.denoise.atrous_swizzle);
  EXPECT_TRUE(c.denoise.atrous_fp16);
  EXPECT_TRUE(c.denoise.atrous_adaptive);
  EXPECT_EQ(c.denoise.atrous_var_eps, 0.001f);
  EXPECT_EQ(c.shade.refl_samples, 2);
  EXPECT_EQ(c.shade.nee_det, 2);
  EXPECT_EQ(c.shade.glass_rough, 0.0f);
}

TEST(EnvRender, EmptyEnvironmentPrintsNothing) {
  // Config lines are written only when a value is mended, so an empty environment must leave
  // stderr empty for both readers.
  testing::internal::CaptureStderr();
  (void)env::render_config(from({}));
  (void)env::window_config(from({}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(EnvRender, SkyFollowsTime) {
  // The TIME value is passed to day_lighting, and the sky's horizon, zenith, sun direction and sun
  // colour are copied from its result.
  const RenderConfig c = env::render_config(from({{"TIME", "18.5"}}));
  const kelvo::DayLighting day = kelvo::day_lighting(18.5f);
  EXPECT_EQ(c.sky, (SkyConfig{day.sky_horizon, day.sky_zenith, day.sun_dir, day.sun_color}));
}

TEST(EnvRender, RenderScale) {
  struct Case {
    std::optional<std::string> value;
    float want;
  };
  // Zero, "-0", negative, NaN, unparsable or blank-padded text all give 1. The check is only that
  // the value is positive, so infinity passes through unchanged.
  const std::vector<Case> cases = {
      {std::nullopt, 1.0f}, {"0", 1.0f},  {"-1", 1.0f}, {"nan", 1.0f}, {"abc", 1.0f},
      {"0.5", 0.5f},        {"inf", kInf}, {"+0.75", 0.75f}, {" 0.5", 1.0f}, {"-0", 1.0f},
  };
  for (const Case& c : cases) {
    Vars vars;
    if (c.value) vars["RENDER_SCALE"] = *c.value;
    EXPECT_EQ(env::render_config(from(vars)).spec.render_scale, c.want) << c.value.value_or("<unset>");
  }
}

TEST(EnvRender, GiSpp) {
  struct Case {
    std::optional<std::string> value;
    std::uint32_t want;
  };
  // 0 and "+0" fall back to 1 just as an unset key does, and so do negative and unparsable values.
  const std::vector<Case> cases = {
      {std::nullopt, 1u}, {"0", 1u}, {"4", 4u}, {"x", 1u}, {"-1", 1u}, {"+0", 1u},
  };
  for (const Case& c : cases) {
    Vars vars;
    if (c.value) vars["GI_SPP"] = *c.value;
    EXPECT_EQ(env::render_config(from(vars)).gi.gi_spp, c.want) << c.value.value_or("<unset>");
  }
}

TEST(EnvRender, GbufOctFlag) {
  struct Case {
    std::optional<std::string> value;
    bool want;
  };
  // This follows the flag rule with a default of true: only the exact text "0" turns the
  // octahedral G-buffer layout off.
  const std::vector<Case> cases = {
      {std::nullopt, true}, {"0", false}, {"", true}, {"no", true}, {"1", true}, {kBadUtf8, true},
  };
  for (const Case& c : cases) {
    Vars vars;
    if (c.value) vars["GBUF_OCT"] = *c.value;
    EXPECT_EQ(env::render_config(from(vars)).spec.gbuf_oct, c.want) << c.value.value_or("<unset>");
  }
}

TEST(EnvRender, PresenceSwitches) {
  // These four keys are read by presence, so any valid value, even "0", turns them on.
  for (const std::string v : {"0", "", "1", "no"}) {
    const RenderConfig c = env::render_config(
        from({{"SHADOW_SW", v}, {"NO_SKIP", v}, {"TAA_NOCLAMP", v}, {"GPU_TIMING", v}}));
    EXPECT_TRUE(c.spec.shadow_sw) << v;
    EXPECT_TRUE(c.spec.no_skip) << v;
    EXPECT_TRUE(c.spec.taa_noclamp) << v;
    EXPECT_TRUE(c.timing.gpu_timing) << v;
  }
  // Invalid text counts as unset and leaves the switch off.
  const RenderConfig bad = env::render_config(from({{"SHADOW_SW", kBadUtf8}}));
  EXPECT_FALSE(bad.spec.shadow_sw);
}

TEST(EnvRender, RasterAndPrimary) {
  struct Case {
    Vars vars;
    bool want;
  };
  // raster is set when RASTER passes the flag rule or when PRIMARY is exactly "raster". So
  // RASTER=0 with PRIMARY=raster is still on, and RASTER="" is on as well.
  const std::vector<Case> cases = {
      {{}, false},
      {{{"RASTER", "0"}, {"PRIMARY", "raster"}}, true},
      {{{"PRIMARY", "raster"}}, true},
      {{{"PRIMARY", "Raster"}}, false},
      {{{"PRIMARY", "raster "}}, false},
      {{{"RASTER", ""}}, true},
      {{{"RASTER", "1"}, {"PRIMARY", "compute"}}, true},
      {{{"RASTER", "0"}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(env::render_config(from(c.vars)).spec.raster, c.want);
}

TEST(EnvRender, Traversal) {
  struct Case {
    std::optional<std::string> value;
    TraversalMode want;
  };
  // Only the exact lowercase "hybrid" selects hybrid traversal. Any other value, including a
  // capitalised one or one with a trailing blank, gives Compute.
  const std::vector<Case> cases = {
      {std::nullopt, TraversalMode::Compute}, {"hybrid", TraversalMode::Hybrid},
      {"Hybrid", TraversalMode::Compute},     {"hybrid ", TraversalMode::Compute},
      {"compute", TraversalMode::Compute},    {kBadUtf8, TraversalMode::Compute},
  };
  for (const Case& c : cases) {
    Vars vars;
    if (c.value) vars["TRAVERSAL"] = *c.value;
    EXPECT_EQ(env::render_config(from(vars)).spec.traversal, c.want) << c.value.value_or("<unset>");
  }
}

TEST(EnvRender, MaskRes) {
  struct Case {
    std::optional<std::string> value;
    MaskRes want;
  };
  // The same exact-text rule as above: "full" and "half" are recognised, and anything else stays
  // Auto.
  const std::vector<Case> cases = {
      {std::nullopt, MaskRes::Auto}, {"full", MaskRes::Full}, {"half", MaskRes::Half},
      {"FULL", MaskRes::Auto},       {"auto", MaskRes::Auto}, {kBadUtf8, MaskRes::Auto},
  };
  for (const Case& c : cases) {
    Vars vars;
    if (c.value) vars["MASK_RES"] = *c.value;
    EXPECT_EQ(env::render_config(from(vars)).mask.mask_res, c.want) << c.value.value_or("<unset>");
  }
}

TEST(EnvRender, EveryStartupKeyReachesItsField) {
  // Negative integers such as MASK_REFRESH=-3 and NEE_DET=-1 are stored as given, and
  // DLSS_EXPOSURE="yes" counts as on under the flag rule.
  const RenderConfig c = env::render_config(from({
      {"TRAVERSAL", "hybrid"},    {"MOTION_VEC", "1"},      {"MESHLET", "1"},
      {"TAA_ALPHA", "0.05"},      {"DLSS_EXPOSURE", "yes"}, {"GI_RAYS", "1000"},
      {"GI_ALPHA", "0.5"},        {"GI_CLAMP", "3"},        {"GI_CLAMP_FLOOR", "0.5"},
      {"GI_WARMUP", "4"},         {"GI_ALPHA_WARM", "0.25"}, {"GI_REARM", "1.5"},
      {"GI_REARM_DEC", "4"},      {"GI_BLEND", "1"},        {"GI_READ_BLEND", "3"},
      {"GI_PREFILTER", "0"},      {"GI_FLOOR_REL", "0.125"}, {"GI_DBG_NOQUICK", "1"},
      {"GI_DBG_NOGLOSSY", "1"},   {"GLOSSY_CACHE_CUTOFF", "0.75"}, {"SHADOW_MASKS", "1"},
      {"MASK_REFRESH", "-3"},     {"MASK_ALPHA", "0.5"},    {"MASK_ITERS", "0"},
      {"MASK_RES_AUTO_W", "1920"}, {"NEE_DET", "-1"},       {"GLASS_ROUGH", "0.25"},
      // Late-override keys do not touch the start-up values.
      {"REFL_SAMPLES", "7"},      {"ITERS", "3"},           {"CAUSTIC", "9"},
      {"EV", "2"},                {"DENOISER", "svgf"},
  }));
  EXPECT_EQ(c.spec.traversal, TraversalMode::Hybrid);
  EXPECT_TRUE(c.spec.motion_vec);
  EXPECT_TRUE(c.spec.meshlet);
  EXPECT_EQ(c.spec.taa_alpha, 0.05f);
  EXPECT_TRUE(c.dlss.dlss_exposure_input);
  EXPECT_EQ(c.gi.gi_rays, 1000u);
  EXPECT_EQ(c.gi.gi_alpha, 0.5f);
  EXPECT_EQ(c.gi.gi_clamp, 3.0f);
  EXPECT_EQ(c.gi.gi_clamp_floor, 0.5f);
  EXPECT_EQ(c.gi.gi_warmup, 4u);
  EXPECT_EQ(c.gi.gi_alpha_warm, 0.25f);
  EXPECT_EQ(c.gi.gi_rearm, 1.5f);
  EXPECT_EQ(c.gi.gi_rearm_dec, 4.0f);
  EXPECT_EQ(c.gi.gi_blend, 1u);
  EXPECT_EQ(c.gi.gi_read_blend, 3u);
  EXPECT_FALSE(c.gi.gi_prefilter);
  EXPECT_EQ(c.gi.gi_floor_rel, 0.125f);
  EXPECT_EQ(c.gi.gi_dbg_noquick, 1u);
  EXPECT_EQ(c.gi.gi_dbg_noglossy, 1u);
  EXPECT_EQ(c.gi.glossy_cache_cutoff, 0.75f);
  EXPECT_TRUE(c.mask.shadow_masks);
  EXPECT_EQ(c.mask.mask_refresh, -3);
  EXPECT_EQ(c.mask.mask_alpha, 0.5f);
  EXPECT_EQ(c.mask.mask_iters, 0);
  EXPECT_EQ(c.mask.mask_res_auto_w, 1920u);
  EXPECT_EQ(c.shade.nee_det, -1);
  EXPECT_EQ(c.shade.glass_rough, 0.25f);
  // The late-override keys in the same map have no effect here: REFL_SAMPLES keeps 2, and the
  // denoise, photon and exposure records stay at their defaults.
  EXPECT_EQ(c.shade.refl_samples, 2);
  EXPECT_EQ(c.denoise, DenoiseConfig{});
  EXPECT_EQ(c.photon, PhotonConfig{});
  EXPECT_EQ(c.exposure, ExposureConfig{});
}

TEST(EnvRender, ReadsKeysInTheConfigurationOrder) {
  std::vector<std::string> reads;
  // Records every key render_config reads and reports each one as unset, so the read order can be
  // compared. None of the late-override keys are read.
  const env::Lookup recording = [&reads](std::string_view name) -> std::optional<std::string> {
    reads.emplace_back(name);
    return std::nullopt;
  };
  (void)env::render_config(recording);
  // TIME is read first, and every key after it follows the field order of the record.
  const std::vector<std::string> want = {
      "TIME",          "TRAVERSAL",     "SHADOW_SW",       "GBUF_OCT",         "MOTION_VEC",
      "RENDER_SCALE",  "RASTER",        "PRIMARY",         "MESHLET",          "NO_SKIP",
      "TAA_ALPHA",     "TAA_NOCLAMP",   "DLSS",            "DLSS_EXPOSURE",    "GPU_TIMING",
      "GI_RAYS",       "GI_ALPHA",      "GI_SPP",          "GI_CLAMP",         "GI_CLAMP_FLOOR",
      "GI_WARMUP",     "GI_ALPHA_WARM", "GI_REARM",        "GI_REARM_DEC",     "GI_BLEND",
      "GI_READ_BLEND", "GI_PREFILTER",  "GI_FLOOR_REL",    "GI_DBG_NOQUICK",   "GI_DBG_NOGLOSSY",
      "GLOSSY_CACHE_CUTOFF", "SHADOW_MASKS", "MASK_RES",   "MASK_REFRESH",     "MASK_ALPHA",
      "MASK_ITERS",    "MASK_RES_AUTO_W", "NEE_DET",       "GLASS_ROUGH",
  };
  EXPECT_EQ(reads, want);
}

TEST(EnvRender, PrimaryNotReadWhenRasterIsOn) {
  std::vector<std::string> reads;
  // Only RASTER reports a value, so this checks that PRIMARY is never read once RASTER has already
  // switched raster on.
  const env::Lookup recording = [&reads](std::string_view name) -> std::optional<std::string> {
    reads.emplace_back(name);
    if (name == "RASTER") return std::string("1");
    return std::nullopt;
  };
  EXPECT_TRUE(env::render_config(recording).spec.raster);
  EXPECT_EQ(std::count(reads.begin(), reads.end(), "PRIMARY"), 0);
}

// ---- Mended: TAA_ALPHA becomes GLSL text ----

TEST(EnvRender, TaaAlphaNotFiniteOrOutsideUnitIsMendedWithConfigLine) {
  struct Case {
    std::string value;
    float want;
    bool line;
  };
  // Non-finite values, including 1e39 after it overflows, fall back to 0.1 with a line. Finite
  // values outside 0 to 1 are clamped to the nearer bound with a line: -2 gives 0 and 1.5 gives 1.
  // In-range values and unparsable text change silently.
  const std::vector<Case> cases = {
      {"nan", 0.1f, true}, {"inf", 0.1f, true},    {"-Infinity", 0.1f, true}, {"1e39", 0.1f, true},
      {"1", 1.0f, false},  {"0.05", 0.05f, false}, {"x", 0.1f, false},        {"0", 0.0f, false},
      {"-2", 0.0f, true},  {"1e10", 1.0f, true},   {"-1e10", 0.0f, true},     {"1.5", 1.0f, true},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    const float got = env::render_config(from({{"TAA_ALPHA", c.value}})).spec.taa_alpha;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.want) << c.value;
    EXPECT_EQ(err.find("[config] TAA_ALPHA=") != std::string::npos, c.line) << c.value << ": " << err;
  }
}

// ---- Mended: loop and dispatch counts are capped ----

TEST(EnvRender, StartupCountsAreCapped) {
  struct Case {
    const char* key;
    std::string value;
    std::int64_t want;
  };
  // Maps a key to its field. The -999 return is only a sentinel and cannot match any case below.
  auto field = [](const RenderConfig& c, std::string_view key) -> std::int64_t {
    if (key == "GI_RAYS") return c.gi.gi_rays;
    if (key == "GI_SPP") return c.gi.gi_spp;
    if (key == "GI_BLEND") return c.gi.gi_blend;
    if (key == "GI_READ_BLEND") return c.gi.gi_read_blend;
    if (key == "MASK_ITERS") return c.mask.mask_iters;
    if (key == "NEE_DET") return c.shade.nee_det;
    return -999;
  };
  // Only upper caps apply here: a value at the cap passes unchanged, and a negative MASK_ITERS of
  // -5 is kept.
  const std::vector<Case> cases = {
      {"GI_RAYS", "4294967295", kelvo_core::kMaxGiRays},
      {"GI_RAYS", std::to_string(kelvo_core::kMaxGiRays), kelvo_core::kMaxGiRays},
      {"GI_SPP", "4294967295", kelvo_core::kMaxGiSpp},
      {"GI_BLEND", "1000", kelvo_core::kMaxGiBlendRadius},
      {"GI_READ_BLEND", "4294967295", kelvo_core::kMaxGiBlendRadius},
      {"MASK_ITERS", "2147483647", kelvo_core::kMaxMaskIters},
      {"MASK_ITERS", "-5", -5},
      {"NEE_DET", "2147483647", kelvo_core::kMaxNeeDet},
      {"NEE_DET", "64", 64},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    const RenderConfig cfg = env::render_config(from({{c.key, c.value}}));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(field(cfg, c.key), c.want) << c.key << "=" << c.value;
    // A line is expected exactly when the stored number, written in decimal, differs from the
    // input text. For example, "4294967295" against the decimal form of kMaxGiRays expects a line,
    // while "-5" against "-5" expects none. This works because every case value is written in
    // plain decimal.
    const bool capped = std::to_string(c.want) != c.value;
    EXPECT_EQ(err.find(std::string("[config] ") + c.key + "=") != std::string::npos, capped)
        << c.key << "=" << c.value << ": " << err;
  }
}

TEST(EnvOverrides, LateCountsAreCapped) {
  DenoiseConfig denoise;
  ShadeConfig shade;
  PhotonConfig photon;
  ExposureConfig exposure;
  testing::internal::CaptureStderr();
  // The late counts are capped in the same way, and each line quotes the original text.
  env::apply_param_overrides(denoise, shade, photon, exposure,
                             from({{"ITERS", "1000000"}, {"REFL_SAMPLES", "2147483647"}, {"PHOTON_DIM", "100000"}}));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(denoise.denoise_iters, kelvo_core::kMaxDenoiseIters);
  EXPECT_EQ(shade.refl_samples, kelvo_core::kMaxReflSamples);
  EXPECT_EQ(photon.photon_dim, kelvo_core::kMaxPhotonDim);
  EXPECT_NE(err.find("[config] ITERS=1000000"), std::string::npos) << err;
  EXPECT_NE(err.find("[config] REFL_SAMPLES=2147483647"), std::string::npos) << err;
  EXPECT_NE(err.find("[config] PHOTON_DIM=100000"), std::string::npos) << err;

  // Values within the bounds, negatives included, pass unchanged and silently.
  testing::internal::CaptureStderr();
  // The same records are reused here, so these values overwrite the capped ones. A negative ITERS
  // of -1 shows that there is no lower bound.
  env::apply_param_overrides(denoise, shade, photon, exposure,
                             from({{"ITERS", "-1"}, {"REFL_SAMPLES", "8"}, {"PHOTON_DIM", "4096"}}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(denoise.denoise_iters, -1);
  EXPECT_EQ(shade.refl_samples, 8);
  EXPECT_EQ(photon.photon_dim, 4096);
}

// ---- Late overrides ----

struct Records {
  // The four records that apply_param_overrides edits in place. apply takes the map by value and
  // moves it into the lookup.
  DenoiseConfig denoise;
  ShadeConfig shade;
  PhotonConfig photon;
  ExposureConfig exposure;
  void apply(Vars vars) { env::apply_param_overrides(denoise, shade, photon, exposure, from(std::move(vars))); }
};

TEST(EnvOverrides, NothingSetChangesNothing) {
  Records r;
  r.denoise.sigma_n = 3.0f;  // a live edit stays
  // Overrides write a field only when its key is set, so a live edit made before the call
  // survives.
  r.apply({});
  DenoiseConfig want;
  want.sigma_n = 3.0f;
  EXPECT_EQ(r.denoise, want);
  EXPECT_EQ(r.shade, ShadeConfig{});
  EXPECT_EQ(r.photon, PhotonConfig{});
  EXPECT_EQ(r.exposure, ExposureConfig{});
}

TEST(EnvOverrides, NotValidTextChangesNothing) {
  Records r;
  r.photon.photon_dim = 77;
  r.denoise.denoiser = Denoiser::Svgf;
  // Invalid text counts as unset: photon_dim keeps 77, the denoiser stays Svgf, and adaptive stays
  // at its default of true.
  r.apply({{"PHOTON_DIM", kBadUtf8}, {"DENOISER", kBadUtf8}, {"A_SVGF", kBadUtf8}});
  EXPECT_EQ(r.photon.photon_dim, 77);
  EXPECT_EQ(r.denoise.denoiser, Denoiser::Svgf);
  EXPECT_TRUE(r.denoise.adaptive);
}

TEST(EnvOverrides, Denoiser) {
  struct Case {
    std::optional<std::string> value;
    Denoiser want;
  };
  // "rr" and "dlss" both select DLSS. Any other set text, including "", a capitalised name or a
  // trailing blank, gives Off.
  const std::vector<Case> cases = {
      {std::nullopt, Denoiser::Off}, {"none", Denoiser::Off},   {"rr", Denoiser::Dlss},
      {"dlss", Denoiser::Dlss},      {"atrous", Denoiser::Atrous}, {"svgf", Denoiser::Svgf},
      {"SVGF", Denoiser::Off},       {"", Denoiser::Off},       {"atrous ", Denoiser::Off},
  };
  for (const Case& c : cases) {
    Records r;
    Vars vars;
    if (c.value) vars["DENOISER"] = *c.value;
    r.apply(vars);
    EXPECT_EQ(r.denoise.denoiser, c.want) << c.value.value_or("<unset>");
  }
  // Set to unlisted text replaces a live value; unset keeps it.
  Records live;
  live.denoise.denoiser = Denoiser::Atrous;
  live.apply({});
  EXPECT_EQ(live.denoise.denoiser, Denoiser::Atrous);
  // "none" and other unlisted text replace the live value with Off, while the empty map above left
  // Atrous in place.
  live.apply({{"DENOISER", "none"}});
  EXPECT_EQ(live.denoise.denoiser, Denoiser::Off);
}

TEST(EnvOverrides, IntegerFallbacks) {
  struct Case {
    const char* key;
    std::optional<std::string> value;
    std::int32_t want;
  };
  auto field = [](const Records& r, std::string_view key) -> std::int32_t {
    if (key == "ITERS") return r.denoise.denoise_iters;
    if (key == "REFL_SAMPLES") return r.shade.refl_samples;
    // Every key other than the two above is read as photon_dim.
    return r.photon.photon_dim;
  };
  // When a key is set but cannot be parsed, it gets a fixed fallback: 5 for ITERS, 2 for
  // REFL_SAMPLES and 512 for PHOTON_DIM. When a key is unset, the record keeps its current value,
  // which for photon_dim is the default 128, not 512. A set PHOTON_DIM of -1 is stored as given.
  const std::vector<Case> cases = {
      {"ITERS", "+7", 7},          {"ITERS", "7.0", 5},        {"ITERS", "x", 5},
      {"ITERS", std::nullopt, 5},  {"ITERS", "0", 0},          {"REFL_SAMPLES", "x", 2},
      {"REFL_SAMPLES", "4", 4},    {"REFL_SAMPLES", "", 2},    {"PHOTON_DIM", "x", 512},
      {"PHOTON_DIM", std::nullopt, 128}, {"PHOTON_DIM", "256", 256}, {"PHOTON_DIM", "-1", -1},
  };
  for (const Case& c : cases) {
    Records r;
    Vars vars;
    if (c.value) vars[c.key] = *c.value;
    r.apply(vars);
    EXPECT_EQ(field(r, c.key), c.want) << c.key << "=" << c.value.value_or("<unset>");
  }
}

TEST(EnvOverrides, FloatFallbacks) {
  struct Case {
    const char* key;
    // Each row sets exactly one of the three member pointers; that one selects the record and
    // field, and the other two stay null.
    float ExposureConfig::*exposure = nullptr;
    float DenoiseConfig::*denoise = nullptr;
    float PhotonConfig::*photon = nullptr;
    float fallback;
  };
  // CAUSTIC's fallback for bad text is 1, while its record default is 2. The other fallbacks shown
  // equal their record defaults.
  const std::vector<Case> cases = {
      {"SIGMA_N", nullptr, &DenoiseConfig::sigma_n, nullptr, 64.0f},
      {"SIGMA_Z", nullptr, &DenoiseConfig::sigma_z, nullptr, 0.1f},
      {"ATROUS_VAR_EPS", nullptr, &DenoiseConfig::atrous_var_eps, nullptr, 0.001f},
      {"SVGF_ALPHA", nullptr, &DenoiseConfig::svgf_alpha, nullptr, 0.1f},
      {"CAUSTIC", nullptr, nullptr, &PhotonConfig::caustic_strength, 1.0f},
      {"PHOTON_ALPHA", nullptr, nullptr, &PhotonConfig::photon_alpha, 0.1f},
      {"EV", &ExposureConfig::ev, nullptr, nullptr, 0.0f},
      {"AE_SPEED_UP", &ExposureConfig::ae_speed_up, nullptr, nullptr, 3.0f},
      {"AE_SPEED_DOWN", &ExposureConfig::ae_speed_down, nullptr, nullptr, 1.0f},
      {"AE_MIN_EXPOSURE", &ExposureConfig::ae_min_exposure, nullptr, nullptr, 0.0625f},
      {"AE_MAX_EXPOSURE", &ExposureConfig::ae_max_exposure, nullptr, nullptr, 16.0f},
      {"AE_KEY", &ExposureConfig::ae_key, nullptr, nullptr, 0.18f},
      {"AE_TRIM_LOW", &ExposureConfig::ae_trim_low, nullptr, nullptr, 0.02f},
      {"AE_TRIM_HIGH", &ExposureConfig::ae_trim_high, nullptr, nullptr, 0.05f},
  };
  for (const Case& c : cases) {
    // All three branches yield a float, so the lambda's return type can be deduced.
    auto get = [&](const Records& r) {
      if (c.exposure) return r.exposure.*c.exposure;
      if (c.denoise) return r.denoise.*c.denoise;
      return r.photon.*c.photon;
    };
    auto set = [&](Records& r, float v) {
      if (c.exposure) r.exposure.*c.exposure = v;
      else if (c.denoise) r.denoise.*c.denoise = v;
      else r.photon.*c.photon = v;
    };
    Records parsed;
    parsed.apply({{c.key, "0.375"}});
    EXPECT_EQ(get(parsed), 0.375f) << c.key;

    // Unparsable text replaces the live value of 123 with the key's fallback instead of leaving it
    // alone.
    Records bad;
    set(bad, 123.0f);  // the fall-back replaces the current value
    bad.apply({{c.key, "x"}});
    EXPECT_EQ(get(bad), c.fallback) << c.key;

    Records unset;
    set(unset, 123.0f);
    // An unset key leaves the live value of 123 untouched.
    unset.apply({});
    EXPECT_EQ(get(unset), 123.0f) << c.key;
  }
}

// Exposure values that would blank the image (NaN, or a zero or negative
// metered scale) fall back to their defaults with one line each.
TEST(EnvOverrides, ExposureThatWouldBlankTheImageFallsBack) {
  struct Case {
    const char* key;
    const char* value;
    float ExposureConfig::*field;
    float want;
    const char* line;  // "" when the value stands
  };
  // Non-finite values fall back to the default for any of these keys. Zero or negative values fall
  // back only for AE_MAX_EXPOSURE and AE_KEY. EV and AE_MIN_EXPOSURE keep negative values.
  const std::vector<Case> cases = {
      {"EV", "nan", &ExposureConfig::ev, 0.0f, "[config] EV=nan is not a finite number; using 0\n"},
      {"EV", "-inf", &ExposureConfig::ev, 0.0f, "[config] EV=-inf is not a finite number; using 0\n"},
      {"EV", "-3", &ExposureConfig::ev, -3.0f, ""},
      {"AE_MAX_EXPOSURE", "-1", &ExposureConfig::ae_max_exposure, 16.0f,
       "[config] AE_MAX_EXPOSURE=-1 is not positive; using 16\n"},
      {"AE_MAX_EXPOSURE", "0", &ExposureConfig::ae_max_exposure, 16.0f,
       "[config] AE_MAX_EXPOSURE=0 is not positive; using 16\n"},
      {"AE_MAX_EXPOSURE", "inf", &ExposureConfig::ae_max_exposure, 16.0f,
       "[config] AE_MAX_EXPOSURE=inf is not a finite number; using 16\n"},
      {"AE_MAX_EXPOSURE", "0.5", &ExposureConfig::ae_max_exposure, 0.5f, ""},
      {"AE_KEY", "-0.18", &ExposureConfig::ae_key, 0.18f, "[config] AE_KEY=-0.18 is not positive; using 0.18\n"},
      {"AE_MIN_EXPOSURE", "nan", &ExposureConfig::ae_min_exposure, 0.0625f,
       "[config] AE_MIN_EXPOSURE=nan is not a finite number; using 0.0625\n"},
      {"AE_MIN_EXPOSURE", "-1", &ExposureConfig::ae_min_exposure, -1.0f, ""},  // the key keeps it positive
      {"AE_SPEED_UP", "nan", &ExposureConfig::ae_speed_up, 3.0f,
       "[config] AE_SPEED_UP=nan is not a finite number; using 3\n"},
      {"AE_TRIM_HIGH", "inf", &ExposureConfig::ae_trim_high, 0.05f,
       "[config] AE_TRIM_HIGH=inf is not a finite number; using 0.05\n"},
  };
  for (const Case& c : cases) {
    Records r;
    testing::internal::CaptureStderr();
    // AUTO_EXPOSURE=1 is read alongside each case, so a mended key is shown not to turn automatic
    // exposure off.
    r.apply({{"AUTO_EXPOSURE", "1"}, {c.key, c.value}});
    // All of stderr is compared, so a mended key prints exactly one line, a value that stands
    // prints nothing, and the default appears in its short form, such as 16 or 0.0625.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line) << c.key << "=" << c.value;
    EXPECT_EQ(r.exposure.*c.field, c.want) << c.key << "=" << c.value;
    EXPECT_TRUE(r.exposure.auto_exposure);
  }
}

TEST(EnvOverrides, CausticUnsetKeepsStartupValue) {
  Records unset;
  unset.apply({});
  // Unset CAUSTIC leaves the start-up value of 2, while bad text below forces the fallback of 1.
  EXPECT_EQ(unset.photon.caustic_strength, 2.0f);
  Records bad;
  bad.apply({{"CAUSTIC", "x"}});
  EXPECT_EQ(bad.photon.caustic_strength, 1.0f);
}

TEST(EnvOverrides, Flags) {
  struct Case {
    const char* key;
    bool DenoiseConfig::*denoise;
    bool ExposureConfig::*exposure;
  };
  // The late flags follow the same rule as the start-up flag reader.
  const std::vector<Case> cases = {
      {"A_SVGF", &DenoiseConfig::adaptive, nullptr},
      {"ATROUS_SWIZZLE", &DenoiseConfig::atrous_swizzle, nullptr},
      {"ATROUS_FP16", &DenoiseConfig::atrous_fp16, nullptr},
      {"ATROUS_ADAPTIVE", &DenoiseConfig::atrous_adaptive, nullptr},
      {"AUTO_EXPOSURE", nullptr, &ExposureConfig::auto_exposure},
  };
  for (const Case& c : cases) {
    auto get = [&](const Records& r) { return c.denoise ? r.denoise.*c.denoise : r.exposure.*c.exposure; };
    auto set = [&](Records& r, bool v) {
      if (c.denoise) r.denoise.*c.denoise = v;
      else r.exposure.*c.exposure = v;
    };
    struct Value {
      std::optional<std::string> text;
      bool start;
      bool want;
    };
    // Only the exact text "0" turns a flag off. Any other set text, including "" and "no", turns
    // it on. Unset keeps the starting value, whether that is on or off.
    for (const Value& v : std::vector<Value>{{"0", true, false},
                                             {"", false, true},
                                             {"no", false, true},
                                             {std::nullopt, true, true},
                                             {std::nullopt, false, false}}) {
      Records r;
      set(r, v.start);
      Vars vars;
      if (v.text) vars[c.key] = *v.text;
      r.apply(vars);
      EXPECT_EQ(get(r), v.want) << c.key << "=" << v.text.value_or("<unset>");
    }
  }
}

TEST(EnvOverrides, ReadsKeysInTheConfigurationOrder) {
  std::vector<std::string> reads;
  // Records the override keys in the order they are read. None of the start-up keys appear in the
  // list.
  const env::Lookup recording = [&reads](std::string_view name) -> std::optional<std::string> {
    reads.emplace_back(name);
    return std::nullopt;
  };
  Records r;
  env::apply_param_overrides(r.denoise, r.shade, r.photon, r.exposure, recording);
  const std::vector<std::string> want = {
      "DENOISER",    "A_SVGF",        "SIGMA_N",         "SIGMA_Z",         "ITERS",
      "ATROUS_SWIZZLE", "ATROUS_FP16", "ATROUS_ADAPTIVE", "ATROUS_VAR_EPS",  "SVGF_ALPHA",
      "REFL_SAMPLES", "CAUSTIC",      "PHOTON_DIM",      "PHOTON_ALPHA",    "EV",
      "AUTO_EXPOSURE", "AE_SPEED_UP", "AE_SPEED_DOWN",   "AE_MIN_EXPOSURE", "AE_MAX_EXPOSURE",
      "AE_KEY",      "AE_TRIM_LOW",   "AE_TRIM_HIGH",
  };
  EXPECT_EQ(reads, want);
}

}  // namespace

namespace {

TEST(EnvTime, NonFiniteHourFallsBackToTenAndSaysSo) {
  struct Case {
    const char* value;
    float want;
    bool line;
  };
  // Non-finite hours fall back to 10 with a "[config] TIME=" line. " 7" fails to parse, so it
  // falls back to 10 silently.
  for (const Case& c : {Case{"12", 12.0f, false}, Case{"nan", 10.0f, true}, Case{"-inf", 10.0f, true},
                        Case{" 7", 10.0f, false}}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(env::time_hour(from({{"TIME", c.value}})), c.want) << c.value;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("[config] TIME=") != std::string::npos, c.line) << c.value << ": " << err;
  }
  // The sky of the start-up configuration follows the same hour, silently.
  testing::internal::CaptureStderr();
  // render_config with a NaN hour prints nothing, yet its sun direction comes out finite.
  const auto config = env::render_config(from({{"TIME", "nan"}}));
  EXPECT_TRUE(testing::internal::GetCapturedStderr().empty());
  EXPECT_TRUE(std::isfinite(config.sky.sun_dir.x));
}

}  // namespace
