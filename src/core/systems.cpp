#include "core/systems.hpp"

#include "core/spatial.hpp"
#include "core/time.hpp"

namespace kelvo_core {

void CorePlugin::build(App& app) const {
  app.init_resource<Time>();
  // Only their sets order these two.
  app.schedule.add_system(ecs::system<&sys_tick>()).in_set(CoreSet::Time);
  app.schedule.add_system(ecs::system<&spatial::propagate_absolute>()).in_set(CoreSet::Propagate);
}

}  // namespace kelvo_core
