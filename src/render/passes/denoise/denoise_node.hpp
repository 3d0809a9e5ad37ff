// The denoiser chain, graph node "denoise": turns the shading pass's noisy,
// albedo-demodulated irradiance into the filtered colour that present and
// auto exposure re-modulate. Per frame: the temporal gradient (A-SVGF), the
// temporal accumulation with its variance estimate, then either the
// half-resolution down / blur / blur / up chain or the full-resolution
// à-trous loop. Which passes run, and in which colour buffer the result ends
// (FrameParams::final_is_a), follows the frame's denoise flags. The node
// builds the frame's dispatch list and records it through
// graph::record_dispatch. Main thread, inside the graph run.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/ecs/world.hpp"
#include "render/passes/denoise/denoise_state.hpp"
#include "render/renderer/graph.hpp"

namespace kelvo_render {

struct RenderContext;

class DenoiseNode : public RenderNode {
 public:
  void run(ecs::World& world, RenderContext& ctx) override;

 private:
  HistoryMark history_;
};

namespace passes {

inline constexpr std::uint32_t kGradientSeed = 31;
inline constexpr std::uint32_t kTemporalSeed = 40;
inline constexpr std::uint32_t kDenoiseDownSeed = 50;
inline constexpr std::uint32_t kDenoiseBlurSeed = 51;  // and 52 for the second blur
inline constexpr std::uint32_t kDenoiseUpSeed = 53;
inline constexpr std::uint32_t kAtrousSeed = 50;  // plus the iteration

// The step width of à-trous iteration i: 1 << i, held at 1 << 30 so that no
// count can shift past the integer (the iterations are bounded well below).
std::int32_t atrous_step(std::int32_t i);

// Every dispatch of this frame in recording order; empty when the frame is
// not denoised. `history_fresh` false makes the temporal pass start afresh
// (no reprojection) because last frame's history was not written for it.
// A missing pipeline is fatal.
std::vector<Dispatch> denoise_dispatches(const ecs::World& world, bool history_fresh);

}  // namespace passes
}  // namespace kelvo_render
