#include "render/passes/masks/masks.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

#include "render/renderer/buffers.hpp"
#include "render/renderer/core_resources.hpp"
#include "render/scene/scene_gpu.hpp"

namespace kelvo_render {

MaskState MaskState::create(const RenderDevice& rd, std::uint32_t w, std::uint32_t h, bool enabled,
                            kelvo_core::MaskRes res, const kelvo_core::MaskConfig& config) {
  MaskState state;
  state.enabled = enabled;
  state.res = res;
  buffers::with_init(rd, [&](gpu::CommandBuffer& cmd) { state.resize(rd.device, cmd, w, h, config, "new"); });
  return state;
}

void MaskState::resize(const std::shared_ptr<gpu::Device>& device, gpu::CommandBuffer& cmd, std::uint32_t w,
                       std::uint32_t h, const kelvo_core::MaskConfig& config, std::string_view reason,
                       std::uint32_t fill) {
  const std::uint64_t words = masks::mask_words(w, h, enabled, res, config, reason);
  read = buffers::filled_u32(device, cmd, words, fill);
  write = buffers::filled_u32(device, cmd, words, fill);
  dims = masks::mask_dims(w, h, enabled, res, config.mask_res_auto_w);
  fresh = true;
}

namespace masks {

MaskDims mask_dims(std::uint32_t w, std::uint32_t h, bool enabled, kelvo_core::MaskRes res, std::uint32_t auto_w) {
  const bool half = enabled && (res == kelvo_core::MaskRes::Half || (res == kelvo_core::MaskRes::Auto && w >= auto_w));
  const std::uint32_t scale = half ? 2 : 1;
  // In 64 bits so that a side near the u32 limit cannot wrap while rounding up.
  auto up = [scale](std::uint32_t side) {
    return static_cast<std::uint32_t>((std::uint64_t{side} + scale - 1) / scale);
  };
  return {up(w), up(h), scale};
}

std::uint64_t mask_words(std::uint32_t w, std::uint32_t h, bool enabled, kelvo_core::MaskRes res,
                         const kelvo_core::MaskConfig& config, std::string_view reason) {
  if (!enabled) return 1;
  const MaskDims d = mask_dims(w, h, enabled, res, config.mask_res_auto_w);
  const std::string tier(kelvo_core::name(res));
  std::fprintf(stderr, "[masks] %.*s(): render %ux%u -> mask %ux%u (scale %u, tier %s, auto_w %u)\n",
               static_cast<int>(reason.size()), reason.data(), w, h, d.w, d.h, d.scale, tier.c_str(),
               config.mask_res_auto_w);
  // A zero render side still gets one mask pixel: a buffer cannot be empty.
  return std::uint64_t{std::max(d.w, 1u)} * std::max(d.h, 1u) * kMaskSlots;
}

float light_score(const scene_pack::ProxyMeta& light, glm::vec3 cam_pos) {
  const glm::vec3 d = light.pos - cam_pos;
  return light.power * light.radius * light.radius / std::max(d.x * d.x + d.y * d.y + d.z * d.z, 0.001f);
}

SlotChoice compute_slots(const MaskSlots& old, std::span<const scene_pack::ProxyMeta> lights, glm::vec3 cam_pos) {
  std::vector<std::pair<std::int32_t, float>> ranked;
  ranked.reserve(lights.size());
  for (std::size_t i = 0; i < lights.size(); ++i)
    ranked.emplace_back(static_cast<std::int32_t>(i), light_score(lights[i], cam_pos));
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  const std::size_t chosen = std::min<std::size_t>(ranked.size(), kMaskSlots - 1);

  SlotChoice out;
  out.slot = kInitialSlots;
  std::array<bool, kMaskSlots> placed{};
  // Sticky: a light that already holds a slot keeps it.
  for (std::size_t k = 0; k < chosen; ++k) {
    for (std::uint32_t s = 1; s < kMaskSlots; ++s) {
      if (old[s] == ranked[k].first) {
        out.slot[s] = ranked[k].first;
        placed[k] = true;
        break;
      }
    }
  }
  // Newcomers take the lowest free slots, in score order.
  for (std::size_t k = 0; k < chosen; ++k) {
    if (placed[k]) continue;
    for (std::uint32_t s = 1; s < kMaskSlots; ++s) {
      if (out.slot[s] == kEmptySlot) {
        out.slot[s] = ranked[k].first;
        break;
      }
    }
  }
  for (std::uint32_t s = 1; s < kMaskSlots; ++s)
    if (out.slot[s] != old[s]) out.dirty |= 1u << s;
  return out;
}

std::vector<std::int32_t> filter_steps(std::int32_t iters) {
  std::vector<std::int32_t> steps;
  for (std::int32_t i = 0; i < std::min(iters, kelvo_core::kMaxMaskIters); ++i) steps.push_back(std::int32_t{1} << i);
  return steps;
}

BindingCandidates mask_binding_candidates(const ecs::World& world) {
  const MaskState& m = world.resource<MaskState>();
  BindingCandidates out;
  out.emplace_back(51, gpu::DescriptorWrite::storage_buffer(51, m.read));
  out.emplace_back(52, gpu::DescriptorWrite::storage_buffer(52, m.write));
  return out;
}

void sys_prepare_masks(ecs::Sys& s) {
  const EngineContext& ctx = s.res<EngineContext>();
  const kelvo_core::MaskConfig& config = s.res<kelvo_core::MaskConfig>();
  MaskPrepared plan;
  const MaskState& state = s.res<MaskState>();
  if (!state.enabled) {
    plan.mask_w = ctx.width;
    plan.mask_h = ctx.height;
    plan.mask_scale = 1;
    *s.res_mut<MaskPrepared>() = plan;
    return;
  }

  MaskState& st = s.res_mut<MaskState>().write();
  const MaskDims dims = mask_dims(ctx.width, ctx.height, st.enabled, st.res, config.mask_res_auto_w);
  // The Auto threshold can move without a resize; buffers sized for another
  // mask would be written past their end, so they follow the size here. The
  // G-buffer history stays valid across this change, so the new buffers are
  // read as history at once: they start lit, as a pixel without history does,
  // rather than as zeros (shadowed at distance 0) that would darken the sun.
  if (dims != st.dims) {
    const RenderDevice& rd = s.res<RenderDevice>();
    buffers::with_init(rd, [&](gpu::CommandBuffer& cmd) {
      st.resize(rd.device, cmd, ctx.width, ctx.height, config, "resize", kLitWord);
    });
  }

  const SceneGpu* scene = s.world.get_resource<SceneGpu>();
  const std::span<const scene_pack::ProxyMeta> lights =
      scene ? std::span<const scene_pack::ProxyMeta>(scene->proxy_meta) : std::span<const scene_pack::ProxyMeta>();
  const SlotChoice choice = compute_slots(st.slot, lights, s.res<FrameInput>().cam_pos);
  st.slot = choice.slot;
  plan.slot = choice.slot;
  plan.dirty = choice.dirty;
  // Freshly created buffers hold no history: every proxy slot starts over.
  // The sun is traced every frame and drops its history only where the
  // reprojection fails, as it does after a resize or a respecialisation
  // (the G-buffer history is new too) and never after an Auto-threshold
  // change (the buffers start lit).
  if (st.fresh) {
    plan.dirty |= kProxySlotBits;
    st.fresh = false;
  }
  plan.mask_w = dims.w;
  plan.mask_h = dims.h;
  plan.mask_scale = dims.scale;
  *s.res_mut<MaskPrepared>() = plan;
}

}  // namespace masks
}  // namespace kelvo_render
