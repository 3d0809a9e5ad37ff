// What the entry asks of the window: filled from the environment
// by env::window_config, turned into the window by the bootstrap.
// The defaults are the entry's defaults; env::window_config
// never hands on a size that is not a finite number of at least one pixel.
#pragma once

#include <string>

namespace kelvo_core {

struct WindowConfig {
  std::string title = "KELVO";
  float width = 1280.0f;
  float height = 720.0f;
  bool operator==(const WindowConfig&) const = default;
};

}  // namespace kelvo_core
