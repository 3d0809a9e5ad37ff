/*
 * Creates the screen-sized images and buffers and recreates them when the output size changes.
 * Image and buffer helpers clamp sizes to at least one and make any creation failure fatal; buffer
 * fills are only recorded into a caller's command buffer and take effect when it runs. render_dims
 * turns an output size and scale into a render size, and its limited overload shrinks that size to
 * what the device's image side, storage-buffer range and device-local heap allow. resize_world
 * applies these in one pass: render size, scratch and mask buffers, screen images, raster targets,
 * then the stored sizes.
 */
#include "render/renderer/buffers.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "core/render_config.hpp"
#include "render/dlss/dlss_state.hpp"
#include "render/passes/masks/masks.hpp"
#include "render/passes/raster/raster_node.hpp"
#include "render/renderer/scratch.hpp"

namespace kelvo_render {

// Each image is at least 1x1 because make_screen_image clamps zero sides.
ScreenImages ScreenImages::create(const std::shared_ptr<gpu::Device>& device, std::uint32_t w, std::uint32_t h) {
  using buffers::make_screen_image;
  ScreenImages s;
  s.raw3 = make_screen_image(device, w, h, VK_FORMAT_R32G32B32A32_SFLOAT);
  s.demod_guide = make_screen_image(device, w, h, VK_FORMAT_R32G32B32A32_SFLOAT);
  s.demod_extra = make_screen_image(device, w, h, VK_FORMAT_R32G32B32A32_SFLOAT);
  s.motion = make_screen_image(device, w, h, VK_FORMAT_R32G32B32A32_SFLOAT);
  s.dlss_mv = make_screen_image(device, w, h, VK_FORMAT_R16G16_SFLOAT);
  s.rr_normal = make_screen_image(device, w, h, VK_FORMAT_R16G16B16A16_SFLOAT);
  s.rr_depth = make_screen_image(device, w, h, VK_FORMAT_R32_SFLOAT);
  s.rr_spec = make_screen_image(device, w, h, VK_FORMAT_R16G16B16A16_SFLOAT);
  s.rr_color = make_screen_image(device, w, h, VK_FORMAT_R16G16B16A16_SFLOAT);
  return s;
}

namespace buffers {
namespace {

std::shared_ptr<gpu::Image> make_image(const std::shared_ptr<gpu::Device>& device, std::uint32_t w, std::uint32_t h,
                                       VkFormat format, VkImageUsageFlags usage, const char* step) {
  // Zero sides become 1, as Vulkan images need non-zero extents.
  auto image = gpu::Image::create(device, {format, {std::max(w, 1u), std::max(h, 1u)}, usage, gpu::MemoryUsage::Device});
  if (!image) kelvo::fatal(step, image.error().message());
  return std::move(image).value();
}

template <class T>
gpu::Subbuffer<T> filled_buffer(const std::shared_ptr<gpu::Device>& device, gpu::CommandBuffer& cmd, std::uint64_t n,
                              std::uint32_t word = 0) {
  if (n == 0) kelvo::fatal("create zero-filled buffer", "0 elements");
  auto b = gpu::Subbuffer<T>::create(
      device, static_cast<std::size_t>(n),
      VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
  if (!b) kelvo::fatal("create zero-filled buffer", b.error().message());
  // The fill is only recorded: the buffer holds word in every 32-bit element once cmd has
  // executed, so cmd must be submitted before the contents are read.
  cmd.fill_buffer(b->bytes(), word);
  return std::move(b).value();
}

}  // namespace

std::shared_ptr<gpu::Image> make_target(const std::shared_ptr<gpu::Device>& device, std::uint32_t w,
                                        std::uint32_t h) {
  return make_image(device, w, h, VK_FORMAT_R8G8B8A8_UNORM,
                    VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
                    "create output image");
}

std::shared_ptr<gpu::Image> make_screen_image(const std::shared_ptr<gpu::Device>& device, std::uint32_t w,
                                              std::uint32_t h, VkFormat format) {
  return make_image(device, w, h, format, VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
                    "create screen image");
}

gpu::Subbuffer<float> zero_f32(const std::shared_ptr<gpu::Device>& device, gpu::CommandBuffer& cmd, std::uint64_t n) {
  return filled_buffer<float>(device, cmd, n);
}

gpu::Subbuffer<std::uint32_t> zero_u32(const std::shared_ptr<gpu::Device>& device, gpu::CommandBuffer& cmd,
                                       std::uint64_t n) {
  return filled_buffer<std::uint32_t>(device, cmd, n);
}

gpu::Subbuffer<std::uint32_t> filled_u32(const std::shared_ptr<gpu::Device>& device, gpu::CommandBuffer& cmd,
                                         std::uint64_t n, std::uint32_t word) {
  return filled_buffer<std::uint32_t>(device, cmd, n, word);
}

gpu::Subbuffer<glm::vec4> make_dyn_buf(const std::shared_ptr<gpu::Device>& device, std::span<const glm::vec4> data) {
  if (data.empty()) kelvo::fatal("create dynamic buffer", "no entries");
  // Upload memory lets write copy data from the host with no staging step; a failed write is
  // fatal.
  auto b = gpu::Subbuffer<glm::vec4>::create(device, data.size(), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                                             gpu::MemoryUsage::Upload);
  if (!b) kelvo::fatal("create dynamic buffer", b.error().message());
  if (!b->write(data)) kelvo::fatal("write dynamic buffer", "not host-visible");
  return std::move(b).value();
}

std::pair<std::uint32_t, std::uint32_t> render_dims(std::uint32_t target_w, std::uint32_t target_h, float scale) {
  // An exact 1.0 returns the sizes untouched, zero sides included, which the rounding path would
  // raise to 1.
  if (scale == 1.0f) return {target_w, target_h};
  auto side = [scale](std::uint32_t s) -> std::uint32_t {
    // Example: side 3 at scale 0.5 gives 1.5, rounded to 2; 1920 at 0.75 gives 1440.
    const double v = std::round(static_cast<double>(s) * static_cast<double>(scale));  // halves away from zero
    // Zero, negative and NaN products all fail v >= 1.0 and give 1.
    if (!(v >= 1.0)) return 1;  // also NaN
    // An infinite or huge scale saturates here instead of overflowing the cast.
    if (v >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
      return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(v);
  };
  return {side(target_w), side(target_h)};
}

std::uint64_t RenderSizeLimit::max_pixels() const {
  std::uint64_t px = 0;
  // px at 0 means no bound yet, so the first bound sets it and later ones can only lower it.
  const auto bound = [&px](std::uint64_t p) { px = px == 0 ? p : std::min(px, p); };
  if (buffer_range > 0) bound(std::max<std::uint64_t>(buffer_range / kMaxScreenBufferBytesPerPixel, 1));
  // Example: an 8 GiB heap gives 8589934592 / 2 / 512 = 8388608 pixels and a 4294967295-byte range
  // gives 134217727, so max_pixels returns 8388608.
  if (heap > 0) bound(std::max<std::uint64_t>(heap / 2 / kScreenBytesPerPixel, 1));
  return px;
}

RenderSizeLimit render_size_limit(const gpu::Device& device) {
  RenderSizeLimit out;
  out.max_side = device.limits().maxImageDimension2D;
  out.buffer_range = device.limits().maxStorageBufferRange;
  const VkPhysicalDeviceMemoryProperties& mem = device.memory_properties();
  for (std::uint32_t i = 0; i < mem.memoryHeapCount; ++i) {
    // The largest device-local heap is kept; heaps without the flag are ignored, and finding none
    // leaves heap at 0, meaning no bound.
    if (mem.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) out.heap = std::max(out.heap, mem.memoryHeaps[i].size);
  }
  return out;
}

std::pair<std::uint32_t, std::uint32_t> render_dims(std::uint32_t target_w, std::uint32_t target_h, float scale,
                                                    const RenderSizeLimit& limit) {
  const auto [w, h] = render_dims(target_w, target_h, scale);
  const std::uint64_t max_px = limit.max_pixels();
  // Each check is skipped when its bound is 0.
  const bool side_over = limit.max_side > 0 && (w > limit.max_side || h > limit.max_side);
  const bool px_over = max_px > 0 && std::uint64_t{w} * h > max_px;
  if (!side_over && !px_over) return {w, h};
  // Scale the output size down as a whole (so the aspect ratio is the
  // output's even when the scale saturated) to the largest size within both
  // bounds, rounding down so that neither is crossed.
  const double tw = std::max(target_w, 1u), th = std::max(target_h, 1u);
  double fit = std::numeric_limits<double>::infinity();
  if (limit.max_side > 0) fit = std::min(fit, limit.max_side / std::max(tw, th));
  // Example: output 3840x2160 at scale 2 gives 7680x4320 = 33177600 pixels, over max_px 8388608;
  // fit = sqrt(8388608 / 8294400) ≈ 1.005663, giving 3861x2172 = 8386092 pixels, within the bound.
  if (max_px > 0) fit = std::min(fit, std::sqrt(static_cast<double>(max_px) / (tw * th)));
  // A hair above the exact product, so a side that fits exactly is not lost
  // to rounding; the loop below takes back any pixel that crosses a bound.
  const auto side = [fit](double s) {
    return static_cast<std::uint32_t>(std::clamp(std::floor(s * fit * (1.0 + 1e-9)), 1.0, 4294967295.0));
  };
  std::uint32_t fw = side(tw), fh = side(th);
  const auto fits = [&] {
    return (limit.max_side == 0 || (fw <= limit.max_side && fh <= limit.max_side)) &&
           (max_px == 0 || std::uint64_t{fw} * fh <= max_px);
  };
  while (!fits() && (fw > 1 || fh > 1)) (fw >= fh ? fw : fh) -= 1;
  std::string bounds;
  if (side_over) bounds += "at most " + std::to_string(limit.max_side) + " pixels a side (largest image)";
  if (px_over) {
    if (!bounds.empty()) bounds += " and ";
    bounds += "at most " + std::to_string(max_px) + " pixels (a " + std::to_string(kMaxScreenBufferBytesPerPixel) +
              "-byte screen buffer a pixel within the " + std::to_string(limit.buffer_range) +
              "-byte storage-buffer range; about " + std::to_string(kScreenBytesPerPixel) +
              " bytes a pixel of screen resources within half the " + std::to_string(limit.heap) +
              "-byte device memory)";
  }
  // One line per call names every bound crossed and both the scaled and the clamped size.
  std::fprintf(stderr, "[config] render size %ux%u (output %ux%u, RENDER_SCALE %g) is more than the device holds: %s; "
               "rendering at %ux%u\n",
               w, h, target_w, target_h, static_cast<double>(scale), bounds.c_str(), fw, fh);
  return {fw, fh};
}

PxCounts px_counts(std::uint32_t w, std::uint32_t h, bool gbuf_oct) {
  // Zero sides count as 1, so buffers sized from px never reach zero elements, which filled_buffer
  // would reject.
  return {std::uint64_t{std::max(w, 1u)} * std::max(h, 1u), gbuf_oct ? 6u : 8u};
}

std::uint64_t grad_tiles(std::uint32_t w, std::uint32_t h) {
  // Ceiling division by 3 on each side: 1921x1080 gives 641 * 360 tiles.
  return ((std::uint64_t{std::max(w, 1u)} + 2) / 3) * ((std::uint64_t{std::max(h, 1u)} + 2) / 3);
}

std::uint64_t half_px(std::uint32_t w, std::uint32_t h) {
  // Ceiling halves without clamping: 1921x1081 gives 961 * 541, and a zero side gives 0.
  return ((std::uint64_t{w} + 1) / 2) * ((std::uint64_t{h} + 1) / 2);
}

BindingCandidates screen_binding_candidates(const ecs::World& world) {
  const ScreenImages& s = world.resource<ScreenImages>();
  using W = gpu::DescriptorWrite;
  BindingCandidates out;
  // Bindings 45 and 46 are left to the raster front-end's binding provider.
  out.emplace_back(9, W::storage_image(9, s.raw3));
  out.emplace_back(29, W::storage_image(29, s.demod_guide));
  out.emplace_back(38, W::storage_image(38, s.motion));
  out.emplace_back(40, W::storage_image(40, s.demod_extra));
  out.emplace_back(41, W::storage_image(41, s.rr_normal));
  out.emplace_back(42, W::storage_image(42, s.rr_depth));
  out.emplace_back(43, W::storage_image(43, s.rr_spec));
  out.emplace_back(44, W::storage_image(44, s.dlss_mv));
  out.emplace_back(47, W::storage_image(47, s.rr_color));
  return out;
}

void resize_world(ecs::World& world, std::uint32_t w, std::uint32_t h) {
  const RenderDevice& rd = world.resource<RenderDevice>();
  const kelvo_core::SpecConfig& spec = world.resource<kelvo_core::SpecConfig>();
  // A live DLSS feature decides the render size (and is re-created for a new
  // target size); otherwise the render scale does.
  const EngineContext& old = world.resource<EngineContext>();
  const auto [rw, rh] =
      world.contains_resource<DlssState>()
          ? world.resource_mut<DlssState>().write().resize_to_target(old.target_width, old.target_height, w, h,
                                                                    spec.render_scale)
          : render_dims(w, h, spec.render_scale, render_size_limit(*rd.device));
  {
    // The target size is stored first; the render size is stored only at the end, after every
    // resource for it exists.
    auto ctx = world.resource_mut<EngineContext>();
    ctx->target_width = w;
    ctx->target_height = h;
  }
  // The buffers and their zero fills go into one command buffer with one wait.
  Scratch scratch = with_init(rd, [&](gpu::CommandBuffer& cmd) {
    if (world.contains_resource<MaskState>())
      world.resource_mut<MaskState>().write().resize(rd.device, cmd, rw, rh,
                                                     world.resource<kelvo_core::MaskConfig>());
    return Scratch::create(rd.device, cmd, rw, rh, spec.gbuf_oct);
  });
  world.insert_resource(ScreenImages::create(rd.device, rw, rh));
  world.insert_resource(std::move(scratch));
  // The raster front-end gets the render size directly, since EngineContext still holds the old
  // render size at this point.
  raster::resize(world, rw, rh);
  auto ctx = world.resource_mut<EngineContext>();
  ctx->width = rw;
  ctx->height = rh;
}

}  // namespace buffers
}  // namespace kelvo_render
