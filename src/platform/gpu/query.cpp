/*
 * Owns a Vulkan query pool and reads its results back as 64-bit values, keeping a device reference
 * for reads and for destruction.
 */
#include "platform/gpu/query.hpp"

namespace gpu {

Result<std::shared_ptr<QueryPool>> QueryPool::create(std::shared_ptr<Device> device, uint32_t count,
                                                     VkQueryType type) {
  auto q = std::make_shared<QueryPool>();
  VkQueryPoolCreateInfo ci{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
  ci.queryType = type;
  ci.queryCount = count;
  VkResult r = vkCreateQueryPool(device->handle(), &ci, nullptr, &q->pool_);
  if (r != VK_SUCCESS) return Error{"create query pool", r};
  q->device_ = std::move(device);
  q->count_ = count;
  return q;
}

QueryPool::~QueryPool() {
  if (pool_) vkDestroyQueryPool(device_->handle(), pool_, nullptr);
}

Result<std::vector<uint64_t>> QueryPool::results(uint32_t first, uint32_t n, bool wait) const {
  std::vector<uint64_t> out(n);
  // An empty range returns an empty vector without calling Vulkan.
  if (n == 0) return out;
  VkQueryResultFlags flags = VK_QUERY_RESULT_64_BIT | (wait ? VK_QUERY_RESULT_WAIT_BIT : 0);
  // Results are packed one uint64_t apart, so n = 4 reads 32 bytes.
  VkResult r = vkGetQueryPoolResults(device_->handle(), pool_, first, n, n * sizeof(uint64_t), out.data(),
                                     sizeof(uint64_t), flags);
  // Without the wait flag, unavailable results give VK_NOT_READY, which counts as failure here.
  if (r != VK_SUCCESS) return Error{"get query results", r};
  return out;
}

}  // namespace gpu
