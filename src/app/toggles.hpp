// Scripting aids for unattended runs: one toggle that flips a named render
// setting (or sets the time of day) in one chosen frame, and a camera
// animation that turns and strafes the camera by fixed amounts every frame.
// Both are configured only from the environment. `sys_toggle_flip` runs in
// FrameStage::Resize chained before `sys_sun`, so a "time" toggle lights the
// same frame; `sys_cam_anim` runs in FrameStage::Camera after the user's
// camera control, so it sees (and re-clamps) this frame's input. Main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/env.hpp"
#include "app/lighting.hpp"
#include "core/camera.hpp"
#include "core/render_config.hpp"
#include "platform/ecs/system.hpp"

namespace kelvo {

// The one scripted toggle of a run.
struct ToggleFlip {
  std::uint64_t at = 20;  // 1-based frame in which it fires
  std::string name;       // empty: never fires
  float time_to = 2.0f;   // hour set by the "time" toggle
  bool operator==(const ToggleFlip&) const = default;
};

// What a toggle name acts on.
enum class ToggleTarget { Unknown, Spec, Dlss, Mask, Time };

// The whole, case-sensitive name looked up in the toggle table.
ToggleTarget toggle_target(std::string_view name);

// Flip the setting `name` names in that record; names of other records (or no
// record) leave it unchanged.
void flip_setting(std::string_view name, kelvo_core::SpecConfig& spec);
void flip_setting(std::string_view name, kelvo_core::DlssConfig& dlss);
void flip_setting(std::string_view name, kelvo_core::MaskConfig& mask);

// The hour in plain decimals with the fewest digits that read back as the same
// float, no exponent, no decimal point for whole numbers (2.0 -> "2").
std::string hour_text(float hour);

// The "[toggle_flip] ..." line (with its newline) reported when `t` fires.
std::string toggle_line(const ToggleFlip& t);

// FrameStage::Resize, before sys_sun: in frame `at` (FrameCounter.frames + 1)
// applies the toggle and prints its line. The render settings are reached
// through the render world when it exists; without it only "time" and the
// unknown-name report can happen.
void sys_toggle_flip(ecs::Sys& s);

// The camera animation's steps per frame.
struct CamAnim {
  float yaw_deg = 0.0f;    // degrees
  float pitch_deg = 0.0f;  // degrees
  float sideways = 0.0f;   // world units along the camera's right vector
  bool operator==(const CamAnim&) const = default;
};

inline constexpr float kCamAnimDegToRad = 0.017453292f;
// Tighter than the user's control limit (kMaxPitch) on purpose.
inline constexpr float kCamAnimMaxPitch = 1.53f;

// One animation step on a camera and its position: turn, clamp the pitch, then
// move sideways along the turned camera's right vector. A step that would make
// the yaw or the position non-finite is not taken.
void animate_camera(const CamAnim& anim, kelvo_core::Camera& cam, glm::vec3& pos);

// One animation step on the one entity with Position and Camera; nothing when
// the animation is absent or there is not exactly one such entity.
void cam_anim_step(ecs::Sys& s, const std::optional<CamAnim>& anim);

// FrameStage::Camera, after sys_camera_update: cam_anim_step with CAM_ANIM as
// read on this system's first run; the value then holds for the whole process.
void sys_cam_anim(ecs::Sys& s);

namespace env {

// TOGGLE_FLIP_AT (u64, 20), TOGGLE_FLIP (text used unchanged, empty when unset
// or not valid text), TIME_FLIP (f32, 2.0; a non-finite hour would poison the
// sun and sky, so it falls back to 2.0 with a "[config]" line).
ToggleFlip toggle_flip(const Lookup& lookup = process_env);

// The CAM_ANIM text: the first three comma-separated items, trimmed, as
// floats; a missing or unparsable item counts as 0. A non-finite item would
// wreck the camera for good, so it counts as 0 too, with a "[config]" line.
CamAnim parse_cam_anim(std::string_view text);

// CAM_ANIM: nothing when unset or not valid text, else parse_cam_anim.
std::optional<CamAnim> cam_anim(const Lookup& lookup = process_env);

}  // namespace env

}  // namespace kelvo
