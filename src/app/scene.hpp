// Scene set-up and demo objects. `ScenePlugin` builds the whole
// demo world once, while build_app assembles the App (it is the last of the
// four application plugins, so the frame stages exist): the palette, the 126
// static models and their lights (scene_demo.hpp), the VoxelGrid and
// LightState resources, the one-shot bake and light collection, the camera,
// and, when DYN_DEMO asks for them, a sliding stone platform and a blinking
// lantern. `sys_dyn_demo` and `sys_dyn_lantern` animate those two every frame
// in FrameStage::Resize, after grid::sys_begin_dyn_frame and before
// CoreSet::Propagate. Main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <glm/vec3.hpp>

#include "app/env.hpp"
#include "core/app.hpp"
#include "core/model.hpp"
#include "platform/ecs/entity.hpp"
#include "platform/ecs/system.hpp"

namespace kelvo {

struct ScenePlugin {
  bool stress_lights = false;               // nine coloured lanterns instead of the sun sphere
  glm::vec3 cam_pos{0.0f, 2.0f, 6.0f};      // the camera's starting world position
  std::optional<float> cam_yaw;             // absent: -pi/2
  std::optional<float> cam_pitch;           // absent: 0
  std::uint32_t dyn_mode = 0;               // 0 none, 1 platform, 2+ platform and lantern
  std::uint64_t dyn_step = 1;               // frames per one-voxel platform step (at least 1)
  std::uint64_t lantern_period = 60;        // frames per lantern half-cycle

  void build(kelvo_core::App& app) const;
};

// The sliding platform: it travels `span` voxels in +x from `base` and back.
struct DemoPlatform {
  glm::ivec3 base{0};
  std::int32_t span = 0;
  std::uint64_t step_frames = 1;
  bool operator==(const DemoPlatform&) const = default;
};

// The blinking lantern; always inserted, `lantern` says whether it blinks.
struct DynDemo {
  bool lantern = false;
  kelvo_core::Model lantern_model;  // shared 3 x 3 x 3 cube of lantern_warm
  glm::ivec3 lantern_pos{96, 30, 80};
  std::optional<ecs::Entity> lantern_entity;
  std::uint64_t period = 60;
};

// The lantern's light sits at the cube's centre, this world position.
inline constexpr glm::vec3 kLanternLightWorld{2.09375f, 1.96875f, 1.09375f};

namespace env {
// Reads STRESS_LIGHTS, CAM_POS, CAM_YAW, CAM_PITCH, DYN_DEMO, DYN_STEP and
// DYN_LANTERN_PERIOD once, by the reading rules of env.hpp. A CAM_YAW or
// CAM_PITCH that is not finite counts as absent ("[config]" line).
ScenePlugin scene_plugin(const Lookup& lookup = process_env);
// CAM_POS's rule on a text: split at ",", each item trimmed and parsed as a
// float (unparsable items give 0, and so do non-finite ones, with a
// "[config]" line); only exactly three items count.
std::optional<glm::vec3> parse_cam_pos(std::string_view text);
}  // namespace env

// The platform's offset in voxels on frame f (1-based): a triangle wave from 0
// up to span and back, one voxel per step_frames frames. Needs span > 0 and
// step_frames > 0.
std::int32_t platform_offset(std::uint64_t frame, std::int32_t span, std::uint64_t step_frames);

// Whether the lantern is on in frame f: on while f / period is even. A period
// of 0 counts as 1.
bool lantern_on(std::uint64_t frame, std::uint64_t period);

// The period the lantern will use: `lantern_period`, or 1 with a "[config]"
// line when it is 0 while the lantern is enabled (dyn_mode >= 2).
std::uint64_t effective_lantern_period(std::uint32_t dyn_mode, std::uint64_t lantern_period);

// Moves every DemoPlatform entity to its offset for this frame; writes the
// Position only when it differs.
void sys_dyn_demo(ecs::Sys& s);
// Spawns the lantern with its light on the first frame of an on half and
// despawns both on the first frame of an off half, through deferred commands.
void sys_dyn_lantern(ecs::Sys& s);

}  // namespace kelvo
