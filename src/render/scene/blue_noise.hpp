// The blue-noise mask the shading pass rotates its samples by: a tileable
// two-channel threshold mask made by the void-and-cluster method with fixed
// seeds, so every run produces the same mask. Generated once at start-up by
// the scene-buffer set-up, on the calling (main) thread, and uploaded as the
// STBN buffer.
//
// The method needs, at every step, the set cell with the largest energy (the
// tightest cluster) or the clear cell with the smallest (the largest void).
// A full scan per step costs about n^2 for the whole mask; NoiseField instead
// keeps one knock-out tournament per search (a tree per row and one over the
// rows' winners), so a search reads the top winner and a toggle replays only
// the matches above the 9 x 9 cells the kernel touched, about 150 per
// tournament. A tournament is brought up to date only when its search is
// asked for: the long ranking phases ask for one kind only. The searches pick
// exactly the same cells as a full scan (same ties). Both 128 x 128 channels
// take a few tens of milliseconds at most in Release, so no thread is needed.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace kelvo_render::buffers {

inline constexpr int kNoiseKernelRadius = 4;
inline constexpr int kNoiseKernelWidth = 2 * kNoiseKernelRadius + 1;

// exp(-(dy^2 + dx^2) / 7.22) for dy, dx in -4..4, at [(dy + 4) * 9 + dx + 4].
std::array<double, kNoiseKernelWidth * kNoiseKernelWidth> noise_kernel();

// The working state of one generation on a toroidal size x size field,
// cell index y * size + x.
class NoiseField {
 public:
  explicit NoiseField(std::uint32_t size);

  // Adds the kernel around `cell` (subtracts it when !on), wrapping both
  // coordinates, and sets the cell's pattern flag to `on`.
  void toggle(std::uint32_t cell, bool on);

  // Set cell with the largest energy; ties go to the lowest index.
  // kNone when no cell is set.
  std::uint32_t tightest_cluster();
  // Clear cell with the smallest energy; ties go to the lowest index.
  // kNone when every cell is set.
  std::uint32_t largest_void();

  std::uint32_t size() const { return size_; }
  bool is_set(std::uint32_t cell) const { return pattern_[cell] != 0; }
  std::span<const double> energy() const { return {energy_.data(), cells_}; }

  static constexpr std::uint32_t kNone = 0xffffffffu;

 private:
  struct Toggle {
    std::uint32_t cell;
    bool on;
  };
  // Trees in heap order of cell indices (node i plays the winners of 2i and
  // 2i + 1; leaves from width_ on, padded up to a power of two, so a left
  // child always holds the lower cells and wins ties). Cells of the other
  // kind, and the padding, enter as a loser: an index past the cells whose
  // energy loses every match.
  struct Tournament {
    std::vector<std::uint32_t> rows;  // one tree of 2 * width_ nodes per row
    std::vector<std::uint32_t> top;   // 2 * width_ nodes over the row winners
    std::vector<Toggle> pending;      // toggles not yet replayed
    bool rebuild = true;              // replay everything (at first, or when
                                      // more than kMaxPending wait)
  };
  static constexpr std::size_t kMaxPending = 256;

  template <bool kCluster>
  std::uint32_t search(Tournament& t);
  template <bool kCluster>
  void rebuild(Tournament& t);
  template <bool kCluster>
  void replay_window(Tournament& t, Toggle toggle);
  template <bool kCluster>
  void replay(std::uint32_t* tree, std::uint32_t lo, std::uint32_t hi) const;

  std::uint32_t size_;
  std::uint32_t cells_;  // size_ * size_
  std::uint32_t width_;  // leaves per tree: size_ rounded up to a power of two
  std::array<double, kNoiseKernelWidth * kNoiseKernelWidth> kernel_;
  std::vector<double> energy_;  // cells_ cells, then the two losers' energies
  std::vector<std::uint8_t> pattern_;
  Tournament clusters_;
  Tournament voids_;
};

// size^2 thresholds, cell i holding (rank_i + 0.5) / size^2: every value
// (k + 0.5) / size^2 exactly once. The same seed always gives the same mask.
std::vector<float> void_and_cluster(std::uint32_t size, std::uint64_t seed);

// 2 * size^2 floats interleaved per cell, [a0, b0, a1, b1, ...], from two
// independent masks with fixed seeds.
std::vector<float> blue_noise_stbn(std::uint32_t size);

}  // namespace kelvo_render::buffers
