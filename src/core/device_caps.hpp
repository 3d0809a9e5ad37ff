// What the GPU can do beyond the baseline: probed once at start-up by the
// runtime, kept by the renderer, shown by the panel.
#pragma once

namespace kelvo_core {

struct DeviceCaps {
  bool dlss = false;
  bool mesh_shader = false;
  bool ray_query = false;
  bool operator==(const DeviceCaps&) const = default;
};

}  // namespace kelvo_core
