// The flying first-person camera: the Camera component, the action bindings
// that drive it, and the controller plugin whose system applies input to the
// one entity with both Position and Camera each frame.
#pragma once

#include <glm/vec3.hpp>
#include <algorithm>
#include <numbers>

#include "core/app.hpp"
#include "core/input.hpp"
#include "core/spatial.hpp"
#include "core/systems.hpp"
#include "core/time.hpp"

namespace kelvo_core {

// Pitch stays within +-0.49 pi so that the right vector stays defined.
inline constexpr float kMaxPitch = 1.5393804f;

struct Camera {
  float yaw = -std::numbers::pi_v<float> / 2.0f;  // 0 looks along +X, -pi/2 along -Z
  float pitch = 0.0f;                             // positive looks up
  float fov_y = std::numbers::pi_v<float> / 3.0f;
  float move_speed = 3.0f;
  float turn_speed = 1.5f;
  float mouse_sensitivity = 0.0025f;

  struct Basis {
    glm::vec3 forward, right, up;
  };
  Basis basis() const;
  float tan_half_fov() const;
  bool operator==(const Camera&) const = default;
};

template <class A>
struct CameraBindings {
  A forward, back, strafe_left, strafe_right, move_up, move_down, yaw_left, yaw_right, pitch_up,
      pitch_down;
};

// Applies one frame of input to a camera and its position: mouse look (not
// scaled by dt, the motion is already this frame's), key turning, then
// movement along the new basis; vertical movement uses world up.
template <class A>
void apply_camera_input(Camera& cam, glm::vec3& pos, const Input<A>& input, const CameraBindings<A>& b,
                        float dt) {
  const glm::vec2 look = input.look();
  cam.yaw += look.x * cam.mouse_sensitivity;
  cam.pitch -= look.y * cam.mouse_sensitivity;
  cam.pitch = std::clamp(cam.pitch, -kMaxPitch, kMaxPitch);

  const float turn = cam.turn_speed * dt;
  if (input.held(b.yaw_left)) cam.yaw -= turn;
  if (input.held(b.yaw_right)) cam.yaw += turn;
  if (input.held(b.pitch_up)) cam.pitch += turn;
  if (input.held(b.pitch_down)) cam.pitch -= turn;
  cam.pitch = std::clamp(cam.pitch, -kMaxPitch, kMaxPitch);

  const Camera::Basis basis = cam.basis();
  const float step = cam.move_speed * dt;
  glm::vec3 offset(0.0f);
  if (input.held(b.forward)) offset += basis.forward * step;
  if (input.held(b.back)) offset -= basis.forward * step;
  if (input.held(b.strafe_right)) offset += basis.right * step;
  if (input.held(b.strafe_left)) offset -= basis.right * step;
  if (input.held(b.move_up)) offset.y += step;
  if (input.held(b.move_down)) offset.y -= step;
  pos += offset;
}

template <class A>
void sys_camera_update(ecs::Sys& s) {
  ecs::Single one = s.query<Position, Camera>().single();
  if (!one) return;  // none, or more than one camera: nothing to drive
  ecs::World& w = s.world;
  Camera cam = *w.get<Camera>(one.entity);
  Position pos = *w.get<Position>(one.entity);
  apply_camera_input(cam, pos.value, s.res<Input<A>>(), s.res<CameraBindings<A>>(), s.res<Time>().dt);
  // Only real changes are marked, so an idle camera does not look moved.
  w.get_mut<Position>(one.entity).set_if_neq(pos);
  w.get_mut<Camera>(one.entity).set_if_neq(cam);
}

template <class A>
struct FpsCameraController {
  CameraBindings<A> bindings;

  void build(App& app) const {
    app.init_resource<Input<A>>();
    app.insert_resource(bindings);
    app.schedule.add_system(ecs::system<&sys_camera_update<A>>()).in_set(CoreSet::Camera);
  }
};

}  // namespace kelvo_core
