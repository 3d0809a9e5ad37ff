/*
 * Maps each pass body and domain piece to its embedded GLSL file through two index tables, and
 * builds a key's full shader text from fixed lines, defines, local size, shared header, domain
 * pieces and body. The enum values index the tables directly, so a new enumerator needs a table
 * row in the same position. The static_asserts check only the counts, not that each row sits at
 * its enumerator's position. PipelineKey::source bypasses the tables for Standalone.
 */
#include "render/renderer/pipeline_key.hpp"

#include <array>

#include "render/renderer/glsl_pieces.hpp"

namespace kelvo_render {
namespace {

using D = DomainPiece;

// One row of the body table: the embedded file name and the domain pieces pasted before the body,
// in paste order.
struct BodyEntry {
  std::string_view file;
  std::span<const DomainPiece> domains;
};

// The domain lists are constexpr arrays, so the spans in kBodies point at static storage and stay
// valid for the program's life.
constexpr std::array<DomainPiece, 6> kInitial{D::Gi, D::Light, D::Glass, D::DynVoxel, D::DlssGuide, D::RasterVis};
constexpr std::array<DomainPiece, 5> kShade{D::Gi, D::Light, D::Photon, D::Glossy, D::ShadowMask};
constexpr std::array<DomainPiece, 1> kSvgf{D::Svgf};
constexpr std::array<DomainPiece, 4> kPhoton{D::Gi, D::Light, D::Photon, D::Glass};
constexpr std::array<DomainPiece, 1> kPhotonOnly{D::Photon};
constexpr std::array<DomainPiece, 2> kGiLight{D::Gi, D::Light};
constexpr std::array<DomainPiece, 1> kGi{D::Gi};
constexpr std::array<DomainPiece, 2> kAtrous{D::Denoise, D::Svgf};
constexpr std::array<DomainPiece, 1> kDenoise{D::Denoise};
constexpr std::array<DomainPiece, 3> kMask{D::Gi, D::Light, D::ShadowMask};
constexpr std::array<DomainPiece, 4> kMaskFilter{D::Gi, D::Light, D::ShadowMask, D::Denoise};
constexpr std::array<DomainPiece, 1> kPresent{D::Present};
constexpr std::array<DomainPiece, 1> kAutoExpose{D::AutoExpose};

// Indexed by PassBody.
constexpr std::array<BodyEntry, kPassBodyCount> kBodies{{
    {"bodies/initial.glsl", kInitial},
    {"bodies/shade.glsl", kShade},
    {"bodies/svgf_temporal.glsl", kSvgf},
    {"bodies/gradient.glsl", {}},
    {"bodies/photon.glsl", kPhoton},
    {"bodies/photon_resolve.glsl", kPhotonOnly},
    {"bodies/gi_update.glsl", kGiLight},
    {"bodies/gi_prefilter.glsl", kGi},
    {"bodies/atrous.glsl", kAtrous},
    {"bodies/denoise_down.glsl", {}},
    {"bodies/denoise_blur.glsl", kDenoise},
    {"bodies/denoise_up.glsl", {}},
    {"bodies/shadow_mask.glsl", kMask},
    {"bodies/shadow_filter.glsl", kMaskFilter},
    {"bodies/present.glsl", kPresent},
    {"bodies/autoexpose_hist.glsl", kAutoExpose},
    {"bodies/autoexpose_adapt.glsl", kAutoExpose},
    {"", {}},
}};
// The last row belongs to Standalone; its empty file name makes source(PassBody) return an empty
// view instead of looking up a piece.
static_assert(static_cast<std::size_t>(PassBody::Standalone) + 1 == kPassBodyCount);

// Indexed by DomainPiece.
constexpr std::array<std::string_view, 13> kDomainFiles{
    "domains/gi.glsl",      "domains/light.glsl",       "domains/glass.glsl",   "domains/dyn.glsl",
    "domains/dlss_guide.glsl", "domains/raster_vis.glsl", "domains/photon.glsl", "domains/glossy.glsl",
    "domains/shadow_mask.glsl", "domains/svgf.glsl",      "domains/denoise.glsl", "domains/present.glsl",
    "domains/autoexpose.glsl",
};
static_assert(static_cast<std::size_t>(DomainPiece::AutoExpose) + 1 == kDomainFiles.size());

constexpr std::string_view kFixedLines =
    "#version 460\n"
    "#extension GL_EXT_scalar_block_layout : require\n"
    "#extension GL_EXT_shader_explicit_arithmetic_types_float16 : enable\n";
constexpr std::string_view kLocalSize = "layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;\n";

}  // namespace

std::span<const DomainPiece> includes(PassBody body) { return kBodies[static_cast<std::size_t>(body)].domains; }

std::string_view source(PassBody body) {
  const std::string_view file = kBodies[static_cast<std::size_t>(body)].file;
  return file.empty() ? std::string_view{} : shaders::piece(file);
}

std::string_view source(DomainPiece domain) { return shaders::piece(kDomainFiles[static_cast<std::size_t>(domain)]); }

std::string assemble(std::string_view defines, std::span<const DomainPiece> domains, std::string_view body) {
  const std::string_view header = shaders::header();
  std::string out;
  // The +2 covers the two single newlines; the domain texts are not counted, so appending them may
  // still reallocate.
  out.reserve(kFixedLines.size() + defines.size() + kLocalSize.size() + header.size() + body.size() + 2);
  out += kFixedLines;
  // The ray-query extension line, when present, leads the define text, so it
  // lands before any declaration.
  out += defines;
  out += kLocalSize;
  out += header;
  out += '\n';
  // Pieces are joined with no separator between them, in the order that includes returns.
  for (DomainPiece d : domains) out += source(d);
  out += '\n';
  out += body;
  return out;
}

std::string PipelineKey::source() const {
  // Standalone keys skip assemble entirely, so they get no version line, local size or header
  // beyond what their own text holds.
  if (body == PassBody::Standalone) return defines;
  return assemble(defines, includes(body), kelvo_render::source(body));
}

bool PipelineKey::perf_opt() const {
  // Example: an Initial key whose defines contain TRACE_RQ (the ray-query variant) gives false,
  // and the same body without it gives true; every other body gives false. The test is a substring
  // search, so any text containing TRACE_RQ counts.
  return (body == PassBody::Initial || body == PassBody::Shade) && defines.find("TRACE_RQ") == std::string::npos;
}

}  // namespace kelvo_render
