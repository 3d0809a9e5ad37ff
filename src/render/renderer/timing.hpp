// The GPU timing record: a timestamp query pool of kMaxTimestamps queries, the
// tick period and valid-bit mask, the per-label moving averages and what the
// last submitted frame wrote. Present in the render world only while GPU
// timing is on; the dispatch recorder writes one stamp per dispatch into it
// (graph::ts_write) and the frame submit hands the frame's labels on.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/gpu/gpu.hpp"

namespace kelvo_render {

inline constexpr std::uint32_t kMaxTimestamps = 48;

struct Timing {
  std::shared_ptr<gpu::QueryPool> pool;
  float period_ns = 1.0f;
  std::uint64_t valid_mask = ~std::uint64_t{0};
  std::map<std::string, double> ema;
  std::vector<std::string> order;
  // The labels and the stamp count of the last submitted frame.
  std::optional<std::pair<std::vector<std::string>, std::uint32_t>> pending;
};

}  // namespace kelvo_render
