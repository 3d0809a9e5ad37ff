// Worker threads of a CPU Vulkan device (Mesa's lavapipe). That device splits
// every compute dispatch into one fixed range of workgroups per worker thread
// and the dispatch ends when the last range does. With one worker per core,
// a worker that shares its core for a while (a wake-up placed next to another
// thread, the window server) holds up the whole dispatch while other cores
// idle; with several smaller ranges per core the operating system evens the
// load out. Called once on the main thread, before the Vulkan instance exists
// (the device reads its thread count when it is created).
#pragma once

#include <optional>
#include <string>

namespace gpu {

// Worker threads asked for per hardware thread.
inline constexpr unsigned kCpuDeviceThreadsPerCore = 4;

// The LP_NUM_THREADS value to set, or nothing: a value the user set (`current`,
// null when unset) is kept, and without a known core count nothing is asked.
std::optional<std::string> cpu_device_threads_to_request(const char* current, unsigned hardware_threads);

// Sets LP_NUM_THREADS from the above for this process; devices other than
// Mesa's CPU device ignore it.
void request_cpu_device_threads();

}  // namespace gpu
