// The identity of a compute pipeline and the assembly of its GLSL source.
// A `PipelineKey` is a pass body plus a block of define lines; two keys are
// the same pipeline exactly when both are byte-identical (define order
// included). `PipelineKey::source` puts the full shader together from the
// fixed lines, the key's defines, the shared header, the body's domain pieces
// and the body text (all embedded, see glsl_pieces.hpp). Used by the pipeline
// cache and the pipeline key tables; pure functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace kelvo_render {

// The shader bodies; the value is the index into the body table.
enum class PassBody : std::uint8_t {
  Initial,
  Shade,
  SvgfTemporal,
  Gradient,
  Photon,
  PhotonResolve,
  GiUpdate,
  GiPrefilter,
  Atrous,
  DenoiseDown,
  DenoiseBlur,
  DenoiseUp,
  ShadowMask,
  ShadowFilter,
  Present,
  AutoexposeHist,
  AutoexposeAdapt,
  // The key's define text is already a complete shader source.
  Standalone,
};
inline constexpr std::size_t kPassBodyCount = 18;

// Self-contained blocks of declarations and helpers that bodies include.
enum class DomainPiece : std::uint8_t {
  Gi,
  Light,
  Glass,
  DynVoxel,
  DlssGuide,
  RasterVis,
  Photon,
  Glossy,
  ShadowMask,
  Svgf,
  Denoise,
  Present,
  AutoExpose,
};

// The domain pieces a body needs, in the order they are pasted (the order is
// part of the assembled source); empty for Standalone.
std::span<const DomainPiece> includes(PassBody body);
// The body text ending in the pass's main; empty for Standalone.
std::string_view source(PassBody body);
std::string_view source(DomainPiece domain);

// The shader around a body: fixed version and extension lines, `defines` as
// given, the 8 x 8 local size, the shared header, a newline, the domain texts
// back to back, a newline, then `body`.
std::string assemble(std::string_view defines, std::span<const DomainPiece> domains, std::string_view body);

struct PipelineKey {
  PassBody body = PassBody::Standalone;
  // Define lines ("#define NAME [value]\n" each, optionally led by the
  // ray-query extension line); for Standalone the whole source.
  std::string defines;

  PipelineKey() = default;
  PipelineKey(PassBody b, std::string d) : body(b), defines(std::move(d)) {}

  // The full GLSL text: the define text unchanged for Standalone, otherwise
  // assemble(defines, includes(body), source(body)).
  std::string source() const;
  // Shaderc's performance optimisation only pays for the two heavy tracing
  // bodies, and only on their software-traversal variants.
  bool perf_opt() const;

  bool operator==(const PipelineKey&) const = default;
};

}  // namespace kelvo_render

template <>
struct std::hash<kelvo_render::PipelineKey> {
  std::size_t operator()(const kelvo_render::PipelineKey& k) const noexcept {
    const std::size_t h = std::hash<std::string>{}(k.defines);
    return h ^ (static_cast<std::size_t>(k.body) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
  }
};
