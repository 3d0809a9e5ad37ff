/*
 * Tests Model, a box of MaterialHandle voxels stored with x varying fastest, then y, then z.
 * Copies of a Model share one buffer until a set changes a voxel. Coordinates outside the box read
 * as nullopt, and writes to them are dropped without touching the buffer. The factories, and
 * check_voxel_data which validates from_data, reject non-positive dims, a count that differs from
 * the dims, and counts above 2^31 - 1. The factories treat these as fatal, while the checker
 * returns a message.
 */
#include "core/model.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace kelvo_core {
namespace {

const MaterialHandle kM(5);
// Handle 0 is the empty voxel that create fills the box with.
const MaterialHandle kEmpty(0);

int count_of(const Model& m, MaterialHandle h) {
  int n = 0;
  for (MaterialHandle v : m.voxels()) n += v == h;
  return n;
}

TEST(Model, CreateIsEmptyAndSized) {
  const Model m = Model::create({3, 4, 5});
  EXPECT_EQ(m.dim(), glm::ivec3(3, 4, 5));
  EXPECT_EQ(m.voxels().size(), 60u);
  EXPECT_EQ(count_of(m, kEmpty), 60);
}

// idx(x, y, z) = x + 3 * (y + 4 * z), so (2, 3, 4) gives 2 + 9 + 48 = 59, the last of 60.
TEST(Model, IndexOrderIsXThenYThenZ) {
  const Model m = Model::create({3, 4, 5});
  EXPECT_EQ(m.idx(0, 0, 0), 0u);
  EXPECT_EQ(m.idx(1, 0, 0), 1u);
  EXPECT_EQ(m.idx(0, 1, 0), 3u);
  EXPECT_EQ(m.idx(0, 0, 1), 12u);
  EXPECT_EQ(m.idx(2, 3, 4), 59u);
}

TEST(Model, OutOfBoxCoordinates) {
  struct Case {
    int x, y, z;
  };
  // The cases are one past each upper edge, each axis at -1, and the int32 extremes, none of which
  // may land inside the box.
  const Case cases[] = {
      {3, 0, 0},  {0, 4, 0},  {0, 0, 5},         {-1, 0, 0},
      {0, -1, 0}, {0, 0, -1}, {INT32_MIN, 0, 0}, {INT32_MAX, INT32_MAX, INT32_MAX}};
  Model m = Model::create({3, 4, 5});
  const Model copy = m;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y << "," << c.z);
    EXPECT_EQ(m.idx(c.x, c.y, c.z), std::nullopt);
    EXPECT_EQ(m.get(c.x, c.y, c.z), std::nullopt);
    m.set(c.x, c.y, c.z, kM);
    // No write and no copy: the data is still shared with the copy.
    EXPECT_TRUE(m.shares_data_with(copy));
    EXPECT_EQ(count_of(m, kM), 0);
  }
}

TEST(Model, SetOnCopyLeavesOriginal) {
  Model a = Model::create({2, 2, 2});
  Model b = a;
  // Copying shares the buffer; the first write through b copies it and leaves a unchanged.
  EXPECT_TRUE(a.shares_data_with(b));
  b.set(1, 1, 1, kM);
  EXPECT_FALSE(a.shares_data_with(b));
  EXPECT_EQ(a.get(1, 1, 1), kEmpty);
  EXPECT_EQ(b.get(1, 1, 1), kM);
}

TEST(Model, SetOnOnlyHolderWritesInPlace) {
  Model a = Model::create({2, 2, 2});
  const MaterialHandle* before = a.voxels().data();
  a.set(0, 1, 0, kM);
  // With use_count 1, the write goes to the same buffer with no copy.
  EXPECT_EQ(a.voxels().data(), before);
  EXPECT_EQ(a.use_count(), 1);
  EXPECT_EQ(a.get(0, 1, 0), kM);
}

TEST(Model, FromFnVisitsZThenYThenX) {
  std::vector<glm::ivec3> order;
  const Model m = Model::from_fn({2, 2, 2}, [&](int x, int y, int z) {
    order.emplace_back(x, y, z);
    // For a 2 x 2 x 2 box, 1 + x + 2y + 4z is the flat index plus one, so the visit order and the
    // storage order can be compared directly.
    return MaterialHandle(static_cast<std::uint32_t>(1 + x + 2 * y + 4 * z));
  });
  ASSERT_EQ(order.size(), 8u);
  for (std::size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(m.idx(order[i].x, order[i].y, order[i].z), i);
    EXPECT_EQ(m.voxels()[i], MaterialHandle(static_cast<std::uint32_t>(i + 1)));
  }
}

TEST(Model, Cuboid) {
  const Model m = Model::cuboid({3, 2, 1}, kM);
  EXPECT_EQ(m.dim(), glm::ivec3(3, 2, 1));
  EXPECT_EQ(count_of(m, kM), 6);
}

TEST(Model, SphereSizes) {
  struct Case {
    int size;
    float thickness;  // INFINITY for a solid ball
    int edge;
    int filled;
  };
  // Sizes of 0 and below still give one filled voxel. A finite thickness hollows the ball from the
  // inside, which for size 1 empties its only voxel.
  const Case cases[] = {
      {2, INFINITY, 2, 8},                    // r = 1, every centre has d² = 0.75 <= 1
      {0, INFINITY, 1, 1},                    // n = 1, d² = 0 > -1
      {-5, INFINITY, 1, 1}, {1, 1.0f, 1, 0},  // inner² = 0 is not below d² = 0
      {2, -INFINITY, 2, 8},                   // an infinite thickness of either sign is solid
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const Model m = Model::shell_sphere(c.size, kM, c.thickness);
    EXPECT_EQ(m.dim(), glm::ivec3(c.edge));
    EXPECT_EQ(count_of(m, kM), c.filled);
  }
  // sphere and empty_sphere yield exactly the shell_sphere data for an infinite thickness and for
  // the given thickness.
  EXPECT_EQ(Model::sphere(2, kM).data(), Model::shell_sphere(2, kM, INFINITY).data());
  EXPECT_EQ(Model::empty_sphere(5, kM, 1.0f).data(), Model::shell_sphere(5, kM, 1.0f).data());
}

