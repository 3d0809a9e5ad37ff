// photonReadE of the photon domain, the caustic read the shading pass makes at
// every surface pixel, run on the GPU inside the real shared header against a
// host mirror: the trilinear weights over the exposed cells facing the same
// way, flux in cells that do not count (air, covered solids, outside the
// grid), the fall-back to the point's own cell when no cell is exposed, and
// the cells with no flux at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <glm/common.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "platform/gpu/gpu_fixture.hpp"
#include "render/renderer/glsl_pieces.hpp"
#include "render/renderer/params.hpp"
#include "render/renderer/pipeline_key.hpp"
#include "render/renderer/shader_compile.hpp"

namespace {

using namespace kelvo_render;

const char* const kBody = R"(
layout(std430, set = 0, binding = 90) writeonly buffer TestOut { float outv[]; };
layout(std430, set = 0, binding = 91) readonly buffer TestIn { vec4 cases[]; };
)";

const char* const kMain = R"(
void main() {
  uint i = gl_LocalInvocationIndex;
  if (i >= uint(cases.length() / 2)) return;
  vec3 e = photonReadE(cases[2u * i].xyz, cases[2u * i + 1u].xyz);
  outv[3u * i] = e.x;
  outv[3u * i + 1u] = e.y;
  outv[3u * i + 2u] = e.z;
}
)";

// A 6 x 6 x 6 grid of half-unit voxels at the origin: a floor (y = 0), a
// block three high at x, z = 3..4 and one cell at (0, 1, 0) on the floor.
constexpr int kDim = 6;
constexpr double kVoxel = 0.5;
constexpr int kPhotonDim = 4;
constexpr double kStrength = 2.0;

int linear(glm::ivec3 c) { return c.x + c.y * kDim + c.z * kDim * kDim; }
bool inside(glm::ivec3 c) { return c.x >= 0 && c.y >= 0 && c.z >= 0 && c.x < kDim && c.y < kDim && c.z < kDim; }

std::vector<std::uint32_t> grid() {
  std::vector<std::uint32_t> v(kDim * kDim * kDim, 0u);
  for (int z = 0; z < kDim; ++z)
    for (int x = 0; x < kDim; ++x) v[linear({x, 0, z})] = 1u;
  for (int y = 0; y < 3; ++y)
    for (int z = 3; z < 5; ++z)
      for (int x = 3; x < 5; ++x) v[linear({x, y, z})] = 1u;
  v[linear({0, 1, 0})] = 1u;
  return v;
}

struct Case {
  const char* what;
  glm::vec3 pos, normal;                       // pos: a quarter voxel under the surface
  std::vector<std::pair<glm::ivec3, glm::vec3>> flux;  // the only cells with flux
};

// ---- Host mirror ----

glm::dvec3 mirror(const Case& c, const std::vector<std::uint32_t>& vox) {
  auto voxel = [&](glm::ivec3 q) { return inside(q) ? vox[linear(q)] : 0u; };
  auto flux = [&](glm::ivec3 q) {
    for (const auto& [cell, f] : c.flux)
      if (cell == q) return glm::dvec3(f);
    return glm::dvec3(0.0);
  };
  const glm::dvec3 n(c.normal), a = glm::abs(n);
  glm::ivec3 up(0);
  if (a.x >= a.y && a.x >= a.z) {
    up.x = n.x >= 0 ? 1 : -1;
  } else if (a.y >= a.z) {
    up.y = n.y >= 0 ? 1 : -1;
  } else {
    up.z = n.z >= 0 ? 1 : -1;
  }
  const glm::dvec3 g = glm::dvec3(c.pos) / kVoxel - 0.5, base = glm::floor(g), f = g - base;
  glm::dvec3 e(0.0);
  double wsum = 0.0;
  for (int o = 0; o < 8; ++o) {
    const glm::ivec3 d(o & 1, (o >> 1) & 1, (o >> 2) & 1), q = glm::ivec3(base) + d;
    if (voxel(q) == 0u || voxel(q + up) != 0u) continue;
    const glm::dvec3 t = glm::mix(1.0 - f, f, glm::dvec3(d));
    e += t.x * t.y * t.z * flux(q);
    wsum += t.x * t.y * t.z;
  }
  if (wsum <= 0.0) {
    e = flux(glm::ivec3(glm::floor(glm::dvec3(c.pos) / kVoxel)));
    wsum = 1.0;
  }
  return e / wsum / (double(kPhotonDim * kPhotonDim) * kVoxel * kVoxel) * kStrength;
}

class PhotonReadTest : public gpu_test::GpuTest {
 protected:
  PhotonReadTest() { features.v12.shaderFloat16 = VK_TRUE; }  // as the renderer's device

