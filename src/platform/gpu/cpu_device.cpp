/*
 * Sets LP_NUM_THREADS to kCpuDeviceThreadsPerCore workers per hardware thread, unless the variable
 * is already set or the core count is unknown.
 */
#include "platform/gpu/cpu_device.hpp"

#include <cstdlib>
#include <thread>

namespace gpu {

std::optional<std::string> cpu_device_threads_to_request(const char* current, unsigned hardware_threads) {
  if (current != nullptr || hardware_threads == 0) return std::nullopt;
  return std::to_string(hardware_threads * kCpuDeviceThreadsPerCore);
}

void request_cpu_device_threads() {
  // For example, 8 hardware threads request "32"; setenv's last argument 0 keeps any value already
  // set.
  if (auto n = cpu_device_threads_to_request(std::getenv("LP_NUM_THREADS"), std::thread::hardware_concurrency()))
    setenv("LP_NUM_THREADS", n->c_str(), 0);
}

}  // namespace gpu
