// The optional self-test pass: when TEST_INJECT is exactly "1", a trivial
// compute pass is slotted into the render graph right after shading; it adds 1
// to a host-readable counter once per rendered frame, and the FrameEnd system
// reports the counter the first time the GPU has raised it. This exercises the
// renderer's run-time injection (compiled source, binding source, graph slot)
// end to end in the real program. Main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "app/env.hpp"
#include "platform/ecs/system.hpp"
#include "platform/gpu/gpu.hpp"
#include "render/renderer/graph.hpp"

namespace kelvo_render {
class RenderApp;
}

namespace kelvo {

// Application-world resource, present only while the test pass is registered.
struct TestInject {
  gpu::Subbuffer<std::uint32_t> counter;  // shared with the CounterSource
  bool logged = false;                    // the result line was printed
};

// Offers the counter to the test pass's dispatch at binding 60. The fixed
// catalogue also puts a uniform block at 60, but injected sources are
// consulted last and the last candidate for a binding is the one written.
class CounterSource : public kelvo_render::BindingSource {
 public:
  explicit CounterSource(gpu::Subbuffer<std::uint32_t> counter) : counter(std::move(counter)) {}
  kelvo_render::BindingCandidates binding_candidates() const override;

  gpu::Subbuffer<std::uint32_t> counter;
};

namespace test_inject {

inline constexpr std::uint32_t kCounterBinding = 60;
inline constexpr std::string_view kLabel = "test_inject";

// The complete compute source: one 8x8 workgroup in which only the invocation
// at global (0, 0) increments the counter, so each dispatch adds exactly 1.
extern const std::string_view kShader;

// True only when TEST_INJECT is exactly "1" (no trimming, no other spelling).
bool enabled(const env::Lookup& lookup = env::process_env);

// A storage buffer of one u32 in host-readable memory, set to `value` from
// the host. A failure is fatal ("test-inject counter buffer").
gpu::Subbuffer<std::uint32_t> make_counter(const std::shared_ptr<gpu::Device>& device, std::uint32_t value = 0);

// The counter as the host sees it; nothing when the host cannot read it now
// (no host mapping, or the mapping could not be made current), so the caller
// retries later.
std::optional<std::uint32_t> read_counter(const gpu::Subbuffer<std::uint32_t>& counter);

// When enabled: creates the counter, compiles the shader, registers the
// binding source and the pass (after "shade", before "denoise"), prints the
// registration line and returns the resource. Otherwise does nothing.
std::optional<TestInject> setup(kelvo_render::RenderApp& renderer, const std::shared_ptr<gpu::Device>& device,
                                const env::Lookup& lookup = env::process_env);

}  // namespace test_inject

// FrameEnd: prints the result line once, the first frame the counter reads
// above 0. Nothing without the resource or after the line was printed.
void sys_test_inject_log(ecs::Sys& s);

}  // namespace kelvo
