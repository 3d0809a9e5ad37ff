// Primary command buffers that keep alive everything they use until their
// submission's fence signals (Device::submit / retire). Synchronisation is
// automatic and conservative: every command is preceded by a global
// ALL_COMMANDS -> ALL_COMMANDS memory barrier (which also orders work against
// earlier submissions), images are transitioned from their tracked layout to
// what the command needs (images bound through descriptor sets: GENERAL), and
// end() adds a barrier that makes device writes visible to host reads.
//
// Image layouts are tracked at record time: record command buffers in the
// order they will execute, and do not drop a recorded, unsubmitted command
// buffer that changed an image's layout.
#pragma once

#include <vulkan/vulkan.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

#include "platform/gpu/buffer.hpp"
#include "platform/gpu/descriptor.hpp"
#include "platform/gpu/graphics.hpp"
#include "platform/gpu/image.hpp"
#include "platform/gpu/pipeline.hpp"
#include "platform/gpu/query.hpp"

namespace gpu {

class CommandBuffer {
 public:
  // A primary command buffer (own transient pool, so any thread may record
  // one), begun with ONE_TIME_SUBMIT. The pool is reset and handed back to
  // the device for reuse when the command buffer is released.
  static Result<std::shared_ptr<CommandBuffer>> begin(std::shared_ptr<Device> device);
  ~CommandBuffer();
  CommandBuffer(const CommandBuffer&) = delete;
  CommandBuffer& operator=(const CommandBuffer&) = delete;

  VkCommandBuffer handle() const { return cmd_; }
  const std::shared_ptr<Device>& device() const { return device_; }
  bool ended() const { return ended_; }
  // Finishes recording. Must be called before submission.
  VkResult end();
  // Keeps `object` alive until the command buffer itself is released.
  void keep(std::shared_ptr<void> object);

  // --- compute
  void bind_pipeline(std::shared_ptr<ComputePipeline> pipeline);
  void bind_descriptor_set(uint32_t index, std::shared_ptr<DescriptorSet> set);
  // Pushes `size` bytes at `offset` for the compute stage of the bound pipeline.
  void push_constants(const void* data, uint32_t size, uint32_t offset = 0);
  template <class T>
  void push(const T& value, uint32_t offset = 0) { push_constants(&value, sizeof(T), offset); }
  void dispatch(uint32_t x, uint32_t y = 1, uint32_t z = 1);

  // --- drawing with dynamic rendering
  // Moves the colour images to COLOR_ATTACHMENT_OPTIMAL and the depth image
  // (optional) to DEPTH_STENCIL_ATTACHMENT_OPTIMAL, then begins rendering
  // into them: each cleared to its value and stored; the render area is the
  // first attachment's extent. No barrier may be recorded until
  // end_rendering, so only the draw-state calls below belong in between.
  struct Attachment {
    std::shared_ptr<Image> image;
    VkClearValue clear{};
  };
  void begin_rendering(std::span<const Attachment> colors, const Attachment* depth);
  void end_rendering();
  void bind_graphics_pipeline(std::shared_ptr<GraphicsPipeline> pipeline);
  // Images named by the set are not transitioned (no barrier inside rendering).
  void bind_graphics_descriptor_set(uint32_t index, std::shared_ptr<DescriptorSet> set);
  // Pushes to the push range of the bound graphics pipeline's layout.
  void push_graphics(const void* data, uint32_t size, uint32_t offset = 0);
  void set_viewport(const VkViewport& viewport);
  void bind_vertex_buffer(uint32_t binding, const Subbuffer<std::byte>& buffer);
  void draw(uint32_t vertex_count, uint32_t instance_count = 1, uint32_t first_vertex = 0,
            uint32_t first_instance = 0);
  // vkCmdDrawMeshTasksEXT; the device must have VK_EXT_mesh_shader enabled
  // (false and nothing recorded otherwise).
  bool draw_mesh_tasks(uint32_t x, uint32_t y = 1, uint32_t z = 1);

  // --- debug labels (no-ops without debug-utils) and timestamps
  void begin_label(const char* name, const float color[4] = nullptr);
  void end_label();
  void reset_queries(std::shared_ptr<QueryPool> pool, uint32_t first, uint32_t count);
  void write_timestamp(std::shared_ptr<QueryPool> pool, uint32_t query,
                       VkPipelineStageFlagBits stage = VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT);

  // --- transfers
  // Copies min(src.size, dst.size) bytes.
  void copy_buffer(const Subbuffer<std::byte>& src, const Subbuffer<std::byte>& dst);
  // Regions' offsets are relative to the two sub-buffers.
  void copy_buffer(const Subbuffer<std::byte>& src, const Subbuffer<std::byte>& dst,
                   std::span<const VkBufferCopy> regions);
  // Offset and size must be multiples of 4 (or the size reaches the buffer's end).
  void fill_buffer(const Subbuffer<std::byte>& dst, uint32_t value);
  // At most 65536 bytes, a multiple of 4.
  void update_buffer(const Subbuffer<std::byte>& dst, std::span<const std::byte> data);
  // The whole image, rows top to bottom, tightly packed.
  void copy_image_to_buffer(std::shared_ptr<Image> src, const Subbuffer<std::byte>& dst);
  void copy_buffer_to_image(const Subbuffer<std::byte>& src, std::shared_ptr<Image> dst);
  // Scales the whole of `src` onto the whole of `dst`; flip_y mirrors rows.
  void blit_image(std::shared_ptr<Image> src, std::shared_ptr<Image> dst, bool flip_y = false,
                  VkFilter filter = VK_FILTER_NEAREST);
  void clear_image(std::shared_ptr<Image> image, VkClearColorValue color);

  // --- synchronisation
  // Moves `image` to `layout` (a barrier even when it is already there).
  void transition(std::shared_ptr<Image> image, VkImageLayout layout);
  // The global barrier every command gets, plus the given layout changes.
  void barrier(std::initializer_list<std::pair<Image*, VkImageLayout>> images = {});

 private:
  CommandBuffer() = default;
  void barrier(std::span<const std::pair<Image*, VkImageLayout>> images);
  std::shared_ptr<Device> device_;
  VkCommandPool pool_ = VK_NULL_HANDLE;
  VkCommandBuffer cmd_ = VK_NULL_HANDLE;
  bool ended_ = false;
  std::vector<std::shared_ptr<void>> keep_;
  std::shared_ptr<ComputePipeline> pipeline_;
  std::shared_ptr<GraphicsPipeline> graphics_;
  std::vector<std::shared_ptr<DescriptorSet>> sets_;
};

// Submits ended command buffers on the device's queue with a new fence.
Result<std::shared_ptr<Fence>> submit(std::shared_ptr<CommandBuffer> cmd);
// Submits and waits for the fence (no time-out).
VkResult submit_and_wait(std::shared_ptr<CommandBuffer> cmd);
// Begins a command buffer, lets `record` fill it, ends, submits and waits.
// Errors name the failing step.
Result<bool> run_one_time(const std::shared_ptr<Device>& device,
                          const std::function<void(CommandBuffer&)>& record);

}  // namespace gpu
