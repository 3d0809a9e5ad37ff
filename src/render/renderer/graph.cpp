#include "render/renderer/graph.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <unordered_map>

#include "platform/fatal.hpp"

namespace kelvo_render {

void RenderGraph::add_node(std::string id, std::vector<std::string> deps, std::vector<Res> reads,
                           std::vector<Res> writes, std::unique_ptr<RenderNode> node) {
  entries.push_back(GraphEntry{std::move(id), std::move(deps), std::move(reads), std::move(writes),
                               std::move(node)});
  resolve();
}

void RenderGraph::add_dep(const std::string& node_id, std::string dep) {
  for (GraphEntry& e : entries) {
    if (e.id == node_id) {
      e.deps.push_back(std::move(dep));
      resolve();
      return;
    }
  }
}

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

namespace graph {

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
      if (--indegree[m] == 0) ready.insert(std::upper_bound(ready.begin(), ready.end(), m), m);
    }
  }
  if (order.size() != n) return std::nullopt;
  return order;
}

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

void validate(const std::vector<std::size_t>& order, const std::vector<GraphEntry>& entries) {
  for (const std::string& id : color_reads_before_write(order, entries))
    std::fprintf(stderr, "[graph] WARN node '%s' reads Color before any writer this frame\n", id.c_str());
}

BindingSelection select_bindings(const std::vector<std::uint32_t>& candidate_bindings,
                                 const std::vector<std::uint32_t>& declared) {
  std::map<std::uint32_t, std::size_t> last_offer;
  for (std::size_t i = 0; i < candidate_bindings.size(); ++i) {
    const std::uint32_t b = candidate_bindings[i];
    if (std::binary_search(declared.begin(), declared.end(), b)) last_offer[b] = i;
  }
  BindingSelection out;
  for (const auto& [binding, index] : last_offer) out.chosen.push_back(index);
  for (std::uint32_t b : declared)
    if (!last_offer.contains(b)) out.missing.push_back(b);
  return out;
}

}  // namespace graph
}  // namespace kelvo_render
