/*
 * Creates Vulkan shader modules and compute pipelines from SPIR-V words. ShaderModule::create
 * reflects the words before creating the module, then keeps the reflection and a device reference.
 * ComputePipeline::create reads that reflection to build one descriptor set layout per set index,
 * then a pipeline layout with an optional push-constant range, then the pipeline. It holds the
 * shader, and through it the device, so its destructor can release the pipeline and its layout.
 */
#include "platform/gpu/pipeline.hpp"

#include <algorithm>

namespace gpu {

Result<std::shared_ptr<ShaderModule>> ShaderModule::create(std::shared_ptr<Device> device,
                                                           std::span<const uint32_t> spirv) {
  std::string err;
  auto refl = reflect_spirv(spirv, &err);
  // Reflection runs before any Vulkan call, so words it rejects create nothing.
  if (!refl) return Error{"reflect SPIR-V", VK_ERROR_INITIALIZATION_FAILED, err};
  auto m = std::make_shared<ShaderModule>();
  VkShaderModuleCreateInfo ci{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  ci.codeSize = spirv.size_bytes();
  ci.pCode = spirv.data();
  VkResult r = vkCreateShaderModule(device->handle(), &ci, nullptr, &m->module_);
  if (r != VK_SUCCESS) return Error{"create shader module", r};
  m->device_ = std::move(device);
  m->reflection_ = std::move(*refl);
  return m;
}

ShaderModule::~ShaderModule() {
  if (module_) vkDestroyShaderModule(device_->handle(), module_, nullptr);
}

Result<std::shared_ptr<ComputePipeline>> ComputePipeline::create(std::shared_ptr<ShaderModule> shader,
                                                                 const VkSpecializationInfo* specialization,
                                                                 const char* entry) {
  auto p = std::make_shared<ComputePipeline>();
  const auto& device = shader->device();
  const auto& refl = shader->reflection();
  uint32_t sets = 0;
  // The set count is one past the highest set used: bindings in sets 0 and 2 give 3, and set 1
  // gets a layout with no bindings.
  for (auto& b : refl.bindings) sets = std::max(sets, b.set + 1);
  for (uint32_t s = 0; s < sets; ++s) {
    std::vector<VkDescriptorSetLayoutBinding> bindings;
    for (auto& b : refl.bindings) {
      if (b.set != s) continue;
      bool dup = false;
      // Reflection already merges identical aliases, so two entries with one binding number here
      // differ in type or count, which a single layout binding cannot express.
      for (auto& e : bindings) dup |= e.binding == b.binding;
      if (dup) return Error{"reflect SPIR-V", VK_ERROR_INITIALIZATION_FAILED,
                            "conflicting declarations of set " + std::to_string(s) + " binding " +
                                std::to_string(b.binding)};
      // Runtime arrays (count 0) get one descriptor.
      bindings.push_back({b.binding, b.type, std::max(1u, b.count), VK_SHADER_STAGE_COMPUTE_BIT, nullptr});
    }
    auto l = DescriptorSetLayout::create(device, std::move(bindings));
    if (!l) return l.error();
    // Layouts are pushed in set order, so an index into set_layouts_ is the set number.
    p->set_layouts_.push_back(std::move(l).value());
  }
  p->push_size_ = refl.push_constant_size;
  std::vector<VkDescriptorSetLayout> handles;
  for (auto& l : p->set_layouts_) handles.push_back(l->handle());
  VkPushConstantRange range{VK_SHADER_STAGE_COMPUTE_BIT, 0, p->push_size_};
  VkPipelineLayoutCreateInfo li{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  li.setLayoutCount = static_cast<uint32_t>(handles.size());
  li.pSetLayouts = handles.data();
  // With no push block the count is 0 and the range pointer is not read.
  li.pushConstantRangeCount = p->push_size_ ? 1 : 0;
  li.pPushConstantRanges = &range;
  // Stored before the layout is created so that, if pipeline creation fails below, the destructor
  // still reaches the device and destroys the layout.
  p->shader_ = shader;
  VkResult r = vkCreatePipelineLayout(device->handle(), &li, nullptr, &p->layout_);
  if (r != VK_SUCCESS) return Error{"create pipeline layout", r};
  VkComputePipelineCreateInfo ci{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
  ci.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
  ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  ci.stage.module = shader->handle();
  ci.stage.pName = entry;
  ci.stage.pSpecializationInfo = specialization;
  ci.layout = p->layout_;
  r = vkCreateComputePipelines(device->handle(), VK_NULL_HANDLE, 1, &ci, nullptr, &p->pipeline_);
  if (r != VK_SUCCESS) {
    // Cleared so the destructor never destroys a handle left by a failed call.
    p->pipeline_ = VK_NULL_HANDLE;
    return Error{"create compute pipeline", r};
  }
  return p;
}

ComputePipeline::~ComputePipeline() {
  // A null shader means create stopped before any pipeline layout was made, so there is nothing to
  // destroy.
  if (!shader_) return;
  VkDevice d = shader_->device()->handle();
  if (pipeline_) vkDestroyPipeline(d, pipeline_, nullptr);
  if (layout_) vkDestroyPipelineLayout(d, layout_, nullptr);
}

std::shared_ptr<DescriptorSetLayout> ComputePipeline::set_layout(uint32_t set) const {
  return set < set_layouts_.size() ? set_layouts_[set] : nullptr;
}

}  // namespace gpu
