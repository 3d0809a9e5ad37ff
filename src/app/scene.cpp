#include "app/scene.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

#include "app/content/palette.hpp"
#include "app/env.hpp"
#include "app/frame_stage.hpp"
#include "app/scene_demo.hpp"
#include "core/camera.hpp"
#include "core/light.hpp"
#include "core/spatial.hpp"
#include "core/systems.hpp"
#include "platform/ecs/schedule.hpp"
#include "render/scene/grid.hpp"
#include "render/scene/light.hpp"

namespace kelvo {

using kelvo_core::Position;
using kelvo_render::LightState;
using kelvo_render::VoxelGrid;
namespace grid = kelvo_render::grid;

// --- environment ---------------------------------------------------------

namespace env {

std::optional<glm::vec3> parse_cam_pos(std::string_view text) {
  std::vector<std::string_view> items;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    items.push_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (items.size() != 3) return std::nullopt;
  glm::vec3 out(0.0f);
  for (int i = 0; i < 3; ++i) {
    out[i] = parse_whole<float>(trim(items[static_cast<std::size_t>(i)])).value_or(0.0f);
    // A camera off every finite point sees nothing but NaN: such an item
    // counts like an unparsable one.
    if (!std::isfinite(out[i])) {
      std::fprintf(stderr, "[config] CAM_POS item %g is not a finite coordinate; using 0\n", out[i]);
      out[i] = 0.0f;
    }
  }
  return out;
}

namespace {

// CAM_YAW, CAM_PITCH: a non-finite angle would make every view ray NaN and
// the image black for the whole run, so it counts as absent.
std::optional<float> camera_angle(const char* name, const Lookup& lookup) {
  const std::optional<std::string> text = var(name, lookup);
  const std::optional<float> angle = text ? parse_whole<float>(*text) : std::nullopt;
  if (!angle || std::isfinite(*angle)) return angle;
  std::fprintf(stderr, "[config] %s=%g is not a finite angle; using the default\n", name, *angle);
  return std::nullopt;
}

}  // namespace

ScenePlugin scene_plugin(const Lookup& lookup) {
  ScenePlugin p;
  p.stress_lights = presence("STRESS_LIGHTS", lookup);
  if (std::optional<std::string> text = var("CAM_POS", lookup))
    if (std::optional<glm::vec3> pos = parse_cam_pos(*text)) p.cam_pos = *pos;
  p.cam_yaw = camera_angle("CAM_YAW", lookup);
  p.cam_pitch = camera_angle("CAM_PITCH", lookup);
  p.dyn_mode = env_or<std::uint32_t>("DYN_DEMO", 0, lookup);
  // 0 would stop the platform, so it is raised to 1.
  p.dyn_step = std::max<std::uint64_t>(env_or<std::uint64_t>("DYN_STEP", 1, lookup), 1);
  // Not clamped here; ScenePlugin::build mends a 0 when the lantern is on.
  p.lantern_period = env_or<std::uint64_t>("DYN_LANTERN_PERIOD", 60, lookup);
  return p;
}

}  // namespace env

// --- demo motion ---------------------------------------------------------

std::int32_t platform_offset(std::uint64_t frame, std::int32_t span, std::uint64_t step_frames) {
  const std::uint64_t t = frame / step_frames;
  // The step count taken as a 32-bit signed integer (wrapping), then the
  // Euclidean remainder; 64-bit arithmetic so that 2 * span cannot overflow.
  const std::int64_t period = 2 * static_cast<std::int64_t>(span);
  std::int64_t phase = static_cast<std::int64_t>(static_cast<std::int32_t>(t)) % period;
  if (phase < 0) phase += period;
  return static_cast<std::int32_t>(phase <= span ? phase : period - phase);
}

bool lantern_on(std::uint64_t frame, std::uint64_t period) {
  return (frame / std::max<std::uint64_t>(period, 1)) % 2 == 0;
}

std::uint64_t effective_lantern_period(std::uint32_t dyn_mode, std::uint64_t lantern_period) {
  if (dyn_mode >= 2 && lantern_period == 0) {
    std::fprintf(stderr, "[config] DYN_LANTERN_PERIOD=0 with the lantern on; using 1\n");
    return 1;
  }
  return lantern_period;
}

void sys_dyn_demo(ecs::Sys& s) {
  const std::uint64_t f = s.res<FrameCounter>().frames + 1;
  const VoxelGrid& grid = s.res<VoxelGrid>();
  for (ecs::Entity e : s.query<Position, DemoPlatform>()) {
    const DemoPlatform& p = *s.world.get<DemoPlatform>(e);
    if (p.span <= 0 || p.step_frames == 0) continue;  // stands still
    const std::int32_t offset = platform_offset(f, p.span, p.step_frames);
    const glm::vec3 target = grid::voxel_to_world(grid.origin, p.base + glm::ivec3(offset, 0, 0));
    // An unmoved platform is not marked changed, so the grid does not restamp it.
    s.world.get_mut<Position>(e).set_if_neq(Position{target});
  }
}

void sys_dyn_lantern(ecs::Sys& s) {
  if (!s.res<DynDemo>().lantern) return;
  const std::uint64_t f = s.res<FrameCounter>().frames + 1;
  const glm::vec3 origin = s.res<VoxelGrid>().origin;
  ecs::ResMut<DynDemo> demo = s.res_mut<DynDemo>();
  ecs::Commands commands = s.commands();

  if (lantern_on(f, demo.get().period)) {
    if (demo.get().lantern_entity) return;  // already there
    const glm::vec3 pos = grid::voxel_to_world(origin, demo.get().lantern_pos);
    const ecs::Entity lantern = commands.spawn(Position{pos}, demo.get().lantern_model);
    commands.spawn_child(lantern, Position{kLanternLightWorld - pos},
                         kelvo_core::light::Light{kLanternLightRadius,
                                                  kelvo_core::Color::linear(40.0f, 20.0f, 7.0f),
                                                  0.1015625f});
    demo->lantern_entity = lantern;
  } else if (demo.get().lantern_entity) {
    const ecs::Entity lantern = *demo.get().lantern_entity;
    demo->lantern_entity.reset();
    commands.despawn_recursive(lantern);  // the child light goes with it
  }
}

// --- plugin ----------------------------------------------------------------

void ScenePlugin::build(kelvo_core::App& app) const {
  ecs::World& world = app.world;

  // 1-2: palette, static models and their lights.
  auto [registry, palette] = seed_palette();
  demo::spawn_demo(world, palette, registry, stress_lights);

  // 3-4: the grid takes over the registry; an empty light state.
  world.insert_resource(VoxelGrid(kSceneDim, kSceneOrigin, std::move(registry)));
  world.insert_resource(LightState{});

  // 5: everything spawned so far becomes static grid content.
  grid::bake_grid(world);

  // 6: the start-up light list and caustic aim, in a schedule used once.
  {
    ecs::Schedule once;
    once.add_system(ecs::system<&kelvo_render::light::sys_collect_lights>());
    once.add_system(ecs::system<&kelvo_render::light::sys_seed_caustic>());
    once.run(world);
  }

  // 7: the camera.
  kelvo_core::Camera camera;
  camera.yaw = cam_yaw.value_or(-std::numbers::pi_v<float> / 2.0f);
  camera.pitch = cam_pitch.value_or(0.0f);
  camera.fov_y = std::numbers::pi_v<float> / 3.0f;
  camera.move_speed = 3.0f;
  camera.turn_speed = 1.5f;
  camera.mouse_sensitivity = 0.0025f;
  world.spawn(Position{cam_pos}, camera);

  // 8: the platform, a dynamic instance (spawned after the bake).
  const glm::ivec3 platform_base{34, 44, 96};
  if (dyn_mode != 0) {
    world.spawn(Position{scene_voxel_to_world(platform_base)},
                kelvo_core::Model::cuboid({20, 3, 20}, palette.stone),
                DemoPlatform{platform_base, 56, dyn_step});
  }

  // 9: the lantern's state, present whatever dyn_mode is.
  world.insert_resource(DynDemo{
      .lantern = dyn_mode >= 2,
      .lantern_model = kelvo_core::Model::cuboid({3, 3, 3}, palette.lantern_warm),
      .lantern_pos = {96, 30, 80},
      .lantern_entity = std::nullopt,
      .period = effective_lantern_period(dyn_mode, lantern_period),
  });

  // 10: the two animators, between the grid's frame start and propagation.
  app.schedule.add_systems({ecs::system<&sys_dyn_demo>(), ecs::system<&sys_dyn_lantern>()})
      .chain()
      .in_set(FrameStage::Resize)
      .after(ecs::system<&grid::sys_begin_dyn_frame>())
      .before(kelvo_core::CoreSet::Propagate);
}

}  // namespace kelvo
