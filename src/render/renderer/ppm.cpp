/*
 * Encodes a blue-green-red-alpha capture as P3 text: header first, then rows top to bottom, with
 * each pixel's bytes written in R, G, B order as decimals.
 */
#include "render/renderer/ppm.hpp"

namespace kelvo_render::capture {

std::string ppm_text(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height) {
  std::string out = "P3\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  // Each pixel takes at most 12 characters (three values of up to three digits, plus a blank each)
  // and each row one newline, so a 2 x 1 image reserves 25 more.
  out.reserve(out.size() + std::size_t{width} * height * 12 + height);
  // Decimal without leading zeros, then the separating blank.
  auto put = [&out](std::uint8_t v) {
    if (v >= 100) out.push_back(static_cast<char>('0' + v / 100));
    if (v >= 10) out.push_back(static_cast<char>('0' + v / 10 % 10));
    out.push_back(static_cast<char>('0' + v % 10));
    out.push_back(' ');
  };
  for (std::uint64_t y = 0; y < height; ++y) {
    for (std::uint64_t x = 0; x < width; ++x) {
      const std::uint64_t i = (y * width + x) * 4;
      if (i + 3 < bgra.size()) {
        put(bgra[i + 2]);
        put(bgra[i + 1]);
        put(bgra[i]);
      } else {
        put(0);
        put(0);
        put(0);
      }
    }
    out.push_back('\n');
  }
  return out;
}

}  // namespace kelvo_render::capture
