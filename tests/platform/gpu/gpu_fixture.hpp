// Shared set-up of the gpu tests: validation on, one device with the
// extensions and features the renderer asks for (ray queries included), and a
// check that no validation error was reported.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/gpu/gpu.hpp"

namespace gpu_test {

struct DeviceFeatures {
  VkPhysicalDeviceVulkan12Features v12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
  VkPhysicalDeviceAccelerationStructureFeaturesKHR as{
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ACCELERATION_STRUCTURE_FEATURES_KHR};
  VkPhysicalDeviceRayQueryFeaturesKHR rq{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_RAY_QUERY_FEATURES_KHR};
  DeviceFeatures() {
    v12.bufferDeviceAddress = VK_TRUE;
    v12.scalarBlockLayout = VK_TRUE;
    v12.shaderFloat16 = VK_TRUE;
    as.accelerationStructure = VK_TRUE;
    rq.rayQuery = VK_TRUE;
    v12.pNext = &as;
    as.pNext = &rq;
  }
  const void* chain() const { return &v12; }
};

inline gpu::DeviceConfig full_config(const DeviceFeatures& f) {
  gpu::DeviceConfig c;
  c.extensions = {VK_KHR_ACCELERATION_STRUCTURE_EXTENSION_NAME, VK_KHR_DEFERRED_HOST_OPERATIONS_EXTENSION_NAME,
                  VK_KHR_RAY_QUERY_EXTENSION_NAME};
  c.features = f.chain();
  return c;
}

class GpuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("KELVO_VALIDATION", "1", 1);
    gpu::reset_validation_counts();
    instance = std::move(gpu::Instance::create()).value_or_fatal();
    ASSERT_TRUE(instance->validation());
    device = std::move(gpu::Device::create(instance, full_config(features))).value_or_fatal();
  }
  void TearDown() override {
    if (device) device->wait_idle();
    device.reset();
    instance.reset();
    EXPECT_EQ(gpu::validation_error_count(), 0u);
  }
  DeviceFeatures features;
  std::shared_ptr<gpu::Instance> instance;
  std::shared_ptr<gpu::Device> device;
};

}  // namespace gpu_test
