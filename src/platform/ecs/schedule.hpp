// Systems in labelled, ordered sets with run conditions, run one at a time by
// a single-threaded executor. Order: a deterministic topological sort of the
// declared constraints in which unconstrained systems keep insertion order; a
// cycle is fatal. Deferred commands are applied at the end of each run.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <typeindex>
#include <vector>

#include "platform/ecs/system.hpp"

namespace ecs {

// A system-set label: one value of an enumeration.
struct SetLabel {
  std::type_index type;
  int value;
  std::string name;
  friend bool operator==(const SetLabel& a, const SetLabel& b) {
    return a.type == b.type && a.value == b.value;
  }
};

template <class E>
  requires std::is_enum_v<E>
SetLabel set_label(E e) {
  return {typeid(E), static_cast<int>(e), type_name<E>() + "(" + std::to_string(static_cast<int>(e)) + ")"};
}

// A run condition: a plain predicate, or one with its own memory of when it
// was last evaluated.
class Condition {
 public:
  struct State {
    bool evaluated = false;
    Tick last = 0;
  };
  using Fn = std::function<bool(World&, State&)>;

  explicit Condition(Fn fn) : fn_(std::move(fn)) {}
  template <class P>
    requires std::is_invocable_r_v<bool, P&, World&>
  Condition(P pred)  // NOLINT: plain predicates convert implicitly
      : fn_([p = std::move(pred)](World& w, State&) mutable { return p(w); }) {}

  bool evaluate(World& world) { return fn_(world, state_); }

 private:
  Fn fn_;
  State state_;
};

// True on its first evaluation while the resource exists, then whenever the
// resource was written since the previous evaluation.
template <class T>
Condition resource_changed() {
  return Condition(Condition::Fn([](World& w, Condition::State& st) {
    const ChangeTicks* t = w.resource_ticks<T>();
    bool result = t && (!st.evaluated || t->changed_since(st.last));
    st.evaluated = true;
    st.last = w.change_tick();
    return result;
  }));
}

template <class T>
Condition resource_exists() {
  return Condition([](World& w) { return w.contains_resource<T>(); });
}

class Schedule;

// Configures one or several systems just added.
class SystemConfig {
 public:
  SystemConfig(Schedule& s, std::vector<std::size_t> indices) : s_(&s), idx_(std::move(indices)) {}

  template <class E>
  SystemConfig& in_set(E set) {
    return in_set_label(set_label(set));
  }
  template <class E>
    requires std::is_enum_v<E>
  SystemConfig& after(E set) {
    return after_set_label(set_label(set));
  }
  template <class E>
    requires std::is_enum_v<E>
  SystemConfig& before(E set) {
    return before_set_label(set_label(set));
  }
  SystemConfig& after(const SystemDesc& system) { return after_system(system.key); }
  SystemConfig& before(const SystemDesc& system) { return before_system(system.key); }
  SystemConfig& after_system(const std::string& key);
  SystemConfig& before_system(const std::string& key);
  SystemConfig& run_if(Condition condition);
  // Orders the configured systems one after another, in the order given.
  SystemConfig& chain();

  SystemConfig& in_set_label(const SetLabel& label);
  SystemConfig& after_set_label(const SetLabel& label);
  SystemConfig& before_set_label(const SetLabel& label);

 private:
  Schedule* s_;
  std::vector<std::size_t> idx_;
};

// Configures one set.
class SetConfig {
 public:
  SetConfig(Schedule& s, SetLabel label) : s_(&s), label_(std::move(label)) {}
  template <class E>
  SetConfig& in_set(E parent) {
    return in_set_label(set_label(parent));
  }
  template <class E>
  SetConfig& after(E other) {
    return after_label(set_label(other));
  }
  template <class E>
  SetConfig& before(E other) {
    return before_label(set_label(other));
  }
  SetConfig& run_if(Condition condition);

  SetConfig& in_set_label(const SetLabel& parent);
  SetConfig& after_label(const SetLabel& other);
  SetConfig& before_label(const SetLabel& other);

 private:
  Schedule* s_;
  SetLabel label_;
};

class Schedule {
 public:
  SystemConfig add_system(SystemDesc system);
  SystemConfig add_systems(std::vector<SystemDesc> systems);

  template <class E>
  SetConfig configure_set(E set) {
    return configure_set_label(set_label(set));
  }
  SetConfig configure_set_label(const SetLabel& label);

  // Each set runs after the one before it.
  template <class... E>
  void chain_sets(E... sets) {
    chain_set_labels({set_label(sets)...});
  }
  void chain_set_labels(const std::vector<SetLabel>& labels);

  // Runs every system whose conditions hold, in order, then applies the
  // deferred commands.
  void run(World& world);

  // The keys of all systems in execution order (builds the order if needed).
  std::vector<std::string> ordered_keys();
  std::size_t system_count() const { return systems_.size(); }

 private:
  friend class SystemConfig;
  friend class SetConfig;

  struct SystemNode {
    SystemDesc desc;
    std::vector<SetLabel> sets;
    std::vector<std::string> after_systems, before_systems;
    std::vector<SetLabel> after_sets, before_sets;
    std::vector<Condition> conditions;
    SystemState state;
  };
  struct SetNode {
    SetLabel label;
    std::vector<SetLabel> parents;
    std::vector<SetLabel> after, before;
    std::vector<Condition> conditions;
    std::optional<bool> result_this_run;
  };

  SetNode& set_node(const SetLabel& label);
  SetNode* find_set(const SetLabel& label);
  std::vector<std::size_t> set_closure(const SystemNode& system);
  void build_order();
  void invalidate() { order_.clear(); built_ = false; }

  std::vector<SystemNode> systems_;
  std::vector<SetNode> sets_;
  std::vector<std::size_t> order_;
  std::vector<std::vector<std::size_t>> closures_;  // per system: indices into sets_
  bool built_ = false;
  Tick previous_run_start_ = 0;
};

}  // namespace ecs
