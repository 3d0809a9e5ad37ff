// The shadow-mask settings from the environment: the blend weight of the
// mask history is used unclamped, but a value that is not a finite number
// would turn every masked light into NaN, so it falls back with a line.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/env.hpp"

namespace {

namespace env = kelvo::env;

env::Lookup from(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(EnvMasks, NonFiniteMaskAlphaFallsBackWithConfigLine) {
  struct Case {
    std::string value;
    float want;
    bool line;
  };
  const std::vector<Case> cases = {
      {"nan", 0.2f, true}, {"inf", 0.2f, true},  {"-inf", 0.2f, true},
      {"1", 1.0f, false},  {"0.5", 0.5f, false}, {"x", 0.2f, false},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    const float got = env::render_config(from({{"MASK_ALPHA", c.value}})).mask.mask_alpha;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.want) << c.value;
    EXPECT_EQ(err.find("[config] MASK_ALPHA=") != std::string::npos, c.line) << c.value << ": " << err;
  }
}

}  // namespace
