// The Vulkan context: the instance and the device with its one graphics (and
// compute and present) queue. The gpu layer has no separate allocator object:
// the device allocates. Main-thread resource of the application world.
#pragma once

#include <memory>

#include "platform/gpu/device.hpp"

namespace kelvo_runtime {

struct VulkanContext {
  std::shared_ptr<gpu::Instance> instance;
  std::shared_ptr<gpu::Device> device;
  VkQueue queue() const { return device->queue(); }
};

}  // namespace kelvo_runtime
