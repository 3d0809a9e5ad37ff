/*
 * Registers the per-frame schedule. Nine stages are chained in a fixed order from Time to
 * FrameEnd, and the core's time, camera and propagation sets are nested inside them. Systems for
 * resizing, the grid, lights, rendering, the HUD, presentation and frame end are placed into those
 * stages. FrameContext is inserted with no scene future, so the HUD and present systems stay idle
 * until something fills it.
 */
#include "app/frame_plugin.hpp"

#include "app/frame_stage.hpp"
#include "app/frame_systems.hpp"
#include "app/hud.hpp"
#include "app/input.hpp"
#include "app/lighting.hpp"
#include "app/test_inject.hpp"
#include "app/toggles.hpp"
#include "core/camera.hpp"
#include "core/systems.hpp"
#include "render/scene/grid.hpp"
#include "render/scene/light.hpp"

namespace kelvo {

namespace grid = kelvo_render::grid;
namespace light = kelvo_render::light;

// A missing FrameContext counts as not ready rather than as an error.
bool frame_ready(ecs::World& world) {
  const FrameContext* ctx = world.get_resource<FrameContext>();
  return ctx && ctx->scene_future.has_value();
}

void RenderPlugin::build(kelvo_core::App& app) const {
  ecs::Schedule& s = app.schedule;
  s.chain_sets(FrameStage::Time, FrameStage::Input, FrameStage::Camera, FrameStage::Grab, FrameStage::Resize,
               FrameStage::Render, FrameStage::Hud, FrameStage::Present, FrameStage::FrameEnd);
  // Nesting the core sets places their systems inside the app's stage order without naming each
  // one.
  s.configure_set(kelvo_core::CoreSet::Time).in_set(FrameStage::Time);
  s.configure_set(kelvo_core::CoreSet::Camera).in_set(FrameStage::Camera);
  s.configure_set(kelvo_core::CoreSet::Propagate).in_set(FrameStage::Resize);

  // Only the listed constraints order these; the rest keep insertion order.
  s.add_system(ecs::system<&sys_cam_anim>())
      .in_set(FrameStage::Camera)
      .after(ecs::system<&kelvo_core::sys_camera_update<AppAction>>());
  s.add_system(ecs::system<&sys_resize>()).in_set(FrameStage::Resize);
  s.add_system(ecs::system<&grid::sys_begin_dyn_frame>()).in_set(FrameStage::Resize);
  // Voxel mutations wait for both the dynamic frame start and core propagation, and light
  // collection then waits for the mutations.
  s.add_system(ecs::system<&grid::sys_voxel_mutations>())
      .in_set(FrameStage::Resize)
      .after(ecs::system<&grid::sys_begin_dyn_frame>())
      .after(kelvo_core::CoreSet::Propagate);
  s.add_system(ecs::system<&light::sys_collect_lights>())
      .in_set(FrameStage::Resize)
      .after(ecs::system<&grid::sys_voxel_mutations>());
  // chain runs the toggle flip before the sun update within the Resize stage.
  s.add_systems({ecs::system<&sys_toggle_flip>(), ecs::system<&sys_sun>()}).chain().in_set(FrameStage::Resize);
  s.add_system(ecs::system<&sys_render_scene>()).in_set(FrameStage::Render);
  s.add_system(ecs::system<&hud::sys_hud>()).in_set(FrameStage::Hud).run_if(frame_ready);
  s.add_system(ecs::system<&sys_present>()).in_set(FrameStage::Present).run_if(frame_ready);
  s.add_system(ecs::system<&sys_frame_end>()).in_set(FrameStage::FrameEnd);
  s.add_system(ecs::system<&sys_test_inject_log>()).in_set(FrameStage::FrameEnd);

  app.insert_resource(FrameContext{});
}

}  // namespace kelvo
