// Exposure metering state and its host side. The GPU meters the colour the
// present pass tone-maps and adapts a persisted exposure scale in
// `exposure_buf` (the passes are in passes/autoexpose_node.hpp); every frame
// the scale is copied into a host-readable buffer, and the next frame's
// Extract reads it back so that consumers on the host (the DLSS exposure
// input, the ray-reconstruction tone map) see the same value, one frame late.
// `AutoExposePlugin` (render/renderer/plugins.hpp) inserts the state and
// registers everything here. Main thread only.
#pragma once

#include <cstdint>

#include "platform/ecs/system.hpp"
#include "platform/ecs/world.hpp"
#include "platform/gpu/gpu.hpp"
#include "render/renderer/core_resources.hpp"
#include "render/renderer/graph.hpp"

namespace kelvo_render {

struct AutoExposure {
  static constexpr std::uint32_t kBins = 256;

  // Binding 53: kBins sample counts, cleared at the start of every metered frame.
  gpu::Subbuffer<std::uint32_t> hist_buf;
  // Binding 54: the persisted exposure scale; starts at 1.0 and is changed
  // only by the adapt pass, so switching metering off and on resumes it.
  gpu::Subbuffer<float> exposure_buf;
  // Host-visible copy of exposure_buf, written by the frame's last copy.
  gpu::Subbuffer<float> exposure_readback;
  float last_exposure = 1.0f;

  // Zeroed histogram, exposure 1.0 on the device and in the readback; the
  // initialisation is submitted and waited for. Failures are fatal.
  static AutoExposure create(const RenderDevice& rd);

  // Records the copy of exposure_buf into exposure_readback.
  void stash_readback(gpu::CommandBuffer& cmd) const;
};

namespace autoexpose {

// 53 = hist_buf, 54 = exposure_buf, as storage buffers, in that order.
BindingCandidates ae_binding_candidates(const ecs::World& world);

// The host exposure: 2^ev, times the metered scale when metering is on.
float exposure_scale(float ev, bool auto_exposure, float last_exposure);

// Extract: with metering on, reads back the scale the previous frame left
// (fatal when the readback cannot be mapped) into last_exposure; then sets
// ExtractOut.exposure_scale.
void sys_read_last(ecs::Sys& s);

}  // namespace autoexpose
}  // namespace kelvo_render
