/*
 * Builds pipeline layouts from the descriptor bindings that shader reflection reports, pairs host
 * vertex fields with a vertex shader's inputs, and creates graphics pipelines for dynamic
 * rendering. PipelineLayout::create reads every stage's bindings twice: once to find the highest
 * set index, then once per set to merge them. It creates the set layouts in index order, so
 * position i of the handle array is set i. GraphicsPipeline::create can take the VertexInput that
 * match_vertex_input returns. It keeps the layout and the shader modules alive, and its destructor
 * gets the device from the first module.
 */
#include "platform/gpu/graphics.hpp"

#include <algorithm>

namespace gpu {

Result<std::shared_ptr<PipelineLayout>> PipelineLayout::create(std::shared_ptr<Device> device,
                                                               std::span<const ShaderStage> stages,
                                                               VkShaderStageFlags push_stages, uint32_t push_size) {
  auto p = std::make_shared<PipelineLayout>();
  // sets ends as the highest set index plus one: bindings in sets 0 and 2 give 3, and set 1 still
  // gets a layout with no bindings from the loop below.
  uint32_t sets = 0;
  for (const ShaderStage& s : stages)
    for (const ReflectedBinding& b : s.module->reflection().bindings) sets = std::max(sets, b.set + 1);
  for (uint32_t set = 0; set < sets; ++set) {
    std::vector<VkDescriptorSetLayoutBinding> bindings;
    for (const ShaderStage& s : stages) {
      for (const ReflectedBinding& b : s.module->reflection().bindings) {
        if (b.set != set) continue;
        // A reflected count of 0 becomes 1, and the comparison below uses this adjusted count.
        const uint32_t count = std::max(1u, b.count);
        // bindings only holds the current set, so matching on the binding number alone is enough.
        auto same = std::find_if(bindings.begin(), bindings.end(),
                                 [&](const VkDescriptorSetLayoutBinding& e) { return e.binding == b.binding; });
        if (same == bindings.end()) {
          bindings.push_back({b.binding, b.type, count, static_cast<VkShaderStageFlags>(s.stage), nullptr});
        } else if (same->descriptorType == b.type && same->descriptorCount == count) {
          same->stageFlags |= s.stage;
        } else {
          // layout_ is still null here and at the early return below, so the destructor only
          // releases the set layouts made so far.
          return Error{"reflect SPIR-V", VK_ERROR_INITIALIZATION_FAILED,
                       "conflicting declarations of set " + std::to_string(set) + " binding " +
                           std::to_string(b.binding)};
        }
      }
    }
    auto l = DescriptorSetLayout::create(device, std::move(bindings));
    if (!l) return l.error();
    p->set_layouts_.push_back(std::move(l).value());
  }
  // Built after all sets exist, so the handle at index i is the layout of set i.
  std::vector<VkDescriptorSetLayout> handles;
  for (auto& l : p->set_layouts_) handles.push_back(l->handle());
  const VkPushConstantRange range{push_stages, 0, push_size};
  VkPipelineLayoutCreateInfo li{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  li.setLayoutCount = static_cast<uint32_t>(handles.size());
  li.pSetLayouts = handles.data();
  // With push_size 0 no range is declared, even though pPushConstantRanges still points at range.
  li.pushConstantRangeCount = push_size ? 1 : 0;
  li.pPushConstantRanges = &range;
  VkResult r = vkCreatePipelineLayout(device->handle(), &li, nullptr, &p->layout_);
  if (r != VK_SUCCESS) return Error{"create pipeline layout", r};
  p->device_ = std::move(device);
  // Reported as 0 when no range exists, so push_stages() agrees with the layout.
  p->push_stages_ = push_size ? push_stages : 0;
  p->push_size_ = push_size;
  return p;
}

PipelineLayout::~PipelineLayout() {
  if (layout_) vkDestroyPipelineLayout(device_->handle(), layout_, nullptr);
}

std::shared_ptr<DescriptorSetLayout> PipelineLayout::set_layout(uint32_t set) const {
  // Indices below set_count() always return a layout, including the empty ones for gaps; only
  // indices at or past it give nullptr.
  return set < set_layouts_.size() ? set_layouts_[set] : nullptr;
}

Result<VertexInput> match_vertex_input(const ShaderModule& vertex_shader, std::span<const VertexField> fields,
                                       uint32_t stride) {
  const std::vector<ReflectedInput>& inputs = vertex_shader.reflection().inputs;
  VertexInput out;
  // Every attribute below refers to this single binding 0.
  out.bindings.push_back({0, stride, VK_VERTEX_INPUT_RATE_VERTEX});
  // Location comes from the shader, format and offset from the field: input "uv" at location 2
  // with field {"uv", R32G32_SFLOAT, 12} gives attribute {2, 0, R32G32_SFLOAT, 12}.
  for (const ReflectedInput& in : inputs) {
    auto f = std::find_if(fields.begin(), fields.end(), [&](const VertexField& v) { return v.name == in.name; });
    if (f == fields.end())
      return Error{"match vertex input", VK_ERROR_INITIALIZATION_FAILED, "shader input '" + in.name + "' has no field"};
    out.attributes.push_back({in.location, 0, f->format, f->offset});
  }
  // A second pass rejects extra fields; a missing field is reported before an unused one, and
  // among duplicate names the first field wins.
  for (const VertexField& f : fields) {
    auto in = std::find_if(inputs.begin(), inputs.end(), [&](const ReflectedInput& i) { return i.name == f.name; });
    if (in == inputs.end())
      return Error{"match vertex input", VK_ERROR_INITIALIZATION_FAILED, "field '" + f.name + "' has no shader input"};
  }
  return out;
}

Result<std::shared_ptr<GraphicsPipeline>> GraphicsPipeline::create(
    std::shared_ptr<PipelineLayout> layout, std::span<const ShaderStage> stages, const GraphicsState& state,
    const VertexInput* vertex_input, const VkPipelineInputAssemblyStateCreateInfo* input_assembly) {
  auto p = std::make_shared<GraphicsPipeline>();
  std::vector<VkPipelineShaderStageCreateInfo> stage_info;
  for (const ShaderStage& s : stages) {
    VkPipelineShaderStageCreateInfo si{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    si.stage = s.stage;
    si.module = s.module->handle();
    si.pName = s.entry;
    stage_info.push_back(si);
    // Holding the modules keeps their handles valid; the destructor also reads the device from the
    // first one.
    p->modules_.push_back(s.module);
  }

  // Chained through pNext below; the format pointer refers into state, which only has to outlive
  // this call.
  VkPipelineRenderingCreateInfo rendering{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
  rendering.colorAttachmentCount = static_cast<uint32_t>(state.color_formats.size());
  rendering.pColorAttachmentFormats = state.color_formats.data();
  rendering.depthAttachmentFormat = state.depth_format;
  rendering.stencilAttachmentFormat = VK_FORMAT_UNDEFINED;

  VkPipelineVertexInputStateCreateInfo vi{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  // Without vertex input, vi is never used and the create info gets a null vertex input state.
  if (vertex_input) {
    vi.vertexBindingDescriptionCount = static_cast<uint32_t>(vertex_input->bindings.size());
    vi.pVertexBindingDescriptions = vertex_input->bindings.data();
    vi.vertexAttributeDescriptionCount = static_cast<uint32_t>(vertex_input->attributes.size());
    vi.pVertexAttributeDescriptions = vertex_input->attributes.data();
  }

  // Exactly one viewport and one scissor; when the viewport is dynamic, its value here is not
  // used, but the count still applies.
  VkPipelineViewportStateCreateInfo vp{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  vp.viewportCount = 1;
  vp.pViewports = &state.viewport;
  vp.scissorCount = 1;
  vp.pScissors = &state.scissor;

  VkPipelineMultisampleStateCreateInfo ms{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;

  // Unset blend-state fields stay zero, so the logic op is off and the blend constants are 0.
  VkPipelineColorBlendStateCreateInfo blend{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  blend.attachmentCount = static_cast<uint32_t>(state.blend_attachments.size());
  blend.pAttachments = state.blend_attachments.data();

  // dyn points at this local, so it must live until vkCreateGraphicsPipelines returns; when not
  // dynamic, dyn is passed with zero states.
  const VkDynamicState dynamic_viewport = VK_DYNAMIC_STATE_VIEWPORT;
  VkPipelineDynamicStateCreateInfo dyn{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
  if (state.dynamic_viewport) {
    dyn.dynamicStateCount = 1;
    dyn.pDynamicStates = &dynamic_viewport;
  }

  VkGraphicsPipelineCreateInfo ci{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
  ci.pNext = &rendering;
  ci.stageCount = static_cast<uint32_t>(stage_info.size());
  ci.pStages = stage_info.data();
  ci.pVertexInputState = vertex_input ? &vi : nullptr;
  ci.pInputAssemblyState = input_assembly;
  ci.pViewportState = &vp;
  ci.pRasterizationState = &state.rasterization;
  ci.pMultisampleState = &ms;
  ci.pDepthStencilState = &state.depth_stencil;
  ci.pColorBlendState = &blend;
  ci.pDynamicState = &dyn;
  ci.layout = layout->handle();
  // The device comes from the first shader module, not from the layout; an empty stage list is
  // rejected only after all the structs are filled.
  const VkDevice device = stages.empty() ? VK_NULL_HANDLE : stages.front().module->device()->handle();
  if (!device) return Error{"create graphics pipeline", VK_ERROR_INITIALIZATION_FAILED, "no shader stages"};
  VkResult r = vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &ci, nullptr, &p->pipeline_);
  if (r != VK_SUCCESS) {
    // Cleared so the destructor never destroys a handle left by a failed call.
    p->pipeline_ = VK_NULL_HANDLE;
    return Error{"create graphics pipeline", r};
  }
  p->layout_ = std::move(layout);
  return p;
}

GraphicsPipeline::~GraphicsPipeline() {
  // Destroys only a pipeline that was created, using the device of a module gathered during
  // create.
  if (pipeline_ && !modules_.empty()) vkDestroyPipeline(modules_.front()->device()->handle(), pipeline_, nullptr);
}

}  // namespace gpu
