/*
 * Tests how a compute dispatch is recorded: which offered resource is bound at each shader
 * binding, how push constants are cut to a pipeline's range, where timestamp writes stop, and in
 * what order the binding registry gathers its offers. Most tests build an app through the render
 * fixture, record one Dispatch into a fresh command buffer with graph::record_dispatch, submit and
 * wait, then read the result buffers back. Offers for one binding number can come from the fixed
 * frame resources, from contributors and from registered BindingSource objects, and the later
 * offer wins. A few tests call the graph helpers directly, with no app.
 */
#include <gtest/gtest.h>

#include "render/renderer/frame.hpp"
#include "render/renderer/timing.hpp"
#include "render/render_fixture.hpp"

namespace {

using namespace kelvo_render;
using render_test::RenderTest;

// Offers one storage buffer at one binding number.
class OneBufferSource : public BindingSource {
 public:
  // The buffer is held as a member, so every call of binding_candidates offers a write for the
  // same buffer.
  OneBufferSource(uint32_t binding, gpu::Subbuffer<uint32_t> b) : binding_(binding), buf_(std::move(b)) {}
  BindingCandidates binding_candidates() const override {
    // A single candidate: the binding number paired with a storage-buffer descriptor write for the
    // held buffer.
    return {{binding_, gpu::DescriptorWrite::storage_buffer(binding_, buf_)}};
  }

 private:
  uint32_t binding_;
  gpu::Subbuffer<uint32_t> buf_;
};

class DispatchTest : public RenderTest {
 protected:
  // A four-element uint32 buffer that can be used as storage, filled with a command and copied out
  // for reading back; a failed allocation ends the test through value_or_fatal.
  gpu::Subbuffer<uint32_t> counter() {
    return std::move(gpu::Subbuffer<uint32_t>::create(
                         device, 4, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT |
                                        VK_BUFFER_USAGE_TRANSFER_DST_BIT))
        .value_or_fatal();
  }
  // Records `d` into a fresh command buffer and waits for it.
  void run(const Dispatch& d, uint32_t* ts_idx = nullptr) {
    // The timestamp index starts at 0 with no labels; recording may advance it, which is why
    // ts_idx is read back from the context only after record_dispatch.
    RenderContext ctx{std::move(gpu::CommandBuffer::begin(device)).value_or_fatal(), 0, {}};
    graph::record_dispatch(app->world, ctx, d);
    if (ts_idx) *ts_idx = ctx.ts_idx;
    // Waiting for the queue here is what lets callers read the output buffers as soon as run
    // returns.
    ASSERT_EQ(gpu::submit_and_wait(ctx.cmd), VK_SUCCESS);
  }
  void zero(const gpu::Subbuffer<uint32_t>& b) {
    // Clears every byte, so a later read of 0 shows that the shader never wrote to that buffer.
    ASSERT_TRUE(gpu::run_one_time(device, [&](gpu::CommandBuffer& c) { c.fill_buffer(b.bytes(), 0); }).ok());
  }
};

// Binding 60 is offered three times (the fixed uniform block, a contributor's
// buffer, an injected source's buffer); 6, 7 and 8 by nobody.
constexpr const char* kCounterShader = R"(#version 450
layout(local_size_x = 1) in;
layout(set = 0, binding = 60) buffer Counter { uint counter[]; };
layout(set = 0, binding = 6) uniform MissingBlock { uint u; };
layout(set = 0, binding = 7) readonly buffer Missing { uint missing[]; };
layout(set = 0, binding = 8, rgba32f) uniform readonly image2D missingImg;
void main() {
  counter[0] = 1u + u + missing[0] + uint(imageLoad(missingImg, ivec2(0)).x);
}
)";

