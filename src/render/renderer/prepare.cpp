/*
 * Turns the settings resources, the frame input, the camera and the planners' results into one
 * frame's FrameParams and fourteen uniform records, then carves and fills a fresh uniform
 * sub-buffer for each record. sys_prepare drives the steps in order. gather_plans reads the
 * optional planner resources from the world. prepare_frame computes the params and records,
 * bounding oversized counts through BoundNotes. write_uniforms uploads them, and the result
 * replaces the FrameParams resource. The small helpers (bounding, Halton jitter, denoiser choice)
 * are exposed on their own and reused by prepare_frame.
 */
#include "render/renderer/prepare.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/fatal.hpp"
#include "render/dlss/dlss_state.hpp"
#include "render/passes/gi/gi_state.hpp"
#include "render/passes/masks/masks.hpp"
#include "render/renderer/env_vars.hpp"
#include "render/scene/scene_gpu.hpp"
#include "render/scene/sync.hpp"

namespace kelvo_render::passes {
namespace {

// Values at or below max come back unchanged, negatives included; only an excess is replaced by
// max. The note map is keyed by name, so with a max of 8 a value of 12 prints once, further frames
// at 12 stay silent, and a change to 16 prints again.
template <class T>
T bound_count(T value, T max, const char* name, BoundNotes& notes) {
  if (value <= max) return value;
  const auto it = notes.reported.find(name);
  if (it == notes.reported.end() || it->second != static_cast<long long>(value)) {
    notes.reported[name] = static_cast<long long>(value);
    std::fprintf(stderr, "[config] %s %lld is above the limit %lld; using %lld\n", name,
                 static_cast<long long>(value), static_cast<long long>(max), static_cast<long long>(max));
  }
  return max;
}

std::array<float, 3> arr(glm::vec3 v) { return {v.x, v.y, v.z}; }

// Allocates exactly sizeof(T) bytes and copies the record byte for byte, so the C++ layout of T is
// what the shader reads; the new block replaces whatever `out` held.
template <class T>
void carve(const RenderDevice& rd, const T& record, UniformBlock& out) {
  auto sub = rd.uniform_alloc->allocate_bytes(sizeof(T));
  if (!sub) kelvo::fatal("allocate uniform block", sub.error().message());
  const auto* bytes = reinterpret_cast<const std::byte*>(&record);
  if (!sub->write(std::span<const std::byte>(bytes, sizeof(T)))) kelvo::fatal("write uniform block", "not host-visible");
  out = std::move(sub).value();
}

}  // namespace

std::int32_t bounded(std::int32_t value, std::int32_t max, const char* name, BoundNotes& notes) {
  return bound_count(value, max, name, notes);
}

std::uint32_t bounded(std::uint32_t value, std::uint32_t max, const char* name, BoundNotes& notes) {
  return bound_count(value, max, name, notes);
}

std::int32_t denoise_iterations(const kelvo_core::DenoiseConfig& config, BoundNotes& notes) {
  // The lower bound is applied first, so a negative setting becomes 0 iterations instead of
  // passing the upper check unchanged.
  return bounded(std::max(config.denoise_iters, 0), kelvo_core::kMaxDenoiseIters, "ITERS", notes);
}

std::int32_t photon_dim(const kelvo_core::PhotonConfig& config, BoundNotes& notes) {
  return bounded(config.photon_dim, kelvo_core::kMaxPhotonDim, "PHOTON_DIM", notes);
}

// Indices start at 1 because index 0 has radical inverse 0 in every base, which would put the
// jitter at (-0.5, -0.5), the pixel corner. With 8 phases, frame 10 gives index 3.
std::uint32_t halton_idx(std::uint32_t frame, std::uint32_t phases) {
  return phases > 0 ? (frame % phases) + 1 : frame + 1;
}

// Mirrors the base-`base` digits of i across the radix point: i = 3 in base 2 is binary 11, giving
// 0.5 + 0.25 = 0.75; i = 1 in base 3 gives 1/3.
float radical_inverse(std::uint32_t i, std::uint32_t base) {
  float f = 1.0f, r = 0.0f;
  while (i > 0) {
    f /= static_cast<float>(base);
    r += f * static_cast<float>(i % base);
    i /= base;
  }
  return r;
}

// Frame 0 with 8 phases uses index 1, so the jitter is (0.5 - 0.5, 1/3 - 0.5) = (0, -0.167);
// without DLSS the offset becomes (-0.25, -0.417).
glm::vec2 gbuffer_sample_offset(std::uint32_t frame, bool dlss, std::uint32_t phases, bool no_jitter) {
  glm::vec2 jitter(0.0f);
  if (!no_jitter) {
    const std::uint32_t i = halton_idx(frame, phases);
    jitter = {radical_inverse(i, 2) - 0.5f, radical_inverse(i, 3) - 0.5f};
  }
  // Without DLSS every pixel is sampled at a fixed rotated-grid sub-sample.
  const float s = dlss ? 0.0f : -0.25f;
  return jitter + glm::vec2(s, s);
}

glm::vec2 gbuffer_sample_offset(std::uint32_t frame, bool dlss, std::uint32_t phases) {
  return gbuffer_sample_offset(frame, dlss, phases, env_vars::presence("NO_JITTER"));
}

DenoiseMode denoise_mode(const kelvo_core::DenoiseConfig& config, bool rr_active, bool half_env,
                         std::int32_t iterations) {
  using kelvo_core::Denoiser;
  // On the early return the defaults hold: not denoised, colour mode 0, final_is_a true.
  DenoiseMode m;
  // Ray reconstruction replaces the own denoiser; present reads the raw
  // shade output. Off, and Dlss without a ray-reconstruction feature, too.
  if (rr_active || (config.denoiser != Denoiser::Atrous && config.denoiser != Denoiser::Svgf)) return m;
  m.denoised = true;
  m.color_mode = 2;
  m.svgf = config.denoiser == Denoiser::Svgf;
  m.adaptive = m.svgf && config.adaptive;
  m.denoise_half = half_env;
  // The full-resolution loop alternates its two ping-pong buffers.
  m.final_is_a = half_env || iterations % 2 == 0;
  return m;
}

PreparedFrame prepare_frame(const PrepareInputs& in, BoundNotes& notes) {
  PreparedFrame out;
  FrameParams& p = out.params;
  UniformRecords& r = out.records;
  const Plans& plans = in.plans;

  p.w = in.ctx.width;
  p.h = in.ctx.height;
  // Counts of 8-pixel tiles, rounded up: a width of 1921 gives 241.
  p.gx = (p.w + 7) >> 3;
  p.gy = (p.h + 7) >> 3;
  p.aspect = static_cast<float>(p.w) / static_cast<float>(p.h);

  const kelvo_core::Camera::Basis basis = in.cam.basis();
  p.cam_pos = in.cam_pos;
  p.cam_pos_v = in.cam_pos;
  p.fwd = basis.forward;
  p.right = basis.right;
  p.up = basis.up;
  p.tan = in.cam.tan_half_fov();
  // The four-argument overload takes the NO_JITTER value from the inputs instead of reading the
  // environment again.
  p.off = gbuffer_sample_offset(in.ctx.frame, plans.dlss_on, in.phases, in.no_jitter);

  p.mask_w = plans.mask_w.value_or(p.w);
  p.mask_h = plans.mask_h.value_or(p.h);
  p.gi_touches = plans.gi_touches;
  p.gi_dispatched = plans.gi_dispatched;

  const CamSnapshot& prev = in.ctx.prev_cam;
  r.common.u_resolution = {static_cast<std::int32_t>(p.w), static_cast<std::int32_t>(p.h)};
  r.common.u_grid_dim = {in.ctx.dim.x, in.ctx.dim.y, in.ctx.dim.z};
  r.common.u_grid_origin = arr(in.ctx.origin);
  r.common.u_voxel_size = 0.0625f;
  r.common.u_frame = in.ctx.frame;
  r.common.u_jitter_phases = in.phases;
  r.common.u_cam_pos = arr(in.cam_pos);
  r.common.u_cam_forward = arr(p.fwd);
  r.common.u_cam_right = arr(p.right);
  r.common.u_cam_up = arr(p.up);
  r.common.u_tan_half_fov = p.tan;
  r.common.u_aspect = p.aspect;
  r.common.u_prev_cam_pos = arr(prev.pos);
  r.common.u_prev_cam_forward = arr(prev.fwd);
  r.common.u_prev_cam_right = arr(prev.right);
  r.common.u_prev_cam_up = arr(prev.up);
  r.common.u_prev_tan_half_fov = prev.tan;
  r.common.u_prev_aspect = prev.aspect;

  // The max with 1 comes before the unsigned cast, so a refresh of 0 or below becomes 1 instead of
  // wrapping to a huge count.
  r.mask.u_mask_refresh = static_cast<std::uint32_t>(std::max(in.mask.mask_refresh, 1));
  r.mask.u_mask_dirty = plans.mask_dirty;
  r.mask.u_mask_alpha = in.mask.mask_alpha;
  r.mask.u_mask_slot = plans.mask_slot;
  r.mask.u_mask_dim = {static_cast<std::int32_t>(p.mask_w), static_cast<std::int32_t>(p.mask_h)};
  r.mask.u_mask_scale = static_cast<std::int32_t>(plans.mask_scale);

  r.gi.u_gi_rays = plans.gi_touches;
  r.gi.u_gi_read_blend = in.gi.gi_read_blend;
  r.gi.u_gi_dbg_noquick = in.gi.gi_dbg_noquick;
  r.gi.u_gi_dbg_noglossy = in.gi.gi_dbg_noglossy;

  r.gi_update.u_gi_cursor = plans.gi_cursor;
  r.gi_update.u_gi_alpha = in.gi.gi_alpha;
  // Raised to at least 1 before the upper limit is checked, so a setting of 0 becomes 1.
  r.gi_update.u_gi_spp = bounded(std::max(in.gi.gi_spp, 1u), kelvo_core::kMaxGiSpp, "GI_SPP", notes);
  r.gi_update.u_gi_clamp = in.gi.gi_clamp;
  r.gi_update.u_gi_clamp_floor = in.gi.gi_clamp_floor;
  r.gi_update.u_gi_warmup = in.gi.gi_warmup;
  r.gi_update.u_gi_alpha_warm = in.gi.gi_alpha_warm;
  r.gi_update.u_gi_rearm = in.gi.gi_rearm;
  r.gi_update.u_gi_rearm_dec = in.gi.gi_rearm_dec;
  r.gi_update.u_gi_blend = in.gi.gi_blend;
  r.gi_update.u_gi_floor_rel = in.gi.gi_floor_rel;

  r.gi_surf.u_gi_surf_count = plans.gi_surf_count;
  r.dyn.u_dyn_count = plans.dyn_count;

  r.denoise.u_sigma_n = in.denoise.sigma_n;
  r.denoise.u_sigma_z = in.denoise.sigma_z;
  r.denoise.u_sigma_l = in.denoise.sigma_l;
  r.svgf.u_svgf_alpha = in.denoise.svgf_alpha;
  r.svgf.u_hist_max = in.denoise.hist_max;

  r.present.u_ev = in.exposure.ev;
  r.present.u_auto_exposure = in.exposure.auto_exposure ? 1 : 0;

  // Only the upper limit is applied to the reflection sample count.
  r.glossy.u_refl_samples = bounded(in.shade.refl_samples, kelvo_core::kMaxReflSamples, "REFL_SAMPLES", notes);
  r.glossy.u_glossy_cache_cutoff = in.gi.glossy_cache_cutoff;
  r.glass.u_glass_rough = in.shade.glass_rough;

  // Bounded once and used for both the uniform and photon_on below, so the switch and the shader
  // agree on the grid side.
  const std::int32_t dim = photon_dim(in.photon, notes);
  r.photon.u_photon_dim = dim;
  r.photon.u_caustic_strength = in.photon.caustic_strength;
  r.photon.u_caustic_aim = {plans.caustic_aim.x, plans.caustic_aim.y, plans.caustic_aim.z, plans.caustic_aim.w};

  r.light.u_num_lights = plans.proxy_count;
  r.light.u_sky_horizon = arr(in.sky.sky_horizon);
  r.light.u_sky_zenith = arr(in.sky.sky_zenith);
  r.light.u_sun_dir = arr(in.sky.sun_dir);
  r.light.u_sun_color = arr(in.sky.sun_color);
  r.light.u_nee_det = in.shade.nee_det;  // the shader never takes more than the light count

  r.autoexpose.u_ae_speed_up = in.exposure.ae_speed_up;
  r.autoexpose.u_ae_speed_down = in.exposure.ae_speed_down;
  r.autoexpose.u_ae_min_exposure = in.exposure.ae_min_exposure;
  r.autoexpose.u_ae_max_exposure = in.exposure.ae_max_exposure;
  r.autoexpose.u_ae_key = in.exposure.ae_key;
  r.autoexpose.u_ae_trim_low = in.exposure.ae_trim_low;
  r.autoexpose.u_ae_trim_high = in.exposure.ae_trim_high;
  r.autoexpose.u_dt = in.dt;

  p.rr_active = plans.dlss_rr;
  // The iteration count is bounded every frame, even with the denoiser off, so an over-limit ITERS
  // is still reported.
  const DenoiseMode m = denoise_mode(in.denoise, p.rr_active, in.half_env, denoise_iterations(in.denoise, notes));
  p.denoised = m.denoised;
  p.denoise_half = m.denoise_half;
  p.svgf = m.svgf;
  p.adaptive = m.adaptive;
  p.color_mode = m.color_mode;
  p.final_is_a = m.final_is_a;
  // Photons run only with a positive strength and a positive bounded grid side; a side of 0 or
  // less switches them off even at full strength.
  p.photon_on = in.photon.caustic_strength > 0.0f && dim > 0;
  return out;
}

Plans gather_plans(const ecs::World& world) {
  // The shadow-mask and irradiance-cache planners
  // contribute once their modules exist; until then the
  // defaults of Plans describe exactly their absence.
  Plans plans;
  // Each resource is optional; a missing one leaves the matching Plans fields at their defaults.
  if (const SceneGpu* scene = world.get_resource<SceneGpu>()) {
    plans.proxy_count = scene->proxy_count;
    plans.caustic_aim = scene->caustic_aim;
  }
  if (const DynamicState* dynamic = world.get_resource<DynamicState>()) plans.dyn_count = dynamic->count;
  // DLSS counts as on only when its state exists and holds a created feature; ray reconstruction
  // is then asked of that feature.
  if (const DlssState* dlss = world.get_resource<DlssState>(); dlss && dlss->feature) {
    plans.dlss_on = true;
    plans.dlss_rr = dlss->feature->is_rr();
  }
  if (const GiPrepared* gi = world.get_resource<GiPrepared>()) {
    plans.gi_touches = gi->touches;
    plans.gi_cursor = gi->cursor;
    plans.gi_surf_count = gi->surf_count;
    plans.gi_dispatched = gi->dispatched;
  }
  // A plan with scale 0 has not been made yet (the planner has not run).
  if (const MaskPrepared* mask = world.get_resource<MaskPrepared>(); mask && mask->mask_scale != 0) {
    plans.mask_slot = mask->slot;
    plans.mask_dirty = mask->dirty;
    plans.mask_w = mask->mask_w;
    plans.mask_h = mask->mask_h;
    plans.mask_scale = mask->mask_scale;
  }
  return plans;
}

// Each call carves new sub-buffers and assigns them over the blocks already held in `params`.
void write_uniforms(const RenderDevice& rd, const UniformRecords& r, FrameParams& p) {
  // Carved in this order; the bindings do not depend on it.
  carve(rd, r.common, p.common_ubo);
  carve(rd, r.mask, p.mask_ubo);
  carve(rd, r.gi, p.gi_ubo);
  carve(rd, r.gi_update, p.gi_update_ubo);
  carve(rd, r.gi_surf, p.gi_surf_ubo);
  carve(rd, r.dyn, p.dyn_ubo);
  carve(rd, r.denoise, p.denoise_ubo);
  carve(rd, r.svgf, p.svgf_ubo);
  carve(rd, r.present, p.present_ubo);
  carve(rd, r.glossy, p.glossy_ubo);
  carve(rd, r.glass, p.glass_ubo);
  carve(rd, r.photon, p.photon_ubo);
  carve(rd, r.light, p.light_ubo);
  carve(rd, r.autoexpose, p.autoexpose_ubo);
}

// Writing default records gives every uniform binding a valid buffer before the first Prepare has
// run.
FrameParams frame_params_placeholder(const RenderDevice& rd) {
  FrameParams p;  // the defaults are the placeholder values
  write_uniforms(rd, UniformRecords{}, p);
  return p;
}

void sys_prepare(ecs::Sys& s) {
  const EngineContext& ctx = s.res<EngineContext>();
  const FrameInput& input = s.res<FrameInput>();
  // Read once per frame; unset, or any text other than exactly "0", keeps half-resolution
  // denoising, so DENOISE_HALF=false still means half.
  const std::optional<std::string> denoise_half = env_vars::text("DENOISE_HALF");
  const PrepareInputs in{
      .ctx = ctx,
      .phases = s.res<ExtractOut>().phases,
      .denoise = s.res<kelvo_core::DenoiseConfig>(),
      .shade = s.res<kelvo_core::ShadeConfig>(),
      .sky = s.res<kelvo_core::SkyConfig>(),
      .exposure = s.res<kelvo_core::ExposureConfig>(),
      .photon = s.res<kelvo_core::PhotonConfig>(),
      .gi = s.res<kelvo_core::GiConfig>(),
      .mask = s.res<kelvo_core::MaskConfig>(),
      .cam = input.cam,
      .cam_pos = input.cam_pos,
      .dt = input.dt,
      .plans = gather_plans(s.world),
      .no_jitter = env_vars::presence("NO_JITTER"),
      .half_env = !(denoise_half && *denoise_half == "0"),
  };
  // BoundNotes is local to this system, so the report memory lasts across frames.
  PreparedFrame frame = prepare_frame(in, s.local<BoundNotes>());
  // Uploaded once prepare_frame has finished the records, then moved into the resource below.
  write_uniforms(s.res<RenderDevice>(), frame.records, frame.params);
  // Replacing the record releases last frame's sub-buffers (those a recorded
  // command buffer still holds stay alive with it).
  *s.res_mut<FrameParams>() = std::move(frame.params);
}

}  // namespace kelvo_render::passes
