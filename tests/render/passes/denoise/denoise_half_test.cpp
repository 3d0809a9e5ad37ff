// The half-resolution chain, the denoiser's default path: downsample, two
// blurs and the bilateral upsample run on a frame with a normal edge, a depth
// step and a tilted patch, each stage against a host mirror of its formula,
// and no region's colour may reach across an edge.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "render/passes/denoise/denoise_fixture.hpp"
#include "support/octahedral.hpp"

using namespace denoise_test;

namespace {

// The half-size buffers as the chain leaves them: colour plus variance, and
// the geometry key (view depth, packed normal, denoise flag).
struct Half {
  int w = 0, h = 0;
  std::vector<glm::vec4> col;
  std::vector<float> z, n, flag;
  int at(glm::ivec2 q) const { return q.y * w + q.x; }
};

// What a colour buffer holds after a store: packed half floats, held at the
// largest half, or the floats themselves.
glm::vec4 stored(glm::vec4 c, bool fp16) {
  if (!fp16) return c;
  const glm::vec4 held = glm::min(c, glm::vec4(65504.0f));
  return glm::vec4(glm::unpackHalf2x16(glm::packHalf2x16(glm::vec2(held))),
                   glm::unpackHalf2x16(glm::packHalf2x16(glm::vec2(held.z, held.w))));
}

struct View {
  glm::vec3 pos, fwd;
  float depth(glm::vec3 p) const { return glm::dot(p - pos, fwd); }
};

// The bilateral depth and normal weight of the down- and upsample.
float geometry_weight(float dz, glm::vec3 a, glm::vec3 b) {
  return std::exp(-std::abs(dz) / (2.0f * kVoxel + 1e-4f)) * std::pow(std::max(glm::dot(a, b), 0.0f), 32.0f);
}

Half host_down(const Frame& f, const View& view, bool fp16) {
  Half out;
  out.w = (f.w + 1) / 2, out.h = (f.h + 1) / 2;
  const glm::ivec2 last(f.w - 1, f.h - 1);
  for (int y = 0; y < out.h; ++y)
    for (int x = 0; x < out.w; ++x) {
      const glm::ivec2 base(2 * x, 2 * y);
      const int ref = f.at(glm::min(base, last));
      const float rz = view.depth(f.cur[ref].pos);
      const glm::vec3 rn = f.cur[ref].nrm;
      const bool rdn = denoised(f.cur[ref]);
      glm::vec4 sum(0.0f);
      float ws = 0.0f;
      for (int dy = 0; dy <= 1; ++dy)
        for (int dx = 0; dx <= 1; ++dx) {
          const G& t = f.cur[f.at(glm::min(base + glm::ivec2(dx, dy), last))];
          if (denoised(t) != rdn) continue;
          const float w = geometry_weight(view.depth(t.pos) - rz, rn, t.nrm);
          sum += f.col4[f.at(glm::min(base + glm::ivec2(dx, dy), last))] * w;
          ws += w;
        }
      out.col.push_back(stored(ws > 0.0f ? sum / ws : f.col4[ref], fp16));
      out.z.push_back(rz);
      out.n.push_back(octahedral::pack_oct(rn));
      out.flag.push_back(rdn ? 1.0f : 0.0f);
    }
  return out;
}

Half host_blur(const Half& in, int step, const kelvo_core::DenoiseConfig& c, bool fp16) {
  Half out = in;
  for (int y = 0; y < in.h; ++y)
    for (int x = 0; x < in.w; ++x) {
      const int i = in.at({x, y});
      const glm::vec4 self = in.col[i];
      if (in.flag[i] < 0.5f) continue;
      const glm::vec3 rn = octahedral::unpack_oct(in.n[i]);
      const float lc = luminance(glm::vec3(self));
      const float sig_l = std::max(c.sigma_l, 0.0f) * std::sqrt(std::max(self.w, 0.0f)) + 1e-4f;
      glm::vec3 cs(0.0f);
      float vs = 0.0f, ws = 0.0f;
      for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx) {
          const glm::ivec2 q = glm::ivec2(x, y) + glm::ivec2(dx, dy) * step;
          if (q.x < 0 || q.y < 0 || q.x >= in.w || q.y >= in.h || in.flag[in.at(q)] < 0.5f) continue;
          const glm::vec4 cq = in.col[in.at(q)];
          const float d = glm::dot(rn, octahedral::unpack_oct(in.n[in.at(q)]));
          const float wn = c.sigma_n > 0.0f ? std::pow(std::max(d, 0.0f), c.sigma_n) : 1.0f;
          const float wz = std::exp(-std::abs(in.z[in.at(q)] - in.z[i]) / (std::max(c.sigma_z, 0.0f) + 1e-6f));
          const float wl = std::exp(-std::abs(lc - luminance(glm::vec3(cq))) / sig_l);
          const float w = b3(dx) * b3(dy) * wn * wz * wl;
          cs += glm::vec3(cq) * w, vs += cq.w * w * w, ws += w;
        }
      if (ws > 0.0f) out.col[i] = stored(glm::vec4(cs / ws, vs / (ws * ws)), fp16);
    }
  return out;
}

