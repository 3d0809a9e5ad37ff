// Screen-sized images of the passes (`ScreenImages`) and the helpers every
// render plugin creates its images and buffers with: the output image, screen
// images, zero-filled storage buffers, uploads, the one-time initialisation
// command buffer, and the size rules. `buffers::resize_world` recreates every
// screen-sized resource together when the output size changes. Called from
// plugin builds and RenderApp::resize on the main thread; every creation or
// submission failure is fatal.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>

#include <glm/vec4.hpp>

#include "platform/ecs/world.hpp"
#include "platform/fatal.hpp"
#include "platform/gpu/gpu.hpp"
#include "render/renderer/core_resources.hpp"
#include "render/renderer/graph.hpp"

namespace kelvo_render {

// Nine storage images at the render size (usage storage and sampled).
struct ScreenImages {
  std::shared_ptr<gpu::Image> raw3;         // 9, rgba32f
  std::shared_ptr<gpu::Image> demod_guide;  // 29, rgba32f
  std::shared_ptr<gpu::Image> demod_extra;  // 40, rgba32f
  std::shared_ptr<gpu::Image> motion;       // 38, rgba32f
  std::shared_ptr<gpu::Image> dlss_mv;      // 44, rg16f
  std::shared_ptr<gpu::Image> rr_normal;    // 41, rgba16f
  std::shared_ptr<gpu::Image> rr_depth;     // 42, r32f
  std::shared_ptr<gpu::Image> rr_spec;      // 43, rgba16f
  std::shared_ptr<gpu::Image> rr_color;     // 47, rgba16f

  static ScreenImages create(const std::shared_ptr<gpu::Device>& device, std::uint32_t w, std::uint32_t h);
};

namespace buffers {

// The R8G8B8A8_UNORM output image, max(w,1) x max(h,1); usage storage,
// sampled and transfer source.
std::shared_ptr<gpu::Image> make_target(const std::shared_ptr<gpu::Device>& device, std::uint32_t w,
                                        std::uint32_t h);
// A storage + sampled image of `format`, max(w,1) x max(h,1).
std::shared_ptr<gpu::Image> make_screen_image(const std::shared_ptr<gpu::Device>& device, std::uint32_t w,
                                              std::uint32_t h, VkFormat format);

// A device storage buffer of n 32-bit elements with a fill of 0 recorded into
// `cmd`. n = 0 is fatal (a buffer cannot be empty).
gpu::Subbuffer<float> zero_f32(const std::shared_ptr<gpu::Device>& device, gpu::CommandBuffer& cmd, std::uint64_t n);
gpu::Subbuffer<std::uint32_t> zero_u32(const std::shared_ptr<gpu::Device>& device, gpu::CommandBuffer& cmd,
                                       std::uint64_t n);
// The same with every element `word`.
gpu::Subbuffer<std::uint32_t> filled_u32(const std::shared_ptr<gpu::Device>& device, gpu::CommandBuffer& cmd,
                                         std::uint64_t n, std::uint32_t word);
// A host-written storage buffer holding `data` (at least one entry).
gpu::Subbuffer<glm::vec4> make_dyn_buf(const std::shared_ptr<gpu::Device>& device, std::span<const glm::vec4> data);

// Stages `data` and records its copy into `cmd`; empty data is fatal.
template <class T>
gpu::Subbuffer<T> upload(const Stager& stager, gpu::CommandBuffer& cmd, std::span<const T> data,
                         VkBufferUsageFlags usage) {
  if (data.empty()) kelvo::fatal("upload", "empty data");
  return stager.upload_into<T>(cmd, usage, data);
}

// Runs `f` on a one-time command buffer, submits it and waits for it, then
// returns f's result.
template <class F>
auto with_init(const RenderDevice& rd, F&& f) {
  std::shared_ptr<gpu::CommandBuffer> cmd = std::move(gpu::CommandBuffer::begin(rd.device)).value_or_fatal();
  if constexpr (std::is_void_v<decltype(f(*cmd))>) {
    f(*cmd);
    gpu::check(gpu::submit_and_wait(std::move(cmd)), "init command buffer");
  } else {
    auto result = f(*cmd);
    gpu::check(gpu::submit_and_wait(std::move(cmd)), "init command buffer");
    return result;
  }
}

// The render size for an output size: unchanged at scale exactly 1.0,
// otherwise round(side * scale) per side, at least 1, saturated to u32.
std::pair<std::uint32_t, std::uint32_t> render_dims(std::uint32_t target_w, std::uint32_t target_h, float scale);
// The largest render size the device can hold. Every screen image must fit
// the largest 2D image side; every screen buffer must fit one storage-buffer
// binding, and the widest holds kMaxScreenBufferBytesPerPixel bytes a pixel
// (the G-buffer without octahedral normals); all screen resources together
// (about kScreenBytesPerPixel bytes a pixel, with room for the passes still
// to come) must fit in half the largest device-local heap.
inline constexpr std::uint64_t kMaxScreenBufferBytesPerPixel = 32;
inline constexpr std::uint64_t kScreenBytesPerPixel = 512;
struct RenderSizeLimit {
  std::uint32_t max_side = 0;      // maxImageDimension2D; 0: no bound
  std::uint64_t buffer_range = 0;  // maxStorageBufferRange in bytes; 0: no bound
  std::uint64_t heap = 0;          // largest device-local heap in bytes; 0: no bound
  // The pixel count both byte bounds allow (0: no bound).
  std::uint64_t max_pixels() const;
};
RenderSizeLimit render_size_limit(const gpu::Device& device);

// render_dims kept within `limit`: a size beyond it (a huge or infinite
// scale, a huge window) is scaled down as a whole, keeping the output's
// aspect ratio, with a "[config]" line naming the bounds it crossed, so the
// screen resources can always be created and bound.
std::pair<std::uint32_t, std::uint32_t> render_dims(std::uint32_t target_w, std::uint32_t target_h, float scale,
                                                    const RenderSizeLimit& limit);
struct PxCounts {
  std::uint64_t px;  // max(w,1) * max(h,1)
  std::uint64_t g;   // G-buffer floats per pixel: 6 octahedral, else 8
};
PxCounts px_counts(std::uint32_t w, std::uint32_t h, bool gbuf_oct);
// One 3x3 gradient tile per started 3x3 block of pixels.
std::uint64_t grad_tiles(std::uint32_t w, std::uint32_t h);
// ((w+1)/2) * ((h+1)/2), from the raw sizes.
std::uint64_t half_px(std::uint32_t w, std::uint32_t h);

// Storage-image writes of the nine screen images at their bindings.
BindingCandidates screen_binding_candidates(const ecs::World& world);

// Recreates every screen-sized resource for output size w x h: the render
// size from the live DLSS feature (re-created for a new output size) or else
// the render scale, the scratch buffers zero-filled again, the
// screen images and the output image; stores both sizes in EngineContext.
void resize_world(ecs::World& world, std::uint32_t w, std::uint32_t h);

}  // namespace buffers
}  // namespace kelvo_render
