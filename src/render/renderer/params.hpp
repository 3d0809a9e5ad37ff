// Host copies of the shaders' uniform blocks and of the push-constant block.
// Each record mirrors one GLSL block member for member: scalar block layout,
// 32-bit fields only, no padding, so the record's bytes are the block's bytes
// (a vec3 is 12 bytes at any multiple of 4). The GLSL side lives in the shared
// header (Common, Push) and in the domain pieces (the others); a test compiles
// each declaration and compares every offset with these records. Host names
// are the GLSL names in lower snake case with a `u_` prefix. Filled each frame
// by the frame parameters and written whole into a fresh uniform sub-buffer;
// main thread only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kelvo_render::params {

// Binding 0: per-frame constants every pass reads.
struct Common {
  std::array<std::int32_t, 2> u_resolution{};
  std::array<std::int32_t, 3> u_grid_dim{};
  std::array<float, 3> u_grid_origin{};
  float u_voxel_size = 0.0f;
  std::uint32_t u_frame = 0;
  std::uint32_t u_jitter_phases = 0;
  std::array<float, 3> u_cam_pos{};
  std::array<float, 3> u_cam_forward{};
  std::array<float, 3> u_cam_right{};
  std::array<float, 3> u_cam_up{};
  float u_tan_half_fov = 0.0f;
  float u_aspect = 0.0f;
  std::array<float, 3> u_prev_cam_pos{};
  std::array<float, 3> u_prev_cam_forward{};
  std::array<float, 3> u_prev_cam_right{};
  std::array<float, 3> u_prev_cam_up{};
  float u_prev_tan_half_fov = 0.0f;
  float u_prev_aspect = 0.0f;
};
static_assert(sizeof(Common) == 156);
static_assert(offsetof(Common, u_grid_dim) == 8);
static_assert(offsetof(Common, u_grid_origin) == 20);
static_assert(offsetof(Common, u_voxel_size) == 32);
static_assert(offsetof(Common, u_frame) == 36);
static_assert(offsetof(Common, u_jitter_phases) == 40);
static_assert(offsetof(Common, u_cam_pos) == 44);
static_assert(offsetof(Common, u_cam_forward) == 56);
static_assert(offsetof(Common, u_cam_right) == 68);
static_assert(offsetof(Common, u_cam_up) == 80);
static_assert(offsetof(Common, u_tan_half_fov) == 92);
static_assert(offsetof(Common, u_aspect) == 96);
static_assert(offsetof(Common, u_prev_cam_pos) == 100);
static_assert(offsetof(Common, u_prev_cam_forward) == 112);
static_assert(offsetof(Common, u_prev_cam_right) == 124);
static_assert(offsetof(Common, u_prev_cam_up) == 136);
static_assert(offsetof(Common, u_prev_tan_half_fov) == 148);
static_assert(offsetof(Common, u_prev_aspect) == 152);

// Binding 58: live dynamic instances; 0 skips per-object reprojection.
struct Dyn {
  std::uint32_t u_dyn_count = 0;
};
static_assert(sizeof(Dyn) == 4);

// Binding 59: edge-stopping weights of the spatial filters.
struct Denoise {
  float u_sigma_n = 0.0f;
  float u_sigma_z = 0.0f;
  float u_sigma_l = 0.0f;
};
static_assert(sizeof(Denoise) == 12);
static_assert(offsetof(Denoise, u_sigma_z) == 4);
static_assert(offsetof(Denoise, u_sigma_l) == 8);

// Binding 60: temporal accumulation.
struct Svgf {
  float u_svgf_alpha = 0.0f;
  std::int32_t u_hist_max = 0;
};
static_assert(sizeof(Svgf) == 8);
static_assert(offsetof(Svgf, u_hist_max) == 4);

// Binding 61: exposure of the presented image. The auto-exposure switch is an
// integer here rather than a define, so flipping it needs no pipeline rebuild.
struct Present {
  float u_ev = 0.0f;
  std::int32_t u_auto_exposure = 0;
};
static_assert(sizeof(Present) == 8);
static_assert(offsetof(Present, u_auto_exposure) == 4);

