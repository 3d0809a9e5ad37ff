/*
 * Builds the define text of every compute pipeline the renderer keeps, from the shaping settings,
 * switches and environment, and turns the keys into live pipelines through the cache.
 * pipeline_specs forms each key as the common block plus its own lines; keys lists them, and
 * resolve specialises them one by one into a PipelineSet. The two numbers pasted into GLSL go
 * through float_text, taa_alpha_text and shadow_bias_text, which fall back to defaults with a
 * [config] message. The helpers def, defs and when build the define lines.
 */
#include "render/renderer/pipeline_specs.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <system_error>
#include <utility>

#include "render/renderer/constant_expr.hpp"
#include "render/renderer/env_vars.hpp"
#include "render/renderer/glsl_pieces.hpp"

namespace kelvo_render {

std::vector<PipelineKey> PipelineSpecs::keys() const {
  std::vector<PipelineKey> out{initial,   initial_rq,     shade,        shade_rq,   temporal,       atrous,
                               denoise_down, denoise_blur, denoise_up, present,    rr_tonemap,     gradient,
                               photon,    photon_rq,      photon_resolve, gi_update, gi_update_rq, gi_prefilter,
                               ae_hist,   ae_hist_rr,     ae_adapt,     mask_trace, mask_trace_rq, mask_filter};
  // Raster keys are appended only when pipeline_specs set them, that is with spec.raster on.
  if (initial_raster) out.push_back(*initial_raster);
  if (initial_raster_rq) out.push_back(*initial_raster_rq);
  return out;
}

// Takes the specs by value so each key can be moved into the cache; s is spent afterwards. Equal
// keys resolve to the same shared pipeline, because the second lookup hits the entry the first one
// stored.
PipelineSet PipelineSpecs::resolve(PipelineSpecs s, PipelineCache& cache) {
  PipelineSet set;
  set.initial = cache.specialize(std::move(s.initial));
  set.initial_rq = cache.specialize(std::move(s.initial_rq));
  if (s.initial_raster) set.initial_raster = cache.specialize(std::move(*s.initial_raster));
  if (s.initial_raster_rq) set.initial_raster_rq = cache.specialize(std::move(*s.initial_raster_rq));
  set.shade = cache.specialize(std::move(s.shade));
  set.shade_rq = cache.specialize(std::move(s.shade_rq));
  set.temporal = cache.specialize(std::move(s.temporal));
  set.atrous = cache.specialize(std::move(s.atrous));
  set.denoise_down = cache.specialize(std::move(s.denoise_down));
  set.denoise_blur = cache.specialize(std::move(s.denoise_blur));
  set.denoise_up = cache.specialize(std::move(s.denoise_up));
  set.present = cache.specialize(std::move(s.present));
  set.rr_tonemap = cache.specialize(std::move(s.rr_tonemap));
  set.gradient = cache.specialize(std::move(s.gradient));
  set.photon = cache.specialize(std::move(s.photon));
  set.photon_rq = cache.specialize(std::move(s.photon_rq));
  set.photon_resolve = cache.specialize(std::move(s.photon_resolve));
  set.gi_update = cache.specialize(std::move(s.gi_update));
  set.gi_update_rq = cache.specialize(std::move(s.gi_update_rq));
  set.gi_prefilter = cache.specialize(std::move(s.gi_prefilter));
  set.ae_hist = cache.specialize(std::move(s.ae_hist));
  set.ae_hist_rr = cache.specialize(std::move(s.ae_hist_rr));
  set.ae_adapt = cache.specialize(std::move(s.ae_adapt));
  set.mask_trace = cache.specialize(std::move(s.mask_trace));
  set.mask_trace_rq = cache.specialize(std::move(s.mask_trace_rq));
  set.mask_filter = cache.specialize(std::move(s.mask_filter));
  return set;
}

namespace pipelines {

// Used as the whole source of a Standalone key, so none of the common defines such as TAA_ALPHA or
// SHADOW_BIAS reach it and its text is compiled exactly as written.
const char* const kRrTonemapSource = R"(#version 460
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;
layout(set = 0, binding = 0, rgba16f) uniform readonly image2D hdrIn;
layout(set = 0, binding = 1, rgba8) uniform writeonly image2D ldrOut;
layout(push_constant) uniform RrTonemapPc {
  ivec2 res;
  float exposure;
};

void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  if (p.x >= res.x || p.y >= res.y) return;
  vec3 c = imageLoad(hdrIn, p).rgb * exposure;
  // AgX: inset, log encoding, contrast curve, outset.
  const mat3 inset = mat3(vec3(0.842479062253094, 0.0423282422610123, 0.0423756549057051),
                          vec3(0.0784335999999992, 0.878468636469772, 0.0784336),
                          vec3(0.0784336, 0.0784336, 0.879142973793104));
  c = inset * c;
  c = clamp(log2(c), -12.47393, 4.026069);
  c = (c - (-12.47393)) / (4.026069 - (-12.47393));
  vec3 x2 = c * c;
  vec3 x4 = x2 * x2;
  c = 15.5 * x4 * x2 - 40.14 * x4 * c + 31.96 * x4 - 6.868 * x2 * c + 0.4298 * x2 + 0.1191 * c - 0.00232;
  const mat3 outset = mat3(vec3(1.19687900512017, -0.0528968517574562, -0.0529716355144438),
                           vec3(-0.0980208811401368, 1.15190312990417, -0.0980434501171241),
                           vec3(-0.0990297440797205, -0.0989611768448433, 1.15107367264116));
  c = outset * c;
  imageStore(ldrOut, p, vec4(clamp(c, 0.0, 1.0), 1.0));
}
)";

