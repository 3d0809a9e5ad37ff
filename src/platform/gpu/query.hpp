// Query pools (timestamps).
#pragma once

#include <vulkan/vulkan.h>

#include <memory>
#include <vector>

#include "platform/gpu/device.hpp"

namespace gpu {

class QueryPool {
 public:
  static Result<std::shared_ptr<QueryPool>> create(std::shared_ptr<Device> device, uint32_t count,
                                                   VkQueryType type = VK_QUERY_TYPE_TIMESTAMP);
  ~QueryPool();
  VkQueryPool handle() const { return pool_; }
  uint32_t count() const { return count_; }
  // 64-bit results of queries [first, first + n); `wait` blocks until all are
  // available (otherwise VK_NOT_READY fails the call).
  Result<std::vector<uint64_t>> results(uint32_t first, uint32_t n, bool wait = true) const;

 private:
  std::shared_ptr<Device> device_;
  VkQueryPool pool_ = VK_NULL_HANDLE;
  uint32_t count_ = 0;
};

}  // namespace gpu
