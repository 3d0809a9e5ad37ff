// Compiling assembled GLSL into Vulkan compute pipelines with shaderc, and the
// process-wide discipline around shaderc compiler objects: creating and
// releasing one is serialised by a single lock, and one compiler is created on
// first use and kept alive to the end of the process so that shaderc's global
// set-up is never torn down and redone between compiles. Compilations
// themselves run concurrently, each thread on its own compiler. Called by the
// pipeline cache and injected-pass compiles on the render thread, and by the
// off-thread pipeline builders.
#pragma once

#include <shaderc/shaderc.hpp>

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/gpu/gpu.hpp"

namespace kelvo_render::pipelines {

// One shaderc compiler, used by one thread at a time. Released under the
// creation lock whether through drop_compiler or by going out of scope.
class Compiler {
 public:
  // Empty; only make_compiler gives a usable one.
  Compiler() = default;
  Compiler(Compiler&&) noexcept = default;
  Compiler& operator=(Compiler&& other) noexcept;
  ~Compiler();
  shaderc::Compiler& get() { return *compiler_; }

 private:
  friend Compiler make_compiler();
  explicit Compiler(std::unique_ptr<shaderc::Compiler> c) : compiler_(std::move(c)) {}
  void release();
  std::unique_ptr<shaderc::Compiler> compiler_;
};

// A new compiler (fatal "create shaderc compiler" when shaderc cannot make
// one); the first call also creates the kept-alive one.
Compiler make_compiler();
void drop_compiler(Compiler compiler);

// GLSL compute source to SPIR-V: Vulkan 1.2 target, input file "pass.comp",
// entry "main", performance optimisation only when `perf_opt`. A compile error
// is fatal: "shaderc compile: <shaderc's diagnostic>".
std::vector<std::uint32_t> compile_spirv(Compiler& compiler, std::string_view source, bool perf_opt);

// compile_spirv, then a shader module and a compute pipeline whose set-0
// layout and push range come from the SPIR-V's own declarations. Vulkan
// failures are fatal and name their step.
std::shared_ptr<gpu::ComputePipeline> compile_with(Compiler& compiler, const std::shared_ptr<gpu::Device>& device,
                                                   std::string_view source, bool perf_opt);

// make_compiler, compile_with, drop_compiler.
std::shared_ptr<gpu::ComputePipeline> compile_source(const std::shared_ptr<gpu::Device>& device,
                                                     std::string_view source, bool perf_opt);

}  // namespace kelvo_render::pipelines