namespace {

// Used when spec.taa_alpha is not finite.
constexpr float kDefaultTaaAlpha = 0.1f;
// Kept as text because it is pasted directly; it is also the fallback for a SHADOW_BIAS that is
// unset or fails to evaluate.
constexpr std::string_view kDefaultShadowBias = "0.02";
// Appended right after the common block in each ray-query key; it still comes before the local
// size, header and body, because all define text does.
constexpr std::string_view kRayQuery = "#extension GL_EXT_ray_query : require\n";

// Printable form of an environment value for a one-line message, cut
// short when long.
std::string shown(std::string_view s) {
  // The cut happens before escaping, so at most 64 source bytes are shown plus "..."; escapes can
  // make the shown text longer than 64 characters.
  constexpr std::size_t kMaxShown = 64;
  const bool cut = s.size() > kMaxShown;
  if (cut) s = s.substr(0, kMaxShown);
  std::string out;
  for (unsigned char c : s) {
    // The backslash is doubled so the \xNN and \n escapes below cannot be confused with a literal
    // backslash in the value.
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else {
      // Five bytes hold \x, two hex digits and the terminator; an unsigned char never needs more
      // than two digits.
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  if (cut) out += "...";
  return out;
}

// Example: def("D_GRAD") gives "#define D_GRAD\n".
std::string def(std::string_view name) {
  std::string out = "#define ";
  out += name;
  out += '\n';
  return out;
}

std::string defs(std::initializer_list<std::string_view> names) {
  std::string out;
  for (std::string_view n : names) out += def(n);
  return out;
}

// Returns an empty string when false, so a disabled flag simply leaves out its line; keys that
// differ only in that flag differ only by the missing line.
std::string when(bool condition, std::string_view name) { return condition ? def(name) : std::string(); }

}  // namespace

std::string float_text(float value) {
  // The widest float in fixed notation has 39 integer digits, well within.
  std::array<char, 128> buf{};
  // Fixed format with no precision gives the shortest text that round-trips, for example 0.1f
  // gives "0.1" and 1e10f gives "10000000000".
  const auto result = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
  std::string out(buf.data(), result.ptr);
  // A whole number of ten digits or more would be an integer literal beyond
  // 32 bits, which the compiler refuses; as a float literal it is fine.
  const std::size_t digits = out.size() - (out[0] == '-' ? 1 : 0);
  if (out.find('.') == std::string::npos && digits > 9) out += ".0";
  return out;
}

std::string taa_alpha_text(float alpha) {
  // NaN and infinities fall back to the default; the message still prints the bad value through
  // float_text, which shows it as to_chars renders inf or nan.
  if (std::isfinite(alpha)) return float_text(alpha);
  std::fprintf(stderr, "[config] TAA_ALPHA %s is not a finite number; using %s\n", float_text(alpha).c_str(),
               float_text(kDefaultTaaAlpha).c_str());
  return float_text(kDefaultTaaAlpha);
}

std::string shadow_bias_text(const std::optional<std::string>& value) {
  // An unset variable gives the default silently; only a set but unusable value prints a message.
  if (!value) return std::string(kDefaultShadowBias);
  // Only the evaluated number is pasted, never the user's text.
  if (const std::optional<float> bias = constant_expr::evaluate(*value)) return constant_expr::float_literal(*bias);
  std::fprintf(stderr,
               "[config] SHADOW_BIAS \"%s\" is not a finite constant (numbers, + - * /, parentheses); using %.*s\n",
               shown(*value).c_str(), static_cast<int>(kDefaultShadowBias.size()), kDefaultShadowBias.data());
  return std::string(kDefaultShadowBias);
}

int guide_debug_value(const std::string& value) {
  std::string_view s = value;
  // Examples: "+7" gives 7 and "-3" gives -3; "++1", "+-1", "", "2x", " 5" and any value outside
  // int range give 1.
  const bool plus = !s.empty() && s[0] == '+';
  if (plus) s.remove_prefix(1);  // from_chars takes '-' but not '+'
  if (s.empty() || s[0] == '+' || (plus && s[0] == '-')) return 1;
  int n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n, 10);
  if (ec != std::errc{} || end != s.data() + s.size()) return 1;
  return n;
}

std::string common_defines(const kelvo_core::SpecConfig& spec, bool dlss_on) {
  std::string out;
  // The order of these lines is part of every key, so reordering them makes new keys and forces
  // every pipeline to compile again even with equal settings.
  out += when(spec.no_skip, "NO_SKIP");
  out += when(env_vars::presence("NO_JITTER"), "NO_JITTER");
  out += when(env_vars::presence("TRACE_PARITY"), "TRACE_PARITY");
  // The parentheses keep a negative literal a single operand wherever the macro is expanded.
  out += "#define SHADOW_BIAS (" + shadow_bias_text(env_vars::text("SHADOW_BIAS")) + ")\n";
  out += when(env_vars::presence("SHADOW_DEBUG"), "SHADOW_DEBUG");
  out += when(spec.gbuf_oct, "GBUF_OCT");
  out += "#define TAA_ALPHA " + taa_alpha_text(spec.taa_alpha) + "\n";
  out += when(spec.taa_noclamp, "TAA_NOCLAMP");
  out += when(dlss_on, "DLSS_UPSCALE");
  return out;
}

PipelineSpecs pipeline_specs(const kelvo_core::SpecConfig& spec, bool gi_prefilter, bool shadow_masks, bool dlss_on,
                             bool dlss_rr) {
  // Computed once and prepended to each key by the key lambda below, so every key that is not
  // Standalone begins with identical bytes.
  const std::string common = common_defines(spec, dlss_on);

  // DLSS turns motion vectors on whatever spec.motion_vec says.
  const std::string motion = when(dlss_on || spec.motion_vec, "MOTION_VEC");
  const std::string dlss_mv = when(dlss_on, "DLSS_MV");
  const std::string rr_depth = when(dlss_rr, "RR_LINEAR_DEPTH");
  const std::string dlss_rr_line = when(dlss_rr, "DLSS_RR");
  const std::string sw_shadow = when(spec.shadow_sw, "SHADOW_SW");
  const std::string smask = when(shadow_masks, "D_SMASK");
  // STBN is unconditional, and only the two shade keys take it.
  const std::string stbn = def("STBN");
  const std::string gif = when(gi_prefilter, "D_GIF");
  std::string guide;
  // Any value gives a define, and a value that does not parse becomes 1; for example "on" gives
  // #define GUIDE_DEBUG 1.
  if (const std::optional<std::string> g = env_vars::text("GUIDE_DEBUG"))
    guide = "#define GUIDE_DEBUG " + std::to_string(guide_debug_value(*g)) + "\n";
  const std::string rq(kRayQuery);
  const std::string rr_guides = defs({"D_GMOD", "D_RRN", "D_RRD", "D_RRF"});
  const std::string rq_trace = defs({"D_TLAS", "TRACE_RQ"});

  auto key = [&common](PassBody body, const std::string& own) { return PipelineKey(body, common + own); };

  PipelineSpecs s;
  s.initial = key(PassBody::Initial, rr_guides + motion + dlss_mv + rr_depth + gif);
  // The ray-query variant puts the extension line first, adds D_TLAS and TRACE_RQ, and adds
  // SHADOW_SW when it is set; TRACE_RQ is what makes perf_opt false for this key.
  s.initial_rq = key(PassBody::Initial, rq + rr_guides + rq_trace + sw_shadow + motion + dlss_mv + rr_depth + gif);
  if (spec.raster) {
    s.initial_raster = key(PassBody::Initial, def("RASTER") + rr_guides + motion + dlss_mv + rr_depth + gif);
    s.initial_raster_rq = key(PassBody::Initial, rq + def("RASTER") + rr_guides + rq_trace + sw_shadow + motion +
                                                     dlss_mv + rr_depth + gif);
  }
  const std::string shade_head = defs({"D_RAW", "D_GMOD", "D_GRAD", "D_DEMOD", "D_PHOTON"});
  s.shade = key(PassBody::Shade, shade_head + stbn + smask + gif);
  s.shade_rq = key(PassBody::Shade, rq + shade_head + rq_trace + stbn + sw_shadow + smask + gif);
  s.temporal = key(PassBody::SvgfTemporal, defs({"D_RAW", "D_COL4", "D_SVH", "D_GRAD"}) + motion);
  s.gradient = key(PassBody::Gradient, def("D_GRAD") + motion);
  s.photon = key(PassBody::Photon, def("D_PHOTON"));
  s.photon_rq = key(PassBody::Photon, rq + def("D_PHOTON") + rq_trace);
  s.photon_resolve = key(PassBody::PhotonResolve, def("D_PHOTON"));
  // gi_update has no lines of its own, so its define text is exactly the common block.
  s.gi_update = key(PassBody::GiUpdate, "");
  s.gi_update_rq = key(PassBody::GiUpdate, rq + rq_trace + sw_shadow);
  s.gi_prefilter = key(PassBody::GiPrefilter, def("D_GIF"));
  s.atrous = key(PassBody::Atrous, defs({"D_COL4", "D_SVH"}));
  const std::string half = defs({"D_HDENOISE", "D_COL4"});
  s.denoise_down = key(PassBody::DenoiseDown, half);
  s.denoise_blur = key(PassBody::DenoiseBlur, half);
  s.denoise_up = key(PassBody::DenoiseUp, half);
  s.mask_trace = key(PassBody::ShadowMask, def("D_SMASK") + motion);
  s.mask_trace_rq = key(PassBody::ShadowMask, rq + def("D_SMASK") + rq_trace + motion + sw_shadow);
  s.mask_filter = key(PassBody::ShadowFilter, def("D_SMASK"));
  s.present = key(PassBody::Present,
                  defs({"D_RAW", "D_COL4", "D_DEMOD", "D_TAA", "D_GMOD", "D_AEXP"}) + dlss_rr_line + guide);
  s.ae_hist = key(PassBody::AutoexposeHist, defs({"D_RAW", "D_COL4", "D_DEMOD", "D_AEHIST"}));
  s.ae_hist_rr = key(PassBody::AutoexposeHist, defs({"D_AEHIST", "D_AEHIST_RR"}));
  s.ae_adapt = key(PassBody::AutoexposeAdapt, defs({"D_AEHIST", "D_AEXP"}));
  // Built without the key lambda, so no common block is prepended.
  s.rr_tonemap = PipelineKey(PassBody::Standalone, kRrTonemapSource);
  return s;
}

std::vector<PipelineKey> pipeline_keys(const kelvo_core::SpecConfig& spec, bool gi_prefilter, bool shadow_masks,
                                       bool dlss_on, bool dlss_rr) {
  return pipeline_specs(spec, gi_prefilter, shadow_masks, dlss_on, dlss_rr).keys();
}

PipelineSet build_pipelines(PipelineCache& cache, const kelvo_core::SpecConfig& spec, bool gi_prefilter,
                            bool shadow_masks, bool dlss_on, bool dlss_rr) {
  // Calling this again with the same settings and environment yields only cache hits, because the
  // keys come out byte-identical.
  return PipelineSpecs::resolve(pipeline_specs(spec, gi_prefilter, shadow_masks, dlss_on, dlss_rr), cache);
}

}  // namespace pipelines
}  // namespace kelvo_render
