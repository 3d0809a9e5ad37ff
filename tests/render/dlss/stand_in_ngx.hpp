// A stand-in for the vendor's NGX run time, handed to the renderer through
// the NgxRuntime resource: it reports an optimal render size per preset,
// "evaluates" by a plain compute upscale of the colour input into the output
// image (after checking that every guide is bound, sized and in GENERAL
// layout), can be told to fail at any named entry point, and logs the calls
// in order. A ray-reconstruction evaluation also reads texel (0, 0) of every
// image in every slot on the GPU, as the real upscaler's shaders would, so a
// test can tell which image came in which slot and what exposure it held.
#pragma once

#include <vulkan/vulkan.h>

#include <glm/glm.hpp>

#include <array>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/ngx/ngx.hpp"
#include "render/render_fixture.hpp"

namespace dlss_test {

// A created feature remembers its kind and its render size (rw, rh) and target size (tw, th).
// Evaluations check guides against the render size and the output against the target size. The
// handle given out is this object's address, and release_feature deletes it.
struct FakeHandle {
  bool rr = false;
  std::uint32_t rw = 0, rh = 0, tw = 0, th = 0;
};

// A nearest-neighbour copy in which FMT is replaced by an image format. Each thread reads source
// texel p × src / dst, clamped to the last texel; for 1280 → 1920, thread 1919 reads 1919 × 1280 /
// 1920 = 1279 by integer division. Threads past dst_size return, because the dispatch rounds up to
// whole 8×8 groups.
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

// Texel (0, 0) of each ray-reconstruction slot, in the order of kRrSlots.
inline const char* kProbe = R"(#version 450
layout(local_size_x = 1) in;
layout(set = 0, binding = 0, rgba16f) uniform readonly image2D colorImg;
layout(set = 0, binding = 1, r32f) uniform readonly image2D depthImg;
layout(set = 0, binding = 2, rg16f) uniform readonly image2D motionImg;
layout(set = 0, binding = 3, rgba16f) uniform readonly image2D normalImg;
layout(set = 0, binding = 4, rgba32f) uniform readonly image2D albedoImg;
layout(set = 0, binding = 5, rgba16f) uniform readonly image2D specImg;
layout(set = 0, binding = 6, std430) buffer Seen { vec4 seen[7]; };
#ifdef EXPOSURE
layout(set = 0, binding = 7) uniform sampler2D exposureTex;
#endif
void main() {
  const ivec2 p = ivec2(0);
  seen[0] = imageLoad(colorImg, p);
  seen[1] = imageLoad(depthImg, p);
  seen[2] = imageLoad(motionImg, p);
  seen[3] = imageLoad(normalImg, p);
  seen[4] = imageLoad(albedoImg, p);
  seen[5] = imageLoad(specImg, p);
#ifdef EXPOSURE
  seen[6] = texelFetch(exposureTex, p, 0);
#endif
}
)";
// Slot i here names seen[i] in kProbe, so the two orders must match.
inline constexpr std::array<const char*, 7> kRrSlots = {"color", "depth", "motion", "normal",
                                                         "albedo", "spec",  "exposure"};
// What a slot reads as before any evaluation wrote it.
inline constexpr float kUnread = -999.0f;

