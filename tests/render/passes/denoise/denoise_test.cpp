// The denoiser chain: the node's dispatch list for every mode, and each
// kernel run on hand-written inputs against a host mirror of its formula (the
// temporal blend with its rejection of mismatched history, by motion vector
// and by reprojection from the previous camera, and the adaptive gradient,
// one à-trous step with its edge stops, the gradient tiles), plus whole
// chains that must keep a flat colour flat and contain one bad pixel.
#include "render/passes/denoise/denoise_fixture.hpp"

using namespace denoise_test;

// ---- Dispatch list -------------------------------------------------------------

TEST_F(DenoiseTest, DispatchListFollowsTheModeAndNamesItsBuffers) {
  make(20, 9, {});
  only_node("denoise", std::make_unique<PickNode>());
  run_frame();  // a Prepare run, for the real sizes
  const Scratch& s = app->world.resource<Scratch>();
  auto set_mode = [&](bool denoised, bool half, bool svgf, bool adaptive) {
    FrameParams& p = app->world.resource_mut<FrameParams>().write();
    p.denoised = denoised, p.denoise_half = half, p.svgf = svgf, p.adaptive = adaptive;
  };
  auto labels = [](const std::vector<Dispatch>& list) {
    std::vector<std::string> out;
    for (const Dispatch& d : list) out.push_back(d.label);
    return out;
  };

  set_mode(false, true, true, true);
  EXPECT_TRUE(passes::denoise_dispatches(app->world, true).empty());

  // SVGF, A-SVGF, half chain.
  set_mode(true, true, true, true);
  std::vector<Dispatch> list = passes::denoise_dispatches(app->world, true);
  ASSERT_EQ(labels(list), (std::vector<std::string>{"gradient", "svgf_temporal", "denoise_down", "denoise_blur",
                                                    "denoise_blur", "denoise_up"}));
  EXPECT_EQ(list[0].grid, (std::array<std::uint32_t, 2>{1, 1}));  // 7 x 3 tiles
  EXPECT_EQ(list[0].push.u_pass_seed, 31u);
  EXPECT_EQ(list[1].cin.buffer(), s.sv_b.buffer());
  EXPECT_EQ(list[1].cout.buffer(), s.sv_a.buffer());
  EXPECT_EQ(list[1].push.u_temporal_denoise, 1);
  EXPECT_EQ(list[1].push.u_adaptive, 1);
  EXPECT_EQ(list[1].push.u_fp16, 1);
  EXPECT_EQ(list[1].grid, (std::array<std::uint32_t, 2>{3, 2}));
  const std::array<std::pair<const gpu::Subbuffer<float>*, const gpu::Subbuffer<float>*>, 4> chain{
      {{&s.sv_a, &s.svh_a}, {&s.svh_a, &s.svh_b}, {&s.svh_b, &s.svh_a}, {&s.svh_a, &s.sv_a}}};
  for (std::size_t k = 0; k < 4; ++k) {
    const Dispatch& d = list[2 + k];
    EXPECT_EQ(d.cin.buffer(), chain[k].first->buffer()) << k;
    EXPECT_EQ(d.cout.buffer(), chain[k].second->buffer()) << k;
    EXPECT_EQ(d.push.u_pass_seed, 50u + k) << k;
    EXPECT_EQ(d.grid, (k == 3 ? std::array<std::uint32_t, 2>{3, 2} : std::array<std::uint32_t, 2>{2, 1})) << k;
  }
  EXPECT_EQ(list[3].push.u_step, 1);
  EXPECT_EQ(list[4].push.u_step, 2);
  EXPECT_EQ(list[3].push.u_use_lum, 1);
  // History that was not written one frame ago is not reprojected.
  EXPECT_EQ(passes::denoise_dispatches(app->world, false)[1].push.u_temporal_denoise, 0);

  // À-trous loop: steps 1 << i, seeds 50 + i, alternating buffers, the
  // count bounded like prepare bounds it.
  set_mode(true, false, false, false);
  struct Case {
    std::int32_t iters;
    std::size_t dispatches;
  };
  for (const Case c : {Case{5, 5}, Case{4, 4}, Case{0, 0}, Case{-3, 0}, Case{1000, 16}}) {
    app->config_mut<kelvo_core::DenoiseConfig>().denoise_iters = c.iters;
    list = passes::denoise_dispatches(app->world, true);
    ASSERT_EQ(list.size(), 1 + c.dispatches) << c.iters;
    EXPECT_EQ(list[0].push.u_temporal_denoise, 0);
    for (std::size_t i = 0; i < c.dispatches; ++i) {
      const Dispatch& d = list[1 + i];
      EXPECT_EQ(d.label, "atrous");
      EXPECT_EQ(d.push.u_step, 1 << i);
      EXPECT_EQ(d.push.u_pass_seed, 50u + i);
      EXPECT_EQ(d.push.u_first_iter, i == 0 ? 1 : 0);
      EXPECT_EQ(d.push.u_use_lum, 0);
      EXPECT_EQ(d.push.u_swizzle, 1);
      EXPECT_EQ(d.push.u_adaptive_atrous, 1);
      EXPECT_FLOAT_EQ(d.push.u_var_eps, 0.001f);
      EXPECT_EQ(d.cin.buffer(), (i % 2 == 0 ? s.sv_a : s.sv_b).buffer());
      EXPECT_EQ(d.cout.buffer(), (i % 2 == 0 ? s.sv_b : s.sv_a).buffer());
    }
  }
  EXPECT_EQ(passes::atrous_step(40), 1 << 30);
  EXPECT_EQ(passes::atrous_step(-1), 1);
}

