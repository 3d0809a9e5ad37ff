/*
 * Pins the content generator bit for bit: how seeds map to state, the xorshift step, and float,
 * range, pick and chance, each traced against raw next_u32 draws.
 */
#include "app/content/rng.hpp"

#include <gtest/gtest.h>

#include "app/content/assets.hpp"

namespace kelvo {
namespace {

TEST(Rng, StateIsNeverZero) {
  // Even seeds gain one and odd seeds are kept, so the state is never zero.
  EXPECT_EQ(Rng(0).state(), 1u);
  EXPECT_EQ(Rng(6).state(), 7u);
  EXPECT_EQ(Rng(7).state(), 7u);
}

TEST(Rng, XorshiftSequence) {
  Rng rng(1);
  // x ^= x << 13; x ^= x >> 17; x ^= x << 5 from 1.
  EXPECT_EQ(rng.next_u32(), 270369u);
  EXPECT_EQ(rng.state(), 270369u);
  EXPECT_EQ(rng.next_u32(), 67634689u);
  EXPECT_EQ(rng.next_u32(), 2647435461u);
}

TEST(Rng, SeedOfGrassSaltZero) {
  EXPECT_EQ(assets::seed(0), 12345u);
  EXPECT_EQ(assets::seed(1), 0x9E3779B1u + 12345u);
  EXPECT_EQ(Rng(assets::seed(0u ^ 0x9E37u)).state(), 0x3B069341u);
}

TEST(Rng, FloatIsTopTwentyFourBits) {
  Rng a(12345), b(12345);
  for (int i = 0; i < 1000; ++i) {
    const float v = a.f();
    // The top 24 bits over 2^24 give at most (2^24 - 1) / 2^24, which is below 1.
    EXPECT_EQ(v, static_cast<float>(b.next_u32() >> 8) / 16777216.0f);
    EXPECT_GE(v, 0.0f);
    EXPECT_LT(v, 1.0f);
  }
}

TEST(Rng, RangeIsLoPlusUnsignedRemainder) {
  struct Case {
    std::int32_t lo, hi;
  };
  const Case cases[] = {{0, 6}, {4, 10}, {-3, 2}, {1, 2}, {INT32_MIN, INT32_MAX}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lo << ".." << c.hi);
    Rng a(99), b(99);
    for (int i = 0; i < 200; ++i) {
      const std::int32_t v = a.range(c.lo, c.hi);
      const std::uint32_t span =
          static_cast<std::uint32_t>(c.hi) - static_cast<std::uint32_t>(c.lo);
      EXPECT_EQ(v,
                static_cast<std::int32_t>(static_cast<std::uint32_t>(c.lo) + b.next_u32() % span));
      EXPECT_GE(v, c.lo);
      EXPECT_LT(v, c.hi);
    }
  }
}

TEST(Rng, PickAndChance) {
  const std::array<int, 3> list{10, 20, 30};
  Rng a(5), b(5);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(a.pick(list), list[b.next_u32() % 3]);
  Rng c(8);
  for (int i = 0; i < 100; ++i) {
    EXPECT_FALSE(c.chance(0.0f));
    EXPECT_TRUE(c.chance(1.0f));
  }
}

TEST(RngDeathTest, EmptyRangeIsFatal) {
  Rng rng(1);
  // hi == lo leaves a span of zero, which must abort with this message.
  EXPECT_DEATH(rng.range(3, 3), "rng range is empty");
}

}  // namespace
}  // namespace kelvo
