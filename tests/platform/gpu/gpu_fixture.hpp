// Shared set-up of the gpu tests: validation on, one device with the
// extensions and features the renderer asks for (ray queries included, and
// drawing for the tests that draw), and a check that no validation error was
// reported.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <utility>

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

// What drawing adds: dynamic rendering always, mesh shading when asked.
struct DrawFeatures {
  VkPhysicalDeviceVulkan13Features v13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
  VkPhysicalDeviceMeshShaderFeaturesEXT mesh{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MESH_SHADER_FEATURES_EXT};
  DrawFeatures() {
    v13.dynamicRendering = VK_TRUE;
    mesh.meshShader = VK_TRUE;
    mesh.taskShader = VK_TRUE;
  }
};

// full_config with the drawing features chained after `f`'s; both must
// outlive the device's creation.
inline gpu::DeviceConfig draw_config(DeviceFeatures& f, DrawFeatures& d, bool with_mesh) {
  gpu::DeviceConfig c = full_config(f);
  f.rq.pNext = &d.v13;
  d.v13.pNext = with_mesh ? &d.mesh : nullptr;
  if (with_mesh) c.extensions.push_back(VK_EXT_MESH_SHADER_EXTENSION_NAME);
  return c;
}

// Whether the physical device offers mesh shading, asked of a throw-away
// device.
inline bool offers_mesh_shading(const std::shared_ptr<gpu::Instance>& instance) {
  DeviceFeatures f;
  auto probe = std::move(gpu::Device::create(instance, full_config(f))).value_or_fatal();
  bool found = false;
  for (const auto& name : gpu::device_extension_names(probe->physical()))
    found = found || name == VK_EXT_MESH_SHADER_EXTENSION_NAME;
  return found;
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
