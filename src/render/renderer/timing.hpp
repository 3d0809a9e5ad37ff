// The GPU timing record: a timestamp query pool of kMaxTimestamps queries, the
// tick period and valid-bit mask, the per-label moving averages and what the
// last submitted frame wrote. Present in the render world only while GPU
// timing is on; the dispatch recorder writes one stamp per dispatch into it
// (graph::ts_write) and the frame submit hands the frame's labels on.
//
// Each frame opens with a "start" stamp (timing::sys_ts_begin); the next
// frame's Extract waits for the stamps (timing::sys_read_prev), charges each
// interval to the label of the stamp that closes it, folds the per-label sums
// into moving averages and, every 100th frame, prints a table of them on
// standard error. The arithmetic lives in free functions so it can be checked
// without a device. Main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ecs/system.hpp"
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

  // The pool (fatal when it cannot be made), the device's tick period and
  // the valid-bit mask of the queue's family; prints the "[GPU_TIMING] on"
  // line. A family with no valid timestamp bits writes no timestamps at all:
  // then nothing, and a "[GPU_TIMING] unavailable" line instead, and the
  // renderer runs without timing rather than read meaningless stamps.
  static std::optional<Timing> create(const std::shared_ptr<gpu::Device>& device);
  // The same with the family's valid-bit count given.
  static std::optional<Timing> create(const std::shared_ptr<gpu::Device>& device, std::uint32_t valid_bits);

  // Waits for the first `count` stamps of the pool (a failed read is fatal),
  // then folds them in as `absorb` does and prints its report, if any. Fewer
  // than two stamps hold no interval and leave everything as it was.
  void read(std::uint32_t frame, const std::vector<std::string>& labels, std::uint32_t count);

  // Folds one frame's raw stamps (stamp i labelled labels[i]) into `ema` and
  // `order`; returns the report text when `frame` is a report frame.
  std::optional<std::string> absorb(std::uint32_t frame, const std::vector<std::uint64_t>& stamps,
                                    const std::vector<std::string>& labels);
};

namespace timing {

// The mask of a counter with `bits` valid bits (1 to 64; more mean 64).
std::uint64_t valid_mask(std::uint32_t bits);

// Milliseconds between two raw stamps. The difference is taken before the
// mask so that a counter that wrapped past its valid bits between the two
// still yields the short forward interval.
double interval_ms(std::uint64_t earlier, std::uint64_t later, std::uint64_t mask, float period_ns);

// Per-label sums of one frame, in order of first appearance: interval i
// (stamp i-1 to stamp i) is charged to labels[i]. Stamps without a label are
// ignored.
std::vector<std::pair<std::string, double>> frame_sums(const std::vector<std::uint64_t>& stamps,
                                                       const std::vector<std::string>& labels, std::uint64_t mask,
                                                       float period_ns);

// A new label starts at its sum; a known one moves a tenth of the way to it.
void fold_ema(std::map<std::string, double>& ema, std::vector<std::string>& order,
              const std::vector<std::pair<std::string, double>>& sums);

// Frames 100, 200, ... (never frame 0).
bool report_due(std::uint32_t frame);

// The report table: header, one row per label in `order` with its average
// and share of the total, and the TOTAL row.
std::string report(std::uint32_t frame, const std::map<std::string, double>& ema,
                   const std::vector<std::string>& order);

// Extract, after frame::sys_frame_advance: reads what the previous frame
// wrote, when timing is on and something is pending.
void sys_read_prev(ecs::Sys& s);
// Render, first: resets the pool in the frame's command buffer and writes
// the "start" stamp.
void sys_ts_begin(ecs::Sys& s);

}  // namespace timing
}  // namespace kelvo_render
