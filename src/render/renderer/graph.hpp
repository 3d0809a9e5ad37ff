// The render graph: named compute passes with dependencies on each other and
// declared frame resources. Plugins add entries while they are built; every
// addition re-resolves the run order (Kahn's algorithm, ties broken by
// registration order). Main thread only; the graph is a render-world resource.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ecs/world.hpp"

namespace kelvo_render {

struct RenderContext;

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

}  // namespace graph
}  // namespace kelvo_render
