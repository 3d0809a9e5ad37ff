/*
 * Tests the void-and-cluster blue noise generator: the 9×9 energy kernel, NoiseField's toggling
 * with wrap-around, its cluster and void searches, and the two-channel mask built from two seeds.
 * A local reference runs the same steps in the same order with a full scan for every search. It
 * seeds a tenth of the cells from a mixed counter, then moves the tightest cluster into the
 * largest void until the two coincide. It then ranks cells by removing points from a copy and
 * adding points to the original. Ties in the reference go to the lowest index, so a bit-for-bit
 * match also pins NoiseField's tie order.
 */
#include "render/scene/blue_noise.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

using namespace kelvo_render::buffers;

namespace {

// The plain formulation, every search a full scan; the reference the row
// bookkeeping of NoiseField must match cell for cell.
std::vector<float> void_and_cluster_by_scan(uint32_t size, uint64_t seed) {
  const uint32_t n = size * size;
  const auto k = noise_kernel();
  std::vector<double> energy(n, 0.0);
  std::vector<uint8_t> pattern(n, 0);
  const int s = static_cast<int>(size);
  // Adds or subtracts the kernel around a cell, wrapping on both axes. (s + (c + d) % s) % s stays
  // non-negative because % of a negative int is negative in C++. On fields narrower than 9 cells,
  // one cell can be hit by several kernel offsets, and each hit adds its weight.
  auto toggle = [&](std::vector<double>& e, std::vector<uint8_t>& p, uint32_t cell, bool on) {
    const int cx = cell % size, cy = cell / size;
    p[cell] = on;
    for (int dy = -4; dy <= 4; ++dy)
      for (int dx = -4; dx <= 4; ++dx) {
        const size_t i = ((s + (cy + dy) % s) % s) * size + (s + (cx + dx) % s) % s;
        if (on) e[i] += k[(dy + 4) * 9 + dx + 4];
        else e[i] -= k[(dy + 4) * 9 + dx + 4];
      }
  };
  // Returns the first set cell with the highest energy. The strict > keeps the lowest index on a
  // tie.
  auto cluster = [&](const std::vector<double>& e, const std::vector<uint8_t>& p) {
    int64_t best = -1;
    for (uint32_t i = 0; i < n; ++i)
      if (p[i] && (best < 0 || e[i] > e[best])) best = i;
    return static_cast<uint32_t>(best);
  };
  auto hole = [&](const std::vector<double>& e, const std::vector<uint8_t>& p) {
    int64_t best = -1;
    for (uint32_t i = 0; i < n; ++i)
      if (!p[i] && (best < 0 || e[i] < e[best])) best = i;
    return static_cast<uint32_t>(best);
  };
  uint64_t state = seed;
  // n / 10 rounds down. For example, a 4×4 field seeds 1 cell and a 7×7 field seeds 4.
  const uint32_t initial = n / 10;
  // A cell already set is skipped without counting, so exactly `initial` distinct cells end up
  // set.
  for (uint32_t count = 0; count < initial;) {
    state += 0x9E3779B97F4A7C15ull;
    uint64_t z = (state ^ (state >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    const uint32_t c = z % n;
    if (!pattern[c]) {
      toggle(energy, pattern, c, true);
      ++count;
    }
  }
  for (;;) {
    const uint32_t c = cluster(energy, pattern);
    toggle(energy, pattern, c, false);
    const uint32_t v = hole(energy, pattern);
    toggle(energy, pattern, v, true);
    // If the cell just removed is the void picked back, the swap changed nothing and the pattern
    // is stable.
    if (c == v) break;
  }
  std::vector<uint32_t> rank(n);
  auto e2 = energy;
  auto p2 = pattern;
  // Phase one works on copies, so phase two still starts from the stable pattern. Removing the
  // tightest cluster each time ranks cells from initial-1 down to 0.
  for (uint32_t r = initial; r-- > 0;) {
    const uint32_t c = cluster(e2, p2);
    toggle(e2, p2, c, false);
    rank[c] = r;
  }
  // Phase two fills the largest void each time, giving ranks initial through n-1.
  for (uint32_t r = initial; r < n; ++r) {
    const uint32_t v = hole(energy, pattern);
    toggle(energy, pattern, v, true);
    rank[v] = r;
  }
  std::vector<float> out(n);
  // Adding 0.5 centres each rank in its bin. A 4×4 field gives 1/32, 3/32, … 31/32.
  for (uint32_t i = 0; i < n; ++i) out[i] = static_cast<float>((rank[i] + 0.5) / n);
  return out;
}

uint64_t fnv1a(const std::vector<float>& v) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (float f : v) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    // Bytes are taken from the bit pattern by shifts, low byte first, so the hash does not depend
    // on host byte order.
    for (int b = 0; b < 4; ++b) {
      h ^= (bits >> (8 * b)) & 0xffu;
      h *= 0x100000001b3ull;
    }
  }
  return h;
}

}  // namespace

TEST(BlueNoise, KernelWeights) {
  const auto k = noise_kernel();
  // The centre weight is 1, an edge neighbour is exp(-1/7.22), and the far corner (offset 4, 4) is
  // exp(-32/7.22). k[0] == k[80] checks that opposite corners match.
  EXPECT_EQ(k[4 * 9 + 4], 1.0);
  EXPECT_NEAR(k[4 * 9 + 5], 0.87066, 1e-5);
  EXPECT_DOUBLE_EQ(k[4 * 9 + 5], std::exp(-1.0 / 7.22));
  EXPECT_NEAR(k[8 * 9 + 8], 0.011889, 1e-6);
  EXPECT_EQ(k[0], k[80]);
}

