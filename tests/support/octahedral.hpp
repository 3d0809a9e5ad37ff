// Host mirror of the shaders' octahedral normal packing: a unit normal folded
// onto the octahedron, stored as two 16-bit snorms in one float's bits, and
// decoded with the same single-precision steps, so a test can predict the
// exact normal a pass reads back from a packed record.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <glm/glm.hpp>

namespace octahedral {

inline float pack_oct(glm::vec3 n) {
  const float l1 = std::abs(n.x) + std::abs(n.y) + std::abs(n.z);
  glm::vec2 e(0.0f);
  if (l1 != 0.0f) {
    n /= l1;
    e = glm::vec2(n.x, n.y);
    if (n.z < 0.0f)
      e = (1.0f - glm::abs(glm::vec2(n.y, n.x))) * glm::vec2(n.x >= 0.0f ? 1.0f : -1.0f, n.y >= 0.0f ? 1.0f : -1.0f);
  }
  auto snorm = [](float v) {
    return static_cast<std::uint32_t>(
        static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767.0f))));
  };
  const std::uint32_t bits = snorm(e.x) | (snorm(e.y) << 16);
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

inline glm::vec3 unpack_oct(float f) {
  std::uint32_t bits;
  std::memcpy(&bits, &f, 4);
  auto snorm = [](std::uint32_t v) {
    return std::clamp(float(static_cast<std::int16_t>(v & 0xffffu)) / 32767.0f, -1.0f, 1.0f);
  };
  glm::vec3 n(snorm(bits), snorm(bits >> 16), 0.0f);
  n.z = 1.0f - std::abs(n.x) - std::abs(n.y);
  const float t = std::max(-n.z, 0.0f);
  n.x += n.x >= 0.0f ? -t : t;
  n.y += n.y >= 0.0f ? -t : t;
  return glm::normalize(n);
}

}  // namespace octahedral