// The full-size result: the upsample over the temporal output (the frame's
// colour), which pixels outside the denoised set, and pixels no half pixel
// matches, keep.
std::vector<glm::vec4> host_up(const Frame& f, const Half& in, const View& view, bool fp16) {
  std::vector<glm::vec4> out = f.col4;
  for (int y = 0; y < f.h; ++y)
    for (int x = 0; x < f.w; ++x) {
      const G& g = f.cur[f.at({x, y})];
      if (!denoised(g)) continue;
      const float z = view.depth(g.pos);
      glm::vec4 sum(0.0f);
      float ws = 0.0f;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          const glm::ivec2 q = glm::clamp(glm::ivec2(x / 2 + dx, y / 2 + dy), glm::ivec2(0), glm::ivec2(in.w - 1, in.h - 1));
          const int hi = in.at(q);
          if (in.flag[hi] < 0.5f) continue;
          const float w = geometry_weight(in.z[hi] - z, g.nrm, octahedral::unpack_oct(in.n[hi]));
          sum += in.col[hi] * w;
          ws += w;
        }
      if (ws > 0.0f) out[f.at({x, y})] = stored(sum / ws, fp16);
    }
  return out;
}

// Records the node's own half-resolution chain (down, both blurs, up) without
// the temporal pass before it, so the colour the test writes goes straight in.
class HalfChainNode : public RenderNode {
 public:
  void run(ecs::World& world, RenderContext& ctx) override {
    world.resource_mut<FrameParams>().write().denoise_half = true;
    for (const Dispatch& d : passes::denoise_dispatches(world, true))
      if (d.label.rfind("denoise_", 0) == 0) graph::record_dispatch(world, ctx, d);
  }
};

enum class Region { Floor, Wall, Step, Other };

// The luminance each region's colours scatter around.
float band(Region r) { return r == Region::Floor ? 0.3f : (r == Region::Wall ? 0.9f : 0.6f); }

// 13 x 9 (odd, so the last half pixel's block is clamped): a floor that
// recedes row by row, a wall from column 7 (an odd column, so one 2 x 2 block
// straddles the normal edge), a raised step from row 5 (likewise for the
// depth edge), a patch of tilted floor normals, one rough-glass pixel, and sky
// and sharp glass in the last row. Each region has its own colour band.
Frame edge_frame(const View& view, std::vector<Region>& region) {
  const int w = 13, h = 9;
  Frame f;
  f.w = w, f.h = h;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int i = y * w + x;
      G g;
      float depth = 1.0f + 0.5f * kVoxel * float(y);
      Region r = Region::Floor;
      if (x >= 7) {
        r = Region::Wall;
        g.nrm = glm::vec3(-1, 0, 0);
        depth = 1.0f + 0.5f * kVoxel * float(x - 7);
      } else if (y >= 5) {
        r = Region::Step;
        depth -= 0.5f;
      }
      g.pos = view.pos + view.fwd * depth + glm::vec3(x * kVoxel, 0.0f, 0.0f);
      if (r == Region::Floor && x >= 2 && x <= 3 && y >= 1 && y <= 2) g.nrm = glm::normalize(glm::vec3(0.25f, 1, 0));
      f.col4.emplace_back(glm::vec3(band(r)) + (colour_of(i) - 0.5f) * 0.15f, 0.01f + 0.02f * float(i % 3));
      f.cur.push_back(g);
      region.push_back(r);
    }
  f.cur[f.at({4, 3})].flag = 3.0f;
  f.cur[f.at({12, 8})].flag = 0.0f;
  f.cur[f.at({11, 8})].flag = 2.0f;
  f.col4[f.at({12, 8})] = glm::vec4(5.0f, 0.0f, 0.0f, 0.0f);
  f.col4[f.at({11, 8})] = glm::vec4(0.0f, 7.0f, 0.0f, 0.0f);
  region[f.at({12, 8})] = region[f.at({11, 8})] = Region::Other;
  return f;
}

}  // namespace

