// The per-pixel working buffers the compute passes share from pass to pass
// and frame to frame: the G-buffer pair, glass modulation, the colour
// ping-pong buffers, the denoiser, moment, luminance and anti-aliasing
// histories, the gradient tiles and the render-resolution output image. All
// sized from the render size, created zero-filled by ScratchPlugin and again
// on every resize; the history pairs are swapped once per frame in Cleanup so
// that what a pass wrote as "current" is read as "previous" next frame.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/ecs/system.hpp"
#include "platform/gpu/gpu.hpp"
#include "render/renderer/graph.hpp"
#include "render/renderer/render_app.hpp"

namespace kelvo_render {

// Element counts of every scratch buffer at render size w x h.
struct ScratchSizes {
  std::uint64_t n;     // pixels, sides clamped to 1
  std::uint64_t g;     // G-buffer floats: 6n octahedral, else 8n
  std::uint64_t nh;    // half-resolution pixels, from the raw sides
  std::uint64_t t;     // 3x3 gradient tiles
  static ScratchSizes of(std::uint32_t w, std::uint32_t h, bool gbuf_oct);
};

struct Scratch {
  std::shared_ptr<gpu::Image> out_view;  // 21, rgba8 at render size
  gpu::Subbuffer<float> gcur, gprev;     // 4, 5
  gpu::Subbuffer<float> gmod;            // 22
  gpu::Subbuffer<float> taa_prev, taa_cur;  // 30, 31
  gpu::Subbuffer<float> sv_a, sv_b;      // colour ping-pong, chosen per dispatch
  gpu::Subbuffer<float> svh_a, svh_b;    // half-resolution ping-pong
  gpu::Subbuffer<float> geo_h;           // 32
  gpu::Subbuffer<float> hist_prev, hist_cur;  // 12, 13
  gpu::Subbuffer<float> mom_prev, mom_cur;    // 14, 15
  gpu::Subbuffer<float> luma_cur, luma_prev;  // 26, 27
  gpu::Subbuffer<float> grad;                 // 28

  // Every buffer zero-filled by commands recorded into `cmd` (in table
  // order), and the output image.
  static Scratch create(const std::shared_ptr<gpu::Device>& device, gpu::CommandBuffer& cmd, std::uint32_t w,
                        std::uint32_t h, bool gbuf_oct);

  void swap_gbuffer();
  void swap_history();
  void swap_moments();
  void swap_luma();
  void swap_taa();
};

namespace scratch {

// 32 geo_h, 4 gcur, 5 gprev, 12, 13, 14, 15, 21 out_view (storage image),
// 22 gmod, 26 luma_cur, 27 luma_prev, 28 grad, 30 taa_prev, 31 taa_cur.
BindingCandidates scratch_binding_candidates(const ecs::World& world);

// Cleanup: swaps the five history pairs, whether or not their passes ran.
void sys_swap_history(ecs::Sys& s);

}  // namespace scratch

class ScratchPlugin : public renderer::Plugin {
 public:
  void build(RenderApp& app) override;
};

}  // namespace kelvo_render
