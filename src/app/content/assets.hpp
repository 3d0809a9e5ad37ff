// The procedural voxel content: terrain and stone blocks, grass
// tufts, rocks, three kinds of tree and flowers. Each generator is a pure
// function of its arguments: it seeds its own `Rng` from the variant and a salt
// of its own, and the order of draws is part of the result. Called once at
// start-up by the scene set-up and by the asset export.
#pragma once

#include <cstdint>

#include "app/content/palette.hpp"
#include "core/model.hpp"

namespace kelvo::assets {

// Towards which side a terrain block's top rises.
enum class Slope : std::uint32_t { Flat = 0, XPlus = 1, XMinus = 2, ZPlus = 3, ZMinus = 4 };

// s * 0x9E3779B1 + 12345, wrapping in 32 bits.
constexpr std::uint32_t seed(std::uint32_t s) { return s * 0x9E3779B1u + 12345u; }

// 16 x 16 x 16: dirt under three voxels of grass in every column; a sloped top
// runs from 8 voxels high on its low side to 16 on its high side.
kelvo_core::Model grass_block(std::uint32_t variant, Slope slope, const Palette& palette);
// 16 x 16 x 16 of mottled stone.
kelvo_core::Model stone_block(std::uint32_t variant, const Palette& palette);
// 6 x 8 x 6: four to nine blades whose upper halves jitter by one voxel in +x.
kelvo_core::Model grass_blades(std::uint32_t variant, const Palette& palette);
// d x floor(3d/4) x d: a ragged, flattened half-ellipsoid. d must be at least 2
// (smaller sizes give a non-positive dimension, which is fatal).
kelvo_core::Model rock(std::uint32_t variant, std::int32_t diameter, const Palette& palette);
// Kind 0 round tree, 1 pine, anything else a bush; the size follows the draws.
kelvo_core::Model tree(std::uint32_t variant, std::uint32_t kind, const Palette& palette);
// 5 x (h + 2) x 5, h the drawn stem height; `color` is the petal material.
kelvo_core::Model flower(std::uint32_t variant, kelvo_core::MaterialHandle color,
                         const Palette& palette);

}  // namespace kelvo::assets
