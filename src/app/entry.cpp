#include "app/entry.hpp"

#include "app/assembly.hpp"
#include "app/env.hpp"
#include "app/test_inject.hpp"
#include "render/renderer/render_app.hpp"
#include "runtime/run.hpp"

namespace kelvo {

namespace {

// Runs once the renderer exists, before the GUI: the late settings from the
// environment.
void finish_start_up(kelvo_render::RenderApp& renderer, std::shared_ptr<gpu::Device> device, ecs::World& world) {
  env::apply_param_overrides(renderer.config_mut<kelvo_core::DenoiseConfig>(),
                             renderer.config_mut<kelvo_core::ShadeConfig>(),
                             renderer.config_mut<kelvo_core::PhotonConfig>(),
                             renderer.config_mut<kelvo_core::ExposureConfig>());
  // The optional self-test pass; FrameEnd reports its counter through the resource.
  if (std::optional<TestInject> inject = test_inject::setup(renderer, device))
    world.insert_resource(std::move(*inject));
}

}  // namespace

int main() {
  kelvo_core::App app = build_app();
  kelvo_core::WindowConfig window = env::window_config();
  kelvo_core::RenderConfig config = env::render_config();
  kelvo_runtime::run(std::move(app), std::move(window), std::move(config), &finish_start_up);
  return 0;
}

}  // namespace kelvo
