// The render graph: named compute passes with dependencies on each other and
// declared frame resources. Plugins add entries while they are built; every
// addition re-resolves the run order (Kahn's algorithm, ties broken by
// registration order). Once per frame `graph::sys_run_graph` runs the nodes in
// that order into the frame's command buffer, and every compute node records
// through `graph::record_dispatch`, which assembles descriptor set 0 from the
// fixed uniform blocks, the dispatch's colour buffers and the registered
// binding providers. Main thread only; the graph and the binding registry are
// render-world resources.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ecs/world.hpp"
#include "platform/gpu/gpu.hpp"
#include "render/renderer/frame_params.hpp"

namespace kelvo_render {

struct RenderContext;
struct Timing;

// Frame resources a node reads or writes. They document data flow; only reads
// of Color are checked.
enum class Res : std::uint32_t {
  Color = 0,
  Gbuffer = 1,
  Photon = 2,
  GiCache = 3,
  Masks = 4,
  Exposure = 5,
  Output = 6,
  RrHdr = 7,
  RasterVis = 8,
};

// Records one pass into the frame's command buffer.
class RenderNode {
 public:
  virtual ~RenderNode() = default;
  virtual void run(ecs::World& world, RenderContext& ctx) = 0;
};

struct GraphEntry {
  std::string id;
  std::vector<std::string> deps;
  std::vector<Res> reads;
  std::vector<Res> writes;
  std::unique_ptr<RenderNode> node;
};

class RenderGraph {
 public:
  std::vector<GraphEntry> entries;    // registration order
  std::vector<std::size_t> order;     // entry indices in run order

  void add_node(std::string id, std::vector<std::string> deps, std::vector<Res> reads,
                std::vector<Res> writes, std::unique_ptr<RenderNode> node);
  // Appends a dependency to the first entry with that id; nothing when none.
  void add_dep(const std::string& node_id, std::string dep);
  // Recomputes `order`; a cycle is fatal ("render graph has a dependency cycle").
  void resolve();

  // The ids in run order.
  std::vector<std::string> ordered_ids() const;
};

// Set-0 writes keyed by binding number, in offer order.
using BindingCandidates = std::vector<std::pair<std::uint32_t, gpu::DescriptorWrite>>;
// A plugin's provider: reads the render world, offers what it owns.
using BindingContributor = std::function<BindingCandidates(const ecs::World&)>;

// A run-time provider that holds what it offers (injected passes use it).
class BindingSource {
 public:
  virtual ~BindingSource() = default;
  virtual BindingCandidates binding_candidates() const = 0;
};

class BindingRegistry {
 public:
  std::vector<BindingContributor> contributors;
  std::vector<std::unique_ptr<BindingSource>> injected;

  void add(BindingContributor contributor) { contributors.push_back(std::move(contributor)); }
  void add_source(std::unique_ptr<BindingSource> source) { injected.push_back(std::move(source)); }
  // Every contributor's pairs in registration order, then every source's.
  BindingCandidates binding_candidates(const ecs::World& world) const;
};

// One compute dispatch.
struct Dispatch {
  std::shared_ptr<gpu::ComputePipeline> pipeline;
  gpu::Subbuffer<float> cin;   // binding 10
  gpu::Subbuffer<float> cout;  // binding 11
  PushConstants push;
  std::array<std::uint32_t, 2> grid{1, 1};  // workgroups x, y; z is 1
  std::string label;                       // debug label and timestamp label
};

namespace graph {

// Kahn's algorithm over (id, deps) pairs. An id names the last entry
// registered with it; unknown dependencies are ignored; duplicate
// dependencies count twice. Nothing when there is a cycle.
std::optional<std::vector<std::size_t>> resolve_order(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& nodes);

// The ids of entries that read Color before any entry in the order wrote it.
std::vector<std::string> color_reads_before_write(const std::vector<std::size_t>& order,
                                                  const std::vector<GraphEntry>& entries);

// Prints the "[graph] WARN ..." line for each such entry.
void validate(const std::vector<std::size_t>& order, const std::vector<GraphEntry>& entries);

// Which candidate writes reach a pipeline's descriptor set 0: only binding
// numbers the layout declares, and for a number offered several times only
// the last offer. `declared` must be sorted ascending. Returns indices into
// `candidate_bindings`, ascending by binding number.
struct BindingSelection {
  std::vector<std::size_t> chosen;      // indices of the winning candidates
  std::vector<std::uint32_t> missing;   // declared numbers nobody offered
};
BindingSelection select_bindings(const std::vector<std::uint32_t>& candidate_bindings,
                                 const std::vector<std::uint32_t>& declared);

// The fixed head of every dispatch's candidate list: 0 = Common, 10 = cin,
// 11 = cout, 58..70 = the other uniform blocks. Blocks and colour buffers
// that do not exist are not offered.
BindingCandidates fixed_candidates(const FrameParams& params, const Dispatch& d);

// The bytes pushed for a pipeline whose push range is `range_size` bytes: the
// block cut to the range, or zero-padded when the range is larger. Empty for
// a pipeline without a push range.
std::vector<std::byte> push_bytes(const PushConstants& push, std::uint32_t range_size);

// Records one dispatch into `ctx`'s command buffer: set 0 from the candidates
// the pipeline declares (the last offer of a number wins), a zero-filled
// stand-in for a declared number nobody offers (with one "[graph] binding N
// of '<label>' has no provider; bound a zero resource" line per number), the
// push block, the dispatch and a timestamp. A pipeline without set 0 gets no
// set; one without a push range gets no push. A declared number with neither
// a provider nor a stand-in skips the dispatch.
void record_dispatch(ecs::World& world, RenderContext& ctx, const Dispatch& d);

// record_dispatch in two halves, for a node whose dispatches only make sense
// together: it can learn that each of them will be recorded before it
// records any.
struct PreparedDispatch {
  Dispatch dispatch;
  std::shared_ptr<gpu::DescriptorSet> set;  // null for a pipeline without set 0
};
// Set 0 of `d`, with the zero stand-ins and their lines; nothing when a
// declared number has neither a provider nor a stand-in, in which case
// record_dispatch skips the dispatch.
std::optional<PreparedDispatch> prepare_dispatch(ecs::World& world, RenderContext& ctx, Dispatch d);
// Binds, pushes, dispatches and writes the timestamp.
void record_prepared(ecs::World& world, RenderContext& ctx, const PreparedDispatch& p);

// One timestamp labelled `label`, unless timing is off or kMaxTimestamps
// were already written this frame.
void ts_write(Timing* timing, RenderContext& ctx, std::string_view label);
// The same with the world's Timing, when it has one.
void ts_write(ecs::World& world, RenderContext& ctx, std::string_view label);

// Exclusive Render-stage system: validates the order and runs every node with
// the frame's context. The graph is empty while the nodes run.
void sys_run_graph(ecs::World& world);

}  // namespace graph
}  // namespace kelvo_render