TEST_F(DispatchTest, LastOfferWinsAndMissingBindingsGetZeroResources) {
  make_app(2, 2);
  auto from_contributor = counter(), from_source = counter();
  zero(from_contributor);
  zero(from_source);
  // Undeclared by the shader's type at 60: only the last offer may be written.
  app->world.resource_mut<FrameParams>()->svgf_ubo =
      std::move(app->world.resource<RenderDevice>().uniform_alloc->allocate_bytes(16)).value_or_fatal();
  // The contributor takes the world and returns its candidates; it offers binding 60 before the
  // registered source below, so the source's buffer is the one expected to be bound.
  app->add_contributor([b = from_contributor](const ecs::World&) {
    return BindingCandidates{{60, gpu::DescriptorWrite::storage_buffer(60, b)}};
  });
  app->register_binding_source(std::make_unique<OneBufferSource>(60, from_source));

  auto pipeline = render_test::compute_pipeline(device, kCounterShader);
  testing::internal::CaptureStderr();
  // The same pipeline is dispatched twice while stderr is captured, so finding each warning only
  // once shows that a missing binding is not reported again on a later dispatch.
  run(Dispatch{pipeline, {}, {}, {}, {1, 1}, "counter"});
  run(Dispatch{pipeline, {}, {}, {}, {1, 1}, "counter"});
  const std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(read_buffer(from_source)[0], 1u);  // the zero stand-ins read as 0
  // The shader adds three reads from bindings nobody provides to 1, so a result of exactly 1 means
  // each zero resource read as zero; 0 here means the contributor's earlier offer was never bound.
  EXPECT_EQ(read_buffer(from_contributor)[0], 0u);
  for (uint32_t b : {6u, 7u, 8u}) {
    const std::string line = "[graph] binding " + std::to_string(b) +
                             " of 'counter' has no provider; bound a zero resource\n";
    // Each line must be present, and a second search starting one past its first position must
    // come up empty.
    const size_t first = err.find(line);
    EXPECT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find(line, first + 1), std::string::npos) << "reported twice: " << line;
  }
}

TEST_F(DispatchTest, FixedColourBuffersAndThePushPrefix) {
  make_app(2, 2);
  // Bindings 10 and 11 receive the Dispatch's input and output buffers, and the shader's push
  // block declares only the first two PushConstants fields.
  auto pipeline = render_test::compute_pipeline(device, R"(#version 450
layout(local_size_x = 1) in;
layout(set = 0, binding = 10) readonly buffer In { float cin[]; };
layout(set = 0, binding = 11) writeonly buffer Out { float cout[]; };
layout(push_constant) uniform Push { uint uPassSeed; int uStep; };
void main() { cout[0] = cin[0] + float(uPassSeed); cout[1] = float(uStep); }
)");
  // Two 4-byte members, uPassSeed and uStep, give an 8-byte push range.
  EXPECT_EQ(pipeline->push_constant_size(), 8u);
  const std::vector<float> input = {1.5f, 0.0f};
  auto staging = gpu::BufferArena::staging(device);
  auto cin = std::move(gpu::Subbuffer<float>::create(device, 2, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
                                                                    VK_BUFFER_USAGE_TRANSFER_DST_BIT))
                 .value_or_fatal();
  // The input reaches the device-side storage buffer through a staging upload and a one-time copy.
  auto src = std::move(staging->upload<float>(input)).value_or_fatal();
  ASSERT_TRUE(gpu::run_one_time(device, [&](gpu::CommandBuffer& c) { c.copy_buffer(src.bytes(), cin.bytes()); }).ok());
  auto cout = std::move(gpu::Subbuffer<float>::create(device, 2, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
                                                                     VK_BUFFER_USAGE_TRANSFER_SRC_BIT))
                  .value_or_fatal();
  PushConstants push;
  push.u_pass_seed = 40;
  push.u_step = -3;
  push.u_var_eps = 9.0f;  // beyond the pipeline's range: must not be pushed
  run(Dispatch{pipeline, cin, cout, push, {1, 1}, "push"});
  // Worked values: 1.5 + 40 = 41.5 and float(-3) = -3.0; u_var_eps lies beyond the 8-byte range,
  // so it has no place in the output.
  EXPECT_EQ(read_buffer(cout), (std::vector<float>{41.5f, -3.0f}));
}

