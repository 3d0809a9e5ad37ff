/*
 * Tests how a PipelineKey, built from a pass body and a block of define text, assembles its
 * compute shader source, and how keys compare and hash. The expected source is rebuilt piece by
 * piece in the tests: the fixed version and extension lines, the defines, the workgroup size line,
 * the shared header, the body's domain pieces and the body source, with a newline after the header
 * and after the domains. Table tests fix which domain pieces each body includes and when perf_opt
 * is on. The shader piece registry is checked for sorted names and for an empty result on an
 * unknown name.
 */
#include "render/renderer/pipeline_key.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "render/renderer/glsl_pieces.hpp"

using namespace kelvo_render;

namespace {

// Lines that open every non-standalone key source, ahead of its defines; the expected sources
// below are built from this and kLocal.
const std::string kFixed =
    "#version 460\n"
    "#extension GL_EXT_scalar_block_layout : require\n"
    "#extension GL_EXT_shader_explicit_arithmetic_types_float16 : enable\n";
// Workgroup size line, which the assembled source places right after the defines.
const std::string kLocal = "layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;\n";

// Joins the sources of a body's domain pieces in the order includes returns them, as the key does
// when it assembles a source; a body with no pieces gives an empty string.
std::string domains_of(PassBody b) {
  std::string out;
  for (DomainPiece d : includes(b)) out += source(d);
  return out;
}

}  // namespace

TEST(GlslPieces, HeaderJoinsSectionsInNameOrderAndMissingPiecesAreEmpty) {
  std::string joined;
  std::string last;
  // EXPECT_LT between neighbours requires the names to be strictly increasing, so a duplicate name
  // also fails; the header must equal every header/ piece joined in that order.
  for (const shaders::Piece& p : shaders::pieces()) {
    EXPECT_LT(last, std::string(p.name));
    last = p.name;
    if (p.name.starts_with("header/")) joined += p.text;
  }
  EXPECT_EQ(shaders::header(), joined);
  EXPECT_TRUE(shaders::header().starts_with("// ----"));
  EXPECT_NE(shaders::header().find("const float PI = 3.14159265359;"), std::string::npos);
  EXPECT_NE(shaders::header().find("const uint INVALID = 0xffffffffu;"), std::string::npos);
  // An unknown piece name yields an empty string, not an error, while a known domain piece has
  // text.
  EXPECT_EQ(shaders::piece("domains/no_such_piece.glsl"), "");
  EXPECT_FALSE(shaders::piece("domains/gi.glsl").empty());
}

TEST(PipelineKey, StandaloneSourceIsTheDefineTextByteForByte) {
  using namespace std::string_literals;
  // The s literal keeps the embedded NUL and the tail, so the comparison checks that the whole
  // length is kept, not just the text up to the first NUL.
  const std::string text = "#version 450\nlayout(local_size_x = 1) in;\nvoid main() {}\n\0tail"s;
  EXPECT_EQ(PipelineKey(PassBody::Standalone, text).source(), text);
  EXPECT_EQ(PipelineKey(PassBody::Standalone, "").source(), "");
}

TEST(PipelineKey, AssemblyOrder) {
  const std::string defines = "#extension GL_EXT_ray_query : require\n#define D_TLAS\n#define TRACE_RQ\n";
  // For each of these bodies the source is the fixed lines, the defines, the local size, the
  // header, a newline, the domains, a newline and the body source, in that order.
  for (PassBody b : {PassBody::Initial, PassBody::Shade, PassBody::Atrous, PassBody::Present}) {
    const std::string want = kFixed + defines + kLocal + std::string(shaders::header()) + "\n" + domains_of(b) +
                             "\n" + std::string(source(b));
    EXPECT_EQ(PipelineKey(b, defines).source(), want) << static_cast<int>(b);
  }
}

TEST(PipelineKey, EmptyDefinesPutTheLocalSizeRightAfterTheFixedLines) {
  // With empty defines nothing separates the fixed lines from the local size line.
  EXPECT_TRUE(PipelineKey(PassBody::Shade, "").source().starts_with(kFixed + kLocal));
}

TEST(PipelineKey, BodiesWithoutDomainsKeepBothSeparatorNewlines) {
  // With no domain pieces the two separator newlines become adjacent, leaving a blank line between
  // the header and the body.
  for (PassBody b : {PassBody::Gradient, PassBody::DenoiseDown, PassBody::DenoiseUp}) {
    EXPECT_TRUE(includes(b).empty());
    const std::string want = kFixed + kLocal + std::string(shaders::header()) + "\n\n" + std::string(source(b));
    EXPECT_EQ(PipelineKey(b, "").source(), want) << static_cast<int>(b);
  }
}

