/*
 * Implements GPU pass timing. sys_ts_begin resets the pool and writes the "start" stamp.
 * sys_read_prev later takes the labels and count that the submit left in `pending`. It waits for
 * those stamps and runs them through frame_sums, fold_ema and, on report frames, report.
 */
#include "render/renderer/timing.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "platform/fatal.hpp"
#include "render/renderer/core_resources.hpp"
#include "render/renderer/frame.hpp"
#include "render/renderer/graph.hpp"

namespace kelvo_render {

namespace {

// to_chars with no precision gives the shortest text that reads back to the same float, which fits
// easily in 64 bytes.
std::string shortest(float v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

template <class... A>
void appendf(std::string& out, const char* fmt, A... args) {
  // The first call only measures. The buffer then grows by n+1 for the terminator snprintf writes,
  // and that byte is trimmed off. For n=5 it grows by 6, then shrinks back by one. A negative
  // (error) or zero length leaves `out` unchanged.
  const int n = std::snprintf(nullptr, 0, fmt, args...);
  if (n <= 0) return;
  const std::size_t old = out.size();
  out.resize(old + static_cast<std::size_t>(n) + 1);
  std::snprintf(out.data() + old, static_cast<std::size_t>(n) + 1, fmt, args...);
  out.resize(old + static_cast<std::size_t>(n));
}

}  // namespace

std::optional<Timing> Timing::create(const std::shared_ptr<gpu::Device>& device) {
  return create(device, device->timestamp_valid_bits());
}

std::optional<Timing> Timing::create(const std::shared_ptr<gpu::Device>& device, std::uint32_t bits) {
  if (bits == 0) {
    std::fprintf(stderr,
                 "[GPU_TIMING] unavailable — the queue family reports no valid timestamp bits; running without GPU "
                 "timing\n");
    return std::nullopt;
  }
  Timing t;
  t.period_ns = device->timestamp_period();
  t.valid_mask = timing::valid_mask(bits);
  t.pool = std::move(gpu::QueryPool::create(device, kMaxTimestamps)).value_or_fatal();
  std::fprintf(stderr, "[GPU_TIMING] on — timestamp_period=%s ns/tick, valid_bits=%u\n",
               shortest(t.period_ns).c_str(), bits);
  return t;
}

void Timing::read(std::uint32_t frame, const std::vector<std::string>& labels, std::uint32_t count) {
  if (count < 2) return;
  // Blocks until the previous frame's GPU work has passed its last stamp.
  auto stamps = pool->results(0, count, true);
  if (!stamps) kelvo::fatal("read GPU timestamps", stamps.error().message());
  if (std::optional<std::string> text = absorb(frame, *stamps, labels)) std::fputs(text->c_str(), stderr);
}

std::optional<std::string> Timing::absorb(std::uint32_t frame, const std::vector<std::uint64_t>& stamps,
                                          const std::vector<std::string>& labels) {
  timing::fold_ema(ema, order, timing::frame_sums(stamps, labels, valid_mask, period_ns));
  if (!timing::report_due(frame)) return std::nullopt;
  return timing::report(frame, ema, order);
}

namespace timing {

std::uint64_t valid_mask(std::uint32_t bits) {
  if (bits == 0 || bits >= 64) return ~std::uint64_t{0};  // 0 never reaches here (no timing)
  // For bits=36 this gives 2^36-1, the low 36 bits set. The shift stays below 64, which is why 64
  // and above take the full mask instead.
  return (std::uint64_t{1} << bits) - 1;
}

double interval_ms(std::uint64_t earlier, std::uint64_t later, std::uint64_t mask, float period_ns) {
  // Unsigned subtraction wraps modulo 2^64; masking the result then gives the
  // distance modulo 2^bits, which is right across a wrap of a narrower
  // counter. Masking each stamp first would turn such a wrap into ~2^64 ticks.
  const std::uint64_t ticks = (later - earlier) & mask;
  // Ticks times nanoseconds per tick, divided by a million, gives milliseconds. For example,
  // 2,000,000 ticks at 0.5 ns is 1.0 ms.
  return static_cast<double>(ticks) * static_cast<double>(period_ns) / 1'000'000.0;
}

std::vector<std::pair<std::string, double>> frame_sums(const std::vector<std::uint64_t>& stamps,
                                                       const std::vector<std::string>& labels, std::uint64_t mask,
                                                       float period_ns) {
  std::vector<std::pair<std::string, double>> sums;
  // Stamps and labels of different lengths are cut to the shorter one. Starting at 1 means stamp 0
  // only opens the first interval.
  const std::size_t n = std::min(stamps.size(), labels.size());
  for (std::size_t i = 1; i < n; ++i) {
    const double ms = interval_ms(stamps[i - 1], stamps[i], mask, period_ns);
    // A linear search keeps first-appearance order. For labels {start, a, b, a}, a gets intervals
    // 1 and 3, and b gets interval 2, with a listed before b.
    auto it = std::find_if(sums.begin(), sums.end(), [&](const auto& e) { return e.first == labels[i]; });
    if (it == sums.end())
      sums.emplace_back(labels[i], ms);
    else
      it->second += ms;
  }
  return sums;
}

void fold_ema(std::map<std::string, double>& ema, std::vector<std::string>& order,
              const std::vector<std::pair<std::string, double>>& sums) {
  for (const auto& [label, sum] : sums) {
    // An unseen label starts at its first sum rather than climbing from zero. For a known value of
    // 2.0 and a new sum of 4.0, the result is 0.9*2.0 + 0.1*4.0 = 2.2.
    auto [it, fresh] = ema.try_emplace(label, sum);
    if (fresh)
      order.push_back(label);
    else
      it->second = 0.9 * it->second + 0.1 * sum;
  }
}

bool report_due(std::uint32_t frame) { return frame != 0 && frame % 100 == 0; }

std::string report(std::uint32_t frame, const std::map<std::string, double>& ema,
                   const std::vector<std::string>& order) {
  std::string out;
  appendf(out, "\n[GPU_TIMING] per-pass GPU time (EMA), frame %u:\n", frame);
  // From +0.0 so that an empty table prints 0.000 rather than -0.000.
  double total = 0.0;
  // at() requires every label in `order` to have an entry in `ema`; fold_ema adds a label to both
  // together.
  for (const std::string& label : order) total += ema.at(label);
  for (const std::string& label : order) {
    const double avg = ema.at(label);
    // With nothing measured yet every share is 0, not 0/0.
    const double share = total > 0.0 ? avg * 100.0 / total : 0.0;
    appendf(out, "  %-15s %7.3f ms  %5.1f%%\n", label.c_str(), avg, share);
  }
  appendf(out, "  %-15s %7.3f ms  (GPU work / frame)\n", "TOTAL", total);
  return out;
}

void sys_read_prev(ecs::Sys& s) {
  auto timing = s.world.get_resource_mut<Timing>();
  if (!timing || !(*timing)->pending) return;
  // The pair is taken and cleared before the blocking read, so the stamps are read once. Nothing
  // more is read until a later submit sets `pending` again.
  auto [labels, count] = std::move(*(*timing)->pending);
  (*timing)->pending.reset();
  (*timing)->read(s.res<EngineContext>().frame, labels, count);
}

void sys_ts_begin(ecs::Sys& s) {
  auto timing = s.world.get_resource_mut<Timing>();
  if (!timing) return;
  Timing& t = timing->bypass_change_detection();
  RenderContext& ctx = frame::context(s.world);
  // All kMaxTimestamps queries are reset before the first stamp, so that the queries written last
  // frame can be written again.
  ctx.cmd->reset_queries(t.pool, 0, kMaxTimestamps);
  graph::ts_write(&t, ctx, "start");
}

}  // namespace timing
}  // namespace kelvo_render
