/*
 * Tests the day-lighting model: sky colours, sun colour and sun direction at set hours, the
 * 24-hour repeat and the sun's elevation in degrees. It also checks how a DayLighting becomes a
 * directional light, whose intensity uses Rec. 709 luminance weights, and a sky config. Finally it
 * checks that sys_sun rewrites the DirectionalLight resource from TimeOfDay on each run, and how
 * env::time_of_day reads the TIME variable.
 */
#include <gtest/gtest.h>

#include <glm/geometric.hpp>

#include "app/lighting.hpp"
#include "platform/ecs/schedule.hpp"

namespace {

using namespace kelvo;

// Compares component by component, so a failure names the axis that is off.
void expect_vec(glm::vec3 got, glm::vec3 want, float tol) {
  EXPECT_NEAR(got.x, want.x, tol) << "x";
  EXPECT_NEAR(got.y, want.y, tol) << "y";
  EXPECT_NEAR(got.z, want.z, tol) << "z";
}

TEST(DayLighting, Noon1319AllDayWeights) {
  // At this hour the horizon, zenith and sun colours match the hour-10 values exactly, so both
  // hours get full day colours.
  const DayLighting l = day_lighting(13.19f);
  EXPECT_NEAR(sun_elevation_deg(13.19f), 71.5f, 0.1f);
  expect_vec(l.sky_horizon, {0.60f, 0.72f, 0.90f}, 1e-5f);
  expect_vec(l.sky_zenith, {0.10f, 0.32f, 0.72f}, 1e-5f);
  expect_vec(l.sun_color, {3.7f, 3.552f, 3.293f}, 1e-4f);
  expect_vec(l.sun_dir, {0.0f, -0.95f, -0.32f}, 0.01f);
  // The sun direction has no x component at this hour and is unit length.
  EXPECT_NEAR(l.sun_dir.x, 0.0f, 1e-5f);
  EXPECT_NEAR(glm::length(l.sun_dir), 1.0f, 1e-5f);
}

TEST(DayLighting, TwelveHoursFromPeakIsNight) {
  // 1.19 is 13.19 minus 12 hours: night sky colours and a black sun.
  const DayLighting l = day_lighting(1.19f);
  expect_vec(l.sky_horizon, {0.02f, 0.03f, 0.07f}, 1e-6f);
  expect_vec(l.sky_zenith, {0.006f, 0.01f, 0.03f}, 1e-6f);
  EXPECT_EQ(l.sun_color, glm::vec3(0.0f));
  // A positive y means the sun direction points upward, from below the horizon.
  EXPECT_GT(l.sun_dir.y, 0.0f);  // from below
}

TEST(DayLighting, Hour20Blends) {
  // The sun is 7° up, so the colours blend between the day and evening values.
  EXPECT_NEAR(sun_elevation_deg(20.0f), 7.0f, 0.1f);
  const DayLighting l = day_lighting(20.0f);
  expect_vec(l.sky_horizon, {0.895f, 0.551f, 0.377f}, 2e-3f);
  expect_vec(l.sky_zenith, {0.201f, 0.303f, 0.577f}, 2e-3f);
  expect_vec(l.sun_dir, {-0.897f, -0.122f, 0.425f}, 2e-3f);
  expect_vec(l.sun_color, {0.638f, 0.270f, 0.110f}, 2e-3f);
}

TEST(DayLighting, Hour55JustBelowSunVisibility) {
  // The sun is slightly below the horizon here, so its colour is zero while the sky still carries
  // some colour.
  EXPECT_NEAR(sun_elevation_deg(5.5f), -1.53f, 0.01f);
  const DayLighting l = day_lighting(5.5f);
  expect_vec(l.sky_horizon, {0.180f, 0.208f, 0.417f}, 2e-3f);
  expect_vec(l.sky_zenith, {0.054f, 0.076f, 0.209f}, 2e-3f);
  EXPECT_EQ(l.sun_color, glm::vec3(0.0f));
}

TEST(DayLighting, RepeatsEvery24Hours) {
  expect_vec(day_lighting(2.0f).sun_dir, day_lighting(26.0f).sun_dir, 1e-5f);
  expect_vec(day_lighting(2.0f).sky_horizon, day_lighting(26.0f).sky_horizon, 1e-5f);
  // Negative hours wrap as well: -10 is the same as 14.
  expect_vec(day_lighting(-10.0f).sun_dir, day_lighting(14.0f).sun_dir, 1e-5f);
  expect_vec(day_lighting(-10.0f).sun_color, day_lighting(14.0f).sun_color, 1e-4f);
  expect_vec(day_lighting(-10.0f).sky_zenith, day_lighting(14.0f).sky_zenith, 1e-5f);
}

TEST(DayLighting, DefaultHour10) {
  EXPECT_NEAR(sun_elevation_deg(10.0f), 46.4f, 0.1f);
  const DayLighting l = day_lighting(10.0f);
  expect_vec(l.sun_dir, {0.68f, -0.72f, -0.12f}, 0.01f);
  expect_vec(l.sky_horizon, {0.60f, 0.72f, 0.90f}, 1e-5f);
  expect_vec(l.sun_color, {3.7f, 3.552f, 3.293f}, 1e-4f);
}

TEST(DayLighting, Hour6WeakOrangeSun) {
  // At 3.2° above the horizon the sun is dim and orange.
  EXPECT_NEAR(sun_elevation_deg(6.0f), 3.2f, 0.1f);
  const DayLighting l = day_lighting(6.0f);
  expect_vec(l.sky_horizon, {0.95f, 0.52f, 0.28f}, 1e-5f);
  expect_vec(l.sky_zenith, {0.22f, 0.30f, 0.55f}, 1e-5f);
  expect_vec(l.sun_color, {0.50f, 0.20f, 0.07f}, 5e-3f);
}

TEST(DayLighting, SunLightIntensityIsLuminance) {
  const DayLighting l = day_lighting(20.0f);
  const auto sun = sun_light(l);
  EXPECT_EQ(sun.direction, l.sun_dir);
  EXPECT_EQ(sun.color, kelvo_core::Color::linear(l.sun_color));
  // The intensity is the Rec. 709 luminance of the sun colour, 0.2126 R + 0.7152 G + 0.0722 B, so
  // a black sun gives 0.
  EXPECT_FLOAT_EQ(sun.intensity,
                  0.2126f * l.sun_color.x + 0.7152f * l.sun_color.y + 0.0722f * l.sun_color.z);
  EXPECT_EQ(sun_light(day_lighting(1.19f)).intensity, 0.0f);
}

TEST(DayLighting, SysSunRewritesDirectionalLight) {
  ecs::World world;
  world.insert_resource(TimeOfDay{6.0f});
  world.insert_resource(kelvo_core::DirectionalLight{});
  ecs::Schedule schedule;
  schedule.add_system(ecs::system<&sys_sun>());
  // Each run overwrites the light from the current TimeOfDay, so changing the hour changes the
  // next run's output.
  schedule.run(world);
  EXPECT_EQ(world.resource<kelvo_core::DirectionalLight>(), sun_light(day_lighting(6.0f)));
  world.resource_mut<TimeOfDay>()->hour = 13.19f;
  schedule.run(world);
  EXPECT_EQ(world.resource<kelvo_core::DirectionalLight>(), sun_light(day_lighting(13.19f)));
}

TEST(DayLighting, SkyConfigCopiesFieldForField) {
  const DayLighting l = day_lighting(20.0f);
  const kelvo_core::SkyConfig sky = sky_config(l);
  EXPECT_EQ(sky.sky_horizon, l.sky_horizon);
  EXPECT_EQ(sky.sky_zenith, l.sky_zenith);
  EXPECT_EQ(sky.sun_dir, l.sun_dir);
  EXPECT_EQ(sky.sun_color, l.sun_color);
}

// Builds a lookup that answers only for one variable name and returns empty for every other.
env::Lookup only(std::string name, std::string value) {
  return [=](std::string_view n) -> std::optional<std::string> {
    if (n == name) return value;
    return std::nullopt;
  };
}

TEST(TimeOfDayEnv, ReadsTimeWhole) {
  // A missing TIME gives the default hour of 10.
  EXPECT_EQ(env::time_of_day(only("OTHER", "1")).hour, 10.0f);
  EXPECT_EQ(env::time_of_day(only("TIME", "12")).hour, 12.0f);
  EXPECT_EQ(env::time_of_day(only("TIME", "6.5")).hour, 6.5f);
  // The whole string must parse: a leading space or non-numeric text falls back to 10.
  EXPECT_EQ(env::time_of_day(only("TIME", " 12")).hour, 10.0f);
  EXPECT_EQ(env::time_of_day(only("TIME", "noon")).hour, 10.0f);
}

}  // namespace
