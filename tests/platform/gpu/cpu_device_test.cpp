// The worker-thread request for a CPU Vulkan device: a user's own setting is
// kept, a known core count asks for several workers per core, an unknown one
// asks for nothing.
#include <gtest/gtest.h>

#include "platform/gpu/cpu_device.hpp"

TEST(CpuDeviceThreads, AsksForSeveralWorkersPerCoreUnlessTheUserChose) {
  EXPECT_EQ(gpu::cpu_device_threads_to_request(nullptr, 8), std::to_string(8 * gpu::kCpuDeviceThreadsPerCore));
  EXPECT_EQ(gpu::cpu_device_threads_to_request(nullptr, 1), std::to_string(gpu::kCpuDeviceThreadsPerCore));
  EXPECT_EQ(gpu::cpu_device_threads_to_request("2", 8), std::nullopt);
  EXPECT_EQ(gpu::cpu_device_threads_to_request("", 8), std::nullopt);
  EXPECT_EQ(gpu::cpu_device_threads_to_request(nullptr, 0), std::nullopt);
}
