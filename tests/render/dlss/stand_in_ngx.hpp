// A stand-in for the vendor's NGX run time, handed to the renderer through
// the NgxRuntime resource: it reports an optimal render size per preset,
// "evaluates" by a plain compute upscale of the colour input into the output
// image (after checking that every guide is bound, sized and in GENERAL
// layout), can be told to fail at any named entry point, and logs the calls
// in order.
#pragma once

#include <vulkan/vulkan.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/ngx/ngx.hpp"
#include "render/render_fixture.hpp"

namespace dlss_test {

struct FakeHandle {
  bool rr = false;
  std::uint32_t rw = 0, rh = 0, tw = 0, th = 0;
};

inline const char* kUpscale = R"(#version 450
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0, FMT) uniform readonly image2D src;
layout(set = 0, binding = 1, FMT) uniform writeonly image2D dst;
layout(push_constant) uniform Pc { ivec2 src_size; ivec2 dst_size; };
void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  if (p.x >= dst_size.x || p.y >= dst_size.y) return;
  ivec2 q = min(p * src_size / dst_size, src_size - 1);
  imageStore(dst, p, imageLoad(src, q));
}
)";

class StandInNgx : public ngx::Api {
 public:
  explicit StandInNgx(std::shared_ptr<gpu::Device> device) : device_(std::move(device)) {
    auto compile = [&](const char* fmt) {
      std::string src = kUpscale;
      src.replace(src.find("FMT"), 3, fmt);
      src.replace(src.find("FMT"), 3, fmt);
      return render_test::compute_pipeline(device_, src);
    };
    sr_pipe_ = compile("rgba8");
    rr_pipe_ = compile("rgba16f");
    VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 8};
    VkDescriptorPoolCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    info.maxSets = 4;
    info.poolSizeCount = 1;
    info.pPoolSizes = &size;
    vkCreateDescriptorPool(device_->handle(), &info, nullptr, &pool_);
  }
  ~StandInNgx() override {
    device_->wait_idle();
    vkDestroyDescriptorPool(device_->handle(), pool_, nullptr);
  }

  // Scale per preset (perf-quality value): DLAA 1, quality 2/3, balanced
  // 0.58, performance 1/2, ultra performance 1/3; overridable.
  std::map<ngx::PerfQuality, float> scale{{ngx::PerfQuality::Dlaa, 1.0f},
                                          {ngx::PerfQuality::MaxQuality, 2.0f / 3.0f},
                                          {ngx::PerfQuality::Balanced, 0.58f},
                                          {ngx::PerfQuality::MaxPerf, 0.5f},
                                          {ngx::PerfQuality::UltraPerformance, 1.0f / 3.0f}};
  std::set<std::string> fail_at;      // entry points that return Fail
  std::vector<std::string> log;       // entry points called, in order
  std::vector<std::string> problems;  // what an evaluation found wrong
  std::map<std::string, std::uint32_t> hints;
  ngx::SrCreateParams last_sr_create;
  ngx::RrCreateParams last_rr_create;
  ngx::SrEvalParams last_sr_eval;
  ngx::RrEvalParams last_rr_eval;
  ngx::InitInfo last_init;
  int live_params = 0, live_handles = 0, inits = 0;

  ngx::Result init(const ngx::InitInfo& info) override {
    if (auto r = enter("init")) return *r;
    last_init = info;
    if (!info.get_device_proc || !info.get_instance_proc || info.device != device_->handle())
      problems.push_back("init: loader entry points or device missing");
    ++inits;
    return ngx::Result::Success;
  }
  ngx::Result get_capability_parameters(ngx::Parameters** out) override {
    if (auto r = enter("get_capability_parameters")) return *r;
    *out = reinterpret_cast<ngx::Parameters*>(&params_token_);
    ++live_params;
    return ngx::Result::Success;
  }
  ngx::Result set_ui(ngx::Parameters*, std::string_view name, std::uint32_t value) override {
    hints[std::string(name)] = value;
    return ngx::Result::Success;
  }
  ngx::Result get_i(ngx::Parameters*, std::string_view, std::int32_t* out) override {
    *out = 0x2a;
    return ngx::Result::Success;
  }
  ngx::Result get_optimal_settings(ngx::Parameters*, std::uint32_t tw, std::uint32_t th, ngx::PerfQuality q,
                                   ngx::OptimalSettings* out) override {
    if (auto r = enter("get_optimal_settings")) return *r;
    const float s = scale.count(q) ? scale[q] : 0.0f;
    out->render_w = static_cast<std::uint32_t>(tw * s + 0.5f);
    out->render_h = static_cast<std::uint32_t>(th * s + 0.5f);
    return ngx::Result::Success;
  }
  ngx::Result create_dlss(VkCommandBuffer cmd, std::uint32_t, std::uint32_t, ngx::Handle** out, ngx::Parameters*,
                          const ngx::SrCreateParams& c) override {
    if (auto r = enter("create_dlss")) return *r;
    if (!cmd) problems.push_back("create_dlss: no command buffer");
    last_sr_create = c;
    return make_handle(out, {false, c.in_width, c.in_height, c.target_width, c.target_height});
  }
  ngx::Result create_dlssd(VkDevice, VkCommandBuffer cmd, std::uint32_t, std::uint32_t, ngx::Handle** out,
                           ngx::Parameters*, const ngx::RrCreateParams& c) override {
    if (auto r = enter("create_dlssd")) return *r;
    if (!cmd) problems.push_back("create_dlssd: no command buffer");
    last_rr_create = c;
    return make_handle(out, {true, c.in_width, c.in_height, c.target_width, c.target_height});
  }
  ngx::Result evaluate_dlss(VkCommandBuffer cmd, ngx::Handle* h, ngx::Parameters*,
                            const ngx::SrEvalParams& e) override {
    last_sr_eval = e;
    if (auto r = enter("evaluate_dlss")) return *r;
    const FakeHandle& f = *reinterpret_cast<FakeHandle*>(h);
    check("color", e.color, f.rw, f.rh, VK_FORMAT_R8G8B8A8_UNORM);
    check("depth", e.depth, f.rw, f.rh, VK_FORMAT_R32_SFLOAT);
    check("motion", e.motion, f.rw, f.rh, VK_FORMAT_R16G16_SFLOAT);
    check("output", e.output, f.tw, f.th, VK_FORMAT_R8G8B8A8_UNORM);
    if (!e.output.read_write) problems.push_back("output not read-write");
    record_upscale(cmd, sr_pipe_, e.color, e.output);
    return ngx::Result::Success;
  }
  ngx::Result evaluate_dlssd(VkCommandBuffer cmd, ngx::Handle* h, ngx::Parameters*,
                             const ngx::RrEvalParams& e) override {
    last_rr_eval = e;
    if (auto r = enter("evaluate_dlssd")) return *r;
    const FakeHandle& f = *reinterpret_cast<FakeHandle*>(h);
    check("color", e.color, f.rw, f.rh, VK_FORMAT_R16G16B16A16_SFLOAT);
    check("depth", e.depth, f.rw, f.rh, VK_FORMAT_R32_SFLOAT);
    check("motion", e.motion, f.rw, f.rh, VK_FORMAT_R16G16_SFLOAT);
    check("normal", e.normals, f.rw, f.rh, VK_FORMAT_R16G16B16A16_SFLOAT);
    check("albedo", e.diffuse_albedo, f.rw, f.rh, VK_FORMAT_R32G32B32A32_SFLOAT);
    check("spec", e.specular_albedo, f.rw, f.rh, VK_FORMAT_R16G16B16A16_SFLOAT);
    check("output", e.output, f.tw, f.th, VK_FORMAT_R16G16B16A16_SFLOAT);
    if (e.exposure) check("exposure", *e.exposure, 1, 1, VK_FORMAT_R32_SFLOAT);
    record_upscale(cmd, rr_pipe_, e.color, e.output);
    return ngx::Result::Success;
  }
  ngx::Result release_feature(ngx::Handle* h) override {
    log.push_back("release_feature");
    delete reinterpret_cast<FakeHandle*>(h);
    --live_handles;
    return ngx::Result::Success;
  }
  ngx::Result destroy_parameters(ngx::Parameters*) override {
    log.push_back("destroy_parameters");
    --live_params;
    return ngx::Result::Success;
  }
  ngx::Result shutdown(VkDevice) override {
    log.push_back("shutdown");
    --inits;
    return ngx::Result::Success;
  }

  // The calls since the last clear, joined by spaces.
  std::string calls() const {
    std::string s;
    for (const std::string& c : log) s += (s.empty() ? "" : " ") + c;
    return s;
  }

 private:
  std::optional<ngx::Result> enter(const std::string& name) {
    log.push_back(name);
    if (fail_at.count(name)) return ngx::Result::Fail;
    return std::nullopt;
  }
  ngx::Result make_handle(ngx::Handle** out, FakeHandle f) {
    *out = reinterpret_cast<ngx::Handle*>(new FakeHandle(f));
    ++live_handles;
    return ngx::Result::Success;
  }
  void check(const char* name, const ngx::Resource& r, std::uint32_t w, std::uint32_t h, VkFormat format) {
    const std::string n = name;
    if (!r.view || !r.image) problems.push_back(n + ": not bound");
    if (r.width != w || r.height != h)
      problems.push_back(n + ": " + std::to_string(r.width) + "x" + std::to_string(r.height) + " expected " +
                         std::to_string(w) + "x" + std::to_string(h));
    if (r.format != format) problems.push_back(n + ": format " + std::to_string(r.format));
    if (r.layout != VK_IMAGE_LAYOUT_GENERAL) problems.push_back(n + ": layout " + std::to_string(r.layout));
  }
  void record_upscale(VkCommandBuffer cmd, const std::shared_ptr<gpu::ComputePipeline>& pipe, const ngx::Resource& src,
                      const ngx::Resource& dst) {
    // Each evaluation was waited for before the next one starts.
    vkResetDescriptorPool(device_->handle(), pool_, 0);
    VkDescriptorSetLayout layout = pipe->set_layout(0)->handle();
    VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    ai.descriptorPool = pool_;
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    vkAllocateDescriptorSets(device_->handle(), &ai, &set);
    VkDescriptorImageInfo infos[2] = {{VK_NULL_HANDLE, src.view, VK_IMAGE_LAYOUT_GENERAL},
                                      {VK_NULL_HANDLE, dst.view, VK_IMAGE_LAYOUT_GENERAL}};
    VkWriteDescriptorSet writes[2]{};
    for (int i = 0; i < 2; ++i) {
      writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
      writes[i].dstSet = set;
      writes[i].dstBinding = static_cast<std::uint32_t>(i);
      writes[i].descriptorCount = 1;
      writes[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
      writes[i].pImageInfo = &infos[i];
    }
    vkUpdateDescriptorSets(device_->handle(), 2, writes, 0, nullptr);
    const std::int32_t pc[4] = {static_cast<std::int32_t>(src.width), static_cast<std::int32_t>(src.height),
                                static_cast<std::int32_t>(dst.width), static_cast<std::int32_t>(dst.height)};
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipe->handle());
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipe->layout(), 0, 1, &set, 0, nullptr);
    vkCmdPushConstants(cmd, pipe->layout(), VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof pc, pc);
    vkCmdDispatch(cmd, (dst.width + 7) / 8, (dst.height + 7) / 8, 1);
  }

  std::shared_ptr<gpu::Device> device_;
  std::shared_ptr<gpu::ComputePipeline> sr_pipe_, rr_pipe_;
  VkDescriptorPool pool_ = VK_NULL_HANDLE;
  int params_token_ = 0;
};

}  // namespace dlss_test
