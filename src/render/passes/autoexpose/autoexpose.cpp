/*
 * Sets up the exposure metering buffers and carries the metered exposure from the GPU back to the
 * host. `create` zero-fills the histogram and uploads 1.0 into the device exposure buffer in a
 * one-off initialisation submission, and makes a host-readable buffer that also holds 1.0, so a
 * read before any copy returns 1.0. `stash_readback` records the device-to-host copy. One frame
 * later, `sys_read_last` invalidates and reads that buffer and combines the value with the
 * configured EV into `ExtractOut.exposure_scale`.
 */
#include "render/passes/autoexpose/autoexpose.hpp"

#include <array>
#include <cmath>
#include <span>

#include "core/render_config.hpp"
#include "platform/fatal.hpp"
#include "render/renderer/buffers.hpp"

namespace kelvo_render {

AutoExposure AutoExposure::create(const RenderDevice& rd) {
  // A stager of its own: the upload's staging slice only has to outlive this
  // one initialisation.
  const Stager stager = Stager::create(rd.device);
  // The starting exposure scale; the same array seeds both the device buffer and the readback.
  const std::array<float, 1> one{1.0f};
  AutoExposure ae;
  buffers::with_init(rd, [&](gpu::CommandBuffer& cmd) {
    ae.hist_buf = buffers::zero_u32(rd.device, cmd, kBins);
    ae.exposure_buf = buffers::upload<float>(stager, cmd, std::span<const float>(one),
                                             VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
  });
  // Read on the host every frame: cached host memory makes the read cheap,
  // and device-local host-visible memory would be slow to read.
  auto b = gpu::Buffer::create(
      rd.device, {sizeof(float), VK_BUFFER_USAGE_TRANSFER_DST_BIT, gpu::MemoryUsage::Readback,
                  gpu::MemoryFlags{VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_CACHED_BIT, 0,
                                   VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT}});
  if (!b) kelvo::fatal("create exposure readback", b.error().message());
  ae.exposure_readback = gpu::Subbuffer<float>(std::move(b).value(), 0, sizeof(float));
  // Writing 1.0 here means a read that runs before the first stash has landed gets a neutral
  // scale, not uninitialised memory.
  if (!ae.exposure_readback.write(std::span<const float>(one)))
    kelvo::fatal("create exposure readback", "buffer is not host-writable");
  ae.last_exposure = 1.0f;
  return ae;
}

void AutoExposure::stash_readback(gpu::CommandBuffer& cmd) const {
  // Fatal rather than recording a copy from or into an empty buffer.
  if (!exposure_buf || !exposure_readback) kelvo::fatal("stash exposure", "exposure buffers missing");
  cmd.copy_buffer(exposure_buf.bytes(), exposure_readback.bytes());
}

namespace autoexpose {

BindingCandidates ae_binding_candidates(const ecs::World& world) {
  const AutoExposure& ae = world.resource<AutoExposure>();
  BindingCandidates out;
  out.emplace_back(53, gpu::DescriptorWrite::storage_buffer(53, ae.hist_buf));
  out.emplace_back(54, gpu::DescriptorWrite::storage_buffer(54, ae.exposure_buf));
  return out;
}

// Example: ev = 1 with metering on and last_exposure 0.5 gives 2 × 0.5 = 1.0; with metering off
// the same ev gives 2.0 whatever last_exposure holds.
float exposure_scale(float ev, bool auto_exposure, float last_exposure) {
  return std::exp2(ev) * (auto_exposure ? last_exposure : 1.0f);
}

void sys_read_last(ecs::Sys& s) {
  const kelvo_core::ExposureConfig& config = s.res<kelvo_core::ExposureConfig>();
  if (config.auto_exposure) {
    auto ae = s.res_mut<AutoExposure>();
    // The previous frame has finished on the GPU: presentation waited for it.
    const std::span<float> m = ae->exposure_readback.mapped();
    if (m.empty()) kelvo::fatal("read exposure", "readback buffer is not mapped");
    // With cached host memory the device's write becomes visible only after the invalidate, so it
    // must come before m[0] is read.
    if (ae->exposure_readback.invalidate() != VK_SUCCESS) kelvo::fatal("read exposure", "invalidate failed");
    ae->last_exposure = m[0];
  }
  // With metering off, last_exposure keeps its previous value, and exposure_scale ignores it.
  s.res_mut<ExtractOut>()->exposure_scale =
      exposure_scale(config.ev, config.auto_exposure, s.res<AutoExposure>().last_exposure);
}

}  // namespace autoexpose
}  // namespace kelvo_render
