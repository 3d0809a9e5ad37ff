// Assembles the application before the window exists: optional model export,
// the application's resources from the environment, and its four plugins.
#pragma once

#include "core/app.hpp"

namespace kelvo {

kelvo_core::App build_app();

}  // namespace kelvo
