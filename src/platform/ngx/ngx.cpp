/*
 * Names the NGX result and perf-quality values for messages and supplies the Api the program
 * links, which reports PlatformError from every entry point. Both name functions return "Unknown"
 * for values outside their enumerators. Unavailable ignores its inputs, but it sets any non-null
 * out-pointer for parameters or features to nullptr, so a caller reading the pointer after a
 * failed call sees null rather than an unset value.
 */
#include "platform/ngx/ngx.hpp"

namespace ngx {

const char* result_name(Result r) {
  switch (r) {
    case Result::Success: return "Success";
    case Result::Fail: return "Fail";
    case Result::FeatureNotSupported: return "FeatureNotSupported";
    case Result::PlatformError: return "PlatformError";
    case Result::NotInitialized: return "NotInitialized";
    case Result::InvalidParameter: return "InvalidParameter";
    case Result::UnableToInitializeFeature: return "UnableToInitializeFeature";
    case Result::UnableToWriteToAppDataPath: return "UnableToWriteToAppDataPath";
    case Result::OutOfGpuMemory: return "OutOfGpuMemory";
  }
  // Reached only by a value cast from an integer outside the named enumerators, since the switch
  // covers them all.
  return "Unknown";
}

const char* perf_quality_name(PerfQuality q) {
  switch (q) {
    case PerfQuality::MaxPerf: return "MaxPerf";
    case PerfQuality::Balanced: return "Balanced";
    case PerfQuality::MaxQuality: return "MaxQuality";
    case PerfQuality::UltraPerformance: return "UltraPerformance";
    case PerfQuality::UltraQuality: return "UltraQuality";
    // The name differs from the enumerator's spelling.
    case PerfQuality::Dlaa: return "DLAA";
  }
  return "Unknown";
}

namespace {

// Stands where the vendor's library would be loaded: it is not shipped, so
// the run time is reported as absent at the first call and at every other.
class Unavailable final : public Api {
 public:
  Result init(const InitInfo&) override { return Result::PlatformError; }
  Result get_capability_parameters(Parameters** out) override {
    // Writes only through a non-null pointer, so callers may pass null.
    if (out) *out = nullptr;
    return Result::PlatformError;
  }
  Result set_ui(Parameters*, std::string_view, std::uint32_t) override { return Result::PlatformError; }
  Result get_i(Parameters*, std::string_view, std::int32_t*) override { return Result::PlatformError; }
  Result get_optimal_settings(Parameters*, std::uint32_t, std::uint32_t, PerfQuality, OptimalSettings*) override {
    return Result::PlatformError;
  }
  Result create_dlss(VkCommandBuffer, std::uint32_t, std::uint32_t, Handle** out, Parameters*,
                     const SrCreateParams&) override {
    if (out) *out = nullptr;
    return Result::PlatformError;
  }
  Result create_dlssd(VkDevice, VkCommandBuffer, std::uint32_t, std::uint32_t, Handle** out, Parameters*,
                      const RrCreateParams&) override {
    if (out) *out = nullptr;
    return Result::PlatformError;
  }
  Result evaluate_dlss(VkCommandBuffer, Handle*, Parameters*, const SrEvalParams&) override {
    return Result::PlatformError;
  }
  Result evaluate_dlssd(VkCommandBuffer, Handle*, Parameters*, const RrEvalParams&) override {
    return Result::PlatformError;
  }
  Result release_feature(Handle*) override { return Result::PlatformError; }
  Result destroy_parameters(Parameters*) override { return Result::PlatformError; }
  Result shutdown(VkDevice) override { return Result::PlatformError; }
};

}  // namespace

// A new instance per call; it keeps no state, so instances are interchangeable.
std::shared_ptr<Api> unavailable() { return std::make_shared<Unavailable>(); }

}  // namespace ngx
