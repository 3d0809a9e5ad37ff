/*
 * Finds GLSL pieces by name, returning an empty view when unknown, and joins every "header/" piece
 * into one header.
 */
#include "render/renderer/glsl_pieces.hpp"

#include <string>

namespace kelvo_render::shaders {

std::string_view piece(std::string_view name) {
  for (const Piece& p : pieces()) {
    if (p.name == name) return p.text;
  }
  return {};
}

std::string_view header() {
  // Built on first call; the static string keeps the returned view valid afterwards.
  static const std::string text = [] {
    constexpr std::string_view prefix = "header/";
    std::string out;
    for (const Piece& p : pieces()) {
      if (p.name.substr(0, prefix.size()) == prefix) out += p.text;
    }
    return out;
  }();
  return text;
}

}  // namespace kelvo_render::shaders
