// The demo world's material palette: `seed_palette` registers the
// 29 materials (a default grey at 0, then 28 named ones) and returns the
// registry with the `Palette` of their handles. Called once by the scene set-up
// and once by the asset export, so both see the same handles.
#pragma once

#include <array>
#include <utility>

#include "core/materials.hpp"

namespace kelvo {

struct Palette {
  using Handle = kelvo_core::MaterialHandle;

  Handle stone, stone_light, stone_dark;
  Handle grass, grass_light, grass_dark;
  Handle dirt, dirt_dark;
  Handle wood, wood_dark;
  Handle leaf, leaf_light, leaf_dark;
  Handle rock, rock_dark;
  Handle flower_red, flower_yellow, flower_purple, flower_white, flower_core;
  Handle glass, sun, chrome;
  Handle lantern_warm, lantern_green, lantern_red, lantern_cyan;
  Handle rough_metal;

  // The generators pick from these lists by index, so the order is fixed.
  std::array<Handle, 3> stone_v() const { return {stone, stone_light, stone_dark}; }
  std::array<Handle, 3> grass_v() const { return {grass, grass_light, grass_dark}; }
  std::array<Handle, 2> dirt_v() const { return {dirt, dirt_dark}; }
  std::array<Handle, 2> wood_v() const { return {wood, wood_dark}; }
  std::array<Handle, 3> leaf_v() const { return {leaf, leaf_light, leaf_dark}; }
  std::array<Handle, 2> rock_v() const { return {rock, rock_dark}; }
  std::array<Handle, 4> flower_colors() const {
    return {flower_red, flower_yellow, flower_purple, flower_white};
  }

  bool operator==(const Palette&) const = default;
};

// An empty registry filled in table order; the palette gets handles 1 to 28.
std::pair<kelvo_core::MaterialRegistry, Palette> seed_palette();

}  // namespace kelvo