TEST(BlueNoise, ToggleWrapsAroundBothEdges) {
  NoiseField f(128);
  f.toggle(0, true);
  EXPECT_TRUE(f.is_set(0));
  auto near = [](uint32_t c) { return c <= 4 || c >= 124; };
  // After setting cell 0 on a 128 field, energy is nonzero only where both coordinates lie within
  // 4 of 0 across the wrap: 0..4 or 124..127.
  for (uint32_t y = 0; y < 128; ++y)
    for (uint32_t x = 0; x < 128; ++x) {
      const double e = f.energy()[y * 128 + x];
      EXPECT_EQ(e != 0.0, near(x) && near(y)) << x << "," << y;
    }
  EXPECT_EQ(f.energy()[0], 1.0);
  // Cell (124, 127) is offset (-4, -1) from cell 0 across the wrap, so its squared distance is 16
  // + 1.
  EXPECT_DOUBLE_EQ(f.energy()[127 * 128 + 124], std::exp(-(1.0 + 16.0) / 7.22));
  EXPECT_EQ(f.tightest_cluster(), 0u);
  EXPECT_EQ(f.largest_void(), 5u);  // first cell of row 0 the kernel does not reach
  f.toggle(0, false);
  EXPECT_FALSE(f.is_set(0));
  // With no set cell, the cluster search reports kNone.
  EXPECT_EQ(f.tightest_cluster(), NoiseField::kNone);
  for (double e : f.energy()) EXPECT_NEAR(e, 0.0, 1e-15);
}

// Small fields, including ones narrower than the kernel, against the plain
// full-scan algorithm: the same mask bit for bit.
TEST(BlueNoise, MatchesFullScanReference) {
  // Sizes 4 and 7 are narrower than the 9-wide kernel, so kernel offsets overlap after wrapping.
  for (uint32_t size : {4u, 7u, 9u, 16u, 33u}) {
    for (uint64_t seed : {1ull, 0x9E3779B97F4A7C15ull}) {
      EXPECT_EQ(void_and_cluster(size, seed), void_and_cluster_by_scan(size, seed)) << size << " " << seed;
    }
  }
  // Size 0 gives no cells. Size 1 has one cell of rank 0, so (0 + 0.5) / 1 = 0.5.
  EXPECT_TRUE(void_and_cluster(0, 1).empty());
  EXPECT_EQ(void_and_cluster(1, 1), std::vector<float>{0.5f});
}

// Toggles in both directions, some searched at once and some left to pile up
// (past the point where the searches rebuild their trees instead of
// replaying them), against a full scan of the energies.
TEST(BlueNoise, SearchesMatchAFullScanAfterAnyToggles) {
  for (uint32_t size : {7u, 12u, 33u}) {
    NoiseField f(size);
    const uint32_t n = size * size;
    auto scan = [&](bool set) {
      uint32_t best = NoiseField::kNone;
      for (uint32_t i = 0; i < n; ++i) {
        if (f.is_set(i) != set) continue;
        const double e = f.energy()[i];
        if (best == NoiseField::kNone || (set ? e > f.energy()[best] : e < f.energy()[best])) best = i;
      }
      return best;
    };
    uint64_t state = 7;
    for (int step = 0; step < 2000; ++step) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      // The cell comes from the upper bits of a linear congruential step. Toggling flips the cell,
      // so cells are both added and removed.
      const auto cell = static_cast<uint32_t>((state >> 33) % n);
      f.toggle(cell, !f.is_set(cell));
      // Long quiet stretches in the middle let more than 256 toggles wait.
      const bool quiet = step >= 600 && step < 1000;
      // The top three bits pick which searches are checked after this toggle, so each search also
      // sees toggles it was not asked about.
      const uint32_t ask = static_cast<uint32_t>(state >> 61) % 3;  // 0 both, 1 clusters, 2 voids
      if (!quiet && ask != 1) {
        ASSERT_EQ(f.largest_void(), scan(false)) << size << " step " << step;
      }
      if (!quiet && ask != 2) {
        ASSERT_EQ(f.tightest_cluster(), scan(true)) << size << " step " << step;
      }
    }
  }
}

TEST(BlueNoise, MaskIsTwoPermutationsAndStable) {
  const auto t0 = std::chrono::steady_clock::now();
  const std::vector<float> mask = blue_noise_stbn(128);
  const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  // Generation time is recorded as a test property only and is never asserted.
  RecordProperty("generation_ms", static_cast<int>(ms));
  const uint32_t n = 128 * 128;
  ASSERT_EQ(mask.size(), 2u * n);
  for (int ch = 0; ch < 2; ++ch) {
    std::vector<float> c(n);
    for (uint32_t i = 0; i < n; ++i) c[i] = mask[2 * i + ch];
    std::sort(c.begin(), c.end());
    // Each channel is a permutation of ranks: sorted, its values are exactly (k + 0.5) / n for k =
    // 0..n-1.
    for (uint32_t k = 0; k < n; ++k) ASSERT_EQ(c[k], (k + 0.5f) / n) << ch << " " << k;
  }
  // Channel a is the first seed's mask, b the second's, interleaved per cell.
  const auto a = void_and_cluster(128, 0x9E3779B97F4A7C15ull);
  for (uint32_t i = 0; i < n; i += 97) EXPECT_EQ(mask[2 * i], a[i]) << i;
  // Two runs are identical, and the hash pins the exact output.
  EXPECT_EQ(blue_noise_stbn(128), mask);
  EXPECT_EQ(fnv1a(mask), 0xfcbcde9843d747f5ull) << std::hex << fnv1a(mask);
}
