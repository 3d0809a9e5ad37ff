/*
 * Turns yaw and pitch into the view basis, and gives the tangent of half the vertical field of
 * view.
 */
#include "core/camera.hpp"

#include <cmath>

#include <glm/geometric.hpp>

namespace kelvo_core {

Camera::Basis Camera::basis() const {
  const glm::vec3 forward(std::cos(pitch) * std::cos(yaw), std::sin(pitch), std::cos(pitch) * std::sin(yaw));
  // Zero-length if forward were vertical, which the pitch clamps prevent; at yaw -pi/2, pitch 0
  // this is +X.
  const glm::vec3 right = glm::normalize(glm::cross(forward, glm::vec3(0.0f, 1.0f, 0.0f)));
  const glm::vec3 up = glm::cross(right, forward);
  return {forward, right, up};
}

float Camera::tan_half_fov() const { return std::tan(fov_y * 0.5f); }

}  // namespace kelvo_core
