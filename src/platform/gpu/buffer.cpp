/*
 * Creates Vulkan buffers bound to their own memory, plus arenas that carve aligned slices out of
 * large chunk buffers. Each slice's buffer pointer shares ownership with a lease on its chunk. The
 * chunk's live count therefore drops only when the slice and every copy of that pointer are gone.
 * A chunk rewinds to offset 0 only at a live count of zero; otherwise allocation bumps its cursor
 * or opens a new chunk.
 */
#include "platform/gpu/buffer.hpp"

#include <algorithm>

namespace gpu {

Result<std::shared_ptr<Buffer>> Buffer::create(std::shared_ptr<Device> device, const BufferDesc& desc) {
  std::shared_ptr<Buffer> b(new Buffer());
  VkBufferUsageFlags usage = desc.usage;
  // Acceleration-structure usages gain device-address usage when the device supports it, so the
  // memory gets the device-address flag and the address is fetched below.
  if (device->buffer_device_address() &&
      (usage & (VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_BUILD_INPUT_READ_ONLY_BIT_KHR |
                VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_STORAGE_BIT_KHR)))
    usage |= VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
  VkBufferCreateInfo ci{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  // Vulkan rejects zero-size buffers, so a request of 0 makes a 1-byte buffer while size() still
  // reports 0.
  ci.size = std::max<VkDeviceSize>(desc.size, 1);
  ci.usage = usage;
  ci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  VkResult r = vkCreateBuffer(device->handle(), &ci, nullptr, &b->buffer_);
  if (r != VK_SUCCESS) return Error{"create buffer", r};
  // Set right after creation so the destructor can destroy the handle if allocation or binding
  // fails below.
  b->device_ = device;
  b->size_ = desc.size;
  b->usage_ = usage;
  VkMemoryRequirements req;
  vkGetBufferMemoryRequirements(device->handle(), b->buffer_, &req);
  bool bda = usage & VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
  // Explicit flags take precedence over the memory kind.
  auto mem = Allocation::allocate(device, req, desc.flags.value_or(memory_flags(desc.memory)), bda);
  if (!mem) return mem.error();
  b->memory_ = std::move(mem).value();
  r = vkBindBufferMemory(device->handle(), b->buffer_, b->memory_->handle(), 0);
  if (r != VK_SUCCESS) return Error{"bind buffer memory", r};
  if (bda) {
    VkBufferDeviceAddressInfo ai{VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO};
    ai.buffer = b->buffer_;
    b->address_ = vkGetBufferDeviceAddress(device->handle(), &ai);
  }
  return b;
}

Buffer::~Buffer() {
  // The buffer is destroyed before its memory is freed.
  if (buffer_) vkDestroyBuffer(device_->handle(), buffer_, nullptr);
  memory_.reset();
}

// ------------------------------------------------------------------ arena

std::shared_ptr<BufferArena> BufferArena::create(std::shared_ptr<Device> device, VkBufferUsageFlags usage,
                                                 MemoryUsage memory, VkDeviceSize chunk_size) {
  auto a = std::shared_ptr<BufferArena>(new BufferArena());
  const auto& lim = device->limits();
  // Starts at 16 bytes and rises to the descriptor offset alignments for uniform or storage use.
  // For host memory it also rises to nonCoherentAtomSize, so one slice's flush range stays off its
  // neighbour. With a uniform alignment of 256, each slice starts on a multiple of 256.
  VkDeviceSize align = 16;
  if (usage & VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT) align = std::max(align, lim.minUniformBufferOffsetAlignment);
  if (usage & VK_BUFFER_USAGE_STORAGE_BUFFER_BIT) align = std::max(align, lim.minStorageBufferOffsetAlignment);
  if (memory != MemoryUsage::Device) align = std::max(align, lim.nonCoherentAtomSize);
  a->device_ = std::move(device);
  a->usage_ = usage;
  a->memory_ = memory;
  a->chunk_size_ = chunk_size;
  a->align_ = align;
  return a;
}

std::shared_ptr<BufferArena> BufferArena::uniform(std::shared_ptr<Device> device) {
  return create(std::move(device), VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, MemoryUsage::Upload);
}

std::shared_ptr<BufferArena> BufferArena::staging(std::shared_ptr<Device> device) {
  return create(std::move(device), VK_BUFFER_USAGE_TRANSFER_SRC_BIT, MemoryUsage::Upload);
}

namespace {
// Owned jointly by the aliasing pointers a slice hands out; when the last copy goes, the chunk's
// live count drops by one.
struct Lease {
  std::shared_ptr<Buffer> buffer;
  std::shared_ptr<std::atomic<size_t>> live;
  ~Lease() { live->fetch_sub(1); }
};
}  // namespace

Result<Subbuffer<std::byte>> BufferArena::allocate_bytes(VkDeviceSize size) {
  // Zero-byte requests take one byte; sizes round up to the alignment, so 100 bytes at alignment
  // 256 occupy 256.
  size = std::max<VkDeviceSize>(size, 1);
  VkDeviceSize padded = (size + align_ - 1) / align_ * align_;
  std::lock_guard lock(mutex_);
  auto fits = [&](Chunk& c) { return c.cursor + padded <= c.buffer->size(); };
  Chunk* chunk = nullptr;
  if (!chunks_.empty()) {
    Chunk& cur = chunks_[current_];
    if (cur.live->load() == 0) cur.cursor = 0;  // every slice released: reuse
    if (fits(cur)) chunk = &cur;
  }
  // Failing that, takes the first idle chunk big enough, rewinds it and makes it current.
  if (!chunk) {
    for (size_t i = 0; i < chunks_.size(); ++i) {
      Chunk& c = chunks_[i];
      if (c.live->load() == 0 && c.buffer->size() >= padded) {
        c.cursor = 0;
        chunk = &c;
        current_ = i;
        break;
      }
    }
  }
  if (!chunk) {
    // A request larger than chunk_size_ gets a chunk of exactly its padded size.
    auto b = Buffer::create(device_, {std::max(chunk_size_, padded), usage_, memory_, std::nullopt});
    if (!b) return b.error();
    chunks_.push_back(Chunk{std::move(b).value(), std::make_shared<std::atomic<size_t>>(0), 0});
    current_ = chunks_.size() - 1;
    chunk = &chunks_.back();
  }
  VkDeviceSize offset = chunk->cursor;
  chunk->cursor += padded;
  chunk->live->fetch_add(1);
  std::shared_ptr<Lease> lease(new Lease{chunk->buffer, chunk->live});
  // Aliasing constructor: it points at the chunk buffer but owns the lease, so every copy of the
  // slice's buffer pointer holds the lease.
  std::shared_ptr<Buffer> aliased(lease, lease->buffer.get());
  // The view keeps the unpadded size; the padding stays unused until the chunk rewinds.
  return Subbuffer<std::byte>(std::move(aliased), offset, size);
}

size_t BufferArena::chunk_count() const {
  std::lock_guard lock(mutex_);
  return chunks_.size();
}

size_t BufferArena::live_slices() const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (auto& c : chunks_) n += c.live->load();
  return n;
}

}  // namespace gpu
