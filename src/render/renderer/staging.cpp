/*
 * Implements the Stager's construction, its region-copy update and GLSL-to-SPIR-V compilation. A
 * Stager pairs a device with a staging arena made from that same device. update_regions writes the
 * words into the arena and records one copy of the given regions. ShaderSource::module compiles
 * the source and wraps the SPIR-V words in a module, and any failure is fatal.
 */
#include "render/renderer/staging.hpp"

#include <shaderc/shaderc.hpp>

#include <vector>

namespace kelvo_render {

Stager Stager::create(std::shared_ptr<gpu::Device> device) {
  Stager s;
  // The arena is built from `device` before the pointer is moved into the stager on the next line;
  // swapping the two lines would hand the arena an empty pointer.
  s.staging_ = gpu::BufferArena::staging(device);
  s.device_ = std::move(device);
  return s;
}

void Stager::update_regions(gpu::CommandBuffer& cmd, const gpu::Subbuffer<std::uint32_t>& dst,
                            std::span<const std::uint32_t> data, std::span<const VkBufferCopy> regions) const {
  if (data.empty() || regions.empty()) return;
  gpu::Subbuffer<std::uint32_t> src = std::move(staging_->upload<std::uint32_t>(data)).value_or_fatal();
  cmd.copy_buffer(src.bytes(), dst.bytes(), regions);
}

std::shared_ptr<gpu::ShaderModule> ShaderSource::module(const std::shared_ptr<gpu::Device>& device) const {
  shaderc::Compiler compiler;
  if (!compiler.IsValid()) kelvo::fatal("shaderc compile", "compiler could not be created");
  shaderc::CompileOptions options;
  options.SetTargetEnvironment(shaderc_target_env_vulkan, shaderc_env_version_vulkan_1_2);
  shaderc::SpvCompilationResult result =
      compiler.CompileGlslToSpv(src, kind, label.c_str(), "main", options);
  if (result.GetCompilationStatus() != shaderc_compilation_status_success)
    kelvo::fatal("shaderc compile", result.GetErrorMessage());
  // The compile result is a sequence of 32-bit SPIR-V words, copied into the vector that the
  // module creator takes.
  std::vector<std::uint32_t> words(result.cbegin(), result.cend());
  return std::move(gpu::ShaderModule::create(device, words)).value_or_fatal();
}

}  // namespace kelvo_render
