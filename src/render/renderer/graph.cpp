#include "render/renderer/graph.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>

#include "platform/fatal.hpp"
#include "render/renderer/core_resources.hpp"
#include "render/renderer/frame.hpp"
#include "render/renderer/timing.hpp"

namespace kelvo_render {

// The entry is appended before the order is rebuilt, so a node whose dependencies close a cycle is
// fatal at registration, not at the first frame.
void RenderGraph::add_node(std::string id, std::vector<std::string> deps, std::vector<Res> reads,
                           std::vector<Res> writes, std::unique_ptr<RenderNode> node) {
  entries.push_back(GraphEntry{std::move(id), std::move(deps), std::move(reads), std::move(writes),
                               std::move(node)});
  resolve();
}

// Only the first entry whose id matches gets the dependency; with no match, neither `entries` nor
// `order` changes.
void RenderGraph::add_dep(const std::string& node_id, std::string dep) {
  for (GraphEntry& e : entries) {
    if (e.id == node_id) {
      e.deps.push_back(std::move(dep));
      resolve();
      return;
    }
  }
}

// `order` holds indices into `entries`, so it has to be rebuilt after anything that adds entries
// or edits their dependencies.
void RenderGraph::resolve() {
  std::vector<std::pair<std::string, std::vector<std::string>>> nodes;
  nodes.reserve(entries.size());
  for (const GraphEntry& e : entries) nodes.emplace_back(e.id, e.deps);
  std::optional<std::vector<std::size_t>> resolved = graph::resolve_order(nodes);
  if (!resolved) kelvo::fatal("render graph has a dependency cycle");
  order = std::move(*resolved);
}

std::vector<std::string> RenderGraph::ordered_ids() const {
  std::vector<std::string> ids;
  for (std::size_t i : order) ids.push_back(entries[i].id);
  return ids;
}

// Injected sources come after the plugin contributors, and a later offer of a number wins in
// `select_bindings`, so a source overrides a contributor that offers the same binding.
BindingCandidates BindingRegistry::binding_candidates(const ecs::World& world) const {
  BindingCandidates out;
  for (const BindingContributor& c : contributors) {
    BindingCandidates part = c(world);
    for (auto& p : part) out.push_back(std::move(p));
  }
  for (const auto& source : injected) {
    BindingCandidates part = source->binding_candidates();
    for (auto& p : part) out.push_back(std::move(p));
  }
  return out;
}

namespace {

// Zero-filled stand-ins for declared bindings nobody offers: dispatching with
// an unwritten descriptor is undefined behaviour and can crash the driver.
// They are cleared again before every use, so a shader that writes into one
// cannot leak values into the next reader.
struct ZeroBindings {
  gpu::Subbuffer<std::byte> buffer;
  std::map<VkFormat, std::shared_ptr<gpu::Image>> images;
  std::set<std::uint32_t> reported;
};

// One buffer serves every missing storage or uniform binding; a uniform view of it is capped at
// the device's uniform range.
constexpr VkDeviceSize kZeroBufferBytes = 64 * 1024;

// The storage-image formats of the set-0 catalogue; unknown numbers get
// rgba32f, the most common one.
VkFormat catalogue_image_format(std::uint32_t binding) {
  switch (binding) {
    case 21: return VK_FORMAT_R8G8B8A8_UNORM;
    case 41: case 43: case 45: case 47: case 55: return VK_FORMAT_R16G16B16A16_SFLOAT;
    case 42: return VK_FORMAT_R32_SFLOAT;
    case 44: return VK_FORMAT_R16G16_SFLOAT;
    default: return VK_FORMAT_R32G32B32A32_SFLOAT;
  }
}

// A zero write of `type` at `binding`, recorded clear included; nullopt for
// descriptor kinds without a stand-in (acceleration structures, samplers).
std::optional<gpu::DescriptorWrite> zero_write(ecs::World& world, gpu::CommandBuffer& cmd,
                                               const std::shared_ptr<gpu::Device>& device, std::uint32_t binding,
                                               VkDescriptorType type) {
  // Creates the resource on first use; the buffer and images then persist across dispatches and
  // frames.
  ZeroBindings& zero = world.init_resource<ZeroBindings>();
  switch (type) {
    case VK_DESCRIPTOR_TYPE_STORAGE_BUFFER:
    case VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER: {
      if (!zero.buffer) {
        auto b = gpu::Subbuffer<std::byte>::create(
            device, kZeroBufferBytes,
            VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT);
        if (!b) kelvo::fatal("create zero binding buffer", b.error().message());
        zero.buffer = std::move(b).value();
      }
      // The fill is recorded into this frame's command buffer ahead of the dispatch that binds it,
      // so each use starts from zeros.
      cmd.fill_buffer(zero.buffer, 0);
      if (type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER) return gpu::DescriptorWrite::storage_buffer(binding, zero.buffer);
      const VkDeviceSize range = std::min<VkDeviceSize>(kZeroBufferBytes, device->limits().maxUniformBufferRange);
      return gpu::DescriptorWrite::uniform_buffer(binding, gpu::Subbuffer<std::byte>(zero.buffer.buffer(), 0, range));
    }
    case VK_DESCRIPTOR_TYPE_STORAGE_IMAGE: {
      const VkFormat format = catalogue_image_format(binding);
      // Looking up a new format inserts a null pointer; a failed creation leaves it null, so the
      // next use tries again.
      auto& image = zero.images[format];
      if (!image) {
        auto created = gpu::Image::create(
            device, {format, {1, 1}, VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                     gpu::MemoryUsage::Device});
        if (!created) return std::nullopt;
        image = std::move(created).value();
      }
      cmd.clear_image(image, VkClearColorValue{});
      return gpu::DescriptorWrite::storage_image(binding, image);
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

namespace graph {

// Ties go to the smallest index. With A{}, B{A}, C{}: indegrees are 0, 1, 0 and ready is [0,2];
// taking 0 frees B, giving [1,2]; the order is 0, 1, 2, i.e. registration order.
std::optional<std::vector<std::size_t>> resolve_order(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& nodes) {
  const std::size_t n = nodes.size();
  std::unordered_map<std::string, std::size_t> by_id;
  for (std::size_t i = 0; i < n; ++i) by_id[nodes[i].first] = i;  // the later entry wins

  std::vector<std::size_t> indegree(n, 0);
  std::vector<std::vector<std::size_t>> successors(n);
  for (std::size_t j = 0; j < n; ++j) {
    for (const std::string& dep : nodes[j].second) {
      auto it = by_id.find(dep);
      if (it == by_id.end()) continue;
      // A dependency listed twice adds two edges and two to the indegree; both edges are removed
      // when the dependency runs, so the two counts stay balanced.
      successors[it->second].push_back(j);
      ++indegree[j];
    }
  }

  // The ready list stays sorted, so the smallest ready index always runs next.
  std::vector<std::size_t> ready;
  for (std::size_t i = 0; i < n; ++i)
    if (indegree[i] == 0) ready.push_back(i);
  std::vector<std::size_t> order;
  while (!ready.empty()) {
    std::size_t k = ready.front();
    ready.erase(ready.begin());
    order.push_back(k);
    for (std::size_t m : successors[k]) {
      // `upper_bound` keeps `ready` sorted, which is what makes the front the smallest ready
      // index.
      if (--indegree[m] == 0) ready.insert(std::upper_bound(ready.begin(), ready.end(), m), m);
    }
  }
  // Entries on a cycle never reach indegree zero, so they never enter `order`; a short order means
  // a cycle.
  if (order.size() != n) return std::nullopt;
  return order;
}

// Each node's reads are checked before its own writes are recorded, so a node that both reads and
// writes Color is flagged unless an earlier node wrote it.
std::vector<std::string> color_reads_before_write(const std::vector<std::size_t>& order,
                                                  const std::vector<GraphEntry>& entries) {
  std::vector<std::string> offenders;
  std::vector<Res> written;
  auto was_written = [&](Res r) { return std::find(written.begin(), written.end(), r) != written.end(); };
  for (std::size_t i : order) {
    const GraphEntry& e = entries[i];
    for (Res r : e.reads)
      if (r == Res::Color && !was_written(Res::Color)) offenders.push_back(e.id);
    for (Res w : e.writes)
      if (!was_written(w)) written.push_back(w);
  }
  return offenders;
}

// Only prints; the frame still runs in the given order.
void validate(const std::vector<std::size_t>& order, const std::vector<GraphEntry>& entries) {
  for (const std::string& id : color_reads_before_write(order, entries))
    std::fprintf(stderr, "[graph] WARN node '%s' reads Color before any writer this frame\n", id.c_str());
}

// Example: with declared [0,5,5,7] and offers [5,0,5,9], last_offer becomes [1,2,none,none]. The
// chosen list is [1,2]; the second 5 reuses its run's first slot, 9 is ignored, and 7 is missing.
// `lower_bound` always lands on the first of a run of equal numbers.
BindingSelection select_bindings(const std::vector<std::uint32_t>& candidate_bindings,
                                 const std::vector<std::uint32_t>& declared) {
  // The last offer of each declared number, by its place in `declared`
  // (runs once per dispatch: a flat table, not a map).
  constexpr std::size_t kNone = ~std::size_t{0};
  std::vector<std::size_t> last_offer(declared.size(), kNone);
  for (std::size_t i = 0; i < candidate_bindings.size(); ++i) {
    const auto it = std::lower_bound(declared.begin(), declared.end(), candidate_bindings[i]);
    if (it != declared.end() && *it == candidate_bindings[i]) last_offer[it - declared.begin()] = i;
  }
  BindingSelection out;
  std::size_t first = 0;  // where the run of equal numbers holding k starts
  for (std::size_t k = 0; k < declared.size(); ++k) {
    if (k == 0 || declared[k] != declared[k - 1]) first = k;
    if (last_offer[first] == kNone) out.missing.push_back(declared[k]);
    else if (k == first) out.chosen.push_back(last_offer[first]);
  }
  return out;
}

BindingCandidates fixed_candidates(const FrameParams& p, const Dispatch& d) {
  BindingCandidates out;
  auto block = [&out](std::uint32_t binding, const UniformBlock& b) {
    if (b && *b) out.emplace_back(binding, gpu::DescriptorWrite::uniform_buffer(binding, *b));
  };
  block(0, p.common_ubo);
  if (d.cin) out.emplace_back(10, gpu::DescriptorWrite::storage_buffer(10, d.cin));
  if (d.cout) out.emplace_back(11, gpu::DescriptorWrite::storage_buffer(11, d.cout));
  block(58, p.dyn_ubo);
  block(59, p.denoise_ubo);
  block(60, p.svgf_ubo);
  block(61, p.present_ubo);
  block(62, p.autoexpose_ubo);
  block(63, p.light_ubo);
  block(64, p.photon_ubo);
  block(65, p.glass_ubo);
  block(66, p.glossy_ubo);
  block(67, p.mask_ubo);
  block(68, p.gi_ubo);
  block(69, p.gi_update_ubo);
  block(70, p.gi_surf_ubo);
  return out;
}

// With a 64-byte range, all 60 bytes are copied and 4 zeros follow; with a 32-byte range, only
// `u_pass_seed` through `u_photon_alpha` are pushed.
std::vector<std::byte> push_bytes(const PushConstants& push, std::uint32_t range_size) {
  std::vector<std::byte> bytes(range_size, std::byte{0});
  std::memcpy(bytes.data(), &push, std::min<std::size_t>(range_size, sizeof(PushConstants)));
  return bytes;
}

// The fixed candidates go first so that any registry offer of the same number replaces them.
// `declared` is sorted because `select_bindings` binary-searches it.
std::optional<PreparedDispatch> prepare_dispatch(ecs::World& world, RenderContext& ctx, Dispatch d) {
  const FrameParams& params = world.resource<FrameParams>();
  const RenderDevice& rd = world.resource<RenderDevice>();
  if (!d.pipeline) kelvo::fatal("record dispatch", "'" + d.label + "' has no pipeline");
  gpu::CommandBuffer& cmd = *ctx.cmd;

  std::shared_ptr<gpu::DescriptorSet> set;
  if (std::shared_ptr<gpu::DescriptorSetLayout> layout = d.pipeline->set_layout(0)) {
    BindingCandidates candidates = fixed_candidates(params, d);
    BindingCandidates offered = world.resource<BindingRegistry>().binding_candidates(world);
    for (auto& c : offered) candidates.push_back(std::move(c));

    std::vector<std::uint32_t> numbers;
    numbers.reserve(candidates.size());
    for (const auto& c : candidates) numbers.push_back(c.first);
    std::vector<std::uint32_t> declared;
    for (const VkDescriptorSetLayoutBinding& b : layout->bindings()) declared.push_back(b.binding);
    std::sort(declared.begin(), declared.end());
    const BindingSelection selection = select_bindings(numbers, declared);

    std::vector<gpu::DescriptorWrite> writes;
    writes.reserve(selection.chosen.size() + selection.missing.size());
    for (std::size_t i : selection.chosen) {
      // Each candidate is chosen at most once: it can be moved.
      gpu::DescriptorWrite w = std::move(candidates[i].second);
      // The write is retargeted to the number it was offered under.
      w.binding = candidates[i].first;
      writes.push_back(std::move(w));
    }
    for (std::uint32_t missing : selection.missing) {
      // `missing` comes from the layout's own bindings, so the lookup finds it.
      const VkDescriptorType type = layout->find(missing)->descriptorType;
      // `zero_write` runs first because its `init_resource` creates `ZeroBindings`, which the next
      // line fetches.
      std::optional<gpu::DescriptorWrite> w = zero_write(world, cmd, rd.device, missing, type);
      ZeroBindings& zero = world.resource_mut<ZeroBindings>().bypass_change_detection();
      // `reported` is keyed by binding number alone, so each number is reported once per run,
      // whichever pass first lacks it.
      const bool first_time = zero.reported.insert(missing).second;
      if (!w) {
        // Nothing safe to bind: skipping the dispatch beats handing the
        // driver an unwritten descriptor.
        if (first_time)
          std::fprintf(stderr, "[graph] binding %u of '%s' has no provider and no zero stand-in; dispatch skipped\n",
                       missing, d.label.c_str());
        return std::nullopt;
      }
      if (first_time)
        std::fprintf(stderr, "[graph] binding %u of '%s' has no provider; bound a zero resource\n", missing,
                     d.label.c_str());
      writes.push_back(std::move(*w));
    }
    // Most dispatches bind what they bound last frame, give or take a
    // uniform block: the cache hands back that set, rewritten where needed.
    auto allocated = rd.desc_cache->get(layout, writes);
    if (!allocated) kelvo::fatal("allocate descriptor set 0 for '" + d.label + "'", allocated.error().message());
    set = std::move(allocated).value();
  }
  return PreparedDispatch{std::move(d), std::move(set)};
}

// The timestamp is written after the label closes, so it follows the dispatch in the command
// buffer.
void record_prepared(ecs::World& world, RenderContext& ctx, const PreparedDispatch& p) {
  const Dispatch& d = p.dispatch;
  gpu::CommandBuffer& cmd = *ctx.cmd;
  // Debug-label errors cannot surface here: the wrapper skips labels when
  // debug-utils is missing.
  cmd.begin_label(d.label.c_str());
  cmd.bind_pipeline(d.pipeline);
  if (p.set) cmd.bind_descriptor_set(0, p.set);
  // A pipeline with no push range gets no push; otherwise the whole range is pushed at offset 0.
  if (const std::uint32_t range = d.pipeline->push_constant_size(); range > 0) {
    const std::vector<std::byte> bytes = push_bytes(d.push, range);
    cmd.push_constants(bytes.data(), range, 0);
  }
  cmd.dispatch(d.grid[0], d.grid[1], 1);
  cmd.end_label();

  ts_write(world, ctx, d.label);
}

void record_dispatch(ecs::World& world, RenderContext& ctx, const Dispatch& d) {
  if (std::optional<PreparedDispatch> p = prepare_dispatch(world, ctx, d)) record_prepared(world, ctx, *p);
}

// A world without `Timing` passes null, which writes nothing.
void ts_write(ecs::World& world, RenderContext& ctx, std::string_view label) {
  std::optional<ecs::ResMut<Timing>> timing = world.get_resource_mut<Timing>();
  ts_write(timing ? &timing->bypass_change_detection() : nullptr, ctx, label);
}

void ts_write(Timing* timing, RenderContext& ctx, std::string_view label) {
  if (!timing || !timing->pool) return;
  // `ts_idx` is both the query slot and the count of labels, so `ts_labels[i]` names query `i`.
  if (ctx.ts_idx >= kMaxTimestamps) return;
  ctx.cmd->write_timestamp(timing->pool, ctx.ts_idx);
  ctx.ts_labels.emplace_back(label);
  ++ctx.ts_idx;
}

// Entries and order are moved out so that nodes can borrow the world, `RenderGraph` included,
// while they run. Anything added to the graph during the run is replaced when the moved-out
// entries and order are put back.
void sys_run_graph(ecs::World& world) {
  std::vector<GraphEntry> entries;
  std::vector<std::size_t> order;
  {
    RenderGraph& g = world.resource_mut<RenderGraph>().bypass_change_detection();
    entries = std::move(g.entries);
    order = std::move(g.order);
    g.entries.clear();
    g.order.clear();
  }
  validate(order, entries);
  // The context is taken out of `FrameCmd` and reset there while nodes run; it is put back at the
  // end for later systems.
  std::optional<RenderContext> ctx = std::move(world.resource_mut<FrameCmd>().bypass_change_detection().ctx);
  world.resource_mut<FrameCmd>().bypass_change_detection().ctx.reset();
  if (!ctx) kelvo::fatal("frame command context missing");

  for (std::size_t i : order) entries[i].node->run(world, *ctx);

  RenderGraph& g = world.resource_mut<RenderGraph>().bypass_change_detection();
  g.entries = std::move(entries);
  g.order = std::move(order);
  world.resource_mut<FrameCmd>().bypass_change_detection().ctx = std::move(ctx);
}

}  // namespace graph
}  // namespace kelvo_render
