/*
 * Wraps shaderc compiler objects so that every creation and release runs under SHADERC_INIT, while
 * compiling takes no lock. On its first call, make_compiler also creates a compiler that is never
 * freed. compile_spirv turns source into SPIR-V, compile_with adds a module and pipeline, and
 * compile_source runs the whole create, compile, release sequence for one-off compiles.
 */
#include "render/renderer/shader_compile.hpp"

#include <mutex>
#include <string>

#include "platform/fatal.hpp"

namespace kelvo_render::pipelines {
namespace {

// Guards only the creation and release of compiler objects: shaderc's
// process-wide set-up and tear-down behind them is not thread-safe.
std::mutex SHADERC_INIT;

}  // namespace

// The held compiler is released under the lock before the other's is taken over. Self-assignment
// is skipped, since it would release the very compiler about to be moved in.
Compiler& Compiler::operator=(Compiler&& other) noexcept {
  if (this != &other) {
    release();
    compiler_ = std::move(other.compiler_);
  }
  return *this;
}

Compiler::~Compiler() { release(); }

void Compiler::release() {
  // An empty or moved-from compiler returns without taking the lock.
  if (!compiler_) return;
  std::lock_guard lock(SHADERC_INIT);
  compiler_.reset();
}

Compiler make_compiler() {
  std::lock_guard lock(SHADERC_INIT);
  // Created inside the lock, never released: from here on at least one
  // compiler exists, whatever the others do.
  static shaderc::Compiler* const KEEPALIVE = new shaderc::Compiler();
  if (!KEEPALIVE->IsValid()) kelvo::fatal("create shaderc compiler");
  auto compiler = std::make_unique<shaderc::Compiler>();
  if (!compiler->IsValid()) kelvo::fatal("create shaderc compiler");
  return Compiler(std::move(compiler));
}

// Taking the compiler by value ends its life at the end of this call, so its destructor releases
// it under the lock.
void drop_compiler(Compiler compiler) { (void)compiler; }

std::vector<std::uint32_t> compile_spirv(Compiler& compiler, std::string_view source, bool perf_opt) {
  shaderc::CompileOptions options;
  options.SetTargetEnvironment(shaderc_target_env_vulkan, shaderc_env_version_vulkan_1_2);
  // Without perf_opt, no optimisation level is set and shaderc's default applies.
  if (perf_opt) options.SetOptimizationLevel(shaderc_optimization_level_performance);
  const shaderc::SpvCompilationResult result = compiler.get().CompileGlslToSpv(
      source.data(), source.size(), shaderc_compute_shader, "pass.comp", "main", options);
  if (result.GetCompilationStatus() != shaderc_compilation_status_success) {
    kelvo::fatal("shaderc compile", result.GetErrorMessage());
  }
  return {result.cbegin(), result.cend()};
}

std::shared_ptr<gpu::ComputePipeline> compile_with(Compiler& compiler, const std::shared_ptr<gpu::Device>& device,
                                                   std::string_view source, bool perf_opt) {
  const std::vector<std::uint32_t> words = compile_spirv(compiler, source, perf_opt);
  // value_or_fatal ends the process on failure, so a returned pipeline is always usable.
  auto module = std::move(gpu::ShaderModule::create(device, words)).value_or_fatal();
  return std::move(gpu::ComputePipeline::create(std::move(module))).value_or_fatal();
}

std::shared_ptr<gpu::ComputePipeline> compile_source(const std::shared_ptr<gpu::Device>& device,
                                                     std::string_view source, bool perf_opt) {
  Compiler compiler = make_compiler();
  auto pipeline = compile_with(compiler, device, source, perf_opt);
  drop_compiler(std::move(compiler));
  return pipeline;
}

}  // namespace kelvo_render::pipelines
