/*
 * Records GPU work into a one-time-submit primary command buffer. keep() holds shared pointers to
 * every resource a command uses until the command buffer itself is released. Ordering is coarse:
 * barrier() puts a full memory barrier between all stages before transfers, dispatches and render
 * passes. It also adds transitions for images whose tracked layout differs from the one needed,
 * updating that layout at record time. Pipelines must be bound before their descriptor sets and
 * push constants. submit() ends the buffer if needed and hands it to the device, which returns a
 * fence.
 */
#include "platform/gpu/command_buffer.hpp"

#include <algorithm>

namespace gpu {

Result<std::shared_ptr<CommandBuffer>> CommandBuffer::begin(std::shared_ptr<Device> device) {
  std::shared_ptr<CommandBuffer> c(new CommandBuffer());
  c->device_ = device;
  VkResult r;
  // Reuses a pool and buffer the device took back from an earlier released CommandBuffer;
  // otherwise makes a transient pool for the device's queue family holding one primary buffer.
  if (std::optional<Device::RecycledCommands> recycled = device->take_recycled_commands()) {
    c->pool_ = recycled->pool;
    c->cmd_ = recycled->cmd;
  } else {
    VkCommandPoolCreateInfo pi{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    pi.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
    pi.queueFamilyIndex = device->queue_family();
    r = vkCreateCommandPool(device->handle(), &pi, nullptr, &c->pool_);
    if (r != VK_SUCCESS) return Error{"create command pool", r};
    VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    ai.commandPool = c->pool_;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    r = vkAllocateCommandBuffers(device->handle(), &ai, &c->cmd_);
    // If this fails, the destructor sees a pool without a command buffer and destroys the pool.
    if (r != VK_SUCCESS) return Error{"allocate command buffer", r};
  }
  VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  r = vkBeginCommandBuffer(c->cmd_, &bi);
  if (r != VK_SUCCESS) return Error{"begin command buffer", r};
  return c;
}

// A pool with its buffer goes back to the device for a later begin(); a pool alone is destroyed.
CommandBuffer::~CommandBuffer() {
  // Submitted buffers are released only once retired, so the pool is idle.
  if (pool_ && cmd_) device_->recycle_commands({pool_, cmd_});
  else if (pool_) vkDestroyCommandPool(device_->handle(), pool_, nullptr);
}

VkResult CommandBuffer::end() {
  // A second call records nothing and returns VK_SUCCESS, so submit() may call it on an ended
  // buffer.
  if (ended_) return VK_SUCCESS;
  // Device writes -> host reads (read-back buffers are read after the fence).
  VkMemoryBarrier mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
  mb.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
  mb.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
  vkCmdPipelineBarrier(cmd_, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &mb, 0,
                       nullptr, 0, nullptr);
  // Marked ended before vkEndCommandBuffer, so a failed end is never retried.
  ended_ = true;
  return vkEndCommandBuffer(cmd_);
}

void CommandBuffer::keep(std::shared_ptr<void> object) { keep_.push_back(std::move(object)); }

void CommandBuffer::barrier(std::initializer_list<std::pair<Image*, VkImageLayout>> images) {
  barrier(std::span<const std::pair<Image*, VkImageLayout>>(images.begin(), images.size()));
}

// One global barrier plus one image barrier per image whose tracked layout differs from the
// requested one. An image listed twice is moved once, to its first requested layout. Tracked
// layouts change now, at record time, so later calls see the layout each image will have when
// these commands run in order.
void CommandBuffer::barrier(std::span<const std::pair<Image*, VkImageLayout>> images) {
  VkMemoryBarrier mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
  mb.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
  mb.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
  std::vector<VkImageMemoryBarrier> ib;
  for (auto& [img, layout] : images) {
    VkImageLayout old = img->layout();
    if (old == layout) continue;
    bool dup = false;
    for (auto& b : ib) dup |= b.image == img->handle();
    if (dup) continue;
    VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    b.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    b.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    b.oldLayout = old;
    b.newLayout = layout;
    b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = img->handle();
    b.subresourceRange = img->range();
    ib.push_back(b);
    img->set_layout(layout);
  }
  vkCmdPipelineBarrier(cmd_, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 1, &mb, 0,
                       nullptr, static_cast<uint32_t>(ib.size()), ib.data());
}

void CommandBuffer::transition(std::shared_ptr<Image> image, VkImageLayout layout) {
  // With no layout change a plain barrier is still recorded, ordering earlier writes to the image
  // before later use.
  if (image->layout() == layout) {
    barrier();
  } else {
    barrier({{image.get(), layout}});
  }
  keep(std::move(image));
}

// ------------------------------------------------------------------ compute

void CommandBuffer::bind_pipeline(std::shared_ptr<ComputePipeline> pipeline) {
  vkCmdBindPipeline(cmd_, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline->handle());
  // Remembered because descriptor binds and push constants use its layout.
  pipeline_ = pipeline;
  keep(std::move(pipeline));
}

void CommandBuffer::bind_descriptor_set(uint32_t index, std::shared_ptr<DescriptorSet> set) {
  VkDescriptorSet h = set->handle();
  vkCmdBindDescriptorSets(cmd_, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_->layout(), index, 1, &h, 0, nullptr);
  // Sets are stored by index so dispatch() can move their images to GENERAL; graphics sets are not
  // tracked this way.
  if (sets_.size() <= index) sets_.resize(index + 1);
  sets_[index] = set;
  keep(std::move(set));
}

void CommandBuffer::push_constants(const void* data, uint32_t size, uint32_t offset) {
  vkCmdPushConstants(cmd_, pipeline_->layout(), VK_SHADER_STAGE_COMPUTE_BIT, offset, size, data);
}

void CommandBuffer::dispatch(uint32_t x, uint32_t y, uint32_t z) {
  // Before each dispatch, every image of every bound compute set moves to GENERAL, with a full
  // barrier even when no layout changes.
  std::vector<std::pair<Image*, VkImageLayout>> images;
  for (auto& s : sets_)
    if (s)
      for (auto& img : s->images()) images.emplace_back(img.get(), VK_IMAGE_LAYOUT_GENERAL);
  barrier(images);
  vkCmdDispatch(cmd_, x, y, z);
}

// ------------------------------------------------------------------ drawing

void CommandBuffer::begin_rendering(std::span<const Attachment> colors, const Attachment* depth) {
  // Attachments move to their attachment layouts first; each is cleared on load and stored at the
  // end.
  std::vector<std::pair<Image*, VkImageLayout>> moves;
  for (const Attachment& a : colors) moves.emplace_back(a.image.get(), VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
  if (depth) moves.emplace_back(depth->image.get(), VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
  barrier(moves);

  std::vector<VkRenderingAttachmentInfo> color_info;
  for (const Attachment& a : colors) {
    VkRenderingAttachmentInfo info{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    info.imageView = a.image->view();
    info.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    info.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    info.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    info.clearValue = a.clear;
    color_info.push_back(info);
    keep(a.image);
  }
  VkRenderingAttachmentInfo depth_info{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  if (depth) {
    depth_info.imageView = depth->image->view();
    depth_info.imageLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
    depth_info.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    depth_info.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    depth_info.clearValue = depth->clear;
    keep(depth->image);
  }
  // The render area takes the first color attachment's extent, else the depth image's, else 0 by
  // 0.
  const Image* first = !colors.empty() ? colors.front().image.get() : depth ? depth->image.get() : nullptr;
  VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
  ri.renderArea = {{0, 0}, first ? first->extent() : VkExtent2D{0, 0}};
  ri.layerCount = 1;
  ri.colorAttachmentCount = static_cast<uint32_t>(color_info.size());
  ri.pColorAttachments = color_info.data();
  ri.pDepthAttachment = depth ? &depth_info : nullptr;
  vkCmdBeginRendering(cmd_, &ri);
}

void CommandBuffer::end_rendering() { vkCmdEndRendering(cmd_); }

void CommandBuffer::bind_graphics_pipeline(std::shared_ptr<GraphicsPipeline> pipeline) {
  vkCmdBindPipeline(cmd_, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline->handle());
  graphics_ = pipeline;
  keep(std::move(pipeline));
}

void CommandBuffer::bind_graphics_descriptor_set(uint32_t index, std::shared_ptr<DescriptorSet> set) {
  VkDescriptorSet h = set->handle();
  // Uses the bound graphics pipeline's layout, so bind_graphics_pipeline must come first.
  vkCmdBindDescriptorSets(cmd_, VK_PIPELINE_BIND_POINT_GRAPHICS, graphics_->layout()->handle(), index, 1, &h, 0,
                          nullptr);
  keep(std::move(set));
}

void CommandBuffer::push_graphics(const void* data, uint32_t size, uint32_t offset) {
  const PipelineLayout& layout = *graphics_->layout();
  vkCmdPushConstants(cmd_, layout.handle(), layout.push_stages(), offset, size, data);
}

void CommandBuffer::set_viewport(const VkViewport& viewport) { vkCmdSetViewport(cmd_, 0, 1, &viewport); }

void CommandBuffer::bind_vertex_buffer(uint32_t binding, const Subbuffer<std::byte>& buffer) {
  VkBuffer b = buffer.handle();
  VkDeviceSize offset = buffer.offset();
  vkCmdBindVertexBuffers(cmd_, binding, 1, &b, &offset);
  keep(buffer.buffer());
}

void CommandBuffer::draw(uint32_t vertex_count, uint32_t instance_count, uint32_t first_vertex,
                         uint32_t first_instance) {
  vkCmdDraw(cmd_, vertex_count, instance_count, first_vertex, first_instance);
}

bool CommandBuffer::draw_mesh_tasks(uint32_t x, uint32_t y, uint32_t z) {
  // Returns false and records nothing when the mesh-shader extension is absent or its entry point
  // cannot be loaded.
  if (!device_->has_extension(VK_EXT_MESH_SHADER_EXTENSION_NAME)) return false;
  auto fn = reinterpret_cast<PFN_vkCmdDrawMeshTasksEXT>(device_->proc("vkCmdDrawMeshTasksEXT"));
  if (!fn) return false;
  fn(cmd_, x, y, z);
  return true;
}

// ------------------------------------------------------------------ labels, queries

void CommandBuffer::begin_label(const char* name, const float color[4]) {
  device_->instance()->begin_label(cmd_, name, color);
}

void CommandBuffer::end_label() { device_->instance()->end_label(cmd_); }

void CommandBuffer::reset_queries(std::shared_ptr<QueryPool> pool, uint32_t first, uint32_t count) {
  vkCmdResetQueryPool(cmd_, pool->handle(), first, count);
  keep(std::move(pool));
}

void CommandBuffer::write_timestamp(std::shared_ptr<QueryPool> pool, uint32_t query, VkPipelineStageFlagBits stage) {
  vkCmdWriteTimestamp(cmd_, stage, pool->handle(), query);
  keep(std::move(pool));
}

// ------------------------------------------------------------------ transfers

void CommandBuffer::copy_buffer(const Subbuffer<std::byte>& src, const Subbuffer<std::byte>& dst) {
  // Copies the smaller size: a 64-byte source into a 48-byte destination copies 48 bytes.
  VkBufferCopy region{0, 0, std::min(src.size(), dst.size())};
  copy_buffer(src, dst, std::span<const VkBufferCopy>(&region, 1));
}

void CommandBuffer::copy_buffer(const Subbuffer<std::byte>& src, const Subbuffer<std::byte>& dst,
                                std::span<const VkBufferCopy> regions) {
  // An empty region list records nothing, not even a barrier.
  if (regions.empty()) return;
  std::vector<VkBufferCopy> r(regions.begin(), regions.end());
  // Region offsets are relative to each view and are shifted by the views' offsets into their
  // buffers.
  for (auto& x : r) {
    x.srcOffset += src.offset();
    x.dstOffset += dst.offset();
  }
  barrier();
  vkCmdCopyBuffer(cmd_, src.handle(), dst.handle(), static_cast<uint32_t>(r.size()), r.data());
  keep(src.buffer());
  keep(dst.buffer());
}

void CommandBuffer::fill_buffer(const Subbuffer<std::byte>& dst, uint32_t value) {
  barrier();
  VkDeviceSize size = dst.size();
  // A view ending before its buffer's end is cut to whole 4-byte words, so 10 bytes fill 8 and
  // leave 2. A view reaching the end passes its full size.
  if (dst.offset() + size != dst.buffer()->size()) size = size / 4 * 4;
  vkCmdFillBuffer(cmd_, dst.handle(), dst.offset(), size, value);
  keep(dst.buffer());
}

void CommandBuffer::update_buffer(const Subbuffer<std::byte>& dst, std::span<const std::byte> data) {
  barrier();
  // The update length is data.size(); dst.size() is not consulted.
  vkCmdUpdateBuffer(cmd_, dst.handle(), dst.offset(), data.size(), data.data());
  keep(dst.buffer());
}

namespace {
// Copies mip 0, layer 0, the full 2D extent at depth 1, packed tightly in the buffer from
// `offset`.
VkBufferImageCopy whole_image_copy(const Image& img, VkDeviceSize offset) {
  VkBufferImageCopy c{};
  c.bufferOffset = offset;
  c.imageSubresource = {img.aspect(), 0, 0, 1};
  c.imageExtent = {img.extent().width, img.extent().height, 1};
  return c;
}
}  // namespace

void CommandBuffer::copy_image_to_buffer(std::shared_ptr<Image> src, const Subbuffer<std::byte>& dst) {
  barrier({{src.get(), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL}});
  auto c = whole_image_copy(*src, dst.offset());
  vkCmdCopyImageToBuffer(cmd_, src->handle(), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, dst.handle(), 1, &c);
  keep(std::move(src));
  keep(dst.buffer());
}

void CommandBuffer::copy_buffer_to_image(const Subbuffer<std::byte>& src, std::shared_ptr<Image> dst) {
  barrier({{dst.get(), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL}});
  auto c = whole_image_copy(*dst, src.offset());
  vkCmdCopyBufferToImage(cmd_, src.handle(), dst->handle(), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c);
  keep(src.buffer());
  keep(std::move(dst));
}

void CommandBuffer::blit_image(std::shared_ptr<Image> src, std::shared_ptr<Image> dst, bool flip_y,
                               VkFilter filter) {
  barrier({{src.get(), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL}, {dst.get(), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL}});
  VkImageBlit b{};
  b.srcSubresource = {src->aspect(), 0, 0, 1};
  b.dstSubresource = {dst->aspect(), 0, 0, 1};
  int32_t sw = static_cast<int32_t>(src->extent().width), sh = static_cast<int32_t>(src->extent().height);
  int32_t dw = static_cast<int32_t>(dst->extent().width), dh = static_cast<int32_t>(dst->extent().height);
  // With flip_y the source rectangle runs bottom to top: a 640x480 source spans y 480 to 0, so it
  // lands upside down, scaled to the destination extent.
  b.srcOffsets[0] = {0, flip_y ? sh : 0, 0};
  b.srcOffsets[1] = {sw, flip_y ? 0 : sh, 1};
  b.dstOffsets[0] = {0, 0, 0};
  b.dstOffsets[1] = {dw, dh, 1};
  vkCmdBlitImage(cmd_, src->handle(), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, dst->handle(),
                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &b, filter);
  keep(std::move(src));
  keep(std::move(dst));
}

void CommandBuffer::clear_image(std::shared_ptr<Image> image, VkClearColorValue color) {
  barrier({{image.get(), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL}});
  auto range = image->range();
  vkCmdClearColorImage(cmd_, image->handle(), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &color, 1, &range);
  keep(std::move(image));
}

// ------------------------------------------------------------------ submission

Result<std::shared_ptr<Fence>> submit(std::shared_ptr<CommandBuffer> cmd) {
  // Ends the buffer only if the caller has not; end() also adds the device-to-host barrier.
  if (!cmd->ended()) {
    VkResult r = cmd->end();
    if (r != VK_SUCCESS) return Error{"end command buffer", r};
  }
  auto device = cmd->device();
  SubmitInfo info;
  info.command_buffers.push_back(std::move(cmd));
  return device->submit(std::move(info));
}

VkResult submit_and_wait(std::shared_ptr<CommandBuffer> cmd) {
  auto f = submit(std::move(cmd));
  // A failed submit returns its VkResult; otherwise the fence's wait result is returned.
  if (!f) return f.error().result;
  return f.value()->wait();
}

// Records through `record`, ends, submits and blocks on the fence; returns true only if every step
// succeeded, else the first error.
Result<bool> run_one_time(const std::shared_ptr<Device>& device, const std::function<void(CommandBuffer&)>& record) {
  auto cmd = CommandBuffer::begin(device);
  if (!cmd) return cmd.error();
  record(*cmd.value());
  VkResult r = cmd.value()->end();
  if (r != VK_SUCCESS) return Error{"end command buffer", r};
  auto f = submit(cmd.value());
  if (!f) return f.error();
  r = f.value()->wait();
  if (r != VK_SUCCESS) return Error{"wait for fence", r};
  return true;
}

}  // namespace gpu
