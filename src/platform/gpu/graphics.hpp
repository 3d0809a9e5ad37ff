// Graphics pipelines for dynamic rendering (no render pass objects): a
// pipeline layout merged from the reflected bindings of several shader stages
// with one push-constant range, the fixed-function state as plain Vulkan
// structs, and the pipeline itself, with or without vertex input (mesh-shader
// pipelines have none). Vertex attributes can be matched to a vertex shader's
// inputs by name. Created on any thread; used by CommandBuffer's draw calls.
#pragma once

#include <vulkan/vulkan.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/gpu/pipeline.hpp"

namespace gpu {

struct ShaderStage {
  VkShaderStageFlagBits stage = VK_SHADER_STAGE_VERTEX_BIT;
  std::shared_ptr<ShaderModule> module;
  const char* entry = "main";
};

class PipelineLayout {
 public:
  // One set layout per set index 0..max declared by any stage (empty layouts
  // fill gaps); a binding declared by several stages is one binding visible
  // to all of them (declarations that disagree in type or count fail with
  // "reflect SPIR-V"). One push range [0, push_size) for `push_stages`, none
  // when push_size is 0.
  static Result<std::shared_ptr<PipelineLayout>> create(std::shared_ptr<Device> device,
                                                        std::span<const ShaderStage> stages,
                                                        VkShaderStageFlags push_stages, uint32_t push_size);
  ~PipelineLayout();
  VkPipelineLayout handle() const { return layout_; }
  // nullptr when no stage declares a set of that index.
  std::shared_ptr<DescriptorSetLayout> set_layout(uint32_t set) const;
  size_t set_count() const { return set_layouts_.size(); }
  VkShaderStageFlags push_stages() const { return push_stages_; }
  uint32_t push_size() const { return push_size_; }

 private:
  std::shared_ptr<Device> device_;
  std::vector<std::shared_ptr<DescriptorSetLayout>> set_layouts_;
  VkPipelineLayout layout_ = VK_NULL_HANDLE;
  VkShaderStageFlags push_stages_ = 0;
  uint32_t push_size_ = 0;
};

// Fixed-function state of a pipeline that draws with dynamic rendering. The
// viewport is dynamic state when `dynamic_viewport` is set (then `viewport`
// only counts as one viewport); the scissor is static.
struct GraphicsState {
  std::vector<VkFormat> color_formats;
  VkFormat depth_format = VK_FORMAT_UNDEFINED;
  VkPipelineDepthStencilStateCreateInfo depth_stencil{VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
  VkPipelineRasterizationStateCreateInfo rasterization{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  std::vector<VkPipelineColorBlendAttachmentState> blend_attachments;  // one per colour format
  VkViewport viewport{};
  VkRect2D scissor{};
  bool dynamic_viewport = true;
};

struct VertexInput {
  std::vector<VkVertexInputBindingDescription> bindings;
  std::vector<VkVertexInputAttributeDescription> attributes;
};

// One attribute of a host vertex record, named as the shader names its input.
struct VertexField {
  std::string name;
  VkFormat format;
  uint32_t offset;
};

// Binding 0 with `stride` at per-vertex rate, and one attribute per shader
// input, each placed at the location the shader gives the input of that name.
// A shader input without a field, or a field without a shader input, fails
// with "match vertex input" (VK_ERROR_INITIALIZATION_FAILED, the name).
Result<VertexInput> match_vertex_input(const ShaderModule& vertex_shader, std::span<const VertexField> fields,
                                       uint32_t stride);

class GraphicsPipeline {
 public:
  // `vertex_input` and `input_assembly` are null for mesh-shader pipelines.
  // One sample; no logic op, blend constants 0.
  static Result<std::shared_ptr<GraphicsPipeline>> create(std::shared_ptr<PipelineLayout> layout,
                                                          std::span<const ShaderStage> stages,
                                                          const GraphicsState& state,
                                                          const VertexInput* vertex_input,
                                                          const VkPipelineInputAssemblyStateCreateInfo* input_assembly);
  ~GraphicsPipeline();
  VkPipeline handle() const { return pipeline_; }
  const std::shared_ptr<PipelineLayout>& layout() const { return layout_; }

 private:
  std::shared_ptr<PipelineLayout> layout_;
  std::vector<std::shared_ptr<ShaderModule>> modules_;
  VkPipeline pipeline_ = VK_NULL_HANDLE;
};

}  // namespace gpu