  // Runs every case in one 8 x 8 dispatch, each with its own flux; returns
  // three floats a case.
  std::vector<float> run(const std::vector<Case>& cases, const std::vector<std::uint32_t>& vox) {
    const std::string body = std::string(kBody) + std::string(shaders::piece("domains/photon.glsl")) + kMain;
    auto pipeline = pipelines::compile_source(device, assemble("#define D_PHOTON\n", {}, body), false);
    auto uniforms = gpu::BufferArena::uniform(device);
    params::Common common;
    common.u_grid_dim = {kDim, kDim, kDim};
    common.u_voxel_size = float(kVoxel);
    params::Photon photon;
    photon.u_photon_dim = kPhotonDim;
    photon.u_caustic_strength = float(kStrength);
    auto common_ubo = uniforms->upload<params::Common>(std::span<const params::Common>(&common, 1)).value_or_fatal();
    auto photon_ubo = uniforms->upload<params::Photon>(std::span<const params::Photon>(&photon, 1)).value_or_fatal();
    auto voxels = gpu::Subbuffer<std::uint32_t>::create(device, vox.size(), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                                                        gpu::MemoryUsage::Upload)
                      .value_or_fatal();
    EXPECT_TRUE(voxels.write(vox));

    std::vector<float> got;
    for (const Case& c : cases) {
      std::vector<float> acc(3 * vox.size(), 0.0f);
      for (const auto& [cell, f] : c.flux) {
        acc[3 * linear(cell)] = f.x;
        acc[3 * linear(cell) + 1] = f.y;
        acc[3 * linear(cell) + 2] = f.z;
      }
      const std::vector<glm::vec4> in = {glm::vec4(c.pos, 0.0f), glm::vec4(c.normal, 0.0f)};
      auto flux = gpu::Subbuffer<float>::create(device, acc.size(), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                                                gpu::MemoryUsage::Upload)
                      .value_or_fatal();
      EXPECT_TRUE(flux.write(acc));
      auto input = gpu::Subbuffer<glm::vec4>::create(device, in.size(), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                                                     gpu::MemoryUsage::Upload)
                       .value_or_fatal();
      EXPECT_TRUE(input.write(in));
      auto out = gpu::Subbuffer<float>::create(device, 3, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                                               gpu::MemoryUsage::Readback)
                     .value_or_fatal();
      std::vector<gpu::DescriptorWrite> writes = {
          gpu::DescriptorWrite::uniform_buffer(0, common_ubo), gpu::DescriptorWrite::uniform_buffer(64, photon_ubo),
          gpu::DescriptorWrite::storage_buffer(1, voxels),     gpu::DescriptorWrite::storage_buffer(34, flux),
          gpu::DescriptorWrite::storage_buffer(90, out),       gpu::DescriptorWrite::storage_buffer(91, input)};
      auto layout = pipeline->set_layout(0);
      std::erase_if(writes, [&](const gpu::DescriptorWrite& w) { return !layout->declares(w.binding); });
      auto descriptors = gpu::DescriptorAllocator::create(device);
      auto set = descriptors->allocate(layout, writes).value_or_fatal();
      EXPECT_TRUE(gpu::run_one_time(device, [&](gpu::CommandBuffer& cb) {
                    cb.bind_pipeline(pipeline);
                    cb.bind_descriptor_set(0, set);
                    cb.dispatch(1, 1);
                  }).ok());
      const std::vector<float> r = out.read();
      got.insert(got.end(), r.begin(), r.end());
    }
    return got;
  }
};

TEST_F(PhotonReadTest, CausticReadMatchesTheHostMirror) {
  const glm::vec3 up(0, 1, 0);
  // On the floor's top face (y = 0.5) a quarter voxel down: y = 0.375.
  const std::vector<Case> cases = {
      {"no flux near the point", {1.3f, 0.375f, 1.1f}, up, {{{5, 0, 5}, {9, 9, 9}}}},
      {"flux in one exposed floor cell", {1.3f, 0.375f, 1.1f}, up, {{{2, 0, 2}, {2, 4, 6}}}},
      {"flux in two exposed cells", {1.3f, 0.375f, 1.1f}, up, {{{2, 0, 2}, {2, 4, 6}}, {{3, 0, 2}, {1, 0, 0}}}},
      {"flux only in the air above: it does not count", {1.3f, 0.375f, 1.1f}, up, {{{2, 1, 2}, {5, 5, 5}}}},
      {"flux under the cell on the floor: covered", {0.3f, 0.375f, 0.3f}, up, {{{0, 0, 0}, {3, 2, 1}}}},
      {"next to the grid's edge", {0.1f, 0.375f, 2.2f}, up, {{{0, 0, 4}, {1, 2, 3}}}},
      {"no exposed cell: the point's own cell", {1.8f, 0.375f, 1.8f}, up, {{{3, 0, 3}, {4, 0, 2}}}},
      {"no exposed cell and no flux in its own", {1.8f, 0.375f, 1.8f}, up, {{{4, 1, 4}, {4, 0, 2}}}},
      {"a side face", {1.625f, 0.8f, 1.7f}, {-1, 0, 0}, {{{3, 1, 3}, {0, 1, 0}}, {{3, 2, 3}, {1, 1, 1}}}},
  };
  const std::vector<std::uint32_t> vox = grid();
  const std::vector<float> got = run(cases, vox);
  ASSERT_EQ(got.size(), 3 * cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const glm::dvec3 want = mirror(cases[i], vox);
    for (int ch = 0; ch < 3; ++ch)
      EXPECT_NEAR(got[3 * i + ch], want[ch], 1e-5 * std::max(1.0, std::abs(want[ch]))) << cases[i].what << " " << ch;
  }
  // The cases that say so directly: nothing without exposed flux, the own cell
  // when nothing is exposed, something where the flux counts.
  for (int ch = 0; ch < 3; ++ch) {
    EXPECT_EQ(got[ch], 0.0f);
    EXPECT_EQ(got[3 * 3 + ch], 0.0f);
    EXPECT_EQ(got[3 * 4 + ch], 0.0f);
    EXPECT_EQ(got[3 * 7 + ch], 0.0f);
  }
  EXPECT_GT(got[3 * 1 + 2], 0.0f);
  EXPECT_GT(got[3 * 6], 0.0f);
  EXPECT_EQ(gpu::validation_error_count(), 0u);
}

}  // namespace
