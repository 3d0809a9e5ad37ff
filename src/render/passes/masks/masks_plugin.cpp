#include "render/passes/masks/masks_plugin.hpp"

namespace kelvo_render {

void MasksPlugin::build(RenderApp& app) { app.world.insert_resource(config); }

}  // namespace kelvo_render
