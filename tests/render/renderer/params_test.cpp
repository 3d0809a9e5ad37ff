// The host records of params.hpp against the GLSL blocks as the compiler lays
// them out: every member's name and offset, and the size, from the SPIR-V of
// the real pieces assembled the way the passes that use them are.
#include "render/renderer/params.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/gpu/spirv_reflect.hpp"
#include "render/renderer/pipeline_key.hpp"
#include "render/renderer/shader_compile.hpp"

using namespace kelvo_render;
using namespace kelvo_render::params;

namespace {

// One expected member: the name the GLSL block gives it, paired with the byte offset of the
// matching field in the host struct.
struct Member {
  std::string glsl;
  uint32_t offset;
};

// One host record, with the block's type name, its uniform binding in set 0, its size in bytes,
// and its members in the order the GLSL declares them.
struct Block {
  std::string name;
  uint32_t binding;  // UINT32_MAX: the push block
  size_t size;
  std::vector<Member> members;
};

// Pairs offsetof of a host field with its GLSL name, so a reordered or resized field shows up as
// an offset mismatch.
#define M(T, field, glsl) Member{glsl, static_cast<uint32_t>(offsetof(T, field))}

// Built once on first use. Members must be listed in the GLSL declaration order, since the test
// compares them by position and not by name.
const std::vector<Block>& host_blocks() {
  static const std::vector<Block> blocks = {
      {"Common", 0, sizeof(Common),
       {M(Common, u_resolution, "uResolution"), M(Common, u_grid_dim, "uGridDim"),
        M(Common, u_grid_origin, "uGridOrigin"), M(Common, u_voxel_size, "uVoxelSize"),
        M(Common, u_frame, "uFrame"), M(Common, u_jitter_phases, "uJitterPhases"),
        M(Common, u_cam_pos, "uCamPos"), M(Common, u_cam_forward, "uCamForward"),
        M(Common, u_cam_right, "uCamRight"), M(Common, u_cam_up, "uCamUp"),
        M(Common, u_tan_half_fov, "uTanHalfFov"), M(Common, u_aspect, "uAspect"),
        M(Common, u_prev_cam_pos, "uPrevCamPos"), M(Common, u_prev_cam_forward, "uPrevCamForward"),
        M(Common, u_prev_cam_right, "uPrevCamRight"), M(Common, u_prev_cam_up, "uPrevCamUp"),
        M(Common, u_prev_tan_half_fov, "uPrevTanHalfFov"), M(Common, u_prev_aspect, "uPrevAspect")}},
      {"Push", UINT32_MAX, sizeof(PushConstants),
       {M(PushConstants, u_pass_seed, "uPassSeed"), M(PushConstants, u_step, "uStep"),
        M(PushConstants, u_color_mode, "uColorMode"), M(PushConstants, u_temporal_denoise, "uTemporalDenoise"),
        M(PushConstants, u_use_lum, "uUseLum"), M(PushConstants, u_first_iter, "uFirstIter"),
        M(PushConstants, u_adaptive, "uAdaptive"), M(PushConstants, u_photon_alpha, "uPhotonAlpha"),
        M(PushConstants, u_swizzle, "uSwizzle"), M(PushConstants, u_fp16, "uFp16"),
        M(PushConstants, u_adaptive_atrous, "uAdaptiveAtrous"), M(PushConstants, u_var_eps, "uVarEps"),
        M(PushConstants, u_ae_target_res, "uAeTargetRes"), M(PushConstants, u_ae_stride, "uAeStride")}},
      {"Dyn", 58, sizeof(Dyn), {M(Dyn, u_dyn_count, "uDynCount")}},
      {"Denoise", 59, sizeof(Denoise),
       {M(Denoise, u_sigma_n, "uSigmaN"), M(Denoise, u_sigma_z, "uSigmaZ"), M(Denoise, u_sigma_l, "uSigmaL")}},
      {"Svgf", 60, sizeof(Svgf), {M(Svgf, u_svgf_alpha, "uSvgfAlpha"), M(Svgf, u_hist_max, "uHistMax")}},
      {"Present", 61, sizeof(Present), {M(Present, u_ev, "uEv"), M(Present, u_auto_exposure, "uAutoExposure")}},
      {"AutoExpose", 62, sizeof(AutoExpose),
       {M(AutoExpose, u_ae_speed_up, "uAeSpeedUp"), M(AutoExpose, u_ae_speed_down, "uAeSpeedDown"),
        M(AutoExpose, u_ae_min_exposure, "uAeMinExposure"), M(AutoExpose, u_ae_max_exposure, "uAeMaxExposure"),
        M(AutoExpose, u_ae_key, "uAeKey"), M(AutoExpose, u_ae_trim_low, "uAeTrimLow"),
        M(AutoExpose, u_ae_trim_high, "uAeTrimHigh"), M(AutoExpose, u_dt, "uDt")}},
      {"Light", 63, sizeof(Light),
       {M(Light, u_num_lights, "uNumLights"), M(Light, u_sky_horizon, "uSkyHorizon"),
        M(Light, u_sky_zenith, "uSkyZenith"), M(Light, u_sun_dir, "uSunDir"), M(Light, u_sun_color, "uSunColor"),
        M(Light, u_nee_det, "uNeeDet")}},
      {"Photon", 64, sizeof(Photon),
       {M(Photon, u_photon_dim, "uPhotonDim"), M(Photon, u_caustic_strength, "uCausticStrength"),
        M(Photon, u_caustic_aim, "uCausticAim")}},
      {"Glass", 65, sizeof(Glass), {M(Glass, u_glass_rough, "uGlassRough")}},
      {"Glossy", 66, sizeof(Glossy),
       {M(Glossy, u_refl_samples, "uReflSamples"), M(Glossy, u_glossy_cache_cutoff, "uGlossyCacheCutoff")}},
      {"Mask", 67, sizeof(Mask),
       {M(Mask, u_mask_refresh, "uMaskRefresh"), M(Mask, u_mask_dirty, "uMaskDirty"),
        M(Mask, u_mask_alpha, "uMaskAlpha"), M(Mask, u_mask_slot, "uMaskSlot"), M(Mask, u_mask_dim, "uMaskDim"),
        M(Mask, u_mask_scale, "uMaskScale")}},
      {"Gi", 68, sizeof(Gi),
       {M(Gi, u_gi_rays, "uGiRays"), M(Gi, u_gi_read_blend, "uGiReadBlend"),
        M(Gi, u_gi_dbg_noquick, "uGiDbgNoQuick"), M(Gi, u_gi_dbg_noglossy, "uGiDbgNoGlossy")}},
      {"GiUpdate", 69, sizeof(GiUpdate),
       {M(GiUpdate, u_gi_cursor, "uGiCursor"), M(GiUpdate, u_gi_alpha, "uGiAlpha"), M(GiUpdate, u_gi_spp, "uGiSpp"),
        M(GiUpdate, u_gi_clamp, "uGiClamp"), M(GiUpdate, u_gi_clamp_floor, "uGiClampFloor"),
        M(GiUpdate, u_gi_warmup, "uGiWarmup"), M(GiUpdate, u_gi_alpha_warm, "uGiAlphaWarm"),
        M(GiUpdate, u_gi_rearm, "uGiRearm"), M(GiUpdate, u_gi_rearm_dec, "uGiRearmDec"),
        M(GiUpdate, u_gi_blend, "uGiBlend"), M(GiUpdate, u_gi_floor_rel, "uGiFloorRel")}},
      {"GiSurf", 70, sizeof(GiSurf), {M(GiSurf, u_gi_surf_count, "uGiSurfCount")}},
  };
  return blocks;
}
#undef M

// A shader made of the header and the domain pieces of `body` (with the
// gating defines given), and an empty main in place of the body.
std::vector<uint32_t> compile_domains_of(PassBody body, const std::string& defines) {
  auto compiler = pipelines::make_compiler();
  // Only the pieces of the body are assembled, with the given defines and an empty main, so the
  // blocks found come from their declarations alone.
  auto words = pipelines::compile_spirv(compiler, assemble(defines, includes(body), "void main() {}\n"), false);
  pipelines::drop_compiler(std::move(compiler));
  return words;
}

const gpu::BlockLayout* find_block(const std::vector<gpu::BlockLayout>& blocks, const std::string& name) {
  auto it = std::find_if(blocks.begin(), blocks.end(), [&](const auto& b) { return b.type_name == name; });
  // Returns null when no reflected block has that type name; callers take null to mean the block
  // is absent.
  return it == blocks.end() ? nullptr : &*it;
}

}  // namespace