TEST(Model, EmptySphereEightIsHollow) {
  const Model m = Model::empty_sphere(8, kM, 1.0f);
  ASSERT_EQ(m.dim(), glm::ivec3(8));
  int filled = 0;
  for (int z = 0; z < 8; ++z)
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) {
        // Voxel centres sit at +0.5 and the centre of an 8-box is 4, so r = 4 and thickness 1
        // leave a shell with 9 < d² <= 16.
        const float dx = x + 0.5f - 4.0f, dy = y + 0.5f - 4.0f, dz = z + 0.5f - 4.0f;
        const float d2 = dx * dx + dy * dy + dz * dz;
        const bool expect = 9.0f < d2 && d2 <= 16.0f;
        EXPECT_EQ(m.get(x, y, z), expect ? kM : kEmpty) << x << "," << y << "," << z;
        filled += expect;
      }
  // The two middle voxels have d² = 0.75, which is inside the hollow.
  EXPECT_EQ(m.get(3, 3, 3), kEmpty);
  EXPECT_EQ(m.get(4, 4, 4), kEmpty);
  EXPECT_GT(filled, 0);
}

TEST(Model, FromDataWrapsUnchanged) {
  VoxelData d{{1, 1, 2}, {MaterialHandle(4), MaterialHandle(0)}};
  const Model m = Model::from_data(d);
  EXPECT_EQ(m.data(), d);
  EXPECT_EQ(m.get(0, 0, 0), MaterialHandle(4));
}

TEST(Model, CheckVoxelDataTable) {
  struct Case {
    glm::ivec3 dim;
    std::size_t count;
    const char* fault;  // nullptr: accepted
  };
  // 65536 x 65536 = 2^32 wraps to zero in 32 bits, and 2048 x 2048 x 512 is exactly one above the
  // limit. Zero dims are reported before the count is checked.
  const Case cases[] = {
      {{1, 1, 2}, 2, nullptr},
      {{1, 1, 2}, 1, "model voxel count does not match its dims"},
      {{1, 1, 2}, 3, "model voxel count does not match its dims"},
      {{0, 1, 1}, 0, "model dims must be positive"},
      {{-1, -1, 1}, 1, "model dims must be positive"},
      {{65536, 65536, 1}, 0, "model voxel count exceeds 2^31 - 1"},
      {{2048, 2048, 512}, 0, "model voxel count exceeds 2^31 - 1"},  // exactly 2^31
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dim.x << "x" << c.dim.y << "x" << c.dim.z);
    VoxelData d{c.dim, std::vector<MaterialHandle>(c.count)};
    const auto fault = check_voxel_data(d);
    if (c.fault == nullptr) {
      EXPECT_EQ(fault, std::nullopt);
    } else {
      ASSERT_TRUE(fault.has_value());
      // Only the prefix of the message is compared, since rfind at 0 matches only at the start;
      // the rest of the message carries the numbers.
      EXPECT_EQ(fault->rfind(c.fault, 0), 0u) << *fault;
    }
  }
  // voxel_count is 64-bit, so 2^31 stays positive.
  EXPECT_EQ(voxel_count({2048, 2048, 512}), 2147483648ll);
}

TEST(Model, DefaultIsAnEmptyPlaceholder) {
  Model m;
  EXPECT_EQ(m.dim(), glm::ivec3(0));
  EXPECT_EQ(m.get(0, 0, 0), std::nullopt);
  // The default model has no box, so this write is dropped.
  m.set(0, 0, 0, kM);
  EXPECT_TRUE(m.voxels().empty());
}

TEST(ModelDeathTest, NonPositiveDimsAreFatal) {
  EXPECT_DEATH(Model::create({4, 0, 4}), "model dims must be positive");
  EXPECT_DEATH(Model::create({-1, 4, 4}), "model dims must be positive");
  EXPECT_DEATH(Model::cuboid({1, 1, 0}, kM), "model dims must be positive");
  EXPECT_DEATH(Model::from_fn({0, 0, 0}, [](int, int, int) { return kM; }),
               "model dims must be positive");
}

TEST(ModelDeathTest, VoxelCountBeyondI32IsFatal) {
  // 2048 * 2048 * 512 = 2^31 wraps to a negative i32; checked in 64 bits.
  EXPECT_DEATH(Model::create({2048, 2048, 512}), "model voxel count exceeds 2\\^31 - 1");
  EXPECT_DEATH(Model::create({100000, 100000, 100000}), "model voxel count exceeds");
  // 1291³ = 2,151,685,171 exceeds 2,147,483,647, while 1290³ = 2,146,689,000 fits, so 1291 is the
  // smallest sphere that fails.
  EXPECT_DEATH(Model::sphere(1291, kM), "model voxel count exceeds");
}

// The message states the dims, the needed count of 8 and the actual 7.
TEST(ModelDeathTest, FromDataMismatchIsFatal) {
  EXPECT_DEATH(
      Model::from_data(VoxelData{{2, 2, 2}, std::vector<MaterialHandle>(7)}),
      "model voxel count does not match its dims: dims 2 x 2 x 2 need 8 voxels, the data has 7");
  EXPECT_DEATH(Model::from_data(VoxelData{{0, 2, 2}, {}}), "model dims must be positive");
}

}  // namespace
}  // namespace kelvo_core
