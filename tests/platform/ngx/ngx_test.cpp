// The NGX implementation the program links: without the vendor library every
// entry point reports the run time absent and hands out nothing.
#include <gtest/gtest.h>

#include <functional>

#include "platform/ngx/ngx.hpp"

namespace {

TEST(NgxUnavailable, EveryEntryPointReportsPlatformError) {
  const std::shared_ptr<ngx::Api> api = ngx::unavailable();
  // The out-parameters start as non-null junk addresses, so the checks after the loop show that
  // the implementation wrote null into them rather than leaving them untouched.
  auto* const junk_params = reinterpret_cast<ngx::Parameters*>(0x10);
  auto* const junk_handle = reinterpret_cast<ngx::Handle*>(0x20);
  ngx::Parameters* params = junk_params;
  ngx::Handle* handle = junk_handle;
  std::int32_t i = 0;
  ngx::OptimalSettings opt;
  // Each entry pairs a name for the failure message with a call. The lambdas capture by reference,
  // so writes to params, handle, i and opt are visible after the loop.
  const std::pair<const char*, std::function<ngx::Result()>> calls[] = {
      {"init", [&] { return api->init({}); }},
      {"get_capability_parameters", [&] { return api->get_capability_parameters(&params); }},
      {"set_ui", [&] { return api->set_ui(nullptr, "x", 1); }},
      {"get_i", [&] { return api->get_i(nullptr, "x", &i); }},
      {"get_optimal_settings",
       [&] { return api->get_optimal_settings(nullptr, 8, 8, ngx::PerfQuality::MaxQuality, &opt); }},
      {"create_dlss", [&] { return api->create_dlss(VK_NULL_HANDLE, 1, 1, &handle, nullptr, {}); }},
      {"create_dlssd", [&] {
         // create_dlss has already been given the chance to null handle, so it is set back to junk
         // here. This lets the final check also cover create_dlssd writing null.
         handle = junk_handle;
         return api->create_dlssd(VK_NULL_HANDLE, VK_NULL_HANDLE, 1, 1, &handle, nullptr, {});
       }},
      {"evaluate_dlss", [&] { return api->evaluate_dlss(VK_NULL_HANDLE, nullptr, nullptr, {}); }},
      {"evaluate_dlssd", [&] { return api->evaluate_dlssd(VK_NULL_HANDLE, nullptr, nullptr, {}); }},
      {"release_feature", [&] { return api->release_feature(nullptr); }},
      {"destroy_parameters", [&] { return api->destroy_parameters(nullptr); }},
      {"shutdown", [&] { return api->shutdown(VK_NULL_HANDLE); }},
  };
  // Each entry point must return PlatformError whatever its arguments, including null and
  // VK_NULL_HANDLE.
  for (const auto& [name, call] : calls) {
    EXPECT_EQ(call(), ngx::Result::PlatformError) << name;
  }
  // Both handing-out calls leave their output null, so a caller that ignores the result still gets
  // nothing.
  EXPECT_EQ(params, nullptr);
  EXPECT_EQ(handle, nullptr);
}

// Results and qualities map to fixed display names, and succeeded() is true for Success and false
// for Fail.
TEST(NgxNames, ResultsAndPerfQualities) {
  EXPECT_STREQ(ngx::result_name(ngx::Result::Success), "Success");
  EXPECT_STREQ(ngx::result_name(ngx::Result::PlatformError), "PlatformError");
  EXPECT_TRUE(ngx::succeeded(ngx::Result::Success));
  EXPECT_FALSE(ngx::succeeded(ngx::Result::Fail));
  EXPECT_STREQ(ngx::perf_quality_name(ngx::PerfQuality::Dlaa), "DLAA");
  EXPECT_STREQ(ngx::perf_quality_name(ngx::PerfQuality::MaxQuality), "MaxQuality");
}

}  // namespace