TEST_F(DenoiseTest, HalfChainFiltersEachSideOfAnEdgeLikeTheHostMirror) {
  kelvo_core::DenoiseConfig config;
  config.denoiser = kelvo_core::Denoiser::Svgf;
  make(13, 9, config);
  only_node("denoise", std::make_unique<HalfChainNode>());
  run_frame();  // a Prepare run, for the camera the passes see
  const FrameParams& p = app->world.resource<FrameParams>();
  const View view{p.cam_pos, p.fwd};
  std::vector<Region> region;
  Frame f = edge_frame(view, region);
  const int w = f.w, h = f.h;

  for (const bool fp16 : {false, true}) {
    SCOPED_TRACE(fp16 ? "fp16" : "fp32");
    app->config_mut<kelvo_core::DenoiseConfig>().atrous_fp16 = fp16;
    write_inputs(f, fp16);
    run_frame();
    const Scratch& s = app->world.resource<Scratch>();
    const std::size_t hn = std::size_t(((w + 1) / 2) * ((h + 1) / 2));
    const std::vector<glm::vec4> blur1 = col4_of(read_buffer(s.svh_b), hn, fp16);
    const std::vector<glm::vec4> blur2 = col4_of(read_buffer(s.svh_a), hn, fp16);
    const std::vector<float> geo = read_buffer(s.geo_h);
    const std::vector<glm::vec4> out = col4_of(read_buffer(s.sv_a), std::size_t(w * h), fp16);

    // The mirror reads the input as the kernels do (halves when packed).
    Frame in = f;
    for (glm::vec4& c : in.col4) c = stored(c, fp16);
    const kelvo_core::DenoiseConfig& dc = app->world.resource<kelvo_core::DenoiseConfig>();
    const Half down = host_down(in, view, fp16);
    const Half want1 = host_blur(down, 1, dc, fp16);
    const Half want2 = host_blur(want1, 2, dc, fp16);
    const std::vector<glm::vec4> want = host_up(in, want2, view, fp16);
    const float tol = fp16 ? 2e-3f : 1e-4f;
    for (std::size_t i = 0; i < hn; ++i) {
      const std::string where = "half " + std::to_string(int(i) % down.w) + "," + std::to_string(int(i) / down.w);
      EXPECT_NEAR(geo[3 * i], down.z[i], 1e-5f) << where;
      EXPECT_EQ(std::bit_cast<std::uint32_t>(geo[3 * i + 1]), std::bit_cast<std::uint32_t>(down.n[i])) << where;
      EXPECT_EQ(geo[3 * i + 2], down.flag[i]) << where;
      expect_near4(blur1[i], want1.col[i], tol, where + " after the first blur");
      expect_near4(blur2[i], want2.col[i], tol, where + " after the second blur");
    }
    for (int i = 0; i < w * h; ++i) {
      const std::string where = std::to_string(i % w) + "," + std::to_string(i / w);
      expect_near4(out[i], want[i], tol, where);
      // Each region keeps its own colour band: nothing leaked across an edge.
      if (region[i] != Region::Other) {
        EXPECT_NEAR(luminance(glm::vec3(out[i])), band(region[i]), 0.08f) << where;
      }
    }
    // Sky and sharp glass keep the value already in the output.
    EXPECT_EQ(out[f.at({12, 8})], in.col4[f.at({12, 8})]);
    EXPECT_EQ(out[f.at({11, 8})], in.col4[f.at({11, 8})]);
  }
  EXPECT_EQ(gpu::validation_error_count(), 0u);
}