TEST_F(DenoiseTest, HistoryIsFreshOnlyWhenWrittenTheFrameBeforeIntoTheSameBuffers) {
  make(8, 4, {});
  Scratch s = app->world.resource<Scratch>();
  HistoryMark mark;
  EXPECT_FALSE(mark.fresh(s, 1));
  mark.wrote(s, 1);
  s.swap_history();
  EXPECT_TRUE(mark.fresh(s, 2));
  EXPECT_FALSE(mark.fresh(s, 3));  // a frame without the denoiser in between
  s.swap_history();
  EXPECT_FALSE(mark.fresh(s, 3));
  // Recreated buffers (a resize or a G-buffer layout change) start afresh.
  mark.wrote(s, 3);
  Scratch recreated;
  ASSERT_TRUE(gpu::run_one_time(device, [&](gpu::CommandBuffer& c) {
                recreated = Scratch::create(device, c, 8, 4, true);
              }).ok());
  recreated.swap_history();
  EXPECT_FALSE(mark.fresh(recreated, 4));
}

// ---- Kernels -------------------------------------------------------------------

TEST_F(DenoiseTest, TemporalBlendRejectsMismatchedHistoryLikeTheHostMirror) {
  const int w = 12, h = 6;
  kelvo_core::DenoiseConfig config;
  config.denoiser = kelvo_core::Denoiser::Svgf;
  config.svgf_alpha = 0.2f;
  config.hist_max = 4;
  config.atrous_fp16 = false;
  make(w, h, config);
  auto node = std::make_unique<PickNode>();
  PickNode* pick = node.get();
  pick->label = "svgf_temporal";
  only_node("denoise", std::move(node));

  Frame f = floor_frame(w, h);
  f.prev = f.cur;
  f.prev[f.at({1, 0})].nrm = glm::vec3(1, 0, 0);          // turned away
  f.prev[f.at({2, 0})].flag = 3.0f;                       // another kind of hit
  f.prev[f.at({3, 0})].pos += glm::vec3(5 * kVoxel, 0, 0);  // too far
  f.prev[f.at({4, 0})].mat = 2.0f;                        // another material
  f.motion[f.at({5, 0})].z = 0.0f;                        // disoccluded
  f.motion[f.at({6, 0})] = glm::vec4(20, 0, 1, 0);        // off-screen
  f.motion[f.at({1, 1})] = glm::vec4(1, 0, 1, 0);         // a neighbour one voxel away: kept
  f.motion[f.at({4, 1})] = glm::vec4(2, 1, 1, 0);
  f.raw[f.at({2, 2})] = glm::vec3(20.0f);                 // a firefly
  f.raw[f.at({5, 2})] = glm::vec3(kNaN, 0.5f, 0.5f);      // a broken sample
  f.raw[f.at({8, 4})] = glm::vec3(kInf);
  for (int i = 0; i < w * h; ++i) {
    f.hist.push_back(colour_of(1000 + i));
    const float m1 = luminance(f.hist.back());
    f.mom.emplace_back(m1, m1 * m1 + 0.01f * float(i % 3), float(i % 5), 0.0f);
  }
  f.hist[f.at({3, 1})] = glm::vec3(kNaN);  // unreadable history
  // Gradient tiles (4 x 2): one changed tile on the right.
  f.grad = std::vector<float>(8, 0.0f);
  f.grad[3] = 0.7f;

  struct Case {
    bool svgf, adaptive, fresh;
  };
  for (const Case c : {Case{true, false, true}, Case{true, true, true}, Case{true, false, false},
                       Case{false, false, true}}) {
    SCOPED_TRACE(std::string("svgf ") + (c.svgf ? "1" : "0") + " adaptive " + (c.adaptive ? "1" : "0") + " fresh " +
                 (c.fresh ? "1" : "0"));
    auto& dc = app->config_mut<kelvo_core::DenoiseConfig>();
    dc.denoiser = c.svgf ? kelvo_core::Denoiser::Svgf : kelvo_core::Denoiser::Atrous;
    dc.adaptive = c.adaptive;
    pick->fresh = c.fresh;
    write_inputs(f);
    run_frame();
    const TemporalRead got = expect_temporal_like_mirror(f, {c.svgf && c.fresh, c.adaptive, 0.2f, 4});
    // The mirror really rejects where the test means it to.
    if (c.svgf && c.fresh && !c.adaptive) {
      for (glm::ivec2 p : {glm::ivec2(1, 0), glm::ivec2(2, 0), glm::ivec2(3, 0), glm::ivec2(4, 0), glm::ivec2(5, 0),
                           glm::ivec2(6, 0), glm::ivec2(3, 1)})
        EXPECT_EQ(got.mom[f.at(p)].z, 1.0f) << p.x << "," << p.y;
      EXPECT_EQ(got.mom[f.at({1, 1})].z, std::min(float(f.at({2, 1}) % 5) + 1.0f, 4.0f));
      EXPECT_TRUE(finite(got.col[f.at({5, 2})]));
    }
  }
  EXPECT_EQ(gpu::validation_error_count(), 0u);
}

