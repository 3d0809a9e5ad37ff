/*
 * Orders and runs systems. SystemConfig and SetConfig record membership, ordering and run
 * conditions on the Schedule's system and set nodes; the ordering calls invalidate so the order is
 * rebuilt. The order comes from a topological sort over systems plus a begin and an end marker per
 * set, built on first use by run or ordered_keys. Each run evaluates set and system conditions,
 * gives every system that runs a fresh change tick, then applies queued commands and hands the
 * previous run's start tick to world.prune_removed.
 */
#include "platform/ecs/schedule.hpp"

#include <algorithm>
#include <queue>

namespace ecs {

// --- SystemConfig ---

SystemConfig& SystemConfig::in_set_label(const SetLabel& label) {
  // Naming a set creates its node, so a label needs no configure_set_label call before use.
  s_->set_node(label);
  for (auto i : idx_) s_->systems_[i].sets.push_back(label);
  s_->invalidate();
  return *this;
}
SystemConfig& SystemConfig::after_set_label(const SetLabel& label) {
  s_->set_node(label);
  for (auto i : idx_) s_->systems_[i].after_sets.push_back(label);
  s_->invalidate();
  return *this;
}
SystemConfig& SystemConfig::before_set_label(const SetLabel& label) {
  s_->set_node(label);
  for (auto i : idx_) s_->systems_[i].before_sets.push_back(label);
  s_->invalidate();
  return *this;
}
// Keys are matched only in build_order; a key that no system has adds no edge.
SystemConfig& SystemConfig::after_system(const std::string& key) {
  for (auto i : idx_) s_->systems_[i].after_systems.push_back(key);
  s_->invalidate();
  return *this;
}
SystemConfig& SystemConfig::before_system(const std::string& key) {
  for (auto i : idx_) s_->systems_[i].before_systems.push_back(key);
  s_->invalidate();
  return *this;
}
// Conditions do not affect the order, so this does not invalidate it.
SystemConfig& SystemConfig::run_if(Condition condition) {
  // Each system keeps its own copy: conditions with memory are per system.
  for (auto i : idx_) s_->systems_[i].conditions.push_back(condition);
  return *this;
}
// Orders this call's systems in the order given, each after the previous one's key; with duplicate
// keys, every system sharing that key comes before.
SystemConfig& SystemConfig::chain() {
  for (std::size_t k = 1; k < idx_.size(); ++k)
    s_->systems_[idx_[k]].after_systems.push_back(s_->systems_[idx_[k - 1]].desc.key);
  s_->invalidate();
  return *this;
}

// --- SetConfig ---

SetConfig& SetConfig::in_set_label(const SetLabel& parent) {
  // Nests this set in parent: the parent's begin and end markers will bracket this set's markers.
  s_->set_node(parent);
  s_->set_node(label_).parents.push_back(parent);
  s_->invalidate();
  return *this;
}
SetConfig& SetConfig::after_label(const SetLabel& other) {
  s_->set_node(other);
  s_->set_node(label_).after.push_back(other);
  s_->invalidate();
  return *this;
}
SetConfig& SetConfig::before_label(const SetLabel& other) {
  s_->set_node(other);
  s_->set_node(label_).before.push_back(other);
  s_->invalidate();
  return *this;
}
SetConfig& SetConfig::run_if(Condition condition) {
  s_->set_node(label_).conditions.push_back(std::move(condition));
  return *this;
}

// --- Schedule ---

SystemConfig Schedule::add_system(SystemDesc system) { return add_systems({std::move(system)}); }

// Systems get consecutive indices in the order added; that order breaks ties among ready systems
// in build_order.
SystemConfig Schedule::add_systems(std::vector<SystemDesc> systems) {
  std::vector<std::size_t> indices;
  for (auto& d : systems) {
    indices.push_back(systems_.size());
    systems_.push_back(SystemNode{std::move(d), {}, {}, {}, {}, {}, {}, {}});
  }
  invalidate();
  return SystemConfig(*this, std::move(indices));
}

SetConfig Schedule::configure_set_label(const SetLabel& label) {
  set_node(label);
  return SetConfig(*this, label);
}

// Each label runs after the one before it; the first gets no extra edge.
void Schedule::chain_set_labels(const std::vector<SetLabel>& labels) {
  for (std::size_t k = 0; k < labels.size(); ++k) {
    SetNode& node = set_node(labels[k]);
    if (k > 0) node.after.push_back(labels[k - 1]);
  }
  invalidate();
}

Schedule::SetNode* Schedule::find_set(const SetLabel& label) {
  for (auto& s : sets_)
    if (s.label == label) return &s;
  return nullptr;
}

// Linear lookup that creates the node on first mention. Growing sets_ invalidates earlier
// references, so callers use the returned one before naming another set.
Schedule::SetNode& Schedule::set_node(const SetLabel& label) {
  if (SetNode* s = find_set(label)) return *s;
  sets_.push_back(SetNode{label, {}, {}, {}, {}, std::nullopt});
  return sets_.back();
}

// Every set the system is in, directly or through parent sets, as sorted indices into sets_, each
// once even when nesting reaches a set twice.
std::vector<std::size_t> Schedule::set_closure(const SystemNode& system) {
  std::vector<std::size_t> out;
  std::vector<SetLabel> pending(system.sets);
  while (!pending.empty()) {
    SetLabel label = pending.back();
    pending.pop_back();
    SetNode* node = find_set(label);
    auto index = static_cast<std::size_t>(node - sets_.data());
    if (std::find(out.begin(), out.end(), index) != out.end()) continue;
    out.push_back(index);
    for (const auto& p : node->parents) pending.push_back(p);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void Schedule::build_order() {
  // One graph over systems and set markers: every set has a begin and an end
  // node that bracket its members (systems and nested sets), so ordering
  // between sets holds transitively even through sets without systems.
  const std::size_t n = systems_.size();
  // Node layout: systems take 0 to n-1, then set k has begin n + 2k and end n + 2k + 1. With 3
  // systems and 2 sets, set 1 has markers 5 and 6.
  const std::size_t total = n + 2 * sets_.size();
  auto begin_of = [&](const SetLabel& l) { return n + 2 * static_cast<std::size_t>(find_set(l) - sets_.data()); };
  auto end_of = [&](const SetLabel& l) { return begin_of(l) + 1; };

  std::vector<std::vector<std::size_t>> successors(total);
  std::vector<std::size_t> indegree(total, 0);
  auto add_edge = [&](std::size_t from, std::size_t to) {
    successors[from].push_back(to);
    ++indegree[to];
  };

  closures_.assign(n, {});
  for (std::size_t i = 0; i < n; ++i) {
    closures_[i] = set_closure(systems_[i]);
    const SystemNode& s = systems_[i];
    for (const auto& l : s.sets) {
      add_edge(begin_of(l), i);
      add_edge(i, end_of(l));
    }
    for (std::size_t j = 0; j < n; ++j) {
      const std::string& k = systems_[j].desc.key;
      // An after key matches every system carrying that key, so duplicate keys are all ordered.
      if (std::find(s.after_systems.begin(), s.after_systems.end(), k) != s.after_systems.end()) add_edge(j, i);
      if (std::find(s.before_systems.begin(), s.before_systems.end(), k) != s.before_systems.end()) add_edge(i, j);
    }
    for (const auto& l : s.after_sets) add_edge(end_of(l), i);
    for (const auto& l : s.before_sets) add_edge(i, begin_of(l));
  }
  for (const auto& set : sets_) {
    // Begin precedes end even for a set without members, which keeps ordering through empty sets
    // transitive.
    add_edge(begin_of(set.label), end_of(set.label));
    for (const auto& parent : set.parents) {
      add_edge(begin_of(parent), begin_of(set.label));
      add_edge(end_of(set.label), end_of(parent));
    }
    for (const auto& other : set.after) add_edge(end_of(other), begin_of(set.label));
    for (const auto& other : set.before) add_edge(end_of(set.label), begin_of(other));
  }

  // Kahn's algorithm: set markers as soon as they are ready, systems in the
  // order they were added.
  auto priority = [n](std::size_t node) { return node < n ? node + 1 : std::size_t{0}; };
  // The queue pops the element no other is later than: markers (priority 0) first, then the lowest
  // system index. With ready systems 4 and 1 and a marker, the marker pops, then 1, then 4.
  auto later = [&](std::size_t a, std::size_t b) {
    return priority(a) != priority(b) ? priority(a) > priority(b) : a > b;
  };
  std::priority_queue<std::size_t, std::vector<std::size_t>, decltype(later)> ready(later);
  for (std::size_t i = 0; i < total; ++i)
    if (indegree[i] == 0) ready.push(i);
  order_.clear();
  std::size_t visited = 0;
  while (!ready.empty()) {
    std::size_t node = ready.top();
    ready.pop();
    ++visited;
    // Markers take part in the sort but stay out of the run order.
    if (node < n) order_.push_back(node);
    for (std::size_t next : successors[node])
      if (--indegree[next] == 0) ready.push(next);
  }
  // Nodes still holding indegree are in or behind a cycle; their names, skipped when already
  // contained in the text, make up the fatal message.
  if (visited != total) {
    std::string stuck;
    for (std::size_t i = 0; i < total; ++i) {
      if (indegree[i] == 0) continue;
      // (i - n) / 2 maps both markers of a set back to its index.
      const std::string name = i < n ? systems_[i].desc.key : sets_[(i - n) / 2].label.name;
      if (stuck.find(name) == std::string::npos) stuck += (stuck.empty() ? "" : ", ") + name;
    }
    fatal("system schedule has a cycle", stuck);
  }
  built_ = true;
}

std::vector<std::string> Schedule::ordered_keys() {
  if (!built_) build_order();
  std::vector<std::string> keys;
  for (auto i : order_) keys.push_back(systems_[i].desc.key);
  return keys;
}

void Schedule::run(World& world) {
  if (!built_) build_order();
  const Tick run_start = world.change_tick();
  // Cleared so that set conditions are evaluated afresh each run.
  for (auto& set : sets_) set.result_this_run.reset();

  for (auto i : order_) {
    SystemNode& system = systems_[i];
    bool should_run = true;
    // Set conditions are evaluated once per run, when the first of their
    // systems comes up; every condition is evaluated so that conditions with
    // memory stay current.
    for (auto s : closures_[i]) {
      SetNode& set = sets_[s];
      if (set.conditions.empty()) continue;
      if (!set.result_this_run) {
        bool all = true;
        // evaluate comes before && so a false result never skips the later conditions.
        for (auto& c : set.conditions) all = c.evaluate(world) && all;
        set.result_this_run = all;
      }
      should_run = should_run && *set.result_this_run;
    }
    for (auto& c : system.conditions) should_run = c.evaluate(world) && should_run;
    if (!should_run) continue;

    // Each system run gets its own tick; last_run is what its change filters compare against next
    // run.
    const Tick now = world.increment_change_tick();
    Sys ctx(world, system.state);
    system.desc.run(ctx);
    system.state.last_run = now;
  }

  // Commands from every system apply only here, after all systems, in queue order.
  world.apply_commands();
  // Receives the start tick of the previous run, not of this one.
  world.prune_removed(previous_run_start_);
  previous_run_start_ = run_start;
  // Writes made between runs must look newer than every system's last run.
  world.increment_change_tick();
}

}  // namespace ecs
