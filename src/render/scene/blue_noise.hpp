// The blue-noise mask the shading pass rotates its samples by: a tileable
// two-channel threshold mask made by the void-and-cluster method with fixed
// seeds, so every run produces the same mask. Generated once at start-up on
// the main thread by the scene-buffer set-up and uploaded as the STBN buffer.
//
// The method needs, at every step, the set cell with the largest energy (the
// tightest cluster) or the clear cell with the smallest (the largest void).
// A full scan per step costs about n^2 for the whole mask; NoiseField instead
// keeps the extreme cells of every 16-cell block and of every row, and after a
// toggle rescans only the blocks the kernel touched. It picks exactly the same
// cells as a full scan (same ties), some twenty times faster.
#pragma once

#include <array>
#include <cstdint>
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
  std::uint32_t tightest_cluster() const;
  // Clear cell with the smallest energy; ties go to the lowest index.
  // kNone when every cell is set.
  std::uint32_t largest_void() const;

  std::uint32_t size() const { return size_; }
  bool is_set(std::uint32_t cell) const { return pattern_[cell] != 0; }
  const std::vector<double>& energy() const { return energy_; }

  static constexpr std::uint32_t kNone = 0xffffffffu;

 private:
  static constexpr std::uint32_t kBlockWidth = 16;
  void refresh_block(std::uint32_t row, std::uint32_t block);
  void refresh_row(std::uint32_t row);

  std::uint32_t size_;
  std::uint32_t blocks_per_row_;
  std::array<double, kNoiseKernelWidth * kNoiseKernelWidth> kernel_;
  std::vector<double> energy_;
  std::vector<std::uint8_t> pattern_;
  // Per block (row-major, blocks_per_row_ a row) and per row: the tightest
  // set cell and the largest clear void, kNone when there is none.
  std::vector<std::uint32_t> block_cluster_;
  std::vector<std::uint32_t> block_void_;
  std::vector<std::uint32_t> row_cluster_;
  std::vector<std::uint32_t> row_void_;
};

// size^2 thresholds, cell i holding (rank_i + 0.5) / size^2: every value
// (k + 0.5) / size^2 exactly once. The same seed always gives the same mask.
std::vector<float> void_and_cluster(std::uint32_t size, std::uint64_t seed);

// 2 * size^2 floats interleaved per cell, [a0, b0, a1, b1, ...], from two
// independent masks with fixed seeds.
std::vector<float> blue_noise_stbn(std::uint32_t size);

}  // namespace kelvo_render::buffers
