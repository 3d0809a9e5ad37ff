/*
 * Builds descriptor set layouts and writes that hold shared ownership of what they name, allocates
 * sets from a growing list of pools, and caches sets across frames. check_writes vets every
 * request against the layout before either DescriptorAllocator::allocate or
 * DescriptorSetCache::get allocates anything. The allocator searches its pools newest first under
 * its own mutex and each pool's mutex, tracks each pool's remaining capacity itself, and adds a
 * pool when none fits; a set's destructor locks its pool, frees the set and gives the counts back.
 * The cache keys writes by handle and returns an exact match, else rewrites a free set with the
 * same slots, else allocates; next_frame ages entries out.
 */
#include "platform/gpu/descriptor.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>

namespace gpu {

namespace {

// Whether a descriptor of this type names a buffer range (else an image,
// sampler or acceleration structure).
bool names_buffer(VkDescriptorType type) {
  // These four types get pBufferInfo in DescriptorSet::write and are keyed by buffer, offset and
  // range in the cache; every other type is treated as an image, sampler or acceleration
  // structure.
  return type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER || type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER ||
         type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC || type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
}

// The allocator's refusal of a write the layout does not declare as given.
std::optional<Error> check_writes(const DescriptorSetLayout& layout, std::span<const DescriptorWrite> writes) {
  // Checks run in order (declared, same type, element in range) and stop at the first bad write,
  // so the error names only that binding.
  for (auto& w : writes) {
    auto* b = layout.find(w.binding);
    if (!b) return Error{"descriptor write", VK_ERROR_VALIDATION_FAILED_EXT,
                         "binding " + std::to_string(w.binding) + " not declared by the layout"};
    if (b->descriptorType != w.type)
      return Error{"descriptor write", VK_ERROR_VALIDATION_FAILED_EXT,
                   "binding " + std::to_string(w.binding) + " declared with another descriptor type"};
    // Each write fills exactly one descriptor (write() sets descriptorCount to 1), so only its
    // element must fit: a binding with a count of 4 admits elements 0 to 3.
    if (w.array_element >= b->descriptorCount)
      return Error{"descriptor write", VK_ERROR_VALIDATION_FAILED_EXT,
                   "binding " + std::to_string(w.binding) + " array element out of range"};
  }
  return std::nullopt;
}

}  // namespace

// ------------------------------------------------------------------ layout

Result<std::shared_ptr<DescriptorSetLayout>> DescriptorSetLayout::create(
    std::shared_ptr<Device> device, std::vector<VkDescriptorSetLayoutBinding> bindings) {
  auto l = std::make_shared<DescriptorSetLayout>();
  VkDescriptorSetLayoutCreateInfo ci{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  ci.bindingCount = static_cast<uint32_t>(bindings.size());
  ci.pBindings = bindings.data();
  // pBindings points into `bindings`, which is moved into the layout only after this call, so
  // find() later scans the same bindings the driver saw.
  VkResult r = vkCreateDescriptorSetLayout(device->handle(), &ci, nullptr, &l->layout_);
  if (r != VK_SUCCESS) return Error{"create descriptor set layout", r};
  l->device_ = std::move(device);
  l->bindings_ = std::move(bindings);
  return l;
}

DescriptorSetLayout::~DescriptorSetLayout() {
  if (layout_) vkDestroyDescriptorSetLayout(device_->handle(), layout_, nullptr);
}

// Linear scan over the declared bindings; if a binding number appears twice, the first declaration
// is returned.
const VkDescriptorSetLayoutBinding* DescriptorSetLayout::find(uint32_t binding) const {
  for (auto& b : bindings_)
    if (b.binding == binding) return &b;
  return nullptr;
}

// ------------------------------------------------------------------ writes

DescriptorWrite DescriptorWrite::buffer_write(uint32_t binding, VkDescriptorType type, std::shared_ptr<Buffer> buffer,
                                              VkDeviceSize offset, VkDeviceSize range) {
  DescriptorWrite w;
  w.binding = binding;
  w.type = type;
  // The raw handle must be read before the move on the next line, which empties `buffer`; the
  // stored shared_ptr keeps the buffer alive for as long as the write or any set written from it.
  w.buffer_info = {buffer->handle(), offset, range};
  w.buffer = std::move(buffer);
  return w;
}

namespace {
DescriptorWrite image_write(uint32_t binding, VkDescriptorType type, std::shared_ptr<Image> image) {
  DescriptorWrite w;
  w.binding = binding;
  w.type = type;
  // The sampler is left null here and filled in by combined_image_sampler; GENERAL matches the
  // layout that command buffers move descriptor-bound images to.
  w.image_info = {VK_NULL_HANDLE, image->view(), VK_IMAGE_LAYOUT_GENERAL};
  w.image = std::move(image);
  return w;
}
}  // namespace

DescriptorWrite DescriptorWrite::storage_image(uint32_t binding, std::shared_ptr<Image> image) {
  return image_write(binding, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, std::move(image));
}

DescriptorWrite DescriptorWrite::sampled_image(uint32_t binding, std::shared_ptr<Image> image) {
  return image_write(binding, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, std::move(image));
}

DescriptorWrite DescriptorWrite::combined_image_sampler(uint32_t binding, std::shared_ptr<Image> image,
                                                        std::shared_ptr<Sampler> sampler) {
  auto w = image_write(binding, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, std::move(image));
  // Read before the move below, for the same reason as the image view.
  w.image_info.sampler = sampler->handle();
  w.sampler = std::move(sampler);
  return w;
}

DescriptorWrite DescriptorWrite::acceleration_structure(uint32_t binding, std::shared_ptr<AccelerationStructure> as) {
  DescriptorWrite w;
  w.binding = binding;
  w.type = VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR;
  w.accel = as->handle();
  w.accel_structure = std::move(as);
  return w;
}

// ------------------------------------------------------------------ pools

class DescriptorPool {
 public:
  // Sets hold a shared_ptr to their pool, so the pool and its device outlive every set allocated
  // from it.
  std::shared_ptr<Device> device;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  std::mutex mutex;
  // What is left, tracked here because drivers need not refuse an
  // allocation past the pool's limits.
  uint32_t sets_left = 0;
  // Remaining descriptor count per type, starting from the sizes the pool was created with.
  std::vector<VkDescriptorPoolSize> left;
  // Each binding is compared on its own with the remaining count of its type; a type the pool
  // never listed makes the layout not fit. Example: 3 storage buffers left and a binding of 2
  // fits.
  bool fits(const DescriptorSetLayout& l) const {
    if (sets_left == 0) return false;
    for (auto& b : l.bindings()) {
      bool ok = false;
      for (auto& s : left) ok |= s.type == b.descriptorType && s.descriptorCount >= b.descriptorCount;
      if (!ok) return false;
    }
    return true;
  }
  // sign is 1 when a set is allocated and -1 when it is freed, so a free returns exactly what the
  // allocation took. Counts are unsigned, so subtracting -2 from 5 wraps around to 7.
  void take(const DescriptorSetLayout& l, int sign) {
    sets_left -= sign;
    for (auto& b : l.bindings())
      for (auto& s : left)
        if (s.type == b.descriptorType) s.descriptorCount -= sign * static_cast<int>(b.descriptorCount);
  }
  ~DescriptorPool() {
    if (pool) vkDestroyDescriptorPool(device->handle(), pool, nullptr);
  }
};

// Only the pool's mutex is taken; allocate() holds the same mutex while it tests fits() and calls
// take(), so the counts never see a half-done free.
DescriptorSet::~DescriptorSet() {
  if (set_ && pool_) {
    std::lock_guard lock(pool_->mutex);
    vkFreeDescriptorSets(pool_->device->handle(), pool_->pool, 1, &set_);
    pool_->take(*layout_, -1);
  }
}

void DescriptorSet::write(const Device& device, std::span<const DescriptorWrite> writes,
                          const std::vector<bool>& skip) {
  // Cleared first so the set holds exactly what the new writes name and releases what earlier
  // writes named.
  resources_.clear();
  images_.clear();
  std::vector<VkWriteDescriptorSet> vk;
  std::vector<VkWriteDescriptorSetAccelerationStructureKHR> as_infos;
  // Reserved so that push_back never reallocates: each pNext points at as_infos.back(), and a
  // reallocation would leave earlier pointers dangling before vkUpdateDescriptorSets reads them.
  as_infos.reserve(writes.size());
  vk.reserve(writes.size());
  for (size_t i = 0; i < writes.size(); ++i) {
    const DescriptorWrite& w = writes[i];
    if (w.buffer) resources_.push_back(w.buffer);
    if (w.image) {
      resources_.push_back(w.image);
      images_.push_back(w.image);
    }
    if (w.sampler) resources_.push_back(w.sampler);
    if (w.accel_structure) resources_.push_back(w.accel_structure);
    // Skipped writes still add their objects to resources_ above, so descriptors that are left in
    // place keep their objects alive after the clear.
    if (i < skip.size() && skip[i]) continue;
    VkWriteDescriptorSet x{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    x.dstSet = set_;
    x.dstBinding = w.binding;
    x.dstArrayElement = w.array_element;
    x.descriptorCount = 1;
    x.descriptorType = w.type;
    if (names_buffer(w.type)) {
      // Points into the caller's writes span, which must stay valid until the update call below.
      x.pBufferInfo = &w.buffer_info;
    } else if (w.type == VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR) {
      VkWriteDescriptorSetAccelerationStructureKHR a{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET_ACCELERATION_STRUCTURE_KHR};
      a.accelerationStructureCount = 1;
      a.pAccelerationStructures = &w.accel;
      as_infos.push_back(a);
      x.pNext = &as_infos.back();
    } else {
      x.pImageInfo = &w.image_info;
    }
    vk.push_back(x);
  }
  // vk is empty when there are no writes or every write was skipped, and then no update is issued.
  if (!vk.empty()) vkUpdateDescriptorSets(device.handle(), static_cast<uint32_t>(vk.size()), vk.data(), 0, nullptr);
}

std::shared_ptr<DescriptorAllocator> DescriptorAllocator::create(std::shared_ptr<Device> device,
                                                                 uint32_t sets_per_pool) {
  auto a = std::make_shared<DescriptorAllocator>();
  a->device_ = std::move(device);
  a->sets_per_pool_ = sets_per_pool;
  return a;
}

size_t DescriptorAllocator::pool_count() const {
  std::lock_guard lock(mutex_);
  return pools_.size();
}

Result<std::shared_ptr<DescriptorSet>> DescriptorAllocator::allocate(std::shared_ptr<DescriptorSetLayout> layout,
                                                                     std::span<const DescriptorWrite> writes) {
  if (std::optional<Error> refused = check_writes(*layout, writes)) return *refused;

  auto set = std::shared_ptr<DescriptorSet>(new DescriptorSet());
  // Set before the search so the destructor's take(*layout_, -1) has a layout even when allocation
  // fails part-way.
  set->layout_ = layout;
  {
    // The allocator mutex is held across the search and pool creation, so two threads cannot both
    // decide that a new pool is needed. Lock order is allocator, then pool.
    std::lock_guard lock(mutex_);
    VkDescriptorSetLayout l = layout->handle();
    VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &l;
    // Newest pool first, then older ones (which may have freed sets).
    for (size_t i = pools_.size(); i-- > 0 && !set->set_;) {
      // Excludes DescriptorSet destructors that free into this pool while its counts are tested
      // and changed.
      std::lock_guard plock(pools_[i]->mutex);
      if (!pools_[i]->fits(*layout)) continue;
      ai.descriptorPool = pools_[i]->pool;
      // If the driver refuses, the handle is reset so the loop condition keeps trying older pools
      // instead of failing.
      if (vkAllocateDescriptorSets(device_->handle(), &ai, &set->set_) == VK_SUCCESS) {
        set->pool_ = pools_[i];
        pools_[i]->take(*layout, 1);
      } else {
        set->set_ = VK_NULL_HANDLE;
      }
    }
    if (!set->set_) {
      // With the default of 256, a new pool takes 256 sets, 4096 storage buffers, 2048 uniform
      // buffers and storage images, and 1024 sampled images and combined image samplers.
      uint32_t n = sets_per_pool_;
      std::vector<VkDescriptorPoolSize> sizes = {
          {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, n * 16}, {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, n * 8},
          {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, n * 8},   {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, n * 4},
          {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, n * 4}, {VK_DESCRIPTOR_TYPE_SAMPLER, n},
      };
      if (device_->has_extension(VK_KHR_ACCELERATION_STRUCTURE_EXTENSION_NAME))
        sizes.push_back({VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR, n});
      // A pool big enough for this layout even when it is unusually large.
      for (auto& b : layout->bindings())
        for (auto& s : sizes)
          if (s.type == b.descriptorType) s.descriptorCount = std::max(s.descriptorCount, b.descriptorCount);
      auto pool = std::make_shared<DescriptorPool>();
      pool->device = device_;
      VkDescriptorPoolCreateInfo ci{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
      // Needed because DescriptorSet's destructor frees sets one at a time with
      // vkFreeDescriptorSets.
      ci.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
      ci.maxSets = n;
      ci.poolSizeCount = static_cast<uint32_t>(sizes.size());
      ci.pPoolSizes = sizes.data();
      VkResult r = vkCreateDescriptorPool(device_->handle(), &ci, nullptr, &pool->pool);
      if (r != VK_SUCCESS) {
        // Keeps ~DescriptorPool, which runs when `pool` goes out of scope on this return, from
        // destroying an invalid handle.
        pool->pool = VK_NULL_HANDLE;
        return Error{"create descriptor pool", r};
      }
      pool->sets_left = n;
      pool->left = sizes;
      // Registered before the allocation below, so if that allocation fails the empty pool stays
      // available to later requests.
      pools_.push_back(pool);
      ai.descriptorPool = pool->pool;
      r = vkAllocateDescriptorSets(device_->handle(), &ai, &set->set_);
      if (r != VK_SUCCESS) {
        // With set_ and pool_ both null, the set's destructor frees nothing.
        set->set_ = VK_NULL_HANDLE;
        return Error{"allocate descriptor set", r};
      }
      set->pool_ = pool;
      pool->take(*layout, 1);
    }
  }

  // Runs outside the locks; no other thread can reach the new set yet.
  set->write(*device_, writes);
  return set;
}

// ------------------------------------------------------------------ cache

std::shared_ptr<DescriptorSetCache> DescriptorSetCache::create(std::shared_ptr<DescriptorAllocator> allocator,
                                                               uint32_t max_idle_frames) {
  auto c = std::make_shared<DescriptorSetCache>();
  c->allocator_ = std::move(allocator);
  c->max_idle_ = max_idle_frames;
  return c;
}

Result<std::shared_ptr<DescriptorSet>> DescriptorSetCache::get(const std::shared_ptr<DescriptorSetLayout>& layout,
                                                               std::span<const DescriptorWrite> writes) {
  if (std::optional<Error> refused = check_writes(*layout, writes)) return *refused;
  std::vector<WriteKey> key;
  key.reserve(writes.size());
  // Stays true only if every handle in the writes comes from an object the write also holds.
  // Otherwise the set could outlive that object and its handle could later be reused, so such
  // requests skip the cache.
  bool owned = true;
  for (const DescriptorWrite& w : writes) {
    WriteKey k;
    k.binding = w.binding;
    k.array_element = w.array_element;
    k.type = w.type;
    if (names_buffer(w.type)) {
      // Handles are compared as integers; the key records which objects a write names, not their
      // contents.
      k.buffer = reinterpret_cast<uint64_t>(w.buffer_info.buffer);
      k.offset = w.buffer_info.offset;
      k.range = w.buffer_info.range;
      owned = owned && w.buffer && w.buffer->handle() == w.buffer_info.buffer;
    } else if (w.type == VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR) {
      k.accel = reinterpret_cast<uint64_t>(w.accel);
      owned = owned && w.accel_structure && w.accel_structure->handle() == w.accel;
    } else {
      k.view = reinterpret_cast<uint64_t>(w.image_info.imageView);
      k.sampler = reinterpret_cast<uint64_t>(w.image_info.sampler);
      k.image_layout = w.image_info.imageLayout;
      // A null view or sampler needs no holder.
      owned = owned && (!w.image_info.imageView || (w.image && w.image->view() == w.image_info.imageView)) &&
              (!w.image_info.sampler || (w.sampler && w.sampler->handle() == w.image_info.sampler));
    }
    key.push_back(k);
  }
  // Uncached sets go straight to the allocator without taking the cache mutex.
  if (!owned) return allocator_->allocate(layout, writes);

  std::lock_guard lock(mutex_);
  // operator[] creates an empty list for a layout not seen before.
  std::vector<Entry>& list = entries_[layout->handle()];
  for (Entry& e : list) {
    // Keys compare write by write in order, so the same writes given in a different order miss.
    if (e.key == key) {
      e.last_frame = frame_;
      ++stats_.hits;
      return e.set;
    }
  }
  // The free set of this layout with the fewest descriptors to rewrite; only
  // sets naming the same bindings qualify, so no descriptor is left over from
  // an earlier request.
  Entry* best = nullptr;
  size_t best_changes = 0;
  for (Entry& e : list) {
    // use_count of 1 means only this entry holds the set, so no command buffer can still read what
    // is about to be rewritten.
    if (e.set.use_count() != 1 || e.key.size() != key.size()) continue;
    size_t changes = 0;
    bool same_slots = true;
    for (size_t i = 0; i < key.size() && same_slots; ++i) {
      same_slots = e.key[i].binding == key[i].binding && e.key[i].array_element == key[i].array_element;
      // Example: for three writes, an entry that differs in one beats an entry that differs in
      // two; the strict < below keeps the earlier of two equal entries.
      changes += !(e.key[i] == key[i]);
    }
    if (same_slots && (!best || changes < best_changes)) {
      best = &e;
      best_changes = changes;
    }
  }
  if (best) {
    std::vector<bool> skip(key.size());
    // Unchanged writes are skipped in the update, but write() still makes the set hold their
    // objects.
    for (size_t i = 0; i < key.size(); ++i) skip[i] = best->key[i] == key[i];
    best->set->write(*allocator_->device_, writes, skip);
    best->key = std::move(key);
    best->last_frame = frame_;
    ++stats_.rewrites;
    return best->set;
  }
  // Called with the cache mutex held, so lock order is cache, allocator, pool.
  auto set = allocator_->allocate(layout, writes);
  // Failures are returned without adding an entry.
  if (!set) return set.error();
  list.push_back(Entry{set.value(), std::move(key), frame_});
  ++stats_.allocations;
  return set;
}

void DescriptorSetCache::next_frame() {
  std::lock_guard lock(mutex_);
  // The frame is advanced before the check: with max_idle 3, an entry last handed out in frame 10
  // survives frames 11 to 13 and is dropped when frame_ reaches 14.
  ++frame_;
  for (auto it = entries_.begin(); it != entries_.end();) {
    // Dropping an entry only releases the cache's hold; the set is freed once every command buffer
    // holding it lets go too.
    std::erase_if(it->second, [&](const Entry& e) { return frame_ - e.last_frame > max_idle_; });
    // Empty lists are erased so the map does not keep a key for every layout handle it has seen.
    it = it->second.empty() ? entries_.erase(it) : std::next(it);
  }
}

size_t DescriptorSetCache::size() const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  // Counts entries across all layouts.
  for (const auto& [layout, list] : entries_) n += list.size();
  return n;
}

DescriptorSetCache::Stats DescriptorSetCache::stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

}  // namespace gpu
