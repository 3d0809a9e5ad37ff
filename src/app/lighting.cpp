/*
 * Derives the sun and sky from a time of day given in hours. solar_position turns the hour into an
 * hour angle and an elevation. day_lighting adds the sun's horizontal direction and blends the sky
 * and sun colours by smooth bands of elevation. sun_light and sky_config reshape the result for
 * the directional light and the renderer's sky settings. sys_sun recomputes all of it from
 * TimeOfDay each time it runs.
 */
#include "app/lighting.hpp"

#include "render/renderer/render_app.hpp"

#include <algorithm>
#include <cmath>

namespace kelvo {

namespace {

// pi / 180, converting degrees to radians.
constexpr float kDegToRad = 0.017453292f;

float clamp01(float x) { return std::clamp(x, 0.0f, 1.0f); }
// Maps t in [0, 1] onto [0, 1] with zero slope at both ends; every caller clamps t first.
float smoothstep(float t) { return t * t * (3.0f - 2.0f * t); }
float lerp(float a, float b, float t) { return a + (b - a) * t; }
glm::vec3 lerp(glm::vec3 a, glm::vec3 b, float t) {
  return {lerp(a.x, b.x, t), lerp(a.y, b.y, t), lerp(a.z, b.z, t)};
}

struct SolarPosition {
  float hour_angle;  // H, radians
  float sin_elev;    // s
  float elev_deg;    // E
  float cos_elev;    // c, at least 0.0001
};

SolarPosition solar_position(float hour) {
  SolarPosition p{};
  // 15 degrees per hour away from 13.19. The angle is zero at that hour, where cos and thus
  // sin_elev reach their largest value.
  p.hour_angle = (hour - 13.19f) * 15.0f * kDegToRad;
  p.sin_elev = 0.68288887f * std::cos(p.hour_angle) + 0.2656561f;
  // The clamp keeps asin inside its domain against rounding.
  const float e = std::asin(std::clamp(p.sin_elev, -1.0f, 1.0f));
  // Floored because day_lighting divides by cos_elev.
  p.cos_elev = std::max(std::cos(e), 0.0001f);
  p.elev_deg = e / kDegToRad;
  return p;
}

// Sky colour chain: night -> twilight -> sunrise -> day.
struct SkyStops {
  glm::vec3 night, twilight, sunrise, day;
};
constexpr SkyStops kHorizon{{0.02f, 0.03f, 0.07f}, {0.16f, 0.20f, 0.42f}, {0.95f, 0.52f, 0.28f},
                            {0.60f, 0.72f, 0.90f}};
constexpr SkyStops kZenith{{0.006f, 0.01f, 0.03f}, {0.05f, 0.07f, 0.20f}, {0.22f, 0.30f, 0.55f},
                           {0.10f, 0.32f, 0.72f}};

}  // namespace

float sun_elevation_deg(float hour) { return solar_position(hour).elev_deg; }

DayLighting day_lighting(float hour) {
  const SolarPosition p = solar_position(hour);
  const float s = p.sin_elev;
  const float c = p.cos_elev;
  const float E = p.elev_deg;

  // Horizontal components: u along X (east-west), v along Z.
  const float u = c * std::clamp(0.91747713f * std::sin(p.hour_angle) / c, -1.0f, 1.0f);
  // Both components are divided by c and then multiplied by it again, so the clamp bounds each to
  // |c|; the 0.0001 floor keeps the division finite.
  const float v = c * std::clamp((0.66783255f * s - 0.39778853f) / (0.7443116f * c), -1.0f, 1.0f);
  // Length used to normalise (u, s, v) into sun_dir.
  const float len = std::sqrt(s * s + u * u + v * v);

  // Example at E = 10: day is smoothstep(0.5) = 0.5, while sunrise and twilight are 1. The sky is
  // then halfway between the sunrise and day stops.
  const float day = smoothstep(clamp01((E - 4.0f) / 12.0f));
  const float sunrise = smoothstep(clamp01((E + 2.0f) / 5.0f));
  const float twilight = smoothstep(clamp01((E + 8.0f) / 6.0f));
  const float visible = smoothstep(clamp01((E + 1.5f) / 4.5f));
  const float high = smoothstep(clamp01((E - 3.0f) / 32.0f));

  // Blends in the order night, twilight, sunrise, day. Each later band overrides the earlier ones
  // as its weight reaches 1.
  auto sky = [&](const SkyStops& k) {
    return lerp(lerp(lerp(k.night, k.twilight, twilight), k.sunrise, sunrise), k.day, day);
  };

  DayLighting out;
  out.sky_horizon = sky(kHorizon);
  out.sky_zenith = sky(kZenith);
  // The negated unit vector of (u, s, v), so while the sun is above the horizon the direction's y
  // is negative.
  out.sun_dir = glm::vec3(-u / len, -s / len, -v / len);
  // Zero below E = -1.5. Between E = 3 and E = 35 the strength rises from 0.5 to 3.7.
  const float strength = visible * lerp(0.5f, 3.7f, high);
  out.sun_color = strength * glm::vec3(1.0f, lerp(0.4f, 0.96f, high), lerp(0.14f, 0.89f, high));
  return out;
}

kelvo_core::DirectionalLight sun_light(const DayLighting& l) {
  const glm::vec3 c = l.sun_color;
  // The intensity is a weighted sum of the colour's channels, with green weighted most.
  return {.direction = l.sun_dir,
          .color = kelvo_core::Color::linear(c),
          .intensity = 0.2126f * c.x + 0.7152f * c.y + 0.0722f * c.z};
}

kelvo_core::SkyConfig sky_config(const DayLighting& l) {
  return {.sky_horizon = l.sky_horizon, .sky_zenith = l.sky_zenith, .sun_dir = l.sun_dir, .sun_color = l.sun_color};
}

void sys_sun(ecs::Sys& s) {
  // The hour is read each time, so a slider edit changes the sun on the next run.
  const DayLighting l = day_lighting(s.res<TimeOfDay>().hour);
  *s.res_mut<kelvo_core::DirectionalLight>() = sun_light(l);
  // The renderer exists once the window is up; before that only the sun changes.
  if (auto renderer = s.world.get_resource_mut<kelvo_render::RenderApp>())
    renderer->bypass_change_detection().config_mut<kelvo_core::SkyConfig>() = sky_config(l);
}

namespace env {
TimeOfDay time_of_day(const Lookup& lookup) { return TimeOfDay{time_hour(lookup)}; }
}  // namespace env

}  // namespace kelvo
