// Time-of-day lighting: one number, the hour of a simulated day,
// gives the sun direction, the sun colour (strength folded in) and the sky's
// horizon and zenith colours. `day_lighting` is the pure formula; `sys_sun`
// runs it every frame in FrameStage::Resize (added by the application's
// RenderPlugin, chained after sys_toggle_flip) and rewrites the
// sun resource `DirectionalLight` and the renderer's sky. Main thread.
#pragma once

#include <glm/vec3.hpp>

#include "app/env.hpp"
#include "core/light.hpp"
#include "core/render_config.hpp"
#include "platform/ecs/system.hpp"

namespace kelvo {

// The hour of the simulated day; any value, the formula repeats every 24 h.
struct TimeOfDay {
  float hour = 10.0f;
  bool operator==(const TimeOfDay&) const = default;
};

struct DayLighting {
  glm::vec3 sky_horizon{0.0f};
  glm::vec3 sky_zenith{0.0f};
  glm::vec3 sun_dir{0.0f};    // unit direction sunlight travels (a high sun has y < 0)
  glm::vec3 sun_color{0.0f};  // linear RGB, strength included
  bool operator==(const DayLighting&) const = default;
};

// The solar position at latitude 41.9 deg and declination 23.44 deg, the sun
// highest at 13.19 h, then the colour blends over the elevation. All
// arithmetic in 32-bit floats.
DayLighting day_lighting(float hour);

// The sun elevation in degrees at that hour (step 3 of the formula); for tests
// and diagnostics.
float sun_elevation_deg(float hour);

// DirectionalLight from a lighting record: colour Linear(sun_color), direction
// sun_dir, intensity the Rec. 709 luminance of sun_color.
kelvo_core::DirectionalLight sun_light(const DayLighting& lighting);

// The renderer's sky record: the four triples field for field.
kelvo_core::SkyConfig sky_config(const DayLighting& lighting);

// Every frame: DirectionalLight = sun_light(day_lighting(TimeOfDay)), and,
// once the renderer exists, the render world's SkyConfig = sky_config of the
// same record (through RenderApp::config_mut).
void sys_sun(ecs::Sys& s);

namespace env {
// TimeOfDay from TIME by env_or (32-bit float, default 10.0).
TimeOfDay time_of_day(const Lookup& lookup = process_env);
}  // namespace env

}  // namespace kelvo
