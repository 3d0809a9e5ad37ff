/*
 * Sizes, creates and wires the per-pixel scratch buffers. ScratchPlugin records zero-fills for all
 * of them into one init command buffer through Scratch::create and inserts the result as a world
 * resource. It then registers scratch_binding_candidates so the numbered bindings reach the
 * descriptor sets, and schedules sys_swap_history in Cleanup. Candidates read whichever buffer
 * currently sits in each cur/prev field, so after a swap the same binding number points at the
 * other buffer.
 */
#include "render/renderer/scratch.hpp"

#include <utility>

#include "core/render_config.hpp"
#include "render/renderer/buffers.hpp"

namespace kelvo_render {

ScratchSizes ScratchSizes::of(std::uint32_t w, std::uint32_t h, bool gbuf_oct) {
  const buffers::PxCounts px = buffers::px_counts(w, h, gbuf_oct);
  // Fields go in the order n, g, nh, t, and g is the pixel count times px.g floats per pixel.
  return {px.px, px.px * px.g, buffers::half_px(w, h), buffers::grad_tiles(w, h)};
}

Scratch Scratch::create(const std::shared_ptr<gpu::Device>& device, gpu::CommandBuffer& cmd, std::uint32_t w,
                        std::uint32_t h, bool gbuf_oct) {
  const ScratchSizes z = ScratchSizes::of(w, h, gbuf_oct);
  auto zero = [&](std::uint64_t n) { return buffers::zero_f32(device, cmd, n); };
  Scratch s;
  s.out_view = buffers::make_target(device, w, h);
  s.gcur = zero(z.g);
  s.gprev = zero(z.g);
  // Floats per pixel differ by buffer: 6 for gmod, 3 for colour histories, 4 for ping-pong and
  // moments, 1 for luminance. At 1920x1080 (n = 2073600), sv_a holds 8294400 floats.
  s.gmod = zero(6 * z.n);
  s.taa_prev = zero(3 * z.n);
  s.taa_cur = zero(3 * z.n);
  s.sv_a = zero(4 * z.n);
  s.sv_b = zero(4 * z.n);
  s.svh_a = zero(4 * z.nh);
  s.svh_b = zero(4 * z.nh);
  s.geo_h = zero(3 * z.nh);
  s.hist_prev = zero(3 * z.n);
  s.hist_cur = zero(3 * z.n);
  s.mom_prev = zero(4 * z.n);
  s.mom_cur = zero(4 * z.n);
  s.luma_cur = zero(z.n);
  s.luma_prev = zero(z.n);
  s.grad = zero(z.t);
  return s;
}

// Each swap exchanges the two fields and records no GPU command.
void Scratch::swap_gbuffer() { std::swap(gcur, gprev); }
void Scratch::swap_history() { std::swap(hist_prev, hist_cur); }
void Scratch::swap_moments() { std::swap(mom_prev, mom_cur); }
void Scratch::swap_luma() { std::swap(luma_cur, luma_prev); }
void Scratch::swap_taa() { std::swap(taa_prev, taa_cur); }

namespace scratch {

BindingCandidates scratch_binding_candidates(const ecs::World& world) {
  const Scratch& s = world.resource<Scratch>();
  using W = gpu::DescriptorWrite;
  BindingCandidates out;
  // Each candidate pairs a binding number with a storage-buffer write built from the field's
  // buffer at call time. The ping-pong buffers sv_a, sv_b, svh_a and svh_b are not offered.
  auto buf = [&out](std::uint32_t b, const gpu::Subbuffer<float>& x) { out.emplace_back(b, W::storage_buffer(b, x)); };
  buf(32, s.geo_h);
  buf(4, s.gcur);
  buf(5, s.gprev);
  buf(12, s.hist_prev);
  buf(13, s.hist_cur);
  buf(14, s.mom_prev);
  buf(15, s.mom_cur);
  out.emplace_back(21, W::storage_image(21, s.out_view));
  buf(22, s.gmod);
  buf(26, s.luma_cur);
  buf(27, s.luma_prev);
  buf(28, s.grad);
  buf(30, s.taa_prev);
  buf(31, s.taa_cur);
  return out;
}

// The five swaps are independent of each other, so their order here does not matter.
void sys_swap_history(ecs::Sys& s) {
  auto scratch = s.res_mut<Scratch>();
  scratch->swap_gbuffer();
  scratch->swap_history();
  scratch->swap_moments();
  scratch->swap_luma();
  scratch->swap_taa();
}

}  // namespace scratch

void ScratchPlugin::build(RenderApp& app) {
  const EngineContext& ctx = app.world.resource<EngineContext>();
  const bool gbuf_oct = app.world.resource<kelvo_core::SpecConfig>().gbuf_oct;
  const RenderDevice& rd = app.world.resource<RenderDevice>();
  // with_init supplies the command buffer that records the zero-fills. The sizes come from
  // EngineContext width x height and the current gbuf_oct setting.
  Scratch scratch = buffers::with_init(rd, [&](gpu::CommandBuffer& cmd) {
    return Scratch::create(rd.device, cmd, ctx.width, ctx.height, gbuf_oct);
  });
  app.world.insert_resource(std::move(scratch));
  app.add_contributor(&scratch::scratch_binding_candidates);
  app.schedule.add_system(ecs::system<&scratch::sys_swap_history>()).in_set(RenderSet::Cleanup);
}

}  // namespace kelvo_render
