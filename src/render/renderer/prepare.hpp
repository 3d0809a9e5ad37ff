// The frame's shared parameters: passes::sys_prepare rebuilds FrameParams once
// per frame in the Prepare stage, after the irradiance-cache and shadow-mask
// planners, from the render context, the settings resources, the frame input
// and the planners' plans: the camera basis, the sub-pixel sample offset
// (Halton jitter plus the fixed rotated-grid sub-sample), the pass switches,
// and fourteen freshly carved uniform sub-buffers written whole. The previous
// record is dropped; a command buffer still holding one of its sub-buffers
// keeps that alive.
//
// The values are copied from the settings unchanged, with two exceptions:
// the lower bound 1 of the mask refresh and the cache's rays per touch, and
// an upper bound on every count that sizes a shader loop or a dispatch
// (reflection rays, cache rays per touch, photon grid side, à-trous
// iterations; the kMax* bounds of core/render_config.hpp). Those settings can
// be edited at run time by any caller, and an unbounded count would stall the
// GPU; a bounded value is reported once per distinct value with a "[config]"
// line.
//
// NO_JITTER and DENOISE_HALF are read from the environment every frame.
// Main thread only, like the whole render schedule.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "core/camera.hpp"
#include "core/render_config.hpp"
#include "platform/ecs/system.hpp"
#include "render/renderer/core_resources.hpp"
#include "render/renderer/frame_params.hpp"
#include "render/renderer/params.hpp"

namespace kelvo_render::passes {

// Remembers the last value reported per setting, so a bounded setting is
// reported once and again only when it changes.
struct BoundNotes {
  std::unordered_map<std::string, long long> reported;
};

// The count clamped to [0, max] when it exceeds max ("[config] ..." line the
// first time a value is bounded); other values unchanged.
std::int32_t bounded(std::int32_t value, std::int32_t max, const char* name, BoundNotes& notes);
std::uint32_t bounded(std::uint32_t value, std::uint32_t max, const char* name, BoundNotes& notes);

// The à-trous iterations the full-resolution loop runs: max(denoise_iters,
// 0), at most kMaxDenoiseIters. The denoiser and final_is_a both follow it.
std::int32_t denoise_iterations(const kelvo_core::DenoiseConfig& config, BoundNotes& notes);

// The photon grid side the photon passes launch, at most kMaxPhotonDim
// (values of 0 or less are kept: they switch the passes off).
std::int32_t photon_dim(const kelvo_core::PhotonConfig& config, BoundNotes& notes);

// Halton index of a frame: (frame mod phases) + 1 when phases > 0, otherwise
// frame + 1 (wrapping).
std::uint32_t halton_idx(std::uint32_t frame, std::uint32_t phases);

// The base-b radical inverse of i (0 for i = 0).
float radical_inverse(std::uint32_t i, std::uint32_t base);

// The G-buffer sample offset in pixels from the pixel centre: the Halton
// jitter (zero with `no_jitter`) plus (s, s), s = 0 with DLSS, else -0.25.
// The host mirror of the shaders' gbufferSampleOffset().
glm::vec2 gbuffer_sample_offset(std::uint32_t frame, bool dlss, std::uint32_t phases, bool no_jitter);
// The same, with no_jitter = the NO_JITTER variable is set (read now).
glm::vec2 gbuffer_sample_offset(std::uint32_t frame, bool dlss, std::uint32_t phases);

// Which denoiser path runs this frame.
struct DenoiseMode {
  bool denoised = false;
  bool denoise_half = false;
  bool svgf = false;
  bool adaptive = false;
  std::int32_t color_mode = 0;
  bool final_is_a = true;
};
// `half_env`: DENOISE_HALF is not exactly "0". `iterations`: the à-trous
// iterations the full-resolution loop runs.
DenoiseMode denoise_mode(const kelvo_core::DenoiseConfig& config, bool rr_active, bool half_env,
                         std::int32_t iterations);

// What the other planners decided for this frame. Each field has the value
// the plan holds when its planner is absent: masks off (no slots, scale 1,
// mask size = render size), no cache update, no DLSS feature, no proxy
// lights, no dynamic instances.
struct Plans {
  std::array<std::int32_t, 6> mask_slot{-1, -1, -1, -1, -1, -1};
  std::uint32_t mask_dirty = 0;
  std::optional<std::uint32_t> mask_w, mask_h;  // unset: the render size
  std::uint32_t mask_scale = 1;
  std::uint32_t gi_touches = 0, gi_cursor = 0, gi_surf_count = 0;
  bool gi_dispatched = false;
  bool dlss_on = false, dlss_rr = false;
  std::int32_t proxy_count = 0;
  glm::vec4 caustic_aim{0.0f};
  std::uint32_t dyn_count = 0;
};

// Everything sys_prepare reads.
struct PrepareInputs {
  const EngineContext& ctx;
  std::uint32_t phases = 0;  // DLSS jitter phase count (ExtractOut)
  const kelvo_core::DenoiseConfig& denoise;
  const kelvo_core::ShadeConfig& shade;
  const kelvo_core::SkyConfig& sky;
  const kelvo_core::ExposureConfig& exposure;
  const kelvo_core::PhotonConfig& photon;
  const kelvo_core::GiConfig& gi;
  const kelvo_core::MaskConfig& mask;
  const kelvo_core::Camera& cam;
  glm::vec3 cam_pos{0.0f};
  float dt = 0.0f;
  Plans plans;
  bool no_jitter = false;  // NO_JITTER is set
  bool half_env = true;    // DENOISE_HALF is not exactly "0"
};

// The fourteen uniform records of one frame.
struct UniformRecords {
  params::Common common;
  params::Mask mask;
  params::Gi gi;
  params::GiUpdate gi_update;
  params::GiSurf gi_surf;
  params::Dyn dyn;
  params::Denoise denoise;
  params::Svgf svgf;
  params::Present present;
  params::Glossy glossy;
  params::Glass glass;
  params::Photon photon;
  params::Light light;
  params::AutoExpose autoexpose;
};

struct PreparedFrame {
  FrameParams params;  // every field but the uniform sub-buffers
  UniformRecords records;
};

// The frame's parameters and uniform values from its inputs (pure apart from
// the "[config]" lines of bounded counts).
PreparedFrame prepare_frame(const PrepareInputs& in, BoundNotes& notes);

// The plans as the render world holds them this frame.
Plans gather_plans(const ecs::World& world);

// Carves the fourteen sub-buffers from `uniform_alloc` and writes the records
// into them; allocation and write failures are fatal.
void write_uniforms(const RenderDevice& rd, const UniformRecords& records, FrameParams& params);

// The record before the first Prepare: fourteen fresh zero-filled
// sub-buffers, 1 x 1, camera at the origin looking down -Z, final_is_a set.
FrameParams frame_params_placeholder(const RenderDevice& rd);

// Prepare stage: replaces FrameParams with this frame's record.
void sys_prepare(ecs::Sys& s);

}  // namespace kelvo_render::passes
