// The whole gpu layer in one include. A thin Vulkan wrapper: shared handles
// (std::shared_ptr) for everything the GPU may still use, Result<T> for
// fallible calls (Error names the step and the VkResult), conservative
// automatic barriers and image-layout tracking in CommandBuffer, and GpuFuture
// for acquire -> execute -> flush/present chains. Call Device::wait_idle()
// before dropping the last device reference (in-flight work holds it).
#pragma once

#include "platform/gpu/accel.hpp"
#include "platform/gpu/buffer.hpp"
#include "platform/gpu/command_buffer.hpp"
#include "platform/gpu/cpu_device.hpp"
#include "platform/gpu/descriptor.hpp"
#include "platform/gpu/device.hpp"
#include "platform/gpu/future.hpp"
#include "platform/gpu/graphics.hpp"
#include "platform/gpu/image.hpp"
#include "platform/gpu/memory.hpp"
#include "platform/gpu/pipeline.hpp"
#include "platform/gpu/query.hpp"
#include "platform/gpu/spirv_reflect.hpp"
#include "platform/gpu/swapchain.hpp"
#include "platform/gpu/vk_check.hpp"
