/*
 * Runs an optional GPU self-check, switched on by TEST_INJECT=1. `setup` creates a one-word
 * host-readable counter and exposes it at binding 60 through `CounterSource`. It then compiles a
 * tiny compute shader and registers it as a pass after shading; each dispatch adds exactly 1 to
 * the counter. `sys_test_inject_log` polls the `TestInject` resource every frame and prints once,
 * the first time the counter reads nonzero.
 */
#include "app/test_inject.hpp"

#include <array>
#include <cstdio>

#include "platform/fatal.hpp"
#include "render/renderer/render_app.hpp"

namespace kelvo {

// The shader declares binding 60, so kCounterBinding and that literal must agree for the pass to
// see the counter.
kelvo_render::BindingCandidates CounterSource::binding_candidates() const {
  kelvo_render::BindingCandidates out;
  out.emplace_back(test_inject::kCounterBinding,
                   gpu::DescriptorWrite::storage_buffer(test_inject::kCounterBinding, counter));
  return out;
}

namespace test_inject {

// Only invocation (0, 0) of the whole dispatch adds, so the counter grows by one per dispatch
// whatever the workgroup grid is.
const std::string_view kShader =
    "#version 460\n"
    "layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;\n"
    "layout(set = 0, binding = 60) buffer Counter { uint n; } ctr;\n"
    "void main() {\n"
    "    if (gl_GlobalInvocationID.x == 0u && gl_GlobalInvocationID.y == 0u) {\n"
    "        atomicAdd(ctr.n, 1u);\n"
    "    }\n"
    "}\n";

// Only the exact text "1" enables the check; "true" or "yes" leave it off.
bool enabled(const env::Lookup& lookup) {
  const std::optional<std::string> v = env::var("TEST_INJECT", lookup);
  return v && *v == "1";
}

gpu::Subbuffer<std::uint32_t> make_counter(const std::shared_ptr<gpu::Device>& device, std::uint32_t value) {
  // Readback memory: host-visible, host-cached preferred, device-local avoided,
  // because the host reads it every frame until the first increment shows.
  auto created = gpu::Subbuffer<std::uint32_t>::create(device, 1, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                                                       gpu::MemoryUsage::Readback);
  if (!created) kelvo::fatal("test-inject counter buffer", created.error().message());
  gpu::Subbuffer<std::uint32_t> counter = std::move(created).value();
  const std::array<std::uint32_t, 1> init{value};
  // The initial value has to reach the buffer from the host, otherwise start-up stops.
  if (!counter.write(init)) kelvo::fatal("test-inject counter buffer", "not host-writable");
  return counter;
}

std::optional<std::uint32_t> read_counter(const gpu::Subbuffer<std::uint32_t>& counter) {
  const std::span<std::uint32_t> m = counter.mapped();
  if (m.empty()) return std::nullopt;
  // A failed invalidation also yields no value, and the caller retries next frame.
  if (counter.invalidate() != VK_SUCCESS) return std::nullopt;
  return m[0];
}

std::optional<TestInject> setup(kelvo_render::RenderApp& renderer, const std::shared_ptr<gpu::Device>& device,
                                const env::Lookup& lookup) {
  if (!enabled(lookup)) return std::nullopt;
  gpu::Subbuffer<std::uint32_t> counter = make_counter(device, 0);
  std::shared_ptr<gpu::ComputePipeline> pipeline = renderer.compile_injected(kShader);
  renderer.register_binding_source(std::make_unique<CounterSource>(counter));

  kelvo_render::InjectedPass pass;
  pass.slot = kelvo_render::PassSlot::AfterShade;
  pass.pipeline = std::move(pipeline);
  // The shader reads no push constants.
  pass.push = {};
  // One 8 x 8 workgroup, which is enough since only one invocation writes.
  pass.grid = {1, 1};
  pass.label = std::string(kLabel);
  renderer.register_pass(std::move(pass));

  std::fputs("[test_inject] registered trivial pass at PassSlot::AfterShade (binding 60 counter)\n", stderr);
  return TestInject{std::move(counter), false};
}

}  // namespace test_inject

void sys_test_inject_log(ecs::Sys& s) {
  auto res = s.world.get_resource_mut<TestInject>();
  // Absent when TEST_INJECT was off; once logged, the system does nothing further.
  if (!res || res->get().logged) return;
  // Presentation waits for each frame's fence before FrameEnd, so the GPU is
  // done with the counter here; a refused read is simply retried next frame.
  const std::optional<std::uint32_t> v = test_inject::read_counter(res->get().counter);
  // Zero means the pass has not completed yet, so polling continues.
  if (!v || *v == 0) return;
  std::fprintf(stderr, "[test_inject] injected pass ran: GPU counter = %u\n", *v);
  // Marked logged so the line appears only once per run.
  res->write().logged = true;
}

}  // namespace kelvo
