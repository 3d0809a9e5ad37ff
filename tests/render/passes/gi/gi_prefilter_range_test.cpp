// Which surface-list entries the prefilter blurs again: the reach of a blur
// in linear index (against every neighbour a blur reads, on grids of odd
// sizes), the voxels of the touched entries (plain, wrapping, whole sweep),
// the runs against a brute-force scan of the list, the cap on runs, and the
// pending spans folding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <glm/vector_relational.hpp>

#include "render/passes/gi/gi_prefilter_range.hpp"

using namespace kelvo_render;
using gi::EntryRun;
using gi::VoxelSpan;

namespace {

std::int64_t lin(glm::ivec3 d, glm::ivec3 c) {
  return c.x + static_cast<std::int64_t>(d.x) * (c.y + static_cast<std::int64_t>(d.y) * c.z);
}

TEST(GiBlurReach, CoversEveryCellWithinTheRadiusAlongAllAxes) {
  EXPECT_EQ(gi::blur_reach({8, 4, 8}, 2), 82u);
  EXPECT_EQ(gi::blur_reach({8, 4, 8}, 0), 0u);
  EXPECT_EQ(gi::blur_reach({65536, 65536, 2}, 3), 3u * ((1ull << 32) + 65537));  // past 32 bits

  // The blur of a face of c reads cells up to R away along its tangents and
  // one along its normal (R >= 1), all within R along every axis of c.
  for (const glm::ivec3 d : {glm::ivec3(5, 3, 4), glm::ivec3(7, 6, 5), glm::ivec3(1, 9, 2)})
    for (const std::uint32_t r : {1u, 2u, 3u}) {
      std::uint64_t widest = 0;
      for (int z = 0; z < d.z; ++z)
        for (int y = 0; y < d.y; ++y)
          for (int x = 0; x < d.x; ++x)
            for (int k = -int(r); k <= int(r); ++k)
              for (int j = -int(r); j <= int(r); ++j)
                for (int i = -int(r); i <= int(r); ++i) {
                  const glm::ivec3 c(x, y, z), n = c + glm::ivec3(i, j, k);
                  if (glm::any(glm::lessThan(n, glm::ivec3(0))) || glm::any(glm::greaterThanEqual(n, d))) continue;
                  widest = std::max<std::uint64_t>(widest, std::llabs(lin(d, n) - lin(d, c)));
                }
      EXPECT_LE(widest, gi::blur_reach(d, r)) << d.x << "x" << d.y << "x" << d.z << " radius " << r;
    }
}

TEST(GiTouchedSpans, VoxelsOfTheEntriesHoldingTheTouchedSlots) {
  const std::vector<std::uint32_t> list = {3, 10, 11, 40, 41, 90};  // 36 slots
  struct Case {
    const char* name;
    std::uint32_t cursor, touches;
    std::vector<VoxelSpan> want;
  };
  const Case cases[] = {
      {"nothing touched", 5, 0, {}},
      {"one slot", 7, 1, {{10, 10}}},
      {"within the list", 5, 8, {{3, 11}}},  // slots 5..12: entries 0..2
      {"to the last slot", 30, 6, {{90, 90}}},
      {"wrapping", 33, 5, {{3, 3}, {90, 90}}},  // slots 33..35, 0..1
      {"wrapping far", 20, 30, {{3, 11}, {40, 90}}},  // slots 20..35, 0..13
      {"every slot", 13, 36, {{3, 90}}},
      {"more than every slot", 0, 100, {{3, 90}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gi::touched_spans(list, c.cursor, c.touches), c.want);
  }
  EXPECT_TRUE(gi::touched_spans({}, 0, 10).empty());
}

std::uint32_t covered(const std::vector<EntryRun>& runs) {
  std::uint32_t n = 0;
  for (const EntryRun& r : runs) n += r.count;
  return n;
}

TEST(GiReblurRuns, ExactlyTheEntriesWithinReachOfAChange) {
  // Every third index below 300, with gaps of other sizes near the end.
  std::vector<std::uint32_t> list;
  for (std::uint32_t v = 0; v < 300; v += 3) list.push_back(v);
  for (const std::uint32_t v : {320u, 321u, 400u, 1000u}) list.push_back(v);
  struct Case {
    const char* name;
    std::vector<VoxelSpan> spans;
    std::uint64_t reach;
  };
  const Case cases[] = {
      {"one voxel, no reach", {{30, 30}}, 0},
      {"between entries, no reach: nothing", {{31, 32}}, 0},
      {"reach below zero is clipped", {{2, 4}, {1, 1}}, 5},
      {"overlapping and out of order", {{100, 120}, {60, 110}}, 4},
      {"runs that meet are one", {{10, 10}, {20, 20}}, 5},
      {"past the last voxel", {{990, 5000}}, 7},
      {"far apart", {{0, 0}, {150, 150}, {321, 321}, {1000, 1000}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<EntryRun> runs = gi::reblur_runs(list, c.spans, c.reach);
    std::vector<bool> want(list.size(), false), got(list.size(), false);
    for (std::size_t e = 0; e < list.size(); ++e)
      for (const VoxelSpan& s : c.spans)
        if (list[e] + c.reach >= s.first && list[e] <= s.last + c.reach) want[e] = true;
    std::uint32_t end = 0;
    for (const EntryRun& r : runs) {
      EXPECT_GT(r.count, 0u);
      EXPECT_TRUE(r.first > end || (r.first == 0 && end == 0)) << "runs sorted and apart";
      for (std::uint32_t e = r.first; e < r.first + r.count; ++e) got[e] = true;
      end = r.first + r.count;
    }
    EXPECT_EQ(got, want);
  }
  EXPECT_TRUE(gi::reblur_runs(list, {}, 100).empty());
  EXPECT_TRUE(gi::reblur_runs({}, std::vector<VoxelSpan>{{0, 10}}, 100).empty());
}

TEST(GiReblurRuns, BeyondTheCapTheClosestRunsAreJoined) {
  std::vector<std::uint32_t> list;
  for (std::uint32_t v = 0; v < 100; ++v) list.push_back(v);
  // Six single entries; the gaps between them are 9, 1, 19, 2, 29 entries.
  const std::vector<VoxelSpan> spans = {{0, 0}, {10, 10}, {12, 12}, {32, 32}, {35, 35}, {65, 65}};
  ASSERT_EQ(gi::kMaxReblurRuns, 4u);
  EXPECT_EQ(gi::reblur_runs(list, spans, 0), (std::vector<EntryRun>{{0, 1}, {10, 3}, {32, 4}, {65, 1}}));
  // A whole-list change stays one run.
  EXPECT_EQ(gi::reblur_runs(list, std::vector<VoxelSpan>{{0, 99}}, 3), (std::vector<EntryRun>{{0, 100}}));
  EXPECT_EQ(covered(gi::reblur_runs(list, spans, 50)), 100u);
}

TEST(GiPendingSpans, FoldIntoOneCoveringSpanPastTheLimit) {
  std::vector<VoxelSpan> pending;
  for (std::uint64_t i = 0; i < gi::kMaxPendingSpans; ++i) gi::add_pending(pending, {1000 + i * 10, 1000 + i * 10 + 3});
  EXPECT_EQ(pending.size(), gi::kMaxPendingSpans);
  gi::add_pending(pending, {5, 6});
  EXPECT_EQ(pending, (std::vector<VoxelSpan>{{5, 1000 + (gi::kMaxPendingSpans - 1) * 10 + 3}}));
}

}  // namespace
