/*
 * Works out which surface-list entries the prefilter must blur again. touched_spans turns the
 * sweep's window of slots into voxel spans, and blur_reach gives how far a blur reads in linear
 * index. reblur_runs widens the spans by that reach and maps them to merged, capped runs of
 * entries by binary search over the sorted list. add_pending queues spans between prefilters and
 * keeps that queue bounded.
 */
#include "render/passes/gi/gi_prefilter_range.hpp"

#include <algorithm>
#include <limits>

namespace kelvo_render::gi {

std::uint64_t blur_reach(glm::ivec3 dim, std::uint32_t radius) {
  const auto x = static_cast<std::uint64_t>(std::max(dim.x, 0));
  const auto y = static_cast<std::uint64_t>(std::max(dim.y, 0));
  // Negative dimensions count as 0. For a 64 x 64 x 64 grid and radius 2 the reach is 2 * (4096 +
  // 64 + 1) = 8322.
  return std::uint64_t{radius} * (x * y + x + 1);
}

std::vector<VoxelSpan> touched_spans(std::span<const std::uint32_t> list, std::uint32_t cursor,
                                     std::uint32_t touches) {
  const std::uint64_t entries = list.size();
  if (entries == 0 || touches == 0) return {};
  const std::uint64_t total = 6 * entries;
  if (touches >= total) return {{list.front(), list.back()}};
  const std::uint64_t start = cursor % total;
  const std::uint64_t end = start + touches - 1;  // last slot touched, before the wrap
  const std::uint64_t e0 = start / 6;
  // Example: 10 entries give 60 slots; cursor 55 and 10 touches give start 55 and end 64, which
  // wraps, so the spans are [list[0], list[0]] and [list[9], list.back()].
  if (end < total) return {{list[e0], list[end / 6]}};
  return {{list.front(), list[(end - total) / 6]}, {list[e0], list.back()}};
}

std::vector<EntryRun> reblur_runs(std::span<const std::uint32_t> list, std::span<const VoxelSpan> spans,
                                  std::uint64_t reach) {
  std::vector<VoxelSpan> wide;
  wide.reserve(spans.size());
  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  for (const VoxelSpan& s : spans)
    wide.push_back({s.first >= reach ? s.first - reach : 0, s.last <= top - reach ? s.last + reach : top});
  std::sort(wide.begin(), wide.end(), [](const VoxelSpan& a, const VoxelSpan& b) { return a.first < b.first; });

  std::vector<EntryRun> runs;
  for (const VoxelSpan& s : wide) {
    const auto lo = std::lower_bound(list.begin(), list.end(), s.first,
                                     [](std::uint32_t v, std::uint64_t key) { return v < key; });
    const auto hi = std::upper_bound(list.begin(), list.end(), s.last,
                                     [](std::uint64_t key, std::uint32_t v) { return key < v; });
    // No listed voxel lies inside the widened span, so there is nothing to blur.
    if (hi <= lo) continue;
    const auto first = static_cast<std::uint32_t>(lo - list.begin());
    const auto end = static_cast<std::uint32_t>(hi - list.begin());
    // Sorted by first voxel, so a run can only meet the one before it.
    if (!runs.empty() && runs.back().first + runs.back().count >= first) {
      runs.back().count = std::max(runs.back().first + runs.back().count, end) - runs.back().first;
    } else {
      runs.push_back({first, end - first});
    }
  }

  while (runs.size() > kMaxReblurRuns) {
    std::size_t join = 0;
    std::uint32_t gap = std::numeric_limits<std::uint32_t>::max();
    for (std::size_t i = 0; i + 1 < runs.size(); ++i) {
      const std::uint32_t g = runs[i + 1].first - (runs[i].first + runs[i].count);
      // Strict less keeps the first of equally small gaps. Example: runs {0,5}, {7,3} and {20,2}
      // have gaps 2 and 10, so the first two join into {0,10}.
      if (g < gap) gap = g, join = i;
    }
    runs[join].count = runs[join + 1].first + runs[join + 1].count - runs[join].first;
    runs.erase(runs.begin() + static_cast<std::ptrdiff_t>(join) + 1);
  }
  return runs;
}

void add_pending(std::vector<VoxelSpan>& pending, VoxelSpan span) {
  pending.push_back(span);
  if (pending.size() <= kMaxPendingSpans) return;
  VoxelSpan all = pending.front();
  for (const VoxelSpan& s : pending) all = {std::min(all.first, s.first), std::max(all.last, s.last)};
  pending.assign(1, all);
}

}  // namespace kelvo_render::gi
