// Shader modules from SPIR-V and compute pipelines whose descriptor set
// layouts and push-constant range come from reflecting the SPIR-V.
#pragma once

#include <vulkan/vulkan.h>

#include <memory>
#include <span>
#include <vector>

#include "platform/gpu/descriptor.hpp"
#include "platform/gpu/spirv_reflect.hpp"

namespace gpu {

class ShaderModule {
 public:
  // Reflects the words first: words that are not SPIR-V fail with
  // "reflect SPIR-V" (VK_ERROR_INITIALIZATION_FAILED, reflection's message).
  static Result<std::shared_ptr<ShaderModule>> create(std::shared_ptr<Device> device,
                                                      std::span<const uint32_t> spirv);
  ~ShaderModule();
  VkShaderModule handle() const { return module_; }
  const ShaderReflection& reflection() const { return reflection_; }
  const std::shared_ptr<Device>& device() const { return device_; }

 private:
  std::shared_ptr<Device> device_;
  VkShaderModule module_ = VK_NULL_HANDLE;
  ShaderReflection reflection_;
};

class ComputePipeline {
 public:
  // One set layout per set index 0..max declared (empty layouts fill gaps);
  // every binding visible to the compute stage; a push-constant range
  // [0, push_constant_size) when the shader declares a push block.
  static Result<std::shared_ptr<ComputePipeline>> create(std::shared_ptr<ShaderModule> shader,
                                                         const VkSpecializationInfo* specialization = nullptr,
                                                         const char* entry = "main");
  ~ComputePipeline();
  VkPipeline handle() const { return pipeline_; }
  VkPipelineLayout layout() const { return layout_; }
  // nullptr when the shader declares no set of that index.
  std::shared_ptr<DescriptorSetLayout> set_layout(uint32_t set) const;
  size_t set_count() const { return set_layouts_.size(); }
  uint32_t push_constant_size() const { return push_size_; }
  std::array<uint32_t, 3> local_size() const { return shader_->reflection().local_size; }
  const std::shared_ptr<ShaderModule>& shader() const { return shader_; }

 private:
  std::shared_ptr<ShaderModule> shader_;
  std::vector<std::shared_ptr<DescriptorSetLayout>> set_layouts_;
  VkPipelineLayout layout_ = VK_NULL_HANDLE;
  VkPipeline pipeline_ = VK_NULL_HANDLE;
  uint32_t push_size_ = 0;
};

}  // namespace gpu
