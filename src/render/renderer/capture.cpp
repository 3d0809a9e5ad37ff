/*
 * Copies the frame's output image into a host-readable buffer and later writes that copy out as a
 * plain-text PPM file. When a request is pending, sys_capture_record runs in the Render stage
 * after the DLSS blit. It takes the target from FrameInput and the open command buffer from the
 * frame context, and record replaces the buffer and its frame number, size and format. After the
 * frame has run, screenshot checks that the capture belongs to the current frame and has not been
 * written yet. It then waits for the device, reads the mapped copy, converts RGBA to BGRA order
 * and writes the file.
 */
#include "render/renderer/capture.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/fatal.hpp"
#include "render/dlss/blit.hpp"
#include "render/renderer/core_resources.hpp"
#include "render/renderer/frame.hpp"
#include "render/renderer/ppm.hpp"

namespace kelvo_render {

void Capture::record(gpu::CommandBuffer& cmd, const std::shared_ptr<gpu::Image>& image, std::uint32_t frame_number) {
  // Cleared before the format check, so a rejected format does not leave a request that retries
  // every frame. The old capture then fails screenshot's frame or written test, or there is none
  // at all.
  pending = false;
  const VkExtent2D e = image->extent();
  const std::uint32_t bpp = capture::capture_bytes_per_pixel(image->format());
  if (bpp == 0) {
    std::fprintf(stderr, "[capture] output format %d cannot be captured; frame not captured\n",
                 static_cast<int>(image->format()));
    return;
  }
  // 64-bit: a large target must not wrap the byte count and under-size the copy.
  const VkDeviceSize bytes = VkDeviceSize{e.width} * VkDeviceSize{e.height} * bpp;
  // Host-visible, host-cached memory, because screenshot reads this buffer on the CPU.
  auto b = gpu::Buffer::create(image->device(), {bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, gpu::MemoryUsage::Readback,
                                                 gpu::MemoryFlags{VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                                                      VK_MEMORY_PROPERTY_HOST_CACHED_BIT,
                                                                  0, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT}});
  if (!b) kelvo::fatal("create capture buffer", b.error().message());
  gpu::Subbuffer<std::byte> dst(std::move(b).value());
  // Only recorded here; the bytes exist once the command buffer has executed, which is why
  // screenshot waits for the device.
  cmd.copy_image_to_buffer(image, dst);
  // The earlier capture's buffer is replaced, and written is reset so this new copy can be written
  // once.
  buf = std::move(dst);
  frame = frame_number;
  written = false;
  width = e.width;
  height = e.height;
  format = image->format();
}

namespace {

// A path for a message: cut short when long, so a line stays a line.
std::string shown_path(const std::string& path) {
  // A 200-character path is shown as its first 120 characters plus "...", 123 in all.
  constexpr std::size_t kMaxShown = 120;
  if (path.size() <= kMaxShown) return path;
  return path.substr(0, kMaxShown) + "...";
}

}  // namespace

void Capture::screenshot(const std::shared_ptr<gpu::Device>& device, const std::string& path,
                         std::uint32_t current_frame) {
  if (!buf) {
    std::fprintf(stderr, "screenshot: no captured frame (request_capture not called?)\n");
    return;
  }
  // A request still pending means the frame that should have served it never
  // rendered; a capture of another frame, or one already written, holds an
  // older frame's pixels.
  if (pending || frame != current_frame || written) {
    std::fprintf(stderr, "screenshot: no captured frame for frame %u (last capture is of frame %u%s); %s not written\n",
                 current_frame, frame, written ? ", written already" : "", shown_path(path).c_str());
    return;
  }
  // Waiting for the whole device ensures the recorded copy has completed before its bytes are
  // read.
  gpu::check(device->wait_idle(), "screenshot wait idle");
  // Host-cached memory must be invalidated for the device's writes to become visible to the CPU.
  gpu::check(buf->invalidate(), "map capture buffer");
  std::span<const std::byte> bytes = buf->mapped();
  if (bytes.empty()) kelvo::fatal("map capture buffer", "not host-visible");
  // Works on a copy, so the channel swap below leaves the mapped buffer untouched.
  std::vector<std::uint8_t> pixels(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                   reinterpret_cast<const std::uint8_t*>(bytes.data()) + bytes.size());
  // The PPM writer reads blue-green-red-alpha; swap an RGBA copy into that order.
  if (format == VK_FORMAT_R8G8B8A8_UNORM || format == VK_FORMAT_R8G8B8A8_SRGB)
    for (std::size_t i = 0; i + 3 < pixels.size(); i += 4) std::swap(pixels[i], pixels[i + 2]);
  // Uses the width and height stored at capture time, which match the buffer's layout.
  const std::string text = capture::ppm_text(pixels, width, height);
  // C stdio, so that a failure leaves the system's reason in errno.
  errno = 0;
  std::FILE* out = std::fopen(path.c_str(), "wb");
  bool ok = out != nullptr && std::fwrite(text.data(), 1, text.size(), out) == text.size();
  // Saved straight after fwrite, before fclose can change errno.
  int reason = errno;
  // A close failure replaces the reason only when the write itself succeeded, so the first failure
  // is the one reported.
  if (out != nullptr && std::fclose(out) != 0 && ok) {
    ok = false;
    reason = errno;
  }
  if (!ok) {
    // When errno is 0, "write failed" is reported instead of a system message.
    kelvo::fatal("write ppm", std::string(reason != 0 ? std::strerror(reason) : "write failed") + " (" +
                                  shown_path(path) + ")");
  }
  // Set only after a successful write, so a second screenshot of the same capture is refused.
  written = true;
  std::fprintf(stderr, "wrote screenshot: %s (%ux%u)\n", path.c_str(), width, height);
}

namespace capture {

// A 1920x1080 BGRA target gives 1920 * 1080 * 4 = 8,294,400 bytes to copy.
std::uint32_t capture_bytes_per_pixel(VkFormat format) {
  switch (format) {
    case VK_FORMAT_B8G8R8A8_UNORM:
    case VK_FORMAT_B8G8R8A8_SRGB:
    case VK_FORMAT_R8G8B8A8_UNORM:
    case VK_FORMAT_R8G8B8A8_SRGB:
      return 4;
    default:
      return 0;
  }
}

void sys_capture_record(ecs::Sys& s) {
  // Nothing is recorded unless a request is pending.
  if (!s.res<Capture>().pending) return;
  const std::shared_ptr<gpu::Image> target = s.res<FrameInput>().target;
  if (!target) kelvo::fatal("capture", "frame target missing");
  RenderContext& ctx = frame::context(s.world);
  const std::uint32_t frame_number = s.res<EngineContext>().frame;
  // The frame number was already advanced in Extract for this frame, so the capture is tagged with
  // the frame that produced it.
  s.res_mut<Capture>()->record(*ctx.cmd, target, frame_number);
}

}  // namespace capture

void CapturePlugin::build(RenderApp& app) {
  app.world.insert_resource(Capture{});
  // Placed after the DLSS blit so the copy sees the final output; sys_submit orders itself after
  // this system so the copy lands in the buffer before it is closed.
  app.schedule.add_system(ecs::system<&capture::sys_capture_record>())
      .in_set(RenderSet::Render)
      .after(ecs::system<&dlss_hook::sys_blit_dlss>());
}

}  // namespace kelvo_render
