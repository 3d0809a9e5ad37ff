/*
 * Tests how pipeline_specs turns a SpecConfig, environment variables and four flags into the body
 * and define text of each pipeline key, and how build_pipelines resolves those keys through a
 * PipelineCache. common_defines builds a block that leads every key except the tone map; each key
 * then appends its own pieces in a fixed order that the tests compare byte for byte. The SpecEnv
 * fixture clears the environment variables the spec code reads so each test starts from defaults,
 * and restores them afterwards. Numeric settings are checked for the literal text they produce and
 * for the fallback and single stderr line on bad input. The GPU tests insert one pipeline per key
 * and check each lands in the matching PipelineSet slot.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "render/renderer/pipeline_specs.hpp"
#include "render/renderer/shader_compile.hpp"
#include "render/render_fixture.hpp"

namespace {

using namespace kelvo_render;
using kelvo_core::SpecConfig;

// Every environment variable these tests set or expect the spec code to read; both fixtures clear
// this list before each test.
const char* const kSpecVars[] = {"NO_JITTER", "TRACE_PARITY", "SHADOW_BIAS", "SHADOW_DEBUG", "GUIDE_DEBUG"};

// Clears the variables the specs read and restores them afterwards.
class SpecEnv : public ::testing::Test {
 protected:
  // Saves any value already set before clearing it, so values in the process environment cannot
  // change the expected define text.
  void SetUp() override {
    for (const char* v : kSpecVars) {
      if (const char* old = std::getenv(v)) saved_[v] = old;
      unsetenv(v);
    }
  }
  // Unsets first, so a variable set by a test but absent before it does not leak into the next
  // test.
  void TearDown() override {
    for (const char* v : kSpecVars) {
      unsetenv(v);
      if (auto it = saved_.find(v); it != saved_.end()) setenv(v, it->second.c_str(), 1);
    }
  }
  // Values present before SetUp, by variable name; a variable missing here was unset and stays
  // unset.
  std::map<std::string, std::string> saved_;
};

// Every key of a specs value by field name, in declared order.
std::vector<std::pair<std::string, const PipelineKey*>> named(const PipelineSpecs& s) {
  // This order differs from keys(), which puts temporal and atrous before the denoise keys; the
  // tests look keys up by name, and the order test uses its own list.
  std::vector<std::pair<std::string, const PipelineKey*>> out{
      {"initial", &s.initial},       {"initial_rq", &s.initial_rq},       {"shade", &s.shade},
      {"shade_rq", &s.shade_rq},     {"denoise_down", &s.denoise_down},   {"denoise_blur", &s.denoise_blur},
      {"denoise_up", &s.denoise_up}, {"temporal", &s.temporal},           {"atrous", &s.atrous},
      {"present", &s.present},       {"rr_tonemap", &s.rr_tonemap},       {"gradient", &s.gradient},
      {"photon", &s.photon},         {"photon_rq", &s.photon_rq},         {"photon_resolve", &s.photon_resolve},
      {"gi_update", &s.gi_update},   {"gi_update_rq", &s.gi_update_rq},   {"gi_prefilter", &s.gi_prefilter},
      {"ae_hist", &s.ae_hist},       {"ae_hist_rr", &s.ae_hist_rr},       {"ae_adapt", &s.ae_adapt},
      {"mask_trace", &s.mask_trace}, {"mask_trace_rq", &s.mask_trace_rq}, {"mask_filter", &s.mask_filter},
  };
  // The two raster keys are optional and listed only when pipeline_specs made them, so the result
  // has 24 or 26 entries.
  if (s.initial_raster) out.emplace_back("initial_raster", &*s.initial_raster);
  if (s.initial_raster_rq) out.emplace_back("initial_raster_rq", &*s.initial_raster_rq);
  return out;
}

// First line of each ray-query (_rq) key's own text, ahead of its other defines.
constexpr const char* kRq = "#extension GL_EXT_ray_query : require\n";

// One #define line per name, in the given order, the shape the spec code uses for flag defines.
std::string defs(std::initializer_list<const char*> names) {
  std::string out;
  for (const char* n : names) out += std::string("#define ") + n + "\n";
  return out;
}

// Default SpecConfig with gbuf_oct off; the first test shows this leaves only SHADOW_BIAS and
// TAA_ALPHA in the common block.
SpecConfig plain_spec() {
  SpecConfig s;
  s.gbuf_oct = false;
  return s;
}

TEST_F(SpecEnv, PlainSettingsGiveTheMinimalCommonBlockAndEveryOwnPiece) {
  const std::string common = "#define SHADOW_BIAS (0.02)\n#define TAA_ALPHA 0.1\n";
  // The second argument false means no DLSS_UPSCALE line; the default bias prints as (0.02) and
  // the default alpha as 0.1.
  EXPECT_EQ(pipelines::common_defines(plain_spec(), false), common);

  // gi_prefilter on, no masks, no DLSS, software shadows off, motion off.
  const PipelineSpecs s = pipelines::pipeline_specs(plain_spec(), true, false, false, false);
  struct Row {
    const char* key;
    PassBody body;
    std::string own;
  };
  // Fragments shared by the expected texts: rr opens both initial keys, tlas follows the other
  // defines in each ray-query key, half goes to the three denoise chain keys.
  const std::string rr = defs({"D_GMOD", "D_RRN", "D_RRD", "D_RRF"});
  const std::string tlas = defs({"D_TLAS", "TRACE_RQ"});
  const std::string shade = defs({"D_RAW", "D_GMOD", "D_GRAD", "D_DEMOD", "D_PHOTON"});
  const std::string half = defs({"D_HDENOISE", "D_COL4"});
  // Each key must equal the common block followed by exactly its own pieces, so any extra, missing
  // or reordered line fails.
  const Row rows[] = {
      {"initial", PassBody::Initial, rr + defs({"D_GIF"})},
      {"initial_rq", PassBody::Initial, kRq + rr + tlas + defs({"D_GIF"})},
      {"shade", PassBody::Shade, shade + defs({"STBN", "D_GIF"})},
      {"shade_rq", PassBody::Shade, kRq + shade + tlas + defs({"STBN", "D_GIF"})},
      {"denoise_down", PassBody::DenoiseDown, half},
      {"denoise_blur", PassBody::DenoiseBlur, half},
      {"denoise_up", PassBody::DenoiseUp, half},
      {"temporal", PassBody::SvgfTemporal, defs({"D_RAW", "D_COL4", "D_SVH", "D_GRAD"})},
      {"atrous", PassBody::Atrous, defs({"D_COL4", "D_SVH"})},
      {"present", PassBody::Present, defs({"D_RAW", "D_COL4", "D_DEMOD", "D_TAA", "D_GMOD", "D_AEXP"})},
      {"gradient", PassBody::Gradient, defs({"D_GRAD"})},
      {"photon", PassBody::Photon, defs({"D_PHOTON"})},
      {"photon_rq", PassBody::Photon, kRq + defs({"D_PHOTON"}) + tlas},
      {"photon_resolve", PassBody::PhotonResolve, defs({"D_PHOTON"})},
      {"gi_update", PassBody::GiUpdate, ""},
      {"gi_update_rq", PassBody::GiUpdate, kRq + tlas},
      {"gi_prefilter", PassBody::GiPrefilter, defs({"D_GIF"})},
      {"ae_hist", PassBody::AutoexposeHist, defs({"D_RAW", "D_COL4", "D_DEMOD", "D_AEHIST"})},
      {"ae_hist_rr", PassBody::AutoexposeHist, defs({"D_AEHIST", "D_AEHIST_RR"})},
      {"ae_adapt", PassBody::AutoexposeAdapt, defs({"D_AEHIST", "D_AEXP"})},
      {"mask_trace", PassBody::ShadowMask, defs({"D_SMASK"})},
      {"mask_trace_rq", PassBody::ShadowMask, kRq + defs({"D_SMASK"}) + tlas},
      {"mask_filter", PassBody::ShadowFilter, defs({"D_SMASK"})},
  };
  std::map<std::string, const PipelineKey*> by_name;
  for (const auto& [name, key] : named(s)) by_name[name] = key;
  EXPECT_EQ(by_name.size(), 24u);  // no raster keys
  for (const Row& r : rows) {
    // ASSERT stops at the first missing name, since the lookups below would otherwise insert a
    // null entry and dereference it.
    ASSERT_TRUE(by_name.contains(r.key)) << r.key;
    EXPECT_EQ(by_name[r.key]->body, r.body) << r.key;
    EXPECT_EQ(by_name[r.key]->defines, common + r.own) << r.key;
  }
  // The tone map key is standalone: its define text is the complete source constant, with no
  // common block in front.
  EXPECT_EQ(s.rr_tonemap.body, PassBody::Standalone);
  EXPECT_EQ(s.rr_tonemap.defines, pipelines::kRrTonemapSource);
}

TEST_F(SpecEnv, EverySettingAndVariableLandsInTheCommonBlockInOrder) {
  // The variable only has to exist; its value is not read.
  setenv("NO_JITTER", "", 1);  // set, even empty
  setenv("TRACE_PARITY", "0", 1);
  setenv("SHADOW_BIAS", "1e-3", 1);
  setenv("SHADOW_DEBUG", "x", 1);
  SpecConfig spec;
  spec.no_skip = true;
  spec.gbuf_oct = true;
  spec.taa_alpha = 0.05f;
  spec.taa_noclamp = true;
  // Expected order: NO_SKIP, the environment flags, SHADOW_BIAS evaluated and parenthesised (1e-3
  // becomes 0.001), SHADOW_DEBUG, the config flags, TAA_ALPHA, TAA_NOCLAMP and DLSS_UPSCALE last
  // when the second argument is true. TRACE_PARITY set to 0 still gives its define, so presence
  // alone counts.
  EXPECT_EQ(pipelines::common_defines(spec, true),
            "#define NO_SKIP\n#define NO_JITTER\n#define TRACE_PARITY\n#define SHADOW_BIAS (0.001)\n"
            "#define SHADOW_DEBUG\n#define GBUF_OCT\n#define TAA_ALPHA 0.05\n#define TAA_NOCLAMP\n"
            "#define DLSS_UPSCALE\n");
  // The block leads every key but the tone map.
  const std::string common = pipelines::common_defines(spec, true);
  const PipelineSpecs specs = pipelines::pipeline_specs(spec, false, true, true, false);
  for (const auto& [name, key] : named(specs)) {
    if (name == "rr_tonemap") continue;
    // rfind with position 0 only matches at the start, so this is a prefix check.
    EXPECT_EQ(key->defines.rfind(common, 0), 0u) << name;
  }
}

TEST_F(SpecEnv, OptionalPiecesFollowTheFeatureAndSwitches) {
  SpecConfig spec = plain_spec();
  const std::string c = pipelines::common_defines(spec, false);
  const std::string cd = pipelines::common_defines(spec, true);
  const std::string rr = defs({"D_GMOD", "D_RRN", "D_RRD", "D_RRF"});
  const std::string tlas = defs({"D_TLAS", "TRACE_RQ"});

  // Super Resolution: motion and DLSS motion vectors although motion_vec is
  // off; no ray-reconstruction lines.
  PipelineSpecs sr = pipelines::pipeline_specs(spec, false, false, true, false);
  // cd is the common block ending in DLSS_UPSCALE; MOTION_VEC and DLSS_MV follow the rr fragment
  // here even though spec.motion_vec is false.
  EXPECT_EQ(sr.initial.defines, cd + rr + defs({"MOTION_VEC", "DLSS_MV"}));
  EXPECT_EQ(sr.present.defines, cd + defs({"D_RAW", "D_COL4", "D_DEMOD", "D_TAA", "D_GMOD", "D_AEXP"}));
  EXPECT_EQ(sr.temporal.defines, cd + defs({"D_RAW", "D_COL4", "D_SVH", "D_GRAD", "MOTION_VEC"}));
  // Every key except the tone map carries DLSS_UPSCALE, since it sits in the common block.
  for (const auto& [name, key] : named(sr))
    if (name != "rr_tonemap") {
      EXPECT_NE(key->defines.find("#define DLSS_UPSCALE\n"), std::string::npos) << name;
    }

  // Ray Reconstruction adds the linear depth guide and the present switch.
  PipelineSpecs rrs = pipelines::pipeline_specs(spec, false, false, true, true);
  // With ray reconstruction RR_LINEAR_DEPTH follows the two motion lines, and present gains
  // DLSS_RR at its end.
  EXPECT_EQ(rrs.initial_rq.defines, cd + kRq + rr + tlas + defs({"MOTION_VEC", "DLSS_MV", "RR_LINEAR_DEPTH"}));
  EXPECT_EQ(rrs.present.defines,
            cd + defs({"D_RAW", "D_COL4", "D_DEMOD", "D_TAA", "D_GMOD", "D_AEXP", "DLSS_RR"}));

  // Software shadows, masks and motion vectors: shade_rq puts sw-shadow
  // between stbn and smask; mask_trace_rq after motion.
  spec.shadow_sw = true;
  spec.motion_vec = true;
  PipelineSpecs sw = pipelines::pipeline_specs(spec, true, true, false, false);
  const std::string shade = defs({"D_RAW", "D_GMOD", "D_GRAD", "D_DEMOD", "D_PHOTON"});
  // Without ray queries shade gains D_SMASK but not SHADOW_SW; only the ray-query variants get
  // SHADOW_SW.
  EXPECT_EQ(sw.shade.defines, c + shade + defs({"STBN", "D_SMASK", "D_GIF"}));
  EXPECT_EQ(sw.shade_rq.defines, c + kRq + shade + tlas + defs({"STBN", "SHADOW_SW", "D_SMASK", "D_GIF"}));
  // MOTION_VEC comes from spec.motion_vec here and precedes D_GIF.
  EXPECT_EQ(sw.initial.defines, c + rr + defs({"MOTION_VEC", "D_GIF"}));
  EXPECT_EQ(sw.initial_rq.defines, c + kRq + rr + tlas + defs({"SHADOW_SW", "MOTION_VEC", "D_GIF"}));
  // In mask_trace_rq SHADOW_SW comes after MOTION_VEC, the reverse of initial_rq.
  EXPECT_EQ(sw.mask_trace_rq.defines, c + kRq + defs({"D_SMASK"}) + tlas + defs({"MOTION_VEC", "SHADOW_SW"}));
  // The ray-query cache update key also gets SHADOW_SW, while gradient only gains MOTION_VEC.
  EXPECT_EQ(sw.gi_update_rq.defines, c + kRq + tlas + defs({"SHADOW_SW"}));
  EXPECT_EQ(sw.gradient.defines, c + defs({"D_GRAD", "MOTION_VEC"}));

  // Raster keys mirror the initial keys with RASTER after the extension.
  spec.raster = true;
  PipelineSpecs ra = pipelines::pipeline_specs(spec, false, false, false, false);
  ASSERT_TRUE(ra.initial_raster && ra.initial_raster_rq);
  // RASTER stands after the ray-query extension line and before the rr fragment; with the first
  // flag false no D_GIF line appears, and shadow_sw is still on from above so the rq variant keeps
  // SHADOW_SW.
  EXPECT_EQ(ra.initial_raster->defines, c + defs({"RASTER"}) + rr + defs({"MOTION_VEC"}));
  EXPECT_EQ(ra.initial_raster_rq->defines,
            c + kRq + defs({"RASTER"}) + rr + tlas + defs({"SHADOW_SW", "MOTION_VEC"}));
  EXPECT_EQ(ra.initial_raster->body, PassBody::Initial);
}

TEST_F(SpecEnv, KeysListInTheFixedOrderWithRasterKeysLast) {
  SpecConfig spec = plain_spec();
  // Expected order of keys() for the non-raster part; raster keys, when present, follow at
  // positions 24 and 25.
  const std::vector<std::string> order = {
      "initial",        "initial_rq", "shade",        "shade_rq",     "temporal",   "atrous",
      "denoise_down",   "denoise_blur", "denoise_up", "present",      "rr_tonemap", "gradient",
      "photon",         "photon_rq",  "photon_resolve", "gi_update",  "gi_update_rq", "gi_prefilter",
      "ae_hist",        "ae_hist_rr", "ae_adapt",     "mask_trace",   "mask_trace_rq", "mask_filter"};
  for (bool raster : {false, true}) {
    spec.raster = raster;
    // Distinct texts per key (shadow masks and motion make the mask and
    // gradient keys differ from their siblings) so positions are checkable.
    const PipelineSpecs s = pipelines::pipeline_specs(spec, true, true, true, true);
    std::map<std::string, const PipelineKey*> by_name;
    for (const auto& [name, key] : named(s)) by_name[name] = key;
    const std::vector<PipelineKey> keys = s.keys();
    ASSERT_EQ(keys.size(), raster ? 26u : 24u);
    // Keys are compared by value, and the distinct define texts make a key in the wrong position
    // fail.
    for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(keys[i], *by_name[order[i]]) << order[i];
    if (raster) {
      EXPECT_EQ(keys[24], *s.initial_raster);
      EXPECT_EQ(keys[25], *s.initial_raster_rq);
    }
    // pipeline_keys with the same arguments must give the same list as pipeline_specs followed by
    // keys().
    EXPECT_EQ(pipelines::pipeline_keys(spec, true, true, true, true), keys);
  }
}

TEST_F(SpecEnv, TaaAlphaIsShortestDecimalAndNonFiniteFallsBack) {
  // Each float prints as its shortest decimal with no exponent: 0.05f gives 0.05, whole numbers
  // drop the point (1.0f gives 1), and 1e-7f gives 0.0000001.
  const std::pair<float, const char*> cases[] = {
      {0.05f, "0.05"}, {1.0f, "1"}, {0.1f, "0.1"}, {100.0f, "100"}, {1e-7f, "0.0000001"}, {0.3333333f, "0.3333333"},
      {-0.5f, "-0.5"}, {123456792.0f, "123456792"},
      // Whole numbers past nine digits would be integer literals beyond 32 bits.
      {1e10f, "10000000000.0"}, {-1e10f, "-10000000000.0"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(pipelines::taa_alpha_text(value), text) << value;

  // Infinities and NaN make common_defines fall back to TAA_ALPHA 0.1 and log a [config] line that
  // ends with the fallback value.
  for (float bad : {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                    std::numeric_limits<float>::quiet_NaN()}) {
    testing::internal::CaptureStderr();
    SpecConfig spec = plain_spec();
    spec.taa_alpha = bad;
    const std::string common = pipelines::common_defines(spec, false);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(common, "#define SHADOW_BIAS (0.02)\n#define TAA_ALPHA 0.1\n");
    EXPECT_EQ(err.rfind("[config] TAA_ALPHA ", 0), 0u) << err;
    EXPECT_NE(err.find("using 0.1\n"), std::string::npos) << err;
  }
}

// SHADOW_BIAS is constant arithmetic evaluated here; only the number reaches
// GLSL, as a float literal.
TEST_F(SpecEnv, ShadowBiasConstantArithmeticBecomesItsValue) {
  // Accepted texts: f and lf suffixes are dropped, leading zeros, signs and surrounding whitespace
  // go, whole results gain .0 to stay float literals (2 gives 2.0), values too small to hold
  // become 0.0, and 99999999999 prints as 1e+11.
  const std::pair<const char*, const char*> good[] = {
      {"0.05", "0.05"},      {"1e-3", "0.001"},      {"-0.5", "-0.5"},     {"+0.25", "0.25"},
      {".5", "0.5"},         {"5.", "5.0"},          {"2", "2.0"},         {"0", "0.0"},
      {"2.5E+2", "250.0"},   {"007.5", "7.5"},       {"0.1f", "0.1"},      {"1.0/64.0", "0.015625"},
      {"1.0 / 64.0", "0.015625"}, {"(1 + 2) * 0.01", "0.03"}, {"-(0.5 - 1)", "0.5"}, {"2*-0.25", "-0.5"},
      {"99999999999", "1e+11"}, {"0.5lf", "0.5"}, {"1e-50", "0.0"}, {"\t0.1 ", "0.1"}};
  for (const auto& [text, pasted] : good) {
    setenv("SHADOW_BIAS", text, 1);
    testing::internal::CaptureStderr();
    const std::string common = pipelines::common_defines(plain_spec(), false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << text;
    EXPECT_EQ(common, std::string("#define SHADOW_BIAS (") + pasted + ")\n#define TAA_ALPHA 0.1\n") << text;
  }
  // Not constant arithmetic, or not finite: the default, with one line that
  // never carries a raw line break and never grows with the value.
  const std::string deep = std::string(40, '(') + "1" + std::string(40, ')');
  // Five thousand digits followed by x: the log line has to stay under 200 bytes, so the value is
  // not echoed whole.
  const std::string long_text = std::string(5000, '1') + "x";
  // Rejected: non-finite results, hex, incomplete exponents, division by zero, overflowing
  // products, unbalanced parentheses, juxtaposed numbers, identifiers, commas, the empty string
  // and a value carrying a line break and a second define.
  for (const std::string& bad :
       {std::string("inf"), std::string("nan"), std::string("-Infinity"), std::string("1e40"), std::string("abc"),
        std::string(""), std::string("0.02)\n#define X 1"), std::string("0x10"), std::string("1e"),
        std::string("."), std::string("1/0"), std::string("1e30*1e30"), std::string("(1"), std::string("1)"),
        std::string("1 2"), std::string("1ff"), std::string("uVoxelSize"), std::string("1,0"), deep, long_text}) {
    setenv("SHADOW_BIAS", bad.c_str(), 1);
    testing::internal::CaptureStderr();
    const std::string common = pipelines::common_defines(plain_spec(), false);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(common, "#define SHADOW_BIAS (0.02)\n#define TAA_ALPHA 0.1\n") << bad;
    EXPECT_EQ(err.rfind("[config] SHADOW_BIAS ", 0), 0u) << bad;
    // Exactly one newline in stderr, so the line break inside the injected value never appears
    // raw.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << bad;
    EXPECT_LT(err.size(), 200u) << bad;
  }
}

// The extreme texts the two writers produce are ones the compiler takes.
TEST_F(SpecEnv, WrittenValuesCompile) {
  // The widest texts the two writers make, 1e+11 and -10000000000.0, are placed in a real shader
  // to check the compiler accepts both as float literals.
  setenv("SHADOW_BIAS", "99999999999", 1);
  SpecConfig spec = plain_spec();
  spec.taa_alpha = -1e10f;
  const std::string source = "#version 460\n" + pipelines::common_defines(spec, false) +
                             "layout(local_size_x = 1) in;\n"
                             "layout(std430, set = 0, binding = 1) buffer Out { float v[]; };\n"
                             "void main() { v[0] = TAA_ALPHA * SHADOW_BIAS; }\n";
  auto compiler = pipelines::make_compiler();
  EXPECT_FALSE(pipelines::compile_spirv(compiler, source, false).empty());  // a failure is fatal
  pipelines::drop_compiler(std::move(compiler));
}

TEST_F(SpecEnv, GuideDebugLineStandsOnlyInPresent) {
  // A sign and digits pass through as a 32-bit integer (+7 gives 7, -2147483648 stays); anything
  // else, including a leading space, a double sign, the empty string or a value past 32 bits,
  // gives 1.
  const std::pair<const char*, const char*> cases[] = {
      {"abc", "1"}, {"-3", "-3"}, {"+7", "7"}, {"0", "0"}, {"+-3", "1"}, {" 3", "1"}, {"", "1"},
      {"99999999999", "1"}, {"-2147483648", "-2147483648"}};
  for (const auto& [value, shown] : cases) {
    setenv("GUIDE_DEBUG", value, 1);
    const PipelineSpecs s = pipelines::pipeline_specs(plain_spec(), false, false, false, false);
    const std::string line = std::string("#define GUIDE_DEBUG ") + shown + "\n";
    // The line must be the last one of present's text: its last occurrence ends exactly where the
    // text ends.
    EXPECT_EQ(s.present.defines.size() - s.present.defines.rfind(line), line.size()) << value;
    for (const auto& [name, key] : named(s))
      if (name != "present") {
        EXPECT_EQ(key->defines.find("GUIDE_DEBUG"), std::string::npos) << name;
      }
  }
  unsetenv("GUIDE_DEBUG");
  // With GUIDE_DEBUG unset, present has no GUIDE line at all.
  EXPECT_EQ(pipelines::pipeline_specs(plain_spec(), false, false, false, false).present.defines.find("GUIDE"),
            std::string::npos);
}

// GPU fixture that clears the spec variables before each test without restoring them afterwards.
class BuildPipelinesTest : public gpu_test::GpuTest {
 protected:
  void SetUp() override {
    gpu_test::GpuTest::SetUp();
    for (const char* v : kSpecVars) unsetenv(v);
  }
};

TEST_F(BuildPipelinesTest, ResolveTakesEveryPipelineFromTheCacheByKey) {
  SpecConfig spec = plain_spec();
  // Runs with and without raster keys, with a fresh cache each time so entries don't carry over.
  for (bool raster : {true, false}) {
    spec.raster = raster;
    PipelineCache cache(device);
    const PipelineSpecs specs = pipelines::pipeline_specs(spec, true, false, false, false);
    // A distinct tiny pipeline for every key but the tone map, which is a
    // complete source and compiles for real.
    std::map<std::string, std::shared_ptr<gpu::ComputePipeline>> by_name;
    for (const auto& [name, key] : named(specs)) {
      if (name == "rr_tonemap") continue;
      // Each key gets its own pipeline object, so a slot holding another key's pipeline shows up
      // as a pointer mismatch.
      auto p = render_test::compute_pipeline(device, "#version 450\nlayout(local_size_x = 1) in;\nvoid main() {}\n");
      cache.insert_compiled(*key, p);
      by_name[name] = p;
    }
    // Same arguments as pipeline_specs above, so build_pipelines looks up the keys just inserted.
    const PipelineSet set = pipelines::build_pipelines(cache, spec, true, false, false, false);
    const std::map<std::string, std::shared_ptr<gpu::ComputePipeline>> got = {
        {"initial", set.initial},         {"initial_rq", set.initial_rq},       {"shade", set.shade},
        {"shade_rq", set.shade_rq},       {"temporal", set.temporal},           {"atrous", set.atrous},
        {"denoise_down", set.denoise_down}, {"denoise_blur", set.denoise_blur}, {"denoise_up", set.denoise_up},
        {"present", set.present},         {"gradient", set.gradient},           {"photon", set.photon},
        {"photon_rq", set.photon_rq},     {"photon_resolve", set.photon_resolve}, {"gi_update", set.gi_update},
        {"gi_update_rq", set.gi_update_rq}, {"gi_prefilter", set.gi_prefilter}, {"ae_hist", set.ae_hist},
        {"ae_hist_rr", set.ae_hist_rr},   {"ae_adapt", set.ae_adapt},           {"mask_trace", set.mask_trace},
        {"mask_trace_rq", set.mask_trace_rq}, {"mask_filter", set.mask_filter},
        {"initial_raster", set.initial_raster}, {"initial_raster_rq", set.initial_raster_rq}};
    for (const auto& [name, pipeline] : got) {
      // Without raster, both raster slots stay null.
      if (!raster && name.starts_with("initial_raster")) {
        EXPECT_EQ(pipeline, nullptr) << name;
        continue;
      }
      EXPECT_EQ(pipeline, by_name.at(name)) << name;
    }
    // The tone map was compiled on the miss: its layout has the two images
    // and the 12-byte push block.
    ASSERT_NE(set.rr_tonemap, nullptr);
    // The tone map missed the cache, was compiled and is now stored under its key.
    EXPECT_TRUE(cache.contains(specs.rr_tonemap));
    EXPECT_EQ(set.rr_tonemap->push_constant_size(), 12u);
    ASSERT_NE(set.rr_tonemap->set_layout(0), nullptr);
    EXPECT_EQ(set.rr_tonemap->set_layout(0)->bindings().size(), 2u);
  }
}

TEST_F(BuildPipelinesTest, PluginBuildsTheSet) {
  RenderApp app = RenderApp::create(device, {8, 4, 8}, {0, 0, 0}, {}, 8, 8);
  PipelinesPlugin plugin;
  plugin.spec = plain_spec();
  plugin.spec.taa_alpha = 0.25f;
  testing::internal::CaptureStderr();
  app.add_plugins(plugin);
  // With a valid taa_alpha and no spec variables set, adding the plugin logs nothing.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(app.world.contains_resource<PipelineCache>());
  // The plugin stores its spec as a world resource next to the cache and the built set.
  EXPECT_EQ(app.world.resource<SpecConfig>(), plugin.spec);
  EXPECT_TRUE(app.world.contains_resource<PipelineSet>());
}

}  // namespace