TEST(UniformBlocks, GlslLayoutMatchesHostRecords) {
  // Both gating defines are set so that the blocks that exist only under them, Photon and Mask
  // among them, are compiled in as well.
  const std::string gates = "#define D_PHOTON\n#define D_SMASK\n";
  // Between them these bodies list every domain that declares a block.
  std::vector<gpu::BlockLayout> blocks;
  std::vector<gpu::ReflectedBinding> bindings;
  for (PassBody b : {PassBody::Initial, PassBody::Shade, PassBody::Atrous, PassBody::Present,
                     PassBody::AutoexposeHist}) {
    const auto words = compile_domains_of(b, gates);
    for (auto& l : gpu::reflect_blocks(words)) {
      // A block declared by several bodies is kept once, taken from the first body that has it;
      // later copies are not compared.
      if (!find_block(blocks, l.type_name)) blocks.push_back(l);
    }
    auto r = gpu::reflect_spirv(words);
    ASSERT_TRUE(r);
    // Bindings from every body are pooled so a block's binding can be found whichever body
    // declares it.
    bindings.insert(bindings.end(), r->bindings.begin(), r->bindings.end());
    if (b == PassBody::Initial) {
      // The push size is checked against the Initial body's reflection alone; the Push members are
      // still compared through the pooled blocks below.
      EXPECT_EQ(r->push_constant_size, sizeof(PushConstants));
    }
  }
  for (const Block& host : host_blocks()) {
    SCOPED_TRACE(host.name);
    const gpu::BlockLayout* glsl = find_block(blocks, host.name);
    // An ASSERT returns from the whole test, so once a block is missing or has the wrong member
    // count, the blocks after it go unchecked.
    ASSERT_NE(glsl, nullptr);
    EXPECT_EQ(glsl->size, host.size);
    ASSERT_EQ(glsl->members.size(), host.members.size());
    // Member i of the host record is compared with member i of the reflected block, so names and
    // offsets must line up in order.
    for (size_t i = 0; i < host.members.size(); ++i) {
      EXPECT_EQ(glsl->members[i].name, host.members[i].glsl);
      EXPECT_EQ(glsl->members[i].offset, host.members[i].offset) << host.members[i].glsl;
    }
    // The push block has no binding; every other block must appear in some body's reflection as a
    // uniform buffer at its number in set 0.
    if (host.binding != UINT32_MAX) {
      const bool bound = std::any_of(bindings.begin(), bindings.end(), [&](const gpu::ReflectedBinding& r) {
        return r.set == 0 && r.binding == host.binding && r.type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
      });
      EXPECT_TRUE(bound) << "binding " << host.binding;
    }
  }
}

TEST(UniformBlocks, GatedBlocksVanishWithoutTheirDefine) {
  const auto with = gpu::reflect_blocks(compile_domains_of(PassBody::Shade, "#define D_PHOTON\n#define D_SMASK\n"));
  const auto without = gpu::reflect_blocks(compile_domains_of(PassBody::Shade, ""));
  for (const char* name : {"Photon", "Mask"}) {
    EXPECT_NE(find_block(with, name), nullptr) << name;
    EXPECT_EQ(find_block(without, name), nullptr) << name;
  }
  // Light is not gated, so finding it without the defines shows the second compile did reflect its
  // blocks; the absent Photon and Mask therefore come from the missing defines.
  EXPECT_NE(find_block(without, "Light"), nullptr);
}
