// The pure rules of the DLSS integration: presets, requests, the NGX hint
// and flag settings read from the environment, the jitter phase count and
// the jitter reported to DLSS.
#include <gtest/gtest.h>

#include <cmath>

#include "render/dlss/dlss_request.hpp"
#include "render/dlss/evaluate.hpp"
#include "render/dlss/ngx_feature.hpp"
#include "render/renderer/prepare.hpp"

namespace {

using kelvo_core::Denoiser;
using kelvo_core::DlssMode;
using kelvo_render::DlssPreset;
using kelvo_render::DlssRequest;
namespace hook = kelvo_render::dlss_hook;
namespace denv = kelvo_render::dlss_env;

// Each row ties one preset to its NGX perf-quality value, its display name and its one-word text;
// the display name also labels any failing expectation in the loop.
TEST(DlssPresetTable, NgxValuesAndNames) {
  struct Case {
    DlssPreset p;
    ngx::PerfQuality ngx;
    const char *name, *line;
  };
  for (const Case& c : {Case{DlssPreset::Dlaa, ngx::PerfQuality::Dlaa, "DLAA (native)", "Dlaa"},
                        Case{DlssPreset::Quality, ngx::PerfQuality::MaxQuality, "Quality", "Quality"},
                        Case{DlssPreset::Balanced, ngx::PerfQuality::Balanced, "Balanced", "Balanced"},
                        Case{DlssPreset::Performance, ngx::PerfQuality::MaxPerf, "Performance", "Performance"},
                        Case{DlssPreset::UltraPerformance, ngx::PerfQuality::UltraPerformance, "Ultra Performance",
                             "UltraPerformance"}}) {
    EXPECT_EQ(kelvo_render::preset_ngx(c.p), c.ngx) << c.name;
    // Raw integers of the NGX enum, looked up by the preset's own integer value, so renumbering
    // either enum fails here even when the symbolic comparison above still passes.
    constexpr std::uint32_t kValues[] = {5, 2, 1, 0, 3};
    EXPECT_EQ(static_cast<std::uint32_t>(kelvo_render::preset_ngx(c.p)), kValues[static_cast<int>(c.p)]);
    EXPECT_EQ(kelvo_render::preset_name(c.p), c.name);
    EXPECT_EQ(kelvo_render::preset_line_text(c.p), c.line);
  }
}

TEST(DlssRequestTable, ModeAndDenoiserGiveKindAndQuality) {
  struct Case {
    Denoiser d;
    DlssMode m;
    std::optional<DlssRequest> want;
  };
  // The rows show that a Dlss denoiser makes the first field true and turns mode Off into a DLAA
  // request, while with other denoisers the mode alone decides: Rr modes give true, plain modes
  // give false, and Off gives no request.
  const Case cases[] = {
      {Denoiser::Off, DlssMode::Off, std::nullopt},
      {Denoiser::Svgf, DlssMode::Off, std::nullopt},
      {Denoiser::Dlss, DlssMode::Off, DlssRequest{true, DlssPreset::Dlaa}},
      {Denoiser::Off, DlssMode::Quality, DlssRequest{false, DlssPreset::Quality}},
      {Denoiser::Dlss, DlssMode::Performance, DlssRequest{true, DlssPreset::Performance}},
      {Denoiser::Off, DlssMode::RrBalanced, DlssRequest{true, DlssPreset::Balanced}},
      {Denoiser::Atrous, DlssMode::UltraPerformance, DlssRequest{false, DlssPreset::UltraPerformance}},
      {Denoiser::Off, DlssMode::RrUltraPerformance, DlssRequest{true, DlssPreset::UltraPerformance}},
      {Denoiser::Off, DlssMode::Dlaa, DlssRequest{false, DlssPreset::Dlaa}},
      {Denoiser::Off, DlssMode::RrDlaa, DlssRequest{true, DlssPreset::Dlaa}},
  };
  for (const Case& c : cases) {
    // The message names both inputs through the name() overloads for the kelvo_core enums, so a
    // failing row can be told apart from the others.
    EXPECT_EQ(hook::dlss_request(c.d, c.m), c.want) << name(c.d) << " " << name(c.m);
  }
  // At start-up the denoiser is not consulted.
  EXPECT_EQ(hook::startup_request(DlssMode::Off), std::nullopt);
  // The extra parentheses keep the braced DlssRequest as a single macro argument; without them its
  // comma would split it into two.
  EXPECT_EQ(hook::startup_request(DlssMode::RrQuality), (DlssRequest{true, DlssPreset::Quality}));
  EXPECT_EQ(hook::startup_request(DlssMode::Balanced), (DlssRequest{false, DlssPreset::Balanced}));
}

// Each text goes to both hint readers. Unset, empty, leading-space, minus-signed, unknown-letter
// and out-of-range input all fall back to 11 for SR and 5 for RR. "default" sets only SR to 0, and
// "+3" parses as 3 for both. 4294967296 is one past the largest 32-bit unsigned value.
TEST(DlssEnvTable, PresetHintsAndRrFlags) {
  using T = std::optional<std::string>;
  struct Case {
    T text;
    std::uint32_t sr, rr;
  };
  for (const Case& c : {Case{std::nullopt, 11, 5}, Case{T("default"), 0, 5}, Case{T("f"), 6, 5},
                        Case{T("F"), 11, 5}, Case{T("j"), 10, 5}, Case{T("k"), 11, 5}, Case{T("+3"), 3, 3},
                        Case{T("-3"), 11, 5}, Case{T(""), 11, 5}, Case{T(" 3"), 11, 5},
                        Case{T("4294967296"), 11, 5}}) {
    EXPECT_EQ(denv::sr_preset_hint(c.text), c.sr) << c.text.value_or("<unset>");
    EXPECT_EQ(denv::rr_preset_hint(c.text), c.rr) << c.text.value_or("<unset>");
  }
  // Unlike the hints, the create flags keep a negative number such as -2 as given; only unset or
  // non-numeric text falls back to 3.
  EXPECT_EQ(denv::rr_create_flags(std::nullopt), 3);
  EXPECT_EQ(denv::rr_create_flags(T("1")), 1);
  EXPECT_EQ(denv::rr_create_flags(T("abc")), 3);
  EXPECT_EQ(denv::rr_create_flags(T("-2")), -2);
}

TEST(DlssPhases, FollowTheUpscaleRatio) {
  EXPECT_EQ(hook::phase_count(1920, 1280), 18u);
  EXPECT_EQ(hook::phase_count(1920, 1920), 8u);
  EXPECT_EQ(hook::phase_count(160, 107), 18u);
  EXPECT_EQ(hook::phase_count(160, 0), 204800u);  // a zero render width counts as 1
}

// Across frames 1 to 100 with 18 phases, the jitter handed to DLSS must mirror the G-buffer's own
// sample offset on both axes, so the two stay in step.
TEST(DlssJitter, IsTheNegatedSampleOffsetByDefault) {
  const hook::JitterEnv none{};
  for (std::uint32_t f : {1u, 2u, 7u, 17u, 100u}) {
    const glm::vec2 off = kelvo_render::passes::gbuffer_sample_offset(f, true, 18, false);
    const glm::vec2 j = hook::dlss_jitter(f, 18, none);
    EXPECT_FLOAT_EQ(j.x, -off.x) << f;
    EXPECT_FLOAT_EQ(j.y, -off.y) << f;
  }
  // Phases 8: frames 7 and 15 share their jitter.
  EXPECT_EQ(hook::dlss_jitter(7, 8, none), hook::dlss_jitter(15, 8, none));
}

// Every row jitters frame 5 over 8 phases and compares it with base, taken with no environment
// set. The row labels show which JitterEnv position each value feeds: first JIT_FOFF, second
// JIT_SS0, third JIT_SX, last the NO_JITTER flag; the fourth is unset throughout.
TEST(DlssJitter, EnvironmentTable) {
  using T = std::optional<std::string>;
  const glm::vec2 base = hook::dlss_jitter(5, 8, {});
  struct Case {
    const char* what;
    hook::JitterEnv env;
    glm::vec2 want;
  };
  // The row JIT_SX=1 restores the raw sign of x only. Text such as abc counts as unset. A frame
  // offset of 1 reproduces frame 6. A scale of -5 drives both axes to the 0.5 clamp.
  const Case cases[] = {
      {"JIT_SX=1 keeps the sign", {std::nullopt, std::nullopt, T("1"), std::nullopt, false}, {-base.x, base.y}},
      {"JIT_SX=abc is unset", {std::nullopt, std::nullopt, T("abc"), std::nullopt, false}, base},
      {"NO_JITTER empty", {std::nullopt, std::nullopt, std::nullopt, std::nullopt, true}, {0.0f, 0.0f}},
      {"JIT_FOFF=1 is the next frame", {T("1"), std::nullopt, std::nullopt, std::nullopt, false},
       hook::dlss_jitter(6, 8, {})},
      {"JIT_SS0 pushes to the clamp", {std::nullopt, T("-5"), std::nullopt, std::nullopt, false}, {0.5f, 0.5f}},
  };
  for (const Case& c : cases) {
    const glm::vec2 j = hook::dlss_jitter(5, 8, c.env);
    EXPECT_FLOAT_EQ(j.x, c.want.x) << c.what;
    EXPECT_FLOAT_EQ(j.y, c.want.y) << c.what;
  }
}

// The lookup walks the types in index order and needs both the type's bit in the mask and every
// requested flag. With mask 0b111 and host-visible plus coherent, only type 2 qualifies. Mask
// 0b011 excludes type 2, so nothing fits. Host-visible alone picks type 1, ahead of type 2.
TEST(DlssCommon, FindMemoryTypeTakesTheFirstWithEveryFlag) {
  VkPhysicalDeviceMemoryProperties p{};
  p.memoryTypeCount = 3;
  p.memoryTypes[0].propertyFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
  p.memoryTypes[1].propertyFlags = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
  p.memoryTypes[2].propertyFlags = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  const VkMemoryPropertyFlags hc = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  EXPECT_EQ(kelvo_render::common::find_memory_type(p, 0b111, hc), 2u);
  EXPECT_EQ(kelvo_render::common::find_memory_type(p, 0b011, hc), std::nullopt);
  EXPECT_EQ(kelvo_render::common::find_memory_type(p, 0b111, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT), 1u);
  // A project id must be 32 lowercase hex characters, and two calls must not return the same id.
  const std::string id = kelvo_render::common::fresh_project_id();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(id, kelvo_render::common::fresh_project_id());
}

}  // namespace
