// Which compute pipelines the renderer keeps and how each is specialised: one
// `PipelineKey` per pipeline (`PipelineSpecs`), whose define text follows from
// the pipeline-shaping settings, the shadow-mask and irradiance-prefilter
// switches, the live DLSS feature and a few environment variables
// (NO_JITTER, TRACE_PARITY, SHADOW_BIAS, SHADOW_DEBUG, GUIDE_DEBUG, read at
// every call so a changed environment lands at the next rebuild). Every key's
// define text is a common block followed by the key's own lines; the order of
// the lines is part of the key. `PipelineSet` is the live set every graph node
// dispatches from; it is only ever replaced whole.
//
// Two values are written into GLSL text: TAA_ALPHA and SHADOW_BIAS. Both are
// written as numbers the compiler always takes; SHADOW_BIAS may be given as
// constant arithmetic, which is evaluated here, and anything else falls back
// to the default with a "[config]" line, so no setting can inject source text.
//
// Built at start-up by PipelinesPlugin and again by the live respecialisation
// whenever the shaping settings change. Main thread (the cache is a render
// world resource); the pure spec functions may run anywhere.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/render_config.hpp"
#include "platform/gpu/gpu.hpp"
#include "render/renderer/pipeline_cache.hpp"
#include "render/renderer/pipeline_key.hpp"

namespace kelvo_render {

// What the pipelines and screen resources are to be built for.
struct SpecTarget {
  kelvo_core::SpecConfig spec;
  kelvo_core::DlssMode dlss_mode = kelvo_core::DlssMode::Off;
  bool shadow_masks = false;
  kelvo_core::MaskRes mask_res = kelvo_core::MaskRes::Auto;
  bool operator==(const SpecTarget&) const = default;
};

using PipelineHandle = std::shared_ptr<gpu::ComputePipeline>;

// The live compute pipelines. The two raster entries are null unless the
// raster front-end is on.
struct PipelineSet {
  PipelineHandle initial, initial_rq;
  PipelineHandle initial_raster, initial_raster_rq;
  PipelineHandle shade, shade_rq;
  PipelineHandle temporal, atrous;
  PipelineHandle denoise_down, denoise_blur, denoise_up;
  PipelineHandle present, rr_tonemap, gradient;
  PipelineHandle photon, photon_rq, photon_resolve;
  PipelineHandle gi_update, gi_update_rq, gi_prefilter;
  PipelineHandle ae_hist, ae_hist_rr, ae_adapt;
  PipelineHandle mask_trace, mask_trace_rq, mask_filter;
};

// One key per pipeline of the set (same names). Short-lived: rebuilt from the
// current settings whenever needed, never stored.
struct PipelineSpecs {
  PipelineKey initial, initial_rq;
  std::optional<PipelineKey> initial_raster, initial_raster_rq;  // only with `raster`
  PipelineKey shade, shade_rq;
  PipelineKey denoise_down, denoise_blur, denoise_up;
  PipelineKey temporal, atrous, present, rr_tonemap, gradient;
  PipelineKey photon, photon_rq, photon_resolve;
  PipelineKey gi_update, gi_update_rq, gi_prefilter;
  PipelineKey ae_hist, ae_hist_rr, ae_adapt;
  PipelineKey mask_trace, mask_trace_rq, mask_filter;

  // Every key `resolve` needs: initial, initial_rq, shade, shade_rq, temporal,
  // atrous, denoise_down, denoise_blur, denoise_up, present, rr_tonemap,
  // gradient, photon, photon_rq, photon_resolve, gi_update, gi_update_rq,
  // gi_prefilter, ae_hist, ae_hist_rr, ae_adapt, mask_trace, mask_trace_rq,
  // mask_filter, then the two raster keys when present.
  std::vector<PipelineKey> keys() const;

  // Specialises every key through the cache, in the set's field order (the
  // raster keys right after initial_rq). A key not yet cached is compiled on
  // the calling thread; a compile error is fatal.
  static PipelineSet resolve(PipelineSpecs specs, PipelineCache& cache);
};

namespace pipelines {

// The complete source of the ray-reconstruction tone map (a standalone key:
// no shared header, no common define block).
extern const char* const kRrTonemapSource;

// The define texts of every pipeline. `dlss_on`: a DLSS feature exists;
// `dlss_rr`: it is Ray Reconstruction. Reads the environment on every call.
PipelineSpecs pipeline_specs(const kelvo_core::SpecConfig& spec, bool gi_prefilter, bool shadow_masks, bool dlss_on,
                             bool dlss_rr);

// pipeline_specs(...).keys().
std::vector<PipelineKey> pipeline_keys(const kelvo_core::SpecConfig& spec, bool gi_prefilter, bool shadow_masks,
                                       bool dlss_on, bool dlss_rr);

// pipeline_specs, then resolve into a new set.
PipelineSet build_pipelines(PipelineCache& cache, const kelvo_core::SpecConfig& spec, bool gi_prefilter,
                            bool shadow_masks, bool dlss_on, bool dlss_rr);

// The common define block that leads every key but rr_tonemap.
std::string common_defines(const kelvo_core::SpecConfig& spec, bool dlss_on);

// `value` as the shortest decimal text that reads back as the same float, no
// exponent, no fractional part when whole ("1", "0.1", "0.05") unless the
// whole number has ten digits or more ("10000000000.0": as an integer literal
// it would not fit). Only for finite values.
std::string float_text(float value);

// The TAA_ALPHA text: float_text of a finite alpha; otherwise the default
// 0.1 with a "[config]" line.
std::string taa_alpha_text(float alpha);

// The SHADOW_BIAS text: the value of the variable's constant arithmetic
// (constant_expr::evaluate) as a float literal; "0.02" when unset, and
// "0.02" with a "[config]" line (the value shown escaped and cut short) when
// it is anything else.
std::string shadow_bias_text(const std::optional<std::string>& value);

// GUIDE_DEBUG's value: a whole signed 32-bit integer (optional sign, no
// blanks), otherwise 1.
int guide_debug_value(const std::string& value);

}  // namespace pipelines
}  // namespace kelvo_render
