/*
 * Tests ppm_text, which writes BGRA bytes as a plain-text P3 image, rows top first, each pixel as
 * red, green, blue and a trailing space; pixels past the buffer's end print as zeros.
 */
#include <gtest/gtest.h>

#include "render/renderer/ppm.hpp"

namespace {

using kelvo_render::capture::ppm_text;

TEST(Ppm, SwizzlesBgraDropsAlphaAndEndsEveryPixelWithASpace) {
  const std::uint8_t px[] = {10, 20, 30, 255, 1, 2, 3, 255};
  EXPECT_EQ(ppm_text(px, 2, 1), "P3\n2 1\n255\n30 20 10 3 2 1 \n");
}

TEST(Ppm, RowsTopFirstAndShortBufferNeverReadPast) {
  const std::uint8_t px[] = {0, 0, 255, 0, 0, 255, 0, 0};
  EXPECT_EQ(ppm_text(px, 1, 2), "P3\n1 2\n255\n255 0 0 \n0 255 0 \n");
  EXPECT_EQ(ppm_text(px, 2, 2), "P3\n2 2\n255\n255 0 0 0 255 0 \n0 0 0 0 0 0 \n");
}

}  // namespace
