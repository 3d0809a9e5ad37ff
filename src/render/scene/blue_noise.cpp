#include "render/scene/blue_noise.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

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

constexpr double kInf = std::numeric_limits<double>::infinity();

// The window's columns (or rows) around c as up to two inclusive ranges
// {a0, b0, a1, b1}, two where it wraps past an edge; an unused range is
// empty (a > b). The field is at least as wide as the kernel.
void window_ranges(int c, int size, std::uint32_t (&out)[4]) {
  const int lo = c - kNoiseKernelRadius, hi = c + kNoiseKernelRadius;
  const auto u = [](int v) { return static_cast<std::uint32_t>(v); };
  if (lo < 0) {
    out[0] = 0, out[1] = u(hi), out[2] = u(lo + size), out[3] = u(size - 1);
  } else if (hi >= size) {
    out[0] = u(lo), out[1] = u(size - 1), out[2] = 0, out[3] = u(hi - size);
  } else {
    out[0] = u(lo), out[1] = u(hi), out[2] = 1, out[3] = 0;
  }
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
      cells_(size * size),
      width_(std::bit_ceil(std::max(size, 1u))),
      kernel_(noise_kernel()),
      energy_(std::size_t{cells_} + 2, 0.0),
      pattern_(cells_, 0) {
  energy_[cells_] = -kInf;     // the cluster tournament's loser
  energy_[cells_ + 1] = kInf;  // the void tournament's loser
}

void NoiseField::toggle(std::uint32_t cell, bool on) {
  const int s = static_cast<int>(size_);
  const int cx = static_cast<int>(cell % size_);
  const int cy = static_cast<int>(cell / size_);
  pattern_[cell] = on ? 1 : 0;
  // Wrapped coordinates of the window, worked out once per toggle (by steps
  // rather than a remainder: an offset is at most the kernel radius).
  const auto wrap = [s](int v) {
    while (v < 0) v += s;
    while (v >= s) v -= s;
    return v;
  };
  std::size_t rows[kNoiseKernelWidth];
  std::uint32_t cols[kNoiseKernelWidth];
  for (int d = -kNoiseKernelRadius; d <= kNoiseKernelRadius; ++d) {
    rows[d + kNoiseKernelRadius] = static_cast<std::size_t>(wrap(cy + d)) * size_;
    cols[d + kNoiseKernelRadius] = static_cast<std::uint32_t>(wrap(cx + d));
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
  for (Tournament* t : {&clusters_, &voids_}) {
    // On a field narrower than the kernel the window overlaps itself.
    if (s < kNoiseKernelWidth || t->pending.size() >= kMaxPending) t->rebuild = true;
    if (!t->rebuild) t->pending.push_back(Toggle{cell, on});
  }
}

std::uint32_t NoiseField::tightest_cluster() { return search<true>(clusters_); }

std::uint32_t NoiseField::largest_void() { return search<false>(voids_); }

template <bool kCluster>
std::uint32_t NoiseField::search(Tournament& t) {
  if (t.rebuild) {
    rebuild<kCluster>(t);
  } else {
    // In toggle order, so a cell toggled twice ends with its last state.
    for (const Toggle& toggle : t.pending) replay_window<kCluster>(t, toggle);
  }
  t.pending.clear();
  t.rebuild = false;
  const std::uint32_t best = t.top[1];
  return best < cells_ ? best : kNone;
}

// The right player wins only with a strictly larger energy for the cluster
// (strictly smaller for the void), so ties go to the lower cell; the losers'
// infinite energies never win. The outcome is picked with a mask rather than
// a branch: it is a coin toss the branch predictor cannot learn.
template <bool kCluster>
void NoiseField::replay(std::uint32_t* tree, std::uint32_t lo, std::uint32_t hi) const {
  const double* e = energy_.data();
  for (lo += width_, hi += width_; lo > 1;) {
    lo >>= 1;
    hi >>= 1;
    for (std::uint32_t i = lo; i <= hi; ++i) {
      const std::uint32_t l = tree[2 * i], r = tree[2 * i + 1];
      const std::uint32_t right_wins = kCluster ? e[r] > e[l] : e[r] < e[l];
      tree[i] = l ^ ((l ^ r) & (0u - right_wins));
    }
  }
}

template <bool kCluster>
void NoiseField::rebuild(Tournament& t) {
  const std::uint32_t loser = kCluster ? cells_ : cells_ + 1;
  t.rows.assign(std::size_t{size_} * 2 * width_, loser);
  t.top.assign(std::size_t{2} * width_, loser);
  for (std::uint32_t y = 0; y < size_; ++y) {
    std::uint32_t* tree = &t.rows[std::size_t{y} * 2 * width_];
    for (std::uint32_t x = 0; x < size_; ++x) {
      const std::uint32_t cell = y * size_ + x;
      tree[width_ + x] = (pattern_[cell] != 0) == kCluster ? cell : loser;
    }
    replay<kCluster>(tree, 0, size_ - 1);
    t.top[width_ + y] = tree[1];
  }
  if (size_ > 0) replay<kCluster>(t.top.data(), 0, size_ - 1);
}

// Replays the matches above the kernel's window around the toggled cell, in
// the rows it covers and then in the tournament of the rows.
template <bool kCluster>
void NoiseField::replay_window(Tournament& t, Toggle toggle) {
  const std::uint32_t cx = toggle.cell % size_, cy = toggle.cell / size_;
  const std::uint32_t loser = kCluster ? cells_ : cells_ + 1;
  t.rows[std::size_t{cy} * 2 * width_ + width_ + cx] = toggle.on == kCluster ? toggle.cell : loser;
  std::uint32_t cols[4], rows[4];
  window_ranges(static_cast<int>(cx), static_cast<int>(size_), cols);
  window_ranges(static_cast<int>(cy), static_cast<int>(size_), rows);
  for (int rs = 0; rs < 4; rs += 2) {
    for (std::uint32_t y = rows[rs]; y <= rows[rs + 1]; ++y) {
      std::uint32_t* tree = &t.rows[std::size_t{y} * 2 * width_];
      for (int cs = 0; cs < 4; cs += 2) {
        if (cols[cs] <= cols[cs + 1]) replay<kCluster>(tree, cols[cs], cols[cs + 1]);
      }
      t.top[width_ + y] = tree[1];
    }
  }
  for (int rs = 0; rs < 4; rs += 2) {
    if (rows[rs] <= rows[rs + 1]) replay<kCluster>(t.top.data(), rows[rs], rows[rs + 1]);
  }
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
  const std::vector<float> a = void_and_cluster(size, kSeedA);
  const std::vector<float> b = void_and_cluster(size, kSeedB);
  std::vector<float> out(a.size() * 2);
  for (std::size_t i = 0; i < a.size(); ++i) {
    out[2 * i] = a[i];
    out[2 * i + 1] = b[i];
  }
  return out;
}

}  // namespace kelvo_render::buffers