TEST_F(DenoiseTest, TemporalBlendReprojectsHistoryFromThePreviousCamera) {
  // Without motion vectors the history of a pixel is where its position lay
  // in the previous camera's view. The camera moves sideways by two pixels'
  // worth at a wall 0.5 in front, so every history sits two columns over and
  // the last two columns have none.
  const int w = 16, h = 8, shift = 2;
  const float depth = 0.5f;
  kelvo_core::DenoiseConfig config;
  config.denoiser = kelvo_core::Denoiser::Svgf;
  config.svgf_alpha = 0.2f;
  config.hist_max = 4;
  config.atrous_fp16 = false;
  make(w, h, config, false);
  auto node = std::make_unique<PickNode>();
  node->label = "svgf_temporal";
  only_node("denoise", std::move(node));

  frame_at(glm::vec3(0.3f, 0.4f, 2.0f));
  const CamSnapshot before = app->world.resource<EngineContext>().prev_cam;
  const glm::vec2 off_before = app->world.resource<FrameParams>().off;
  const glm::vec2 off = passes::gbuffer_sample_offset(app->world.resource<EngineContext>().frame + 1, false, 0);
  CamSnapshot now = before;
  now.pos += before.right * (2.0f * shift * depth * before.tan * before.aspect / float(w));
  // The wall point each camera's jittered primary ray meets at pixel p.
  auto seen = [&](const CamSnapshot& c, glm::vec2 o, glm::ivec2 p) {
    const glm::vec2 uv = (glm::vec2(p) + 0.5f + o) / glm::vec2(w, h) * 2.0f - 1.0f;
    return c.pos + (c.fwd + c.right * uv.x * c.tan * c.aspect + c.up * uv.y * c.tan) * depth;
  };

  Frame f;
  f.w = w, f.h = h;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      G g;
      g.nrm = -before.fwd;
      g.pos = seen(now, off, {x, y});
      f.cur.push_back(g);
      g.pos = seen(before, off_before, {x, y});
      f.prev.push_back(g);
      f.raw.push_back(colour_of(y * w + x));
      f.hist.push_back(colour_of(1000 + y * w + x));
      // History lengths of 1 to 3, so that every history found changes the blend.
      const float m1 = luminance(f.hist.back());
      f.mom.emplace_back(m1, m1 * m1 + 0.01f * float(x % 3), float(1 + (x + y) % 3), 0.0f);
    }
  // Row 1: the previous pixel each one reprojects to fails one test.
  f.prev[f.at({1 + shift, 1})].nrm = before.right;
  f.prev[f.at({2 + shift, 1})].flag = 3.0f;
  f.prev[f.at({3 + shift, 1})].pos += glm::vec3(0, 5 * kVoxel, 0);
  f.prev[f.at({4 + shift, 1})].mat = 2.0f;
  // A position behind the previous camera: reflected through the camera it
  // would land on a pixel whose previous record matches it, so only the
  // depth test rejects it.
  const glm::ivec2 behind(5, 1);
  const Reprojection reprojection{before, off};
  G& back = f.cur[f.at(behind)];
  back.pos = before.pos - before.fwd * depth + before.right * 0.05f;
  const std::optional<glm::ivec2> mirrored = reprojected_pixel(reprojection, {w, h}, 2.0f * before.pos - back.pos);
  ASSERT_TRUE(mirrored.has_value());
  f.prev[f.at(*mirrored)] = back;

  write_inputs(f);
  frame_at(now.pos);
  ASSERT_EQ(app->world.resource<FrameParams>().off, off);
  const TemporalRead got = expect_temporal_like_mirror(f, {true, false, 0.2f, 4, reprojection});
  // The fixture means what it says: history from two columns over, none past
  // the right edge, where row 1 breaks a test, or where the record planted for
  // the position behind the camera replaced the wall's.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const glm::ivec2 from(x + shift, y);
      const bool kept = f.in(from) && !(y == 1 && x >= 1 && x <= behind.x) && from != *mirrored;
      EXPECT_EQ(got.mom[f.at({x, y})].z, kept ? std::min(f.mom[f.at(from)].z + 1.0f, 4.0f) : 1.0f) << x << "," << y;
    }
  EXPECT_EQ(gpu::validation_error_count(), 0u);
}

