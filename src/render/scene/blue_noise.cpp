#include "render/scene/blue_noise.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>
#include <thread>

namespace kelvo_render::buffers {
namespace {

constexpr std::uint64_t kSeedA = 0x9E3779B97F4A7C15ull;
constexpr std::uint64_t kSeedB = 0xD1B54A32D192ED03ull;

std::uint64_t splitmix_next(std::uint64_t& state) {
  state += 0x9E3779B97F4A7C15ull;
  std::uint64_t z = (state ^ (state >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

std::array<double, kNoiseKernelWidth * kNoiseKernelWidth> noise_kernel() {
  std::array<double, kNoiseKernelWidth * kNoiseKernelWidth> k{};
  for (int dy = -kNoiseKernelRadius; dy <= kNoiseKernelRadius; ++dy) {
    for (int dx = -kNoiseKernelRadius; dx <= kNoiseKernelRadius; ++dx) {
      k[(dy + kNoiseKernelRadius) * kNoiseKernelWidth + dx + kNoiseKernelRadius] =
          std::exp(-static_cast<double>(dy * dy + dx * dx) / 7.22);
    }
  }
  return k;
}

NoiseField::NoiseField(std::uint32_t size)
    : size_(size),
      blocks_per_row_((size + kBlockWidth - 1) / kBlockWidth),
      kernel_(noise_kernel()),
      energy_(std::size_t{size} * size, 0.0),
      pattern_(std::size_t{size} * size, 0),
      block_cluster_(std::size_t{size} * blocks_per_row_, kNone),
      block_void_(std::size_t{size} * blocks_per_row_, kNone),
      row_cluster_(size, kNone),
      row_void_(size, kNone) {
  for (std::uint32_t r = 0; r < size; ++r) {
    for (std::uint32_t b = 0; b < blocks_per_row_; ++b) refresh_block(r, b);
    refresh_row(r);
  }
}

void NoiseField::toggle(std::uint32_t cell, bool on) {
  const int s = static_cast<int>(size_);
  const int cx = static_cast<int>(cell % size_);
  const int cy = static_cast<int>(cell / size_);
  pattern_[cell] = on ? 1 : 0;
  // Wrapped coordinates of the window, worked out once per toggle.
  std::size_t rows[kNoiseKernelWidth];
  std::uint32_t cols[kNoiseKernelWidth];
  for (int d = -kNoiseKernelRadius; d <= kNoiseKernelRadius; ++d) {
    rows[d + kNoiseKernelRadius] = static_cast<std::size_t>((s + (cy + d) % s) % s) * size_;
    cols[d + kNoiseKernelRadius] = static_cast<std::uint32_t>((s + (cx + d) % s) % s);
  }
  for (int j = 0; j < kNoiseKernelWidth; ++j) {
    const double* k = &kernel_[static_cast<std::size_t>(j) * kNoiseKernelWidth];
    double* e = &energy_[rows[j]];
    // Add or subtract rather than add a signed weight: the energies must be
    // the exact doubles of the plain formulation, ties included.
    if (on) {
      for (int i = 0; i < kNoiseKernelWidth; ++i) e[cols[i]] += k[i];
    } else {
      for (int i = 0; i < kNoiseKernelWidth; ++i) e[cols[i]] -= k[i];
    }
  }
  if (s < kNoiseKernelWidth) {
    // The kernel wraps onto itself: simply rescan everything.
    for (std::uint32_t r = 0; r < size_; ++r) {
      for (std::uint32_t b = 0; b < blocks_per_row_; ++b) refresh_block(r, b);
      refresh_row(r);
    }
    return;
  }
  // The nine cells of the window fall into at most two blocks of a row (three
  // at most on a narrow field); rescan those, then the row from its blocks.
  std::uint32_t touched[kNoiseKernelWidth];
  std::uint32_t count = 0;
  for (std::uint32_t x : cols) {
    const std::uint32_t b = x / kBlockWidth;
    bool seen = false;
    for (std::uint32_t j = 0; j < count; ++j) seen = seen || touched[j] == b;
    if (!seen) touched[count++] = b;
  }
  for (std::size_t base : rows) {
    const auto r = static_cast<std::uint32_t>(base / size_);
    for (std::uint32_t j = 0; j < count; ++j) refresh_block(r, touched[j]);
    refresh_row(r);
  }
}

// Cells, blocks and rows are all visited in index order and only a strictly
// better candidate replaces the best so far, so at every level ties resolve to
// the lowest cell index, exactly as in a full scan.
void NoiseField::refresh_block(std::uint32_t row, std::uint32_t block) {
  const std::size_t begin = std::size_t{row} * size_ + std::size_t{block} * kBlockWidth;
  const std::size_t end = std::size_t{row} * size_ + std::min<std::size_t>(size_, (block + 1) * kBlockWidth);
  // Clear cells read as -inf for the cluster and set cells as +inf for the
  // void, so the scan has no data-dependent branch on the pattern.
  constexpr double kInf = std::numeric_limits<double>::infinity();
  std::uint32_t cluster = kNone, hole = kNone;
  double cluster_e = -kInf, hole_e = kInf;
  for (std::size_t i = begin; i < end; ++i) {
    const double e = energy_[i];
    const bool set = pattern_[i] != 0;
    const double as_cluster = set ? e : -kInf;
    const double as_void = set ? kInf : e;
    if (as_cluster > cluster_e) {
      cluster = static_cast<std::uint32_t>(i);
      cluster_e = as_cluster;
    }
    if (as_void < hole_e) {
      hole = static_cast<std::uint32_t>(i);
      hole_e = as_void;
    }
  }
  block_cluster_[std::size_t{row} * blocks_per_row_ + block] = cluster;
  block_void_[std::size_t{row} * blocks_per_row_ + block] = hole;
}

void NoiseField::refresh_row(std::uint32_t row) {
  const std::size_t base = std::size_t{row} * blocks_per_row_;
  std::uint32_t cluster = kNone, hole = kNone;
  for (std::uint32_t b = 0; b < blocks_per_row_; ++b) {
    const std::uint32_t c = block_cluster_[base + b];
    if (c != kNone && (cluster == kNone || energy_[c] > energy_[cluster])) cluster = c;
    const std::uint32_t v = block_void_[base + b];
    if (v != kNone && (hole == kNone || energy_[v] < energy_[hole])) hole = v;
  }
  row_cluster_[row] = cluster;
  row_void_[row] = hole;
}

std::uint32_t NoiseField::tightest_cluster() const {
  std::uint32_t best = kNone;
  for (std::uint32_t c : row_cluster_) {
    if (c != kNone && (best == kNone || energy_[c] > energy_[best])) best = c;
  }
  return best;
}

std::uint32_t NoiseField::largest_void() const {
  std::uint32_t best = kNone;
  for (std::uint32_t c : row_void_) {
    if (c != kNone && (best == kNone || energy_[c] < energy_[best])) best = c;
  }
  return best;
}

std::vector<float> void_and_cluster(std::uint32_t size, std::uint64_t seed) {
  const std::uint32_t n = size * size;
  if (n == 0) return {};
  NoiseField field(size);

  // Initial points: a tenth of the cells, drawn with SplitMix64; repeats skip.
  const std::uint32_t initial = n / 10;
  std::uint64_t state = seed;
  for (std::uint32_t count = 0; count < initial;) {
    const auto cell = static_cast<std::uint32_t>(splitmix_next(state) % n);
    if (!field.is_set(cell)) {
      field.toggle(cell, true);
      ++count;
    }
  }

  // Relaxation: move the tightest cluster into the largest void until the
  // point removed is the point put back. Rounding in the energies could in
  // principle make this cycle, so it is bounded; real masks settle long
  // before the bound.
  if (initial > 0) {
    for (std::uint32_t guard = 0; guard < n; ++guard) {
      const std::uint32_t cluster = field.tightest_cluster();
      field.toggle(cluster, false);
      const std::uint32_t hole = field.largest_void();
      field.toggle(hole, true);
      if (cluster == hole) break;
    }
  }

  std::vector<std::uint32_t> rank(n, 0);
  {
    // The initial points are ranked by taking them away again, on a copy.
    NoiseField copy = field;
    for (std::uint32_t r = initial; r-- > 0;) {
      const std::uint32_t cluster = copy.tightest_cluster();
      copy.toggle(cluster, false);
      rank[cluster] = r;
    }
  }
  for (std::uint32_t r = initial; r < n; ++r) {
    const std::uint32_t hole = field.largest_void();
    field.toggle(hole, true);
    rank[hole] = r;
  }

  std::vector<float> out(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    out[i] = static_cast<float>((static_cast<double>(rank[i]) + 0.5) / n);
  }
  return out;
}

std::vector<float> blue_noise_stbn(std::uint32_t size) {
  // The two channels are independent: make the second beside the first.
  std::vector<float> a, b;
  try {
    std::thread second([&] { b = void_and_cluster(size, kSeedB); });
    a = void_and_cluster(size, kSeedA);
    second.join();
  } catch (const std::system_error&) {
    // No thread to be had: the same masks, one after the other.
    a = void_and_cluster(size, kSeedA);
    b = void_and_cluster(size, kSeedB);
  }
  std::vector<float> out(a.size() * 2);
  for (std::size_t i = 0; i < a.size(); ++i) {
    out[2 * i] = a[i];
    out[2 * i + 1] = b[i];
  }
  return out;
}

}  // namespace kelvo_render::buffers
