/*
 * Tests apply_camera_input, which moves a position and turns a Camera from an Input of actions
 * mapped through CameraBindings. It also tests the FpsCameraController plugin that applies this
 * input to a camera entity each frame. Held keys scale with dt at 3 units per second. Mouse look
 * ignores dt.
 */
#include <gtest/gtest.h>

#include <cmath>

#include <glm/geometric.hpp>

#include "core/camera.hpp"

namespace {

using namespace kelvo_core;

enum class Act { F, B, L, R, U, D, YL, YR, PU, PD };
const CameraBindings<Act> kBindings{Act::F, Act::B, Act::L, Act::R, Act::U, Act::D, Act::YL, Act::YR, Act::PU, Act::PD};

void expect_near(glm::vec3 a, glm::vec3 b) {
  EXPECT_NEAR(a.x, b.x, 1e-5);
  EXPECT_NEAR(a.y, b.y, 1e-5);
  EXPECT_NEAR(a.z, b.z, 1e-5);
}

TEST(Camera, DefaultLooksDownMinusZStrafeRightIsPlusX) {
  Camera cam;
  glm::vec3 pos(0.0f);
  Input<Act> in;
  in.set(Act::F, true);
  apply_camera_input(cam, pos, in, kBindings, 1.0f);
  expect_near(pos, {0, 0, -3});
  in.set(Act::F, false);
  in.set(Act::R, true);
  pos = glm::vec3(0.0f);
  apply_camera_input(cam, pos, in, kBindings, 1.0f);
  expect_near(pos, {3, 0, 0});
  // tan(pi/6) means the default full field of view is 60 degrees.
  EXPECT_NEAR(cam.tan_half_fov(), std::tan(std::numbers::pi / 6), 1e-6);
}

TEST(Camera, PitchClampsBelowHalfPi) {
  Camera cam;
  glm::vec3 pos(0.0f);
  Input<Act> in;
  in.set(Act::PU, true);
  // One hundred steps of 0.1 s pitch far past the limit, so pitch must stop at kMaxPitch and the
  // basis must stay well formed there.
  for (int i = 0; i < 100; ++i) apply_camera_input(cam, pos, in, kBindings, 0.1f);
  EXPECT_FLOAT_EQ(cam.pitch, kMaxPitch);
  const auto basis = cam.basis();
  EXPECT_NEAR(glm::length(basis.right), 1.0f, 1e-5);
}

TEST(Camera, MouseLookIgnoresDtKeysNeedIt) {
  Camera cam;
  glm::vec3 pos(0.0f);
  Input<Act> in;
  in.add_look({100, 0});
  in.set(Act::YL, true);
  in.set(Act::F, true);
  // With dt 0 the held keys do nothing, while 100 units of look still turn yaw by 0.25 from its
  // default of -pi/2.
  apply_camera_input(cam, pos, in, kBindings, 0.0f);
  EXPECT_NEAR(cam.yaw, -std::numbers::pi_v<float> / 2 + 0.25f, 1e-6);
  EXPECT_EQ(pos, glm::vec3(0.0f));
}

TEST(Camera, OppositeActionsCancel) {
  Camera cam;
  glm::vec3 pos(0.0f);
  Input<Act> in;
  for (Act a : {Act::F, Act::B, Act::U, Act::D}) in.set(a, true);
  apply_camera_input(cam, pos, in, kBindings, 0.5f);
  expect_near(pos, {0, 0, 0});
}

TEST(Camera, SystemDrivesOnlyASingleCamera) {
  App app;
  app.add_plugins(FpsCameraController<Act>{kBindings});
  // Time is inserted by hand with dt 1, so each frame a driven camera moves 3 units.
  app.insert_resource(Time{});
  app.world.resource_mut<Time>()->dt = 1.0f;
  app.world.resource_mut<Input<Act>>()->set(Act::F, true);
  ecs::Entity cam = app.world.spawn(Position{}, Camera{});
  app.run_frame();
  expect_near(app.world.get<Position>(cam)->value, {0, 0, -3});

  // Once a second camera exists, the controller no longer moves the first one, which stays at z =
  // -3.
  app.world.spawn(Position{}, Camera{});
  app.run_frame();
  expect_near(app.world.get<Position>(cam)->value, {0, 0, -3});
}

}  // namespace
