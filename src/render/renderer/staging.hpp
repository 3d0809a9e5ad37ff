// Upload staging and non-compute shader modules. `Stager` moves host data into
// device-local buffers: the data goes into a slice of a host-visible staging
// arena and a copy into a new (or existing) device buffer is recorded, either
// into a command buffer the caller is recording or into one of its own that it
// submits and waits for. `ShaderSource` compiles one vertex, mesh or fragment
// shader from GLSL with shaderc; compute shaders go through the pipeline
// machinery instead. Used by render plugins at start-up, on resize and by the
// per-frame scene synchronisation; main thread only.
#pragma once

#include <shaderc/shaderc.h>
#include <vulkan/vulkan.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "platform/fatal.hpp"
#include "platform/gpu/gpu.hpp"

namespace kelvo_render {

class Stager {
 public:
  // Device buffers are allocated on `device`; staging slices come from an
  // arena of host memory written sequentially (transfer source).
  static Stager create(std::shared_ptr<gpu::Device> device);

  const std::shared_ptr<gpu::Device>& device() const { return device_; }
  const std::shared_ptr<gpu::BufferArena>& staging() const { return staging_; }

  // The shared first half of every upload: a staging slice holding `data` and
  // a new device buffer of the same element count (usage `usage` plus transfer
  // destination, device-local preferred). Every failure is fatal, and so is
  // empty data (a device buffer cannot be empty).
  template <class T>
  std::pair<gpu::Subbuffer<T>, gpu::Subbuffer<T>> stage(VkBufferUsageFlags usage, std::span<const T> data) const {
    if (data.empty()) kelvo::fatal("stage upload", "empty data");
    gpu::Subbuffer<T> src = std::move(staging_->upload<T>(data)).value_or_fatal();
    gpu::Subbuffer<T> dst =
        std::move(gpu::Subbuffer<T>::create(device_, data.size(), usage | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                            gpu::MemoryUsage::Device))
            .value_or_fatal();
    return {std::move(src), std::move(dst)};
  }

  // Stages `data` and records the copy into `cmd`; the returned buffer may be
  // used later in the same command buffer.
  template <class T>
  gpu::Subbuffer<T> upload_into(gpu::CommandBuffer& cmd, VkBufferUsageFlags usage, std::span<const T> data) const {
    auto [src, dst] = stage<T>(usage, data);
    cmd.copy_buffer(src.bytes(), dst.bytes());
    return dst;
  }

  // The same on a command buffer of its own, submitted and waited for: the
  // contents are on the device when this returns.
  template <class T>
  gpu::Subbuffer<T> upload_now(VkBufferUsageFlags usage, std::span<const T> data) const {
    gpu::Subbuffer<T> out;
    auto r = gpu::run_one_time(device_, [&](gpu::CommandBuffer& cmd) { out = upload_into<T>(cmd, usage, data); });
    if (!r) kelvo::fatal("upload", r.error().message());
    return out;
  }

  // Stages `data` and records one copy into `dst` with exactly `regions`
  // (source offsets relative to the staged words, destination offsets
  // relative to `dst`). Nothing at all when either list is empty.
  void update_regions(gpu::CommandBuffer& cmd, const gpu::Subbuffer<std::uint32_t>& dst,
                      std::span<const std::uint32_t> data, std::span<const VkBufferCopy> regions) const;

 private:
  std::shared_ptr<gpu::Device> device_;
  std::shared_ptr<gpu::BufferArena> staging_;
};

// A complete non-compute shader (version line included).
struct ShaderSource {
  std::string src;
  shaderc_shader_kind kind = shaderc_glsl_vertex_shader;
  std::string label;  // the file name in compiler messages

  // Compiles for Vulkan 1.2 (no optimisation level) and wraps the SPIR-V in a
  // module. A compile error is fatal: "shaderc compile: <diagnostic>".
  std::shared_ptr<gpu::ShaderModule> module(const std::shared_ptr<gpu::Device>& device) const;
};

}  // namespace kelvo_render
