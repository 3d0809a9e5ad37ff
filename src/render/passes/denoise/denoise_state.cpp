#include "render/passes/denoise/denoise_state.hpp"

#include "render/renderer/scratch.hpp"

namespace kelvo_render {

bool HistoryMark::fresh(const Scratch& scratch, std::uint32_t frame) const {
  // The swap in Cleanup made last frame's current buffer this frame's
  // previous one; a recreated scratch holds new buffer objects.
  return set_ && frame_ + 1u == frame && written_.lock() == scratch.hist_prev.buffer();
}

void HistoryMark::wrote(const Scratch& scratch, std::uint32_t frame) {
  written_ = scratch.hist_cur.buffer();
  frame_ = frame;
  set_ = true;
}

}  // namespace kelvo_render