TEST_F(DenoiseTest, AtrousStepWeighsTapsLikeTheHostMirror) {
  const int w = 20, h = 10;
  kelvo_core::DenoiseConfig config;
  config.denoiser = kelvo_core::Denoiser::Svgf;
  config.sigma_z = 0.05f;
  make(w, h, config);
  auto node = std::make_unique<PickNode>();
  PickNode* pick = node.get();
  pick->label = "atrous";
  only_node("denoise", std::move(node));

  // A floor meeting a wall at x = 12, sky in one corner, and one broken
  // colour that must not reach any neighbour.
  Frame f = floor_frame(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 12; x < w; ++x) {
      G& g = f.cur[f.at({x, y})];
      if (g.flag != 1.0f) continue;
      g.nrm = glm::vec3(-1, 0, 0);
      g.pos = glm::vec3(12 * kVoxel, (x - 12) * kVoxel, y * kVoxel);
    }
  f.cur[f.at({0, 9})].flag = 0.0f;
  for (int i = 0; i < w * h; ++i) f.col4.emplace_back(colour_of(i) * (i % 4 == 0 ? 2.0f : 1.0f), 0.04f * float(i % 3));
  f.col4[f.at({5, 4})] = glm::vec4(kNaN, 1.0f, 1.0f, 0.0f);

  struct Case {
    int iter;
    bool svgf, swizzle, fp16, adaptive;
    float var_eps;
    float sigma_n = 64.0f, sigma_z = 0.05f;
  };
  for (const Case c : {Case{0, true, false, false, false, 0.0f}, Case{1, false, true, false, false, 0.0f},
                       Case{1, true, true, false, false, 0.0f}, Case{2, true, false, false, true, 0.05f},
                       Case{0, true, true, true, false, 0.0f}, Case{1, true, false, false, false, 0.0f, 0.0f, -1.0f}}) {
    SCOPED_TRACE("iteration " + std::to_string(c.iter) + (c.svgf ? " svgf" : " atrous") +
                 (c.swizzle ? " swizzled" : "") + (c.fp16 ? " fp16" : "") + (c.adaptive ? " adaptive" : "") +
                 " sigma_n " + std::to_string(c.sigma_n) + " sigma_z " + std::to_string(c.sigma_z));
    auto& dc = app->config_mut<kelvo_core::DenoiseConfig>();
    dc.denoiser = c.svgf ? kelvo_core::Denoiser::Svgf : kelvo_core::Denoiser::Atrous;
    dc.denoise_iters = c.iter + 1;
    dc.atrous_swizzle = c.swizzle;
    dc.atrous_fp16 = c.fp16;
    dc.atrous_adaptive = c.adaptive;
    dc.atrous_var_eps = c.var_eps;
    dc.sigma_n = c.sigma_n;
    dc.sigma_z = c.sigma_z;
    pick->nth = c.iter;
    pick->tweak = [](FrameParams& p) { p.denoise_half = false; };
    write_inputs(f, c.fp16);
    run_frame();
    const Scratch& s = app->world.resource<Scratch>();
    const bool into_b = c.iter % 2 == 0;
    const std::vector<glm::vec4> out = col4_of(read_buffer(into_b ? s.sv_b : s.sv_a), std::size_t(w * h), c.fp16);
    const std::vector<float> hist = read_buffer(s.hist_prev);
    // The mirror sees the inputs as the kernel reads them (halves when packed).
    Frame in = f;
    if (c.fp16) in.col4 = col4_of(col4_floats(f.col4, true), f.col4.size(), true);
    const AtrousSettings as{1 << c.iter, c.svgf, c.iter == 0, c.adaptive, c.var_eps, c.sigma_n, c.sigma_z, 4.0f};
    int skipped = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const int i = f.at({x, y});
        const glm::vec4 want = host_atrous(in, {x, y}, as);
        const std::string where = std::to_string(x) + "," + std::to_string(y);
        if (glm::all(glm::isnan(want)) || !finite(want)) {
          // Only the broken pixel itself is passed through as it came.
          EXPECT_EQ(i, f.at({5, 4})) << where;
          continue;
        }
        expect_near4(out[i], want, c.fp16 ? 2e-2f : 1e-4f, where);
        if (as.first) {
          for (int k = 0; k < 3; ++k) EXPECT_NEAR(hist[3 * i + k], out[i][k], c.fp16 ? 1e-3f : 1e-6f) << where;
        }
        if (c.adaptive && want == in.col4[i] && denoised(f.cur[i])) ++skipped;
      }
    if (c.adaptive) {
      EXPECT_GT(skipped, 0);
    }
  }
  EXPECT_EQ(gpu::validation_error_count(), 0u);
}

