// What the denoiser remembers between frames: which history buffer it wrote
// and in which frame. The temporal pass reads last frame's colour and moments
// only when they are exactly what it wrote one frame ago; after a frame
// without the denoiser, a resize or a G-buffer layout change (both recreate
// the scratch buffers) the history is unwritten or stale, and the frame starts
// afresh instead. Owned by DenoiseNode; main thread, inside the graph run.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/gpu/gpu.hpp"

namespace kelvo_render {

struct Scratch;

class HistoryMark {
 public:
  // True when this frame's "previous" history is the buffer written in the
  // frame before `frame`.
  bool fresh(const Scratch& scratch, std::uint32_t frame) const;

  // Notes that the history of `frame` went into the current buffer.
  void wrote(const Scratch& scratch, std::uint32_t frame);

 private:
  std::weak_ptr<gpu::Buffer> written_;  // weak: a recreated scratch must not keep the old one alive
  std::uint32_t frame_ = 0;
  bool set_ = false;
};

}  // namespace kelvo_render
