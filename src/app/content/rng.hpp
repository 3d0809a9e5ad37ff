// The content's tiny deterministic generator: a 32-bit xorshift
// whose every draw is part of the model format, so the same seed gives the same
// models on every machine. Used by the generators and the scene's scatter,
// on the main thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "platform/fatal.hpp"

namespace kelvo {

class Rng {
 public:
  // The state is seed OR 1, so it is never 0.
  explicit Rng(std::uint32_t seed) : state_(seed | 1u) {}

  std::uint32_t state() const { return state_; }

  std::uint32_t next_u32() {
    std::uint32_t x = state_;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    state_ = x;
    return x;
  }

  // The top 24 bits as a float in [0, 1).
  float f() { return static_cast<float>(next_u32() >> 8) * (1.0f / 16777216.0f); }

  // lo + (draw mod (hi - lo)), the remainder taken on u32. Needs lo < hi.
  std::int32_t range(std::int32_t lo, std::int32_t hi);

  template <class T>
  const T& pick(std::span<const T> list) {
    if (list.empty()) kelvo::fatal("rng pick from an empty list");
    return list[next_u32() % static_cast<std::uint32_t>(list.size())];
  }
  template <class T, std::size_t N>
  const T& pick(const std::array<T, N>& list) {
    return pick(std::span<const T>(list));
  }

  bool chance(float p) { return f() < p; }

 private:
  std::uint32_t state_;
};

}  // namespace kelvo
