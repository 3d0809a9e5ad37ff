// Compiled compute pipelines by key. Each distinct key is compiled once and
// kept for the program's life (compiling blocks the calling thread, so a key
// is never compiled twice); entries are never removed. A main-thread resource
// of the render world: the render thread specialises keys on a miss, and the
// off-thread builders' results are put in with insert_compiled.
#pragma once

#include <memory>
#include <unordered_map>
#include <utility>

#include "platform/gpu/gpu.hpp"
#include "render/renderer/pipeline_key.hpp"

namespace kelvo_render {

class PipelineCache {
 public:
  explicit PipelineCache(std::shared_ptr<gpu::Device> device) : device_(std::move(device)) {}

  // The pipeline of `key`; on a miss it is compiled here (fresh compiler,
  // the key's own optimisation rule) and stored. A compile error is fatal.
  std::shared_ptr<gpu::ComputePipeline> specialize(PipelineKey key);
  bool contains(const PipelineKey& key) const { return map_.contains(key); }
  // Stores a pipeline compiled elsewhere; replaces an equal key's entry.
  void insert_compiled(PipelineKey key, std::shared_ptr<gpu::ComputePipeline> pipeline);

  const std::shared_ptr<gpu::Device>& device() const { return device_; }

 private:
  std::shared_ptr<gpu::Device> device_;
  std::unordered_map<PipelineKey, std::shared_ptr<gpu::ComputePipeline>> map_;
};

}  // namespace kelvo_render