// Tests adjust scale and fail_at, then read log, problems, hints and the last_* copies. The live_*
// and inits counters rise on creation and fall on release, so zero at the end shows every object
// was released.
class StandInNgx : public ngx::Api {
 public:
  explicit StandInNgx(std::shared_ptr<gpu::Device> device) : device_(std::move(device)) {
    // Each find starts from the beginning, so the second call reaches the remaining FMT once the
    // first has been replaced.
    auto compile = [&](const char* fmt) {
      std::string src = kUpscale;
      src.replace(src.find("FMT"), 3, fmt);
      src.replace(src.find("FMT"), 3, fmt);
      return render_test::compute_pipeline(device_, src);
    };
    // The formats match what the evaluations check: rgba8 for the R8G8B8A8_UNORM SR output,
    // rgba16f for the R16G16B16A16_SFLOAT RR output.
    sr_pipe_ = compile("rgba8");
    rr_pipe_ = compile("rgba16f");
    std::string probe = kProbe;
    probe_pipe_ = render_test::compute_pipeline(device_, probe);
    // The define goes after the first line because the #version directive must come first in GLSL.
    probe.insert(probe.find('\n') + 1, "#define EXPOSURE\n");
    probe_exposure_pipe_ = render_test::compute_pipeline(device_, probe);
    seen_ = std::move(gpu::Subbuffer<glm::vec4>::create(device_, kRrSlots.size(), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                                                        gpu::MemoryUsage::Readback))
                .value_or_fatal();
    // Every slot starts at kUnread, so a slot never written can be recognised.
    forget_seen();
    // Default settings are enough, because the exposure is read with texelFetch, which ignores
    // filtering.
    VkSamplerCreateInfo sampler{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    vkCreateSampler(device_->handle(), &sampler, nullptr, &sampler_);
    // The RR path allocates a probe set (six images, one buffer, one sampler at most) and an
    // upscale set (two images), eight storage images in all. Since the pool is reset per
    // evaluation, these sizes cover it.
    const VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 16},
                                          {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 2},
                                          {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 2}};
    VkDescriptorPoolCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    info.maxSets = 4;
    info.poolSizeCount = 3;
    info.pPoolSizes = sizes;
    vkCreateDescriptorPool(device_->handle(), &info, nullptr, &pool_);
  }
  ~StandInNgx() override {
    // Waiting first ensures no recorded dispatch still uses the pool's sets or the sampler when
    // they are destroyed.
    device_->wait_idle();
    vkDestroyDescriptorPool(device_->handle(), pool_, nullptr);
    vkDestroySampler(device_->handle(), sampler_, nullptr);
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
  // Every set_ui name with its latest value. set_ui is neither logged nor subject to fail_at.
  std::map<std::string, std::uint32_t> hints;
  // Creates and init copy their arguments only after passing enter, so a failed call leaves the
  // previous copy. Evaluations copy theirs before enter, so even a failed evaluation can be
  // inspected.
  ngx::SrCreateParams last_sr_create;
  ngx::RrCreateParams last_rr_create;
  ngx::SrEvalParams last_sr_eval;
  ngx::RrEvalParams last_rr_eval;
  ngx::InitInfo last_init;
  // Parameter blocks handed out minus destroyed, features created minus released, successful inits
  // minus shutdowns.
  int live_params = 0, live_handles = 0, inits = 0;

  // A missing loader entry point or a foreign device is recorded in problems while init still
  // succeeds, so the test decides how to report it.
  ngx::Result init(const ngx::InitInfo& info) override {
    if (auto r = enter("init")) return *r;
    last_init = info;
    if (!info.get_device_proc || !info.get_instance_proc || info.device != device_->handle())
      problems.push_back("init: loader entry points or device missing");
    ++inits;
    return ngx::Result::Success;
  }
  // Every parameters pointer is the address of params_token_; the calls here never read through
  // it.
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
  // Every name gets the same fixed answer, and the call is never logged and never fails.
  ngx::Result get_i(ngx::Parameters*, std::string_view, std::int32_t* out) override {
    *out = 0x2a;
    return ngx::Result::Success;
  }
  // Render size is target × scale, rounded to nearest: 1920 × 2/3 = 1280, and 1080 × 0.58 = 626.4
  // → 626. A preset missing from scale yields 0×0.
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
  // The size, format and layout checks record problems without failing the call, and the upscale
  // is still recorded.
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
    // Resetting frees both sets of the previous evaluation, which must have finished by now; see
    // allocate_set.
    vkResetDescriptorPool(device_->handle(), pool_, 0);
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
    // The exposure is optional; when given, it must be a 1×1 single-channel float image.
    if (e.exposure) check("exposure", *e.exposure, 1, 1, VK_FORMAT_R32_SFLOAT);
    vkResetDescriptorPool(device_->handle(), pool_, 0);
    // The probe is recorded ahead of the upscale in the same command buffer. It reads only guides
    // and writes only seen_, so it does not disturb the upscale.
    record_probe(cmd, e);
    record_upscale(cmd, rr_pipe_, e.color, e.output);
    return ngx::Result::Success;
  }
  // Release, parameter destruction and shutdown are logged but never consult fail_at, so they
  // always succeed.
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

  // What the last ray-reconstruction evaluation read from texel (0, 0) of
  // each slot (kUnread for a slot it was not handed), once it has finished.
  std::map<std::string, glm::vec4> seen() const {
    // Index i of the buffer maps to kRrSlots[i], matching the order the probe writes seen.
    const std::vector<glm::vec4> v = seen_.read();
    std::map<std::string, glm::vec4> out;
    for (std::size_t i = 0; i < kRrSlots.size(); ++i) out[kRrSlots[i]] = v[i];
    return out;
  }
  // This also runs at the start of every probe recording. A failed or SR evaluation records no
  // probe, so it leaves the previous values.
  void forget_seen() { seen_.write(std::vector<glm::vec4>(kRrSlots.size(), glm::vec4(kUnread))); }

  // The calls since the last clear, joined by spaces.
  std::string calls() const {
    std::string s;
    for (const std::string& c : log) s += (s.empty() ? "" : " ") + c;
    return s;
  }

 private:
  // The name is logged before the failure check, so a failed call still appears in log.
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
  // Each mismatch is collected rather than stopping, so one evaluation reports every fault.
  // Formats and layouts are printed as their integer enum values.
  void check(const char* name, const ngx::Resource& r, std::uint32_t w, std::uint32_t h, VkFormat format) {
    const std::string n = name;
    if (!r.view || !r.image) problems.push_back(n + ": not bound");
    if (r.width != w || r.height != h)
      problems.push_back(n + ": " + std::to_string(r.width) + "x" + std::to_string(r.height) + " expected " +
                         std::to_string(w) + "x" + std::to_string(h));
    if (r.format != format) problems.push_back(n + ": format " + std::to_string(r.format));
    if (r.layout != VK_IMAGE_LAYOUT_GENERAL) problems.push_back(n + ": layout " + std::to_string(r.layout));
  }
  // A set for `pipe`'s set 0 from the pool (reset once per evaluation:
  // each evaluation was waited for before the next one starts).
  VkDescriptorSet allocate_set(const std::shared_ptr<gpu::ComputePipeline>& pipe) {
    VkDescriptorSetLayout layout = pipe->set_layout(0)->handle();
    VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    ai.descriptorPool = pool_;
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    vkAllocateDescriptorSets(device_->handle(), &ai, &set);
    return set;
  }
  // One descriptor at the given binding; the caller then fills in pImageInfo or pBufferInfo.
  static VkWriteDescriptorSet write_to(VkDescriptorSet set, std::uint32_t binding, VkDescriptorType type) {
    VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    w.dstSet = set;
    w.dstBinding = binding;
    w.descriptorCount = 1;
    w.descriptorType = type;
    return w;
  }
  void record_probe(VkCommandBuffer cmd, const ngx::RrEvalParams& e) {
    forget_seen();
    // Without an exposure, the pipeline lacks binding 7, so seen[6] keeps the kUnread that
    // forget_seen just wrote.
    const auto& pipe = e.exposure ? probe_exposure_pipe_ : probe_pipe_;
    const VkDescriptorSet set = allocate_set(pipe);
    const ngx::Resource* guides[] = {&e.color, &e.depth, &e.motion, &e.normals, &e.diffuse_albedo, &e.specular_albedo};
    // The array outlives the loop, because vkUpdateDescriptorSets reads these pointers only when
    // it is called.
    VkDescriptorImageInfo images[7]{};
    std::vector<VkWriteDescriptorSet> writes;
    for (std::uint32_t i = 0; i < 6; ++i) {
      // Storage images take no sampler; GENERAL matches the layout that check() requires of every
      // guide.
      images[i] = {VK_NULL_HANDLE, guides[i]->view, VK_IMAGE_LAYOUT_GENERAL};
      writes.push_back(write_to(set, i, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE));
      writes.back().pImageInfo = &images[i];
    }
    const VkDescriptorBufferInfo seen = seen_.info();
    writes.push_back(write_to(set, 6, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER));
    writes.back().pBufferInfo = &seen;
    if (e.exposure) {
      images[6] = {sampler_, e.exposure->view, VK_IMAGE_LAYOUT_GENERAL};
      writes.push_back(write_to(set, 7, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER));
      writes.back().pImageInfo = &images[6];
    }
    vkUpdateDescriptorSets(device_->handle(), static_cast<std::uint32_t>(writes.size()), writes.data(), 0, nullptr);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipe->handle());
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipe->layout(), 0, 1, &set, 0, nullptr);
    vkCmdDispatch(cmd, 1, 1, 1);
    // The barrier makes the shader's writes visible to host reads, but the host must still wait
    // for the submission before seen() reads them.
    VkMemoryBarrier to_host{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    to_host.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
    to_host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &to_host, 0,
                         nullptr, 0, nullptr);
  }
  void record_upscale(VkCommandBuffer cmd, const std::shared_ptr<gpu::ComputePipeline>& pipe, const ngx::Resource& src,
                      const ngx::Resource& dst) {
    const VkDescriptorSet set = allocate_set(pipe);
    VkDescriptorImageInfo infos[2] = {{VK_NULL_HANDLE, src.view, VK_IMAGE_LAYOUT_GENERAL},
                                      {VK_NULL_HANDLE, dst.view, VK_IMAGE_LAYOUT_GENERAL}};
    VkWriteDescriptorSet writes[2];
    for (std::uint32_t i = 0; i < 2; ++i) {
      writes[i] = write_to(set, i, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE);
      writes[i].pImageInfo = &infos[i];
    }
    vkUpdateDescriptorSets(device_->handle(), 2, writes, 0, nullptr);
    // Four ints, 16 bytes, in the order of the shader's Pc block: source size, then destination
    // size.
    const std::int32_t pc[4] = {static_cast<std::int32_t>(src.width), static_cast<std::int32_t>(src.height),
                                static_cast<std::int32_t>(dst.width), static_cast<std::int32_t>(dst.height)};
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipe->handle());
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipe->layout(), 0, 1, &set, 0, nullptr);
    vkCmdPushConstants(cmd, pipe->layout(), VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof pc, pc);
    // Rounding up covers partial groups: a height of 626 gives (626 + 7) / 8 = 79 groups, or 632
    // rows, and the six extra threads return early.
    vkCmdDispatch(cmd, (dst.width + 7) / 8, (dst.height + 7) / 8, 1);
  }

  std::shared_ptr<gpu::Device> device_;
  std::shared_ptr<gpu::ComputePipeline> sr_pipe_, rr_pipe_, probe_pipe_, probe_exposure_pipe_;
  gpu::Subbuffer<glm::vec4> seen_;  // kRrSlots' texels, host-visible
  VkSampler sampler_ = VK_NULL_HANDLE;
  VkDescriptorPool pool_ = VK_NULL_HANDLE;
  // Only its address is used, as the parameters pointer every call returns.
  int params_token_ = 0;
};

}  // namespace dlss_test
