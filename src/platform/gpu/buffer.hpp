// Buffers as shared handles, typed sub-buffer views that keep their parent
// alive, and arenas of small slices (uniform and staging data).
#pragma once

#include <vulkan/vulkan.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "platform/gpu/memory.hpp"

namespace gpu {

struct BufferDesc {
  VkDeviceSize size = 0;
  VkBufferUsageFlags usage = 0;
  MemoryUsage memory = MemoryUsage::Device;
  // Overrides `memory` when set.
  std::optional<MemoryFlags> flags;
};

class Buffer {
 public:
  // Usage SHADER_DEVICE_ADDRESS (added automatically for the two
  // acceleration-structure usages when the device enabled bufferDeviceAddress)
  // allocates with VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT.
  static Result<std::shared_ptr<Buffer>> create(std::shared_ptr<Device> device, const BufferDesc& desc);
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  VkBuffer handle() const { return buffer_; }
  VkDeviceSize size() const { return size_; }
  VkBufferUsageFlags usage() const { return usage_; }
  const Allocation& memory() const { return *memory_; }
  const std::shared_ptr<Device>& device() const { return device_; }
  // Host pointer to the start of the buffer; nullptr unless host-visible.
  std::byte* mapped() const { return memory_->mapped(); }
  VkResult flush(VkDeviceSize offset = 0, VkDeviceSize size = VK_WHOLE_SIZE) const { return memory_->flush(offset, size); }
  VkResult invalidate(VkDeviceSize offset = 0, VkDeviceSize size = VK_WHOLE_SIZE) const { return memory_->invalidate(offset, size); }
  // 0 unless created with SHADER_DEVICE_ADDRESS usage.
  VkDeviceAddress device_address() const { return address_; }

 private:
  Buffer() = default;
  std::shared_ptr<Device> device_;
  VkBuffer buffer_ = VK_NULL_HANDLE;
  VkDeviceSize size_ = 0;
  VkBufferUsageFlags usage_ = 0;
  std::unique_ptr<Allocation> memory_;
  VkDeviceAddress address_ = 0;
};

// A typed view (offset + byte size) of a buffer; holds the buffer alive. The
// element type only sets count() and the mapped span.
template <class T = std::byte>
class Subbuffer {
 public:
  Subbuffer() = default;
  explicit Subbuffer(std::shared_ptr<Buffer> buffer)
      : buffer_(std::move(buffer)), offset_(0), size_(buffer_ ? buffer_->size() : 0) {}
  Subbuffer(std::shared_ptr<Buffer> buffer, VkDeviceSize offset, VkDeviceSize size)
      : buffer_(std::move(buffer)), offset_(offset), size_(size) {}

  // A new device buffer holding `count` elements.
  static Result<Subbuffer> create(std::shared_ptr<Device> device, size_t count, VkBufferUsageFlags usage,
                                  MemoryUsage memory = MemoryUsage::Device) {
    auto b = Buffer::create(std::move(device), {count * sizeof(T), usage, memory, std::nullopt});
    if (!b) return b.error();
    return Subbuffer(std::move(b).value(), 0, count * sizeof(T));
  }

  explicit operator bool() const { return buffer_ != nullptr; }
  const std::shared_ptr<Buffer>& buffer() const { return buffer_; }
  VkBuffer handle() const { return buffer_ ? buffer_->handle() : VK_NULL_HANDLE; }
  VkDeviceSize offset() const { return offset_; }
  VkDeviceSize size() const { return size_; }  // bytes
  size_t count() const { return static_cast<size_t>(size_ / sizeof(T)); }
  VkDescriptorBufferInfo info() const { return {handle(), offset_, size_}; }
  VkDeviceAddress device_address() const { return buffer_->device_address() ? buffer_->device_address() + offset_ : 0; }

  template <class U>
  Subbuffer<U> reinterpret() const { return Subbuffer<U>(buffer_, offset_, size_); }
  Subbuffer<std::byte> bytes() const { return reinterpret<std::byte>(); }
  // Elements [first, first + n).
  Subbuffer slice(size_t first, size_t n) const {
    return Subbuffer(buffer_, offset_ + first * sizeof(T), n * sizeof(T));
  }

  // Host view; empty unless host-visible. Call flush() after writing and
  // invalidate() before reading (no-ops for coherent memory).
  std::span<T> mapped() const {
    if (!buffer_ || !buffer_->mapped()) return {};
    return {reinterpret_cast<T*>(buffer_->mapped() + offset_), count()};
  }
  VkResult flush() const { return buffer_->flush(offset_, size_); }
  VkResult invalidate() const { return buffer_->invalidate(offset_, size_); }
  // Copies into the mapping and flushes; false when not host-visible or too big.
  bool write(std::span<const T> data, size_t first = 0) const {
    auto m = mapped();
    if (m.empty() || first + data.size() > m.size()) return false;
    std::memcpy(m.data() + first, data.data(), data.size_bytes());
    return buffer_->flush(offset_ + first * sizeof(T), data.size_bytes()) == VK_SUCCESS;
  }
  // Invalidates and copies out; empty when not host-visible.
  std::vector<T> read() const {
    auto m = mapped();
    if (m.empty()) return {};
    invalidate();
    return std::vector<T>(m.begin(), m.end());
  }

 private:
  std::shared_ptr<Buffer> buffer_;
  VkDeviceSize offset_ = 0;
  VkDeviceSize size_ = 0;
};

// Slices carved from big chunk buffers, aligned to the device's offset
// alignments. A chunk's memory is reused only after every slice in it has been
// released (slices, and every copy of their buffer handle, e.g. held by a
// command buffer or descriptor set, keep a lease on the chunk). Thread-safe.
class BufferArena {
 public:
  static std::shared_ptr<BufferArena> create(std::shared_ptr<Device> device, VkBufferUsageFlags usage,
                                             MemoryUsage memory, VkDeviceSize chunk_size = 256 * 1024);
  // Uniform data: usage UNIFORM_BUFFER, memory Upload.
  static std::shared_ptr<BufferArena> uniform(std::shared_ptr<Device> device);
  // Staging data: usage TRANSFER_SRC, memory Upload.
  static std::shared_ptr<BufferArena> staging(std::shared_ptr<Device> device);

  Result<Subbuffer<std::byte>> allocate_bytes(VkDeviceSize size);
  template <class T>
  Result<Subbuffer<T>> allocate(size_t count) {
    auto s = allocate_bytes(std::max<VkDeviceSize>(1, count * sizeof(T)));
    if (!s) return s.error();
    return Subbuffer<T>(s->buffer(), s->offset(), count * sizeof(T));
  }
  // A slice holding a copy of `data` (flushed).
  template <class T>
  Result<Subbuffer<T>> upload(std::span<const T> data) {
    auto s = allocate<T>(data.size());
    if (s && !data.empty()) s->write(data);
    return s;
  }

  VkDeviceSize alignment() const { return align_; }
  size_t chunk_count() const;
  // Slices still alive, over all chunks.
  size_t live_slices() const;

 private:
  struct Chunk {
    std::shared_ptr<Buffer> buffer;
    std::shared_ptr<std::atomic<size_t>> live;
    VkDeviceSize cursor = 0;
  };
  std::shared_ptr<Device> device_;
  VkBufferUsageFlags usage_ = 0;
  MemoryUsage memory_ = MemoryUsage::Upload;
  VkDeviceSize chunk_size_ = 0;
  VkDeviceSize align_ = 1;
  mutable std::mutex mutex_;
  std::vector<Chunk> chunks_;
  size_t current_ = 0;
};

}  // namespace gpu
