// The one way a broken invariant or a failed set-up step ends the process:
// a single line naming the step on stderr, then abort without unwinding.
// Used by every layer, so it depends on nothing but the standard library.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace kelvo {

[[noreturn]] inline void fatal(std::string_view step) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(step.size()), step.data());
  std::fflush(stderr);
  std::abort();
}

// "step: detail", for failures whose cause is worth naming (a Vulkan result,
// a compiler log, a missing type).
[[noreturn]] inline void fatal(std::string_view step, std::string_view detail) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(step.size()), step.data(),
               static_cast<int>(detail.size()), detail.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace kelvo