// Binding 62: exposure metering and adaptation.
struct AutoExpose {
  float u_ae_speed_up = 0.0f;
  float u_ae_speed_down = 0.0f;
  float u_ae_min_exposure = 0.0f;
  float u_ae_max_exposure = 0.0f;
  float u_ae_key = 0.0f;
  float u_ae_trim_low = 0.0f;
  float u_ae_trim_high = 0.0f;
  float u_dt = 0.0f;
};
static_assert(sizeof(AutoExpose) == 32);
static_assert(offsetof(AutoExpose, u_ae_speed_down) == 4);
static_assert(offsetof(AutoExpose, u_ae_min_exposure) == 8);
static_assert(offsetof(AutoExpose, u_ae_max_exposure) == 12);
static_assert(offsetof(AutoExpose, u_ae_key) == 16);
static_assert(offsetof(AutoExpose, u_ae_trim_low) == 20);
static_assert(offsetof(AutoExpose, u_ae_trim_high) == 24);
static_assert(offsetof(AutoExpose, u_dt) == 28);

// Binding 63 (GLSL block `Light`): sky, sun and proxy-light counts.
struct Light {
  std::int32_t u_num_lights = 0;
  std::array<float, 3> u_sky_horizon{};
  std::array<float, 3> u_sky_zenith{};
  std::array<float, 3> u_sun_dir{};
  std::array<float, 3> u_sun_color{};
  std::int32_t u_nee_det = 0;
};
static_assert(sizeof(Light) == 56);
static_assert(offsetof(Light, u_sky_horizon) == 4);
static_assert(offsetof(Light, u_sky_zenith) == 16);
static_assert(offsetof(Light, u_sun_dir) == 28);
static_assert(offsetof(Light, u_sun_color) == 40);
static_assert(offsetof(Light, u_nee_det) == 52);

// Binding 64, declared only under D_PHOTON: caustic photons.
struct Photon {
  std::int32_t u_photon_dim = 0;
  float u_caustic_strength = 0.0f;
  std::array<float, 4> u_caustic_aim{};
};
static_assert(sizeof(Photon) == 24);
static_assert(offsetof(Photon, u_caustic_strength) == 4);
static_assert(offsetof(Photon, u_caustic_aim) == 8);

// Binding 65: glass roughness override; 0 keeps each material's own.
struct Glass {
  float u_glass_rough = 0.0f;
};
static_assert(sizeof(Glass) == 4);

// Binding 66: glossy reflections.
struct Glossy {
  std::int32_t u_refl_samples = 0;
  float u_glossy_cache_cutoff = 0.0f;
};
static_assert(sizeof(Glossy) == 8);
static_assert(offsetof(Glossy, u_glossy_cache_cutoff) == 4);

// Binding 67, declared only under D_SMASK: shadow masks.
struct Mask {
  std::uint32_t u_mask_refresh = 0;
  std::uint32_t u_mask_dirty = 0;
  float u_mask_alpha = 0.0f;
  std::array<std::int32_t, 6> u_mask_slot{};
  std::array<std::int32_t, 2> u_mask_dim{};
  std::int32_t u_mask_scale = 0;
};
static_assert(sizeof(Mask) == 48);
static_assert(offsetof(Mask, u_mask_dirty) == 4);
static_assert(offsetof(Mask, u_mask_alpha) == 8);
static_assert(offsetof(Mask, u_mask_slot) == 12);
static_assert(offsetof(Mask, u_mask_dim) == 36);
static_assert(offsetof(Mask, u_mask_scale) == 44);

