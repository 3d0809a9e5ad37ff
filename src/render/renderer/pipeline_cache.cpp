/*
 * Looks up compute pipelines by key, compiling and storing one on a miss, and also takes pipelines
 * compiled elsewhere.
 */
#include "render/renderer/pipeline_cache.hpp"

#include "render/renderer/shader_compile.hpp"

namespace kelvo_render {

std::shared_ptr<gpu::ComputePipeline> PipelineCache::specialize(PipelineKey key) {
  if (auto it = map_.find(key); it != map_.end()) return it->second;
  auto pipeline = pipelines::compile_source(device_, key.source(), key.perf_opt());
  // The key is moved only after source() and perf_opt() have read it.
  map_.insert_or_assign(std::move(key), pipeline);
  return pipeline;
}

void PipelineCache::insert_compiled(PipelineKey key, std::shared_ptr<gpu::ComputePipeline> pipeline) {
  map_.insert_or_assign(std::move(key), std::move(pipeline));
}

}  // namespace kelvo_render
