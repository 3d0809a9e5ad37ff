// The engine core's system sets and the plugin that installs the frame clock
// and the hierarchy propagation. The application places the sets in its frame
// stages.
#pragma once

#include "core/app.hpp"

namespace kelvo_core {

enum class CoreSet { Time = 0, Camera = 1, Propagate = 2 };

struct CorePlugin {
  void build(App& app) const;
};

}  // namespace kelvo_core
