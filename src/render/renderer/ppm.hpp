// Plain-text PPM ("P3") encoding of a captured blue-green-red-alpha image.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace kelvo_render::capture {

// The whole file text: header, then per row every pixel's red, green and blue
// as decimals each followed by one space, and a newline after each row. The
// pixels are read top row first, 4 bytes each in B, G, R, A order. Pixels that
// `bgra` does not hold are written as black rather than read out of bounds.
std::string ppm_text(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height);

}  // namespace kelvo_render::capture
