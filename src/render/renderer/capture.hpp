// Frame capture for screenshots. RenderApp::request_capture marks the next
// frame; at the end of its Render stage the frame's output image (after the
// blits, before the overlay) is copied into a host-readable buffer; after the
// frame has run, RenderApp::screenshot waits for the device and writes the
// copy as a plain-text PPM file. The capture remembers the frame and the size
// it was taken at and whether a screenshot has written it, so a screenshot
// writes only a capture taken since the last one (a listed frame whose image
// could not be acquired renders nothing and captures nothing, and must not
// write the previous shot's pixels under its own name) and never reads past
// the copy. Main thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/ecs/system.hpp"
#include "platform/gpu/gpu.hpp"
#include "render/renderer/render_app.hpp"

namespace kelvo_render {

struct Capture {
  std::optional<gpu::Subbuffer<std::byte>> buf;  // width x height x 4 bytes, rows top first
  bool pending = false;
  // The frame number (EngineContext.frame) and the image size of `buf`.
  std::uint32_t frame = 0;
  std::uint32_t width = 0, height = 0;
  VkFormat format = VK_FORMAT_UNDEFINED;
  bool written = false;  // a screenshot has written `buf` already

  void request() { pending = true; }
  // Clears `pending` and records a copy of the whole of `image` into a new
  // host-readable buffer sized from that image, replacing `buf`.
  void record(gpu::CommandBuffer& cmd, const std::shared_ptr<gpu::Image>& image, std::uint32_t frame_number);
  // Writes the PPM file. Nothing is written (one stderr line instead) when
  // there is no capture, when the capture is not of `current_frame`, when a
  // request is still waiting for its frame, or when this capture has been
  // written already (no frame captured since). Fatal "write ppm: <the
  // system's reason> (<path, cut short>)" when the file cannot be written.
  void screenshot(const std::shared_ptr<gpu::Device>& device, const std::string& path, std::uint32_t current_frame);
};

namespace capture {

// Bytes per pixel of the formats a capture can copy (the 4-byte colour
// formats); 0 for any other.
std::uint32_t capture_bytes_per_pixel(VkFormat format);

// Render, after the output blits: captures FrameInput.target when pending.
void sys_capture_record(ecs::Sys& s);

}  // namespace capture

class CapturePlugin : public renderer::Plugin {
 public:
  void build(RenderApp& app) override;
};

}  // namespace kelvo_render