TEST(PipelineKey, IncludeTable) {
  using D = DomainPiece;
  struct Row {
    PassBody body;
    std::vector<DomainPiece> domains;
  };
  const Row rows[] = {
      {PassBody::Initial, {D::Gi, D::Light, D::Glass, D::DynVoxel, D::DlssGuide, D::RasterVis}},
      {PassBody::Shade, {D::Gi, D::Light, D::Photon, D::Glossy, D::ShadowMask}},
      {PassBody::SvgfTemporal, {D::Svgf}},
      {PassBody::Gradient, {}},
      {PassBody::Photon, {D::Gi, D::Light, D::Photon, D::Glass}},
      {PassBody::PhotonResolve, {D::Photon}},
      {PassBody::GiUpdate, {D::Gi, D::Light}},
      {PassBody::GiPrefilter, {D::Gi}},
      {PassBody::Atrous, {D::Denoise, D::Svgf}},
      {PassBody::DenoiseDown, {}},
      {PassBody::DenoiseBlur, {D::Denoise}},
      {PassBody::DenoiseUp, {}},
      {PassBody::ShadowMask, {D::Gi, D::Light, D::ShadowMask}},
      {PassBody::ShadowFilter, {D::Gi, D::Light, D::ShadowMask, D::Denoise}},
      {PassBody::Present, {D::Present}},
      {PassBody::AutoexposeHist, {D::AutoExpose}},
      {PassBody::AutoexposeAdapt, {D::AutoExpose}},
      {PassBody::Standalone, {}},
  };
  // includes returns a range; copying it into a vector makes the comparison check order as well as
  // membership.
  for (const Row& r : rows) {
    auto got = includes(r.body);
    EXPECT_EQ(std::vector<DomainPiece>(got.begin(), got.end()), r.domains) << static_cast<int>(r.body);
  }
  // Domain pieces are found by file: the uniform blocks they declare are there.
  EXPECT_NE(source(D::Gi).find("uniform GiUpdate"), std::string_view::npos);
  EXPECT_NE(source(D::ShadowMask).find("uniform Mask"), std::string_view::npos);
}

TEST(PipelineKey, PerfOptOnlyForSoftwareInitialAndShade) {
  struct Row {
    PassBody body;
    const char* defines;
    bool want;
  };
  // From the rows, perf_opt holds only for Initial and Shade, and only when the define text has no
  // TRACE_RQ substring; TRACE_R alone does not match, and other bodies never get it.
  const Row rows[] = {
      {PassBody::Initial, "#define D_GMOD\n", true},
      {PassBody::Shade, "", true},
      {PassBody::Initial, "#extension GL_EXT_ray_query : require\n#define TRACE_RQ\n", false},
      {PassBody::Shade, "#define TRACE_RQ\n", false},
      {PassBody::Initial, "#define XTRACE_RQY 1\n", false},  // inside a longer word still counts
      {PassBody::Shade, "#define TRACE_R\n", true},
      {PassBody::Present, "", false},
      {PassBody::Present, "#define D_TAA\n", false},
      {PassBody::Atrous, "", false},
      {PassBody::Standalone, "void main() {}\n", false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(PipelineKey(r.body, r.defines).perf_opt(), r.want) << static_cast<int>(r.body) << " " << r.defines;
  }
}

// Keys are equal only when both the body and the define text match exactly, so the same defines in
// another order make a different key.
TEST(PipelineKey, IdentityIsBodyAndExactDefineText) {
  const PipelineKey ab(PassBody::Shade, "#define A\n#define B\n");
  const PipelineKey ba(PassBody::Shade, "#define B\n#define A\n");
  const PipelineKey other_body(PassBody::Initial, "#define A\n#define B\n");
  EXPECT_EQ(ab, PipelineKey(PassBody::Shade, "#define A\n#define B\n"));
  EXPECT_NE(ab, ba);
  EXPECT_NE(ab, other_body);
  // Four keys with one duplicate collapse to three, so std::hash for PipelineKey must agree with
  // equality.
  std::unordered_set<PipelineKey> set{ab, ba, other_body, PipelineKey(PassBody::Shade, "#define A\n#define B\n")};
  EXPECT_EQ(set.size(), 3u);
}
