/*
 * Packs each material into three vec4 with its colours converted to linear, turns the light state
 * into the proxy buffers, the proxy cumulative sums and the per-light metadata, and formats the
 * "[light]" start-up line. Every function builds a fresh vector or string from its argument and
 * keeps no state of its own, so the start-up upload and the per-frame re-pack can call them in any
 * order and get the same packing.
 */
#include "render/scene/scene_pack.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "platform/fatal.hpp"

namespace kelvo_render {

std::array<glm::vec4, 3> grid::material_std430(const kelvo_core::Material& m) {
  const glm::vec3 albedo = m.albedo.to_linear();
  const glm::vec3 emission = m.emission.to_linear();
  // The model tag is turned into its integer value first and only then into a float, so a tag
  // below 2^24 arrives as an exact whole number; the fourth lane of the last vec4 only pads the
  // material to 48 bytes.
  return {glm::vec4(albedo, m.metallic), glm::vec4(emission, m.roughness),
          glm::vec4(m.transparency, m.ior, static_cast<float>(static_cast<std::uint32_t>(m.model)), 0.0f)};
}

namespace scene_pack {

std::vector<glm::vec4> material_table(const kelvo_core::MaterialRegistry& registry) {
  if (registry.size() == 0) kelvo::fatal("pack materials", "empty material registry");
  std::vector<glm::vec4> out;
  // Material i occupies out[3*i] to out[3*i+2], matching the registry index.
  out.reserve(registry.size() * 3);
  for (const kelvo_core::Material& m : registry.materials) {
    const auto packed = grid::material_std430(m);
    out.insert(out.end(), packed.begin(), packed.end());
  }
  return out;
}

std::vector<glm::vec4> proxy_data(const LightState& lights) {
  std::vector<glm::vec4> data = lights.shader_data();
  // Two zero vec4 are the size of exactly one light's record.
  if (data.empty()) data.assign(2, glm::vec4(0.0f));
  return data;
}

std::vector<float> proxy_cdf(const LightState& lights) {
  std::vector<float> cdf = lights.power_cdf();
  if (cdf.empty()) cdf.push_back(0.0f);
  return cdf;
}

std::vector<ProxyMeta> proxy_meta(const LightState& lights) {
  std::vector<ProxyMeta> out;
  out.reserve(lights.nee_lights.size());
  for (const ProxyLight& l : lights.nee_lights) out.push_back({l.pos, l.radius, l.luminous_power()});
  return out;
}

std::string float_text(float v) {
  char buf[64];
  // Fixed notation, shortest digits that round-trip; never an exponent.
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  // Only "nan" and "inf" contain an 'n' or an 'i'; digits, '-' and '.' never do.
  const bool finite = s.find_first_of("ni") == std::string::npos;  // "nan", "inf"
  // For example 2.0f prints as "2" and becomes "2.0", while 1.25f already has its point and stays
  // as it is.
  if (finite && s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string light_line(std::size_t light_count, std::int32_t nee_det, glm::vec4 aim) {
  // Widened so that nee_det + 1 cannot overflow.
  const std::int64_t rays = std::min<std::int64_t>(std::max<std::int64_t>(static_cast<std::int64_t>(light_count), 1),
                                                   std::int64_t{nee_det} + 1);
  // With 3 lights and nee_det 8 the estimate is min(max(3, 1), 9) = 3; with no lights it is still
  // min(1, nee_det + 1).
  std::string s = "[light] proxy-emitter NEE: ";
  s += std::to_string(light_count);
  s += " proxy emitter(s); ";
  s += std::to_string(nee_det);
  s += " deterministic + 1 stochastic tail ray (~";
  s += std::to_string(rays);
  s += " shadow rays/px); caustic aim [";
  s += float_text(aim.x) + ", " + float_text(aim.y) + ", " + float_text(aim.z) + ", " + float_text(aim.w) + "]";
  return s;
}

}  // namespace scene_pack
}  // namespace kelvo_render
