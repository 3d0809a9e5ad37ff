/*
 * Builds voxel models procedurally. Each generator makes a grid, walks it in fixed loop order
 * drawing from its own Rng, and sets voxels to handles from the palette's fixed-order lists. Every
 * draw shifts all later ones, so changing a loop's nesting, a range or the number of draws per
 * voxel changes the whole model for the same variant. The salts are distinct, so the same variant
 * gives each generator a different input to seed().
 */
#include "app/content/assets.hpp"

#include <algorithm>
#include <cmath>

#include "app/content/rng.hpp"

namespace kelvo::assets {

using kelvo_core::MaterialHandle;
using kelvo_core::Model;

namespace {

// Salts are only XOR inputs to seed(); changing one changes every model that generator makes.
constexpr std::uint32_t kSaltGrassBlock = 0x9E37;
constexpr std::uint32_t kSaltStoneBlock = 0x5709;
constexpr std::uint32_t kSaltGrassBlades = 0x6B1A;
constexpr std::uint32_t kSaltRock = 0x1B3F;
constexpr std::uint32_t kSaltTree = 0xA17E;
constexpr std::uint32_t kSaltFlower = 0xF10E;

// std::round on a float rounds halves away from zero, as the format requires.
std::int32_t round_i32(float v) { return static_cast<std::int32_t>(std::round(v)); }

// Column height of a terrain block: 16 when flat, else 8 + round(8 t).
std::int32_t column_top(Slope slope, std::int32_t x, std::int32_t z) {
  // x and z run from 0 to 15, so fx and fz run from 0 to 1 across the block.
  const float fx = static_cast<float>(x) / 15.0f;
  const float fz = static_cast<float>(z) / 15.0f;
  float t = 0.0f;
  switch (slope) {
    case Slope::Flat:
      return 16;
    case Slope::XPlus:
      t = fx;
      break;
    case Slope::XMinus:
      t = 1.0f - fx;
      break;
    case Slope::ZPlus:
      t = fz;
      break;
    case Slope::ZMinus:
      t = 1.0f - fz;
      break;
  }
  // XPlus example: x = 0 gives 8, x = 15 gives 16, and x = 7 gives 8 * 0.467 = 3.73, rounded to 4,
  // so the top is 12.
  return 8 + round_i32(8.0f * t);
}

// A square trunk of `thickness` around the centre column c, one wood draw per voxel.
void trunk(Model& m, Rng& rng, const Palette& palette, std::int32_t c, std::int32_t thickness,
           std::int32_t height) {
  const auto wood = palette.wood_v();
  // Thickness 2 around c = 10 fills columns 9 and 10; thickness 1 gives x0 = c, the centre column
  // alone.
  const std::int32_t x0 = c - thickness / 2;
  for (std::int32_t y = 0; y < height; ++y)
    for (std::int32_t dx = 0; dx < thickness; ++dx)
      for (std::int32_t dz = 0; dz < thickness; ++dz) m.set(x0 + dx, y, x0 + dz, rng.pick(wood));
}

}  // namespace

Model grass_block(std::uint32_t variant, Slope slope, const Palette& palette) {
  Rng rng(seed(variant ^ kSaltGrassBlock));
  const auto grass = palette.grass_v();
  const auto dirt = palette.dirt_v();
  Model m = Model::create({16, 16, 16});
  for (std::int32_t z = 0; z < 16; ++z) {
    for (std::int32_t x = 0; x < 16; ++x) {
      const std::int32_t top = column_top(slope, x, z);
      for (std::int32_t y = 0; y < top; ++y) {
        // Exactly one draw per voxel, whichever material it becomes, so the grass/dirt split does
        // not shift the stream.
        const std::uint32_t r = rng.next_u32();
        // The top three voxels of each column are grass: with top 12 these are y = 9, 10 and 11.
        m.set(x, y, z, y >= top - 3 ? grass[r % 3] : dirt[r % 2]);
      }
    }
  }
  return m;
}

Model stone_block(std::uint32_t variant, const Palette& palette) {
  Rng rng(seed(variant ^ kSaltStoneBlock));
  const auto stone = palette.stone_v();
  // The lambda ignores its coordinates, so the stone pattern depends on the order in which from_fn
  // calls it.
  return Model::from_fn({16, 16, 16},
                        [&](std::int32_t, std::int32_t, std::int32_t) { return rng.pick(stone); });
}

Model grass_blades(std::uint32_t variant, const Palette& palette) {
  Rng rng(seed(variant ^ kSaltGrassBlades));
  const auto grass = palette.grass_v();
  Model m = Model::create({6, 8, 6});
  // range is half-open here: 4 to 9 blades, and x and z from 0 to 5. Blades may share a column,
  // and a later one overwrites.
  const std::int32_t blades = rng.range(4, 10);
  for (std::int32_t i = 0; i < blades; ++i) {
    const std::int32_t x = rng.range(0, 6);
    const std::int32_t z = rng.range(0, 6);
    const std::int32_t h = rng.range(3, 8);
    for (std::int32_t y = 0; y < h; ++y) {
      // Only rows above h / 2 sway. With h = 6 these are y = 4 and 5. Sway is 0 or 1, and min
      // keeps x + 1 inside the last column, 5.
      const std::int32_t sway = y > h / 2 ? rng.range(0, 2) : 0;
      m.set(std::min(x + sway, 5), y, z, rng.pick(grass));
    }
  }
  return m;
}

Model rock(std::uint32_t variant, std::int32_t d, const Palette& palette) {
  Rng rng(seed(variant ^ kSaltRock));
  const auto rock_mats = palette.rock_v();
  // d = 12 gives height 9 and r = 6. d = 1 would give height 0.
  const std::int32_t height = 3 * d / 4;
  Model m = Model::create({d, height, d});
  const float r = static_cast<float>(d) * 0.5f;
  for (std::int32_t z = 0; z < d; ++z) {
    for (std::int32_t y = 0; y < height; ++y) {
      for (std::int32_t x = 0; x < d; ++x) {
        // Offsets of the voxel centre from the vertical axis: x = 0 with r = 6 gives -5.5.
        const float dx = (static_cast<float>(x) + 0.5f) - r;
        const float dz = (static_cast<float>(z) + 0.5f) - r;
        const float fy = static_cast<float>(y);
        // y itself, not y + 0.5: the rock rests on its flat bottom layer.
        const float vertical = 1.7f * (fy * fy);
        // The radius draw happens for every voxel, but the material pick only for kept ones, so
        // later draws depend on the shape.
        const float rr = (r - 0.5f) - 1.6f * rng.f();
        // The 1.7 weight flattens the dome: at y = 3 the vertical term is 15.3, against 9 without
        // it.
        if ((dx * dx + vertical) + dz * dz <= rr * rr) m.set(x, y, z, rng.pick(rock_mats));
      }
    }
  }
  return m;
}

Model tree(std::uint32_t variant, std::uint32_t kind, const Palette& palette) {
  // For variants below 256, kind and variant occupy separate bits, so each kind seeds differently.
  Rng rng(seed(((kind << 8) | variant) ^ kSaltTree));
  const auto leaf = palette.leaf_v();

  if (kind == 1) {  // pine: a stack of discs shrinking towards the top
    const std::int32_t h = rng.range(26, 38);
    const std::int32_t rad = rng.range(6, 9);
    // w leaves a margin around the widest crown: rad 6 gives w = 15 and centre c = 7.
    const std::int32_t w = 2 * rad + 3;
    const std::int32_t c = w / 2;
    Model m = Model::create({w, h, w});
    // The trunk stops 8 rows below the top, inside the cone.
    trunk(m, rng, palette, c, 2, h - 8);
    const std::int32_t y0 = (h - 4) / 3;
    for (std::int32_t y = y0; y < h; ++y) {
      // t is 1 at y0 and shrinks towards the top. With h = 30, y0 = 8; at y = 19, t = 11 / 22 =
      // 0.5, so rad 8 gives ry = 4.
      const float t = static_cast<float>(h - y) / static_cast<float>(h - y0);
      const std::int32_t ry = round_i32(t * static_cast<float>(rad));
      for (std::int32_t z = 0; z < w; ++z) {
        for (std::int32_t x = 0; x < w; ++x) {
          const std::int32_t dx = x - c;
          const std::int32_t dz = z - c;
          // A fresh jitter for each voxel roughens each disc's rim.
          const float rr = static_cast<float>(ry) - 0.8f * rng.f();
          if (static_cast<float>(dx * dx + dz * dz) <= rr * rr) m.set(x, y, z, rng.pick(leaf));
        }
      }
    }
    return m;
  }

  const bool round_tree = kind == 0;
  // Round: trunk height h and crown centre h + rad - 2. Bush: a short single
  // column and a crown whose vertical distances count 1.2 times.
  const std::int32_t stem = round_tree ? rng.range(16, 26) : rng.range(4, 8);
  const std::int32_t rad = round_tree ? rng.range(7, 11) : rng.range(5, 8);
  const std::int32_t w = 2 * rad + 3;
  const std::int32_t c = w / 2;
  // The crown reaches cy + rad, which fits under this height. A bush with stem 5 and rad 6 gets
  // height 17, cy 10, top row 16.
  const std::int32_t height = stem + 2 * rad;
  Model m = Model::create({w, height, w});
  trunk(m, rng, palette, c, round_tree ? 2 : 1, stem);
  const std::int32_t cy = round_tree ? stem + rad - 2 : stem + rad - 1;
  // keep is the chance that a voxel inside the crown stays, thinning the foliage.
  const float keep = round_tree ? 0.85f : 0.8f;
  for (std::int32_t z = 0; z < w; ++z) {
    for (std::int32_t y = 0; y < height; ++y) {
      for (std::int32_t x = 0; x < w; ++x) {
        const float dx = static_cast<float>(x - c);
        const float dz = static_cast<float>(z - c);
        // The 1.2 factor squashes the bush crown vertically by counting height differences as
        // longer.
        const float dy =
            round_tree ? static_cast<float>(y - cy) : 1.2f * static_cast<float>(y - cy);
        const float rr = static_cast<float>(rad) - 1.5f * rng.f();
        // The chance is drawn only for voxels inside the crown.
        if ((dx * dx + dy * dy) + dz * dz <= rr * rr && rng.chance(keep)) {
          m.set(x, y, z, rng.pick(leaf));
        }
      }
    }
  }
  return m;
}

Model flower(std::uint32_t variant, MaterialHandle color, const Palette& palette) {
  Rng rng(seed(variant ^ kSaltFlower));
  const auto grass = palette.grass_v();
  const std::int32_t h = rng.range(4, 8);
  Model m = Model::create({5, h + 2, 5});
  // The stem is the single column at (2, 2), from the ground to h - 1.
  for (std::int32_t y = 0; y < h; ++y) m.set(2, y, 2, rng.pick(grass));
  // The side leaf sits at 1 to h - 2; with h = 4, at 1 or 2.
  const std::int32_t leaf_y = rng.range(1, h - 1);
  m.set(3, leaf_y, 2, rng.pick(grass));
  // The head is at row h: a core with four side petals. Row h + 1 of the model stays empty.
  m.set(2, h, 2, palette.flower_core);
  m.set(3, h, 2, color);
  m.set(1, h, 2, color);
  m.set(2, h, 3, color);
  m.set(2, h, 1, color);
  // On the coin flip, the four corner petals fill the head to a 3 x 3 square.
  if (rng.chance(0.5f)) {
    m.set(3, h, 3, color);
    m.set(3, h, 1, color);
    m.set(1, h, 3, color);
    m.set(1, h, 1, color);
  }
  return m;
}

}  // namespace kelvo::assets