// Binding 68: irradiance-cache reads.
struct Gi {
  std::uint32_t u_gi_rays = 0;
  std::uint32_t u_gi_read_blend = 0;
  std::uint32_t u_gi_dbg_noquick = 0;
  std::uint32_t u_gi_dbg_noglossy = 0;
};
static_assert(sizeof(Gi) == 16);
static_assert(offsetof(Gi, u_gi_read_blend) == 4);
static_assert(offsetof(Gi, u_gi_dbg_noquick) == 8);
static_assert(offsetof(Gi, u_gi_dbg_noglossy) == 12);

// Binding 69: irradiance-cache update sweep.
struct GiUpdate {
  std::uint32_t u_gi_cursor = 0;
  float u_gi_alpha = 0.0f;
  std::uint32_t u_gi_spp = 0;
  float u_gi_clamp = 0.0f;
  float u_gi_clamp_floor = 0.0f;
  std::uint32_t u_gi_warmup = 0;
  float u_gi_alpha_warm = 0.0f;
  float u_gi_rearm = 0.0f;
  float u_gi_rearm_dec = 0.0f;
  std::uint32_t u_gi_blend = 0;
  float u_gi_floor_rel = 0.0f;
};
static_assert(sizeof(GiUpdate) == 44);
static_assert(offsetof(GiUpdate, u_gi_alpha) == 4);
static_assert(offsetof(GiUpdate, u_gi_spp) == 8);
static_assert(offsetof(GiUpdate, u_gi_clamp) == 12);
static_assert(offsetof(GiUpdate, u_gi_clamp_floor) == 16);
static_assert(offsetof(GiUpdate, u_gi_warmup) == 20);
static_assert(offsetof(GiUpdate, u_gi_alpha_warm) == 24);
static_assert(offsetof(GiUpdate, u_gi_rearm) == 28);
static_assert(offsetof(GiUpdate, u_gi_rearm_dec) == 32);
static_assert(offsetof(GiUpdate, u_gi_blend) == 36);
static_assert(offsetof(GiUpdate, u_gi_floor_rel) == 40);

// Binding 70: surface-voxel entries in the cache's slot list.
struct GiSurf {
  std::uint32_t u_gi_surf_count = 0;
};
static_assert(sizeof(GiSurf) == 4);

// GLSL push-constant block `Push`, pushed at offset 0 for every compute
// dispatch. It carries everything that changes between dispatches of one frame
// so no uniform is rewritten mid-frame; a member a pass does not use is 0.
struct PushConstants {
  std::uint32_t u_pass_seed = 0;
  std::int32_t u_step = 0;
  std::int32_t u_color_mode = 0;
  std::int32_t u_temporal_denoise = 0;
  std::int32_t u_use_lum = 0;
  std::int32_t u_first_iter = 0;
  std::int32_t u_adaptive = 0;
  float u_photon_alpha = 0.0f;
  std::int32_t u_swizzle = 0;
  std::int32_t u_fp16 = 0;
  std::int32_t u_adaptive_atrous = 0;
  float u_var_eps = 0.0f;
  std::array<std::int32_t, 2> u_ae_target_res{};
  std::int32_t u_ae_stride = 0;
};
static_assert(sizeof(PushConstants) == 60);
static_assert(offsetof(PushConstants, u_step) == 4);
static_assert(offsetof(PushConstants, u_color_mode) == 8);
static_assert(offsetof(PushConstants, u_temporal_denoise) == 12);
static_assert(offsetof(PushConstants, u_use_lum) == 16);
static_assert(offsetof(PushConstants, u_first_iter) == 20);
static_assert(offsetof(PushConstants, u_adaptive) == 24);
static_assert(offsetof(PushConstants, u_photon_alpha) == 28);
static_assert(offsetof(PushConstants, u_swizzle) == 32);
static_assert(offsetof(PushConstants, u_fp16) == 36);
static_assert(offsetof(PushConstants, u_adaptive_atrous) == 40);
static_assert(offsetof(PushConstants, u_var_eps) == 44);
static_assert(offsetof(PushConstants, u_ae_target_res) == 48);
static_assert(offsetof(PushConstants, u_ae_stride) == 56);

}  // namespace kelvo_render::params
