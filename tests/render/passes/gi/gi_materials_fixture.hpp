// The material registry the cache tests build their small grids with: the empty
// material and one grey diffuse.
#pragma once

#include "core/materials.hpp"

namespace gi_test {

inline kelvo_core::MaterialRegistry two_materials() {
  kelvo_core::MaterialRegistry reg;
  reg.add(kelvo_core::Material{});
  reg.add(kelvo_core::Material::diffuse(kelvo_core::Color::gray(0.5f)));
  return reg;
}

}  // namespace gi_test