TEST_F(DispatchTest, PipelinesWithoutPushRangeOrSetZeroRecordSafely) {
  make_app(2, 2);
  auto none = render_test::compute_pipeline(device, "#version 450\nlayout(local_size_x = 1) in;\nvoid main() {}\n");
  // With no resources the shader has no set 0 layout and a push size of 0, so recording must
  // neither bind a set nor push anything.
  EXPECT_EQ(none->set_layout(0), nullptr);
  EXPECT_EQ(none->push_constant_size(), 0u);
  run(Dispatch{none, {}, {}, {}, {2, 1}, "empty"});
  // Validation (checked in TearDown) reports any push outside the layout.
}

// push_bytes gives the leading bytes of the PushConstants record for a range: 0 yields nothing, 4
// yields u_pass_seed, and 64 places u_ae_stride at bytes 56 to 59, with bytes 60 to 63 zero.
TEST(PushBytes, CutToTheRangeOrZeroPadded) {
  PushConstants p;
  p.u_pass_seed = 0x01020304;
  p.u_ae_stride = 7;
  EXPECT_TRUE(graph::push_bytes(p, 0).empty());
  const auto four = graph::push_bytes(p, 4);
  ASSERT_EQ(four.size(), 4u);
  uint32_t seed;
  std::memcpy(&seed, four.data(), 4);
  EXPECT_EQ(seed, 0x01020304u);
  const auto wide = graph::push_bytes(p, 64);
  ASSERT_EQ(wide.size(), 64u);
  int32_t stride;
  std::memcpy(&stride, wide.data() + 56, 4);
  EXPECT_EQ(stride, 7);
  for (size_t i = 60; i < 64; ++i) EXPECT_EQ(wide[i], std::byte{0});
}

TEST_F(DispatchTest, TimestampsStopAtTheQueryPoolSize) {
  make_app(1, 1);
  RenderContext ctx{std::move(gpu::CommandBuffer::begin(device)).value_or_fatal(), 0, {}};
  // With no Timing, ts_write records nothing and the index stays at 0.
  graph::ts_write(nullptr, ctx, "off");
  EXPECT_EQ(ctx.ts_idx, 0u);
  Timing timing;
  timing.pool = std::move(gpu::QueryPool::create(device, kMaxTimestamps)).value_or_fatal();
  // Vulkan requires queries to be reset before they are written, so the whole pool is reset in the
  // same command buffer first.
  ctx.cmd->reset_queries(timing.pool, 0, kMaxTimestamps);
  // One write more than the labels kept: the last label is t47, so labels t0 to t47 were kept and
  // the 49th write was dropped once the index reached the pool size.
  for (int i = 0; i < 49; ++i) graph::ts_write(&timing, ctx, std::string("t").append(std::to_string(i)));
  EXPECT_EQ(ctx.ts_idx, kMaxTimestamps);
  ASSERT_EQ(ctx.ts_labels.size(), kMaxTimestamps);
  EXPECT_EQ(ctx.ts_labels.back(), "t47");
  ASSERT_EQ(gpu::submit_and_wait(ctx.cmd), VK_SUCCESS);
}

TEST(RunGraph, WithoutFrameContextIsFatal) {
  ecs::World world;
  world.insert_resource(RenderGraph{});
  world.insert_resource(FrameCmd{});
  // The FrameCmd here is default-built and carries no context, so running the graph must end the
  // program with this message.
  EXPECT_DEATH(graph::sys_run_graph(world), "frame command context missing");
}

TEST(BindingRegistry, ContributorsThenSourcesInRegistrationOrder) {
  BindingRegistry r;
  auto offer = [](uint32_t n) {
    return [n](const ecs::World&) { return BindingCandidates{{n, gpu::DescriptorWrite{}}}; };
  };
  struct Plain : BindingSource {
    BindingCandidates binding_candidates() const override { return {{99, gpu::DescriptorWrite{}}}; }
  };
  // The source is registered before both contributors, yet its 99 comes last: contributors come
  // first in the order added, then sources, giving 3, 1, 99.
  r.add_source(std::make_unique<Plain>());
  r.add(offer(3));
  r.add(offer(1));
  ecs::World world;
  std::vector<uint32_t> got;
  for (const auto& c : r.binding_candidates(world)) got.push_back(c.first);
  EXPECT_EQ(got, (std::vector<uint32_t>{3, 1, 99}));
}

}  // namespace
