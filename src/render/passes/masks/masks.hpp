// Shadow masks: per-light shadow visibility traced in its own pass, kept
// over time and filtered by penumbra width, so that the shading pass can
// multiply its analytic light by a smooth visibility instead of casting
// noisy shadow rays. This module owns the host side: the mask buffers and
// their sizes (`MaskState`), the frame's plan (`MaskPrepared`: which proxy
// lights hold the five slots, which slots changed), the slot choice run in
// Prepare and the binding provider of the two buffers. The passes are in
// mask_node.hpp; `MasksPlugin` registers everything. Main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <glm/vec3.hpp>

#include "core/render_config.hpp"
#include "platform/ecs/system.hpp"
#include "platform/ecs/world.hpp"
#include "platform/gpu/gpu.hpp"
#include "render/renderer/graph.hpp"
#include "render/scene/scene_pack.hpp"

namespace kelvo_render {

struct RenderDevice;

inline constexpr std::uint32_t kMaskSlots = 6;  // slot 0 the sun, 1..5 proxy lights
inline constexpr std::int32_t kSunSlot = -2;
inline constexpr std::int32_t kEmptySlot = -1;

// A mask word that says "lit, no occluder": half floats 1.0 and 65504.
inline constexpr std::uint32_t kLitWord = 0x7BFF3C00u;
// The dirty bits of the five proxy slots (bit 0, the sun, is never set).
inline constexpr std::uint32_t kProxySlotBits = 0b111110u;

using MaskSlots = std::array<std::int32_t, kMaskSlots>;
inline constexpr MaskSlots kInitialSlots{kSunSlot, kEmptySlot, kEmptySlot, kEmptySlot, kEmptySlot, kEmptySlot};

struct MaskDims {
  std::uint32_t w = 1, h = 1;
  std::uint32_t scale = 1;  // render pixels per mask pixel
  bool operator==(const MaskDims&) const = default;
};

struct MaskState {
  // 51 (read: last result, next frame's history) and 52 (write); swapped
  // after every mask dispatch.
  gpu::Subbuffer<std::uint32_t> read, write;
  MaskSlots slot = kInitialSlots;
  // What the buffers were sized for; changed only when the pipeline set is
  // respecialised for a new switch or resolution.
  bool enabled = false;
  kelvo_core::MaskRes res = kelvo_core::MaskRes::Auto;
  MaskDims dims;
  // The buffers were just created and hold no history yet: the next trace
  // restarts every proxy slot (see sys_prepare_masks).
  bool fresh = true;

  // Both buffers zero-filled through a one-time command buffer, sized for
  // the render size; reason "new".
  static MaskState create(const RenderDevice& rd, std::uint32_t w, std::uint32_t h, bool enabled,
                          kelvo_core::MaskRes res, const kelvo_core::MaskConfig& config);
  // New buffers for render size w x h, recorded into `cmd`, with the current
  // switch and resolution, every word `fill`; slots are kept.
  void resize(const std::shared_ptr<gpu::Device>& device, gpu::CommandBuffer& cmd, std::uint32_t w, std::uint32_t h,
              const kelvo_core::MaskConfig& config, std::string_view reason = "resize", std::uint32_t fill = 0);
};

// The frame's plan, filled by sys_prepare_masks.
struct MaskPrepared {
  MaskSlots slot{kEmptySlot, kEmptySlot, kEmptySlot, kEmptySlot, kEmptySlot, kEmptySlot};
  std::uint32_t dirty = 0;  // bit s: slot s must drop its history this frame
  std::uint32_t mask_w = 0, mask_h = 0;
  std::uint32_t mask_scale = 0;
};

// The new slot table and which slots changed their light.
struct SlotChoice {
  MaskSlots slot = kInitialSlots;
  std::uint32_t dirty = 0;
};

namespace masks {

// Mask size and scale: scale 2 when enabled and Half, or Auto with a render
// width of at least auto_w; otherwise 1. Size = ceil(render size / scale).
MaskDims mask_dims(std::uint32_t w, std::uint32_t h, bool enabled, kelvo_core::MaskRes res, std::uint32_t auto_w);

// Words of one mask buffer: 1 (a placeholder) when not enabled; otherwise
// mask w x h x 6, after the "[masks] <reason>(): ..." line.
std::uint64_t mask_words(std::uint32_t w, std::uint32_t h, bool enabled, kelvo_core::MaskRes res,
                         const kelvo_core::MaskConfig& config, std::string_view reason);

// The importance of a proxy light seen from the camera: power * radius^2 / d^2.
float light_score(const scene_pack::ProxyMeta& light, glm::vec3 cam_pos);

// The five best lights by score (stable: ties keep list order) take slots;
// a light that already held a slot keeps it, newcomers fill the lowest free
// slots, and every slot whose light changed is dirty.
SlotChoice compute_slots(const MaskSlots& old, std::span<const scene_pack::ProxyMeta> lights, glm::vec3 cam_pos);

// The à-trous steps of the filter for `iters` iterations: 1, 2, 4, ... Every
// iteration runs, however wide its step: even a step past the mask's side
// still gives a lit pixel the nearest occluder distance around it. At most
// kMaxMaskIters, so that a step never overflows.
std::vector<std::int32_t> filter_steps(std::int32_t iters);

// 51 = MaskState.read, 52 = MaskState.write, as storage buffers.
BindingCandidates mask_binding_candidates(const ecs::World& world);

// Prepare: the slot choice and the mask size of this frame.
void sys_prepare_masks(ecs::Sys& s);

}  // namespace masks
}  // namespace kelvo_render