TEST_F(DenoiseTest, SwizzledAtrousCoversAWideImageWithFullAndPartialTiles) {
  // 150 pixels are 19 groups: one full tile of 16 columns of groups and a
  // trailing tile 3 wide, over 3 rows of groups.
  const int w = 150, h = 20;
  kelvo_core::DenoiseConfig config;
  config.denoiser = kelvo_core::Denoiser::Svgf;
  config.denoise_iters = 1;
  config.atrous_swizzle = true;
  config.atrous_fp16 = false;
  make(w, h, config);
  auto node = std::make_unique<PickNode>();
  node->label = "atrous";
  node->tweak = [](FrameParams& p) { p.denoise_half = false; };
  only_node("denoise", std::move(node));

  Frame f = floor_frame(w, h);
  for (int i = 0; i < w * h; ++i) f.col4.emplace_back(colour_of(i), 0.04f * float(i % 3));
  write_inputs(f);
  // A pixel the swizzle missed keeps this mark.
  upload(app->world.resource<Scratch>().sv_b, std::vector<float>(std::size_t(4 * w * h), -1.0f));
  run_frame();
  const std::vector<glm::vec4> out =
      col4_of(read_buffer(app->world.resource<Scratch>().sv_b), std::size_t(w * h), false);
  const AtrousSettings as{1, true, true, false, 0.0f, config.sigma_n, config.sigma_z, config.sigma_l};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      expect_near4(out[f.at({x, y})], host_atrous(f, {x, y}, as), 1e-4f, std::to_string(x) + "," + std::to_string(y));
  EXPECT_EQ(gpu::validation_error_count(), 0u);
}

