// The present pass, graph node "present": the last compute pass of the
// frame. Re-modulates the colour (filtered or raw illumination times the
// diffuse guide, plus the extra terms), resolves temporal anti-aliasing
// against the reprojected history unless a DLSS feature accumulates the
// jittered samples itself, applies the exposure and tone-maps with AgX into
// the 8-bit output image at render size. The node picks the colour buffer the
// denoiser left its result in and records one full-screen dispatch through
// graph::record_dispatch. Main thread, inside the graph run.
#pragma once

#include <cstdint>

#include "platform/ecs/world.hpp"
#include "render/renderer/graph.hpp"
#include "render/renderer/pipeline_specs.hpp"

namespace kelvo_render {

struct RenderContext;

class PresentNode : public RenderNode {
 public:
  void run(ecs::World& world, RenderContext& ctx) override;
};

namespace passes {

// Pixel rows one workgroup of the present body covers: each of its 8 x 8
// invocations resolves 4 vertically adjacent pixels (PRESENT_ROWS in the
// body), so that neighbouring pixels share their neighbourhood reads.
constexpr std::uint32_t kPresentRowsPerGroup = 8 * 4;

// This frame's dispatch: pipeline `present` (fatal when missing); colour
// input sv_a when the filtered colour ended there (final_is_a), else sv_b;
// colour output sv_b; u_color_mode from FrameParams, u_fp16 1 when the
// denoiser stores packed halves, every other push member 0; the grid gx
// groups wide and ceil(h / kPresentRowsPerGroup) high, label "present".
Dispatch present_dispatch(const ecs::World& world);

}  // namespace passes
}  // namespace kelvo_render
