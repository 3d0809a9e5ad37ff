// Host-side packing of the scene data the GPU reads: the material table in its
// std430 layout, the proxy-light buffers with the fall-backs that keep them
// non-empty, the per-light metadata the shadow-mask slot choice reads, and the
// "[light]" start-up line. Pure functions with no device access, shared by the
// start-up upload (scene_gpu) and the per-frame scene synchronisation, which
// re-packs the lights whenever they change. Main thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "core/materials.hpp"
#include "render/scene/light.hpp"

namespace kelvo_render {

namespace grid {

// One material as the shaders read it, three vec4 (48 bytes):
// (albedo rgb linear, metallic), (emission rgb linear, roughness),
// (transparency, index of refraction, float(model tag), 0).
std::array<glm::vec4, 3> material_std430(const kelvo_core::Material& m);

}  // namespace grid

namespace scene_pack {

// What the shadow-mask slot choice needs of one proxy light.
struct ProxyMeta {
  glm::vec3 pos{0.0f};
  float radius = 0.0f;
  float power = 0.0f;  // luminous power of the linear colour times intensity
  bool operator==(const ProxyMeta&) const = default;
};

// Every registry entry's three vec4, in registry order. An empty registry is
// fatal: entry 0 always exists, and a zero-sized buffer cannot be bound.
std::vector<glm::vec4> material_table(const kelvo_core::MaterialRegistry& registry);

// The lights' shader data, or two zero vec4 when there are none (the shaders
// index the buffer unconditionally, so it never is empty).
std::vector<glm::vec4> proxy_data(const LightState& lights);
// The unnormalised power distribution, or one 0.0 when there are no lights.
std::vector<float> proxy_cdf(const LightState& lights);
std::vector<ProxyMeta> proxy_meta(const LightState& lights);

// The shortest decimal text that reads back as exactly `v`, always with a
// digit after the point ("0.0", "1.25", "0.3125").
std::string float_text(float v);
// "[light] proxy-emitter NEE: ..." without the newline.
std::string light_line(std::size_t light_count, std::int32_t nee_det, glm::vec4 caustic_aim);

}  // namespace scene_pack
}  // namespace kelvo_render