TEST_F(DenoiseTest, GradientClearsExactlyTheTileGrid) {
  kelvo_core::DenoiseConfig config;
  config.denoiser = kelvo_core::Denoiser::Svgf;
  make(10, 7, config);
  auto node = std::make_unique<PickNode>();
  node->label = "gradient";
  only_node("denoise", std::move(node));
  const Scratch& s = app->world.resource<Scratch>();
  ASSERT_EQ(s.grad.count(), 12u);  // 4 x 3 tiles
  upload(s.grad, std::vector<float>(12, 7.0f));
  run_frame();
  for (float g : read_buffer(app->world.resource<Scratch>().grad)) EXPECT_EQ(g, 0.0f);
  EXPECT_EQ(gpu::validation_error_count(), 0u);
}

// ---- Whole chains --------------------------------------------------------------

TEST_F(DenoiseTest, ChainsKeepAFlatColourFlatAndContainBrokenSamples) {
  const int w = 18, h = 11;
  kelvo_core::DenoiseConfig config;
  make(w, h, config);
  only_node("denoise", std::make_unique<DenoiseNode>());
  Frame f = floor_frame(w, h);
  f.prev = f.cur;
  const glm::vec3 flat(0.5f, 0.4f, 0.3f);
  for (glm::vec3& c : f.raw) c = flat;
  f.raw[f.at({w - 1, h - 1})] = glm::vec3(9.0f);  // sky keeps its own value
  f.raw[f.at({w - 2, h - 1})] = glm::vec3(1e6f);  // sharp glass beyond the half-float range
  f.raw[f.at({7, 5})] = glm::vec3(kNaN);
  f.raw[f.at({2, 2})] = glm::vec3(kInf, 0.0f, 0.0f);

  struct Case {
    kelvo_core::Denoiser denoiser;
    bool half, fp16;
    int iters;
  };
  using kelvo_core::Denoiser;
  for (const Case c : {Case{Denoiser::Svgf, true, true, 5}, Case{Denoiser::Atrous, true, false, 5},
                       Case{Denoiser::Svgf, false, true, 5}, Case{Denoiser::Atrous, false, false, 16},
                       Case{Denoiser::Svgf, false, false, 4}}) {
    SCOPED_TRACE(std::string(c.half ? "half chain" : "à-trous ") + std::to_string(c.iters) + (c.fp16 ? " fp16" : ""));
    auto& dc = app->config_mut<kelvo_core::DenoiseConfig>();
    dc.denoiser = c.denoiser;
    dc.atrous_fp16 = c.fp16;
    dc.denoise_iters = c.iters;
    setenv("DENOISE_HALF", c.half ? "1" : "0", 1);
    // Two frames, so the second one also blends the first one's history.
    for (int frame = 0; frame < 2; ++frame) {
      write_inputs(f);
      run_frame();
    }
    const FrameParams& p = app->world.resource<FrameParams>();
    ASSERT_TRUE(p.denoised);
    const Scratch& s = app->world.resource<Scratch>();
    const std::vector<glm::vec4> out =
        col4_of(read_buffer(p.final_is_a ? s.sv_a : s.sv_b), std::size_t(w * h), c.fp16);
    const float tol = c.fp16 ? 2e-3f : 1e-4f;
    for (int i = 0; i < w * h; ++i) {
      const std::string where = std::to_string(i % w) + "," + std::to_string(i / w);
      ASSERT_TRUE(finite(out[i])) << where;
      if (!denoised(f.cur[i])) continue;
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(out[i][k], flat[k], tol) << where;
    }
    EXPECT_EQ(glm::vec3(out[f.at({w - 1, h - 1})]), glm::vec3(9.0f));
    EXPECT_EQ(out[f.at({w - 1, h - 1})].w, 0.0f);
    EXPECT_EQ(out[f.at({w - 2, h - 1})].x, c.fp16 ? 65504.0f : 1e6f);
  }
  unsetenv("DENOISE_HALF");
  EXPECT_EQ(gpu::validation_error_count(), 0u);
}
