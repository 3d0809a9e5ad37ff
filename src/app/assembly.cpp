/*
 * Builds the application: an optional model export, then resources, then the four plugins passed
 * as one tuple in the order core, input, render, scene.
 */
#include "app/assembly.hpp"

#include <tuple>

#include "app/content/export.hpp"
#include "app/env.hpp"
#include "app/frame_plugin.hpp"
#include "app/frame_stage.hpp"
#include "app/input.hpp"
#include "app/lighting.hpp"
#include "app/scene.hpp"
#include "app/shot_config.hpp"
#include "app/toggles.hpp"
#include "core/light.hpp"
#include "core/systems.hpp"

namespace kelvo {

kelvo_core::App build_app() {
  // A failed export reports itself and the program starts normally.
  if (env::var("EXPORT_ASSETS")) (void)assets::export_assets();

  // The export has already finished here and used its own seed_palette() result, so it never
  // touches this App or its resources.
  kelvo_core::App app;
  app.insert_resource(env::time_of_day());
  app.insert_resource(kelvo_core::DirectionalLight{});
  app.insert_resource(env::toggle_flip());
  app.insert_resource(env::shot_config());
  app.init_resource<FrameCounter>();

  // The scene plugin is taken from the environment before add_plugins, so any environment problem
  // shows before any plugin is added.
  const ScenePlugin scene = env::scene_plugin();
  app.add_plugins(std::make_tuple(kelvo_core::CorePlugin{}, InputPlugin{}, RenderPlugin{}, scene));
  return app;
}

}  // namespace kelvo
