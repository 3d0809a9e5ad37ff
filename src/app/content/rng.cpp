/*
 * Maps one raw draw into [lo, hi), failing fatally when the range is empty.
 */
#include "app/content/rng.hpp"

#include <string>

namespace kelvo {

std::int32_t Rng::range(std::int32_t lo, std::int32_t hi) {
  if (lo >= hi) {
    kelvo::fatal("rng range is empty", std::to_string(lo) + " .. " + std::to_string(hi));
  }
  // Unsigned subtraction keeps wide spans such as INT_MIN..INT_MAX from overflowing.
  const std::uint32_t span = static_cast<std::uint32_t>(hi) - static_cast<std::uint32_t>(lo);
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(lo) + next_u32() % span);
}

}  // namespace kelvo
