#include "render/passes/gi/gi_plugin.hpp"

namespace kelvo_render {

void GiPlugin::build(RenderApp& app) { app.world.insert_resource(config); }

}  // namespace kelvo_render
