#include "graph/walk_periods.h"

#include <algorithm>
#include <bit>
#include <map>
#include <numeric>
#include <utility>

namespace korvane::graph {

DbError WorkPace::interrupted() {
  return errors::Engine{
      EngineError{EngineError::Origin::kOther, 0, "the count of the walk's rows was interrupted"}};
}

// ---- residues ----

Residues::Residues(uint32_t period)
    : period_(period), words_((static_cast<size_t>(period) + 63) / 64, 0) {}

uint32_t Residues::size() const {
  uint32_t members = 0;
  for (uint64_t word : words_)
    members += static_cast<uint32_t>(std::popcount(word));
  return members;
}

void Residues::add_shifted(const Residues& other, uint64_t shift) {
  const uint64_t by = shift % period_;
  other.each([&](uint32_t residue) {
    uint64_t moved = residue + by;
    if (moved >= period_) moved -= period_;
    add(static_cast<uint32_t>(moved));
  });
}

Residues Residues::folded(uint32_t divisor) const {
  Residues out(divisor);
  each([&](uint32_t residue) { out.add(residue % divisor); });
  return out;
}

Residues Residues::expanded(uint32_t multiple) const {
  Residues out(multiple);
  each([&](uint32_t residue) {
    for (uint64_t lifted = residue; lifted < multiple; lifted += period_)
      out.add(static_cast<uint32_t>(lifted));
  });
  return out;
}

ResidueGroup::ResidueGroup(Residues members)
    : members_(std::move(members)), below_(static_cast<size_t>(members_.period()) + 1, 0) {
  uint32_t seen = 0;
  for (uint32_t residue = 0; residue < members_.period(); ++residue) {
    below_[residue] = seen;
    if (members_.has(residue)) ++seen;
  }
  below_[members_.period()] = seen;
}

unsigned __int128 ResidueGroup::count(uint64_t first, unsigned __int128 span,
                                      uint64_t shift) const {
  const uint64_t period = members_.period();
  const unsigned __int128 laps = span / period;
  const auto extra = static_cast<uint64_t>(span % period);
  // The residues of the window's first `extra` depths, less the shift, start here.
  const uint64_t from = (first % period + period - shift % period) % period;
  const uint64_t end = from + extra;
  const uint64_t part = end <= period ? below_[end] - below_[from]
                                      : below_[period] - below_[from] + below_[end - period];
  return laps * below_[period] + part;
}

namespace {

using SuccessorLists = std::span<const std::vector<uint32_t>>;

// ---- canonical unions (invariant 3) ----

// `set` at its least period: the rotations that keep a set form a subgroup, generated
// by the least divisor of the period that keeps it.
Residues least_period(const Residues& set) {
  const uint32_t period = set.period();
  std::vector<uint32_t> divisors;
  for (uint32_t small = 1; static_cast<uint64_t>(small) * small <= period; ++small) {
    if (period % small != 0) continue;
    divisors.push_back(small);
    if (small != period / small) divisors.push_back(period / small);
  }
  std::sort(divisors.begin(), divisors.end());
  for (uint32_t divisor : divisors) {
    if (divisor == period) break;
    bool keeps = true;
    set.each([&](uint32_t residue) {
      keeps = keeps && set.has(static_cast<uint32_t>((uint64_t{residue} + divisor) % period));
    });
    if (keeps) return set.folded(divisor);
  }
  return set;
}

ResidueUnion canonical_union(std::vector<Residues> sets) {
  for (;;) {
    for (Residues& set : sets)
      set = least_period(set);
    if (std::any_of(sets.begin(), sets.end(),
                    [](const Residues& set) { return set.size() == set.period(); })) {
      Residues every(1);
      every.add(0);
      ResidueUnion all;
      all.groups.emplace_back(std::move(every));
      return all;
    }
    std::sort(sets.begin(), sets.end(),
              [](const Residues& a, const Residues& b) { return a.period() < b.period(); });
    // A group whose period divides another's is part of that one.
    bool absorbed = false;
    for (size_t small = 0; small < sets.size() && !absorbed; ++small) {
      for (size_t large = small + 1; large < sets.size(); ++large) {
        if (sets[large].period() % sets[small].period() != 0) continue;
        sets[large].add_shifted(sets[small].expanded(sets[large].period()), 0);
        sets.erase(sets.begin() + static_cast<std::ptrdiff_t>(small));
        absorbed = true;
        break;
      }
    }
    if (!absorbed) break;
  }
  ResidueUnion out;
  for (Residues& set : sets)
    out.groups.emplace_back(std::move(set));
  return out;
}

// ---- components ----

// Tarjan's strongly connected components of the nodes `start` reaches, without
// recursion; ids in the order found, so sinks come first.
struct FoundComponents {
  std::vector<uint32_t> component;
  uint32_t count = 0;
  uint32_t reached = 0;
};

Result<FoundComponents> strong_components(SuccessorLists out, uint32_t start, WorkPace& pace) {
  const size_t nodes = out.size();
  FoundComponents found;
  found.component.assign(nodes, kUnreached);
  std::vector<uint32_t> index(nodes, kUnreached);
  std::vector<uint32_t> low(nodes, 0);
  std::vector<bool> on_stack(nodes, false);
  std::vector<uint32_t> stack;
  std::vector<std::pair<uint32_t, size_t>> frames;  // a node, its next edge
  uint32_t next_index = 0;
  const auto enter = [&](uint32_t node) {
    index[node] = low[node] = next_index++;
    stack.push_back(node);
    on_stack[node] = true;
    frames.emplace_back(node, 0);
  };
  enter(start);
  while (!frames.empty()) {
    const uint32_t node = frames.back().first;
    const size_t edge = frames.back().second;
    if (edge < out[node].size()) {
      ++frames.back().second;
      if (!pace.spend(1)) return fail(WorkPace::interrupted());
      const uint32_t target = out[node][edge];
      if (index[target] == kUnreached) {
        enter(target);
      } else if (on_stack[target]) {
        low[node] = std::min(low[node], index[target]);
      }
      continue;
    }
    frames.pop_back();
    if (low[node] == index[node]) {
      uint32_t member = kUnreached;
      do {
        member = stack.back();
        stack.pop_back();
        on_stack[member] = false;
        found.component[member] = found.count;
      } while (member != node);
      ++found.count;
    }
    if (!frames.empty()) {
      const uint32_t parent = frames.back().first;
      low[parent] = std::min(low[parent], low[node]);
    }
  }
  found.reached = next_index;
  return found;
}

// The predecessors of each reached node, as one array with offsets.
struct Incoming {
  std::vector<size_t> first;  // per node, then one past the last
  std::vector<uint32_t> from;
  std::span<const uint32_t> of(uint32_t node) const {
    return std::span<const uint32_t>(from).subspan(first[node], first[node + 1] - first[node]);
  }
};

Incoming incoming(SuccessorLists out, const std::vector<uint32_t>& component) {
  const size_t nodes = out.size();
  Incoming in;
  in.first.assign(nodes + 1, 0);
  for (size_t node = 0; node < nodes; ++node) {
    if (component[node] == kUnreached) continue;
    for (uint32_t target : out[node])
      ++in.first[target + 1];
  }
  for (size_t node = 0; node < nodes; ++node)
    in.first[node + 1] += in.first[node];
  in.from.resize(in.first[nodes]);
  std::vector<size_t> next(in.first.begin(), in.first.end() - 1);
  for (size_t node = 0; node < nodes; ++node) {
    if (component[node] == kUnreached) continue;
    for (uint32_t target : out[node])
      in.from[next[target]++] = static_cast<uint32_t>(node);
  }
  return in;
}

// The builder of WalkPeriods past the components: periods and classes, then phases and
// tails in topological order.
class PeriodAnalysis {
 public:
  PeriodAnalysis(SuccessorLists out, uint32_t start, WorkPace& pace, WalkPeriods& periods)
      : out_(out), start_(start), pace_(pace), p_(periods) {}

  Status run(const FoundComponents& found) {
    const uint32_t count = found.count;
    p_.reached = found.reached;
    p_.component.assign(out_.size(), kUnreached);
    members_.assign(count, {});
    for (size_t node = 0; node < out_.size(); ++node) {
      if (found.component[node] == kUnreached) continue;
      const uint32_t c = count - 1 - found.component[node];  // invariant (1)
      p_.component[node] = c;
      members_[c].push_back(static_cast<uint32_t>(node));
    }
    in_ = incoming(out_, p_.component);
    if (Status s = periods_and_classes(); !s) return s;
    if (Status s = needed_periods(); !s) return s;
    p_.tail.assign(out_.size(), NodeTail{});
    phase_unions_.assign(count, nullptr);
    longest_.assign(out_.size(), 0);
    for (uint32_t c = 0; c < count; ++c) {
      Status s = p_.period[c] != 0 ? phases_of(c) : off_cycles(members_[c][0]);
      if (!s) return s;
    }
    return {};
  }

 private:
  // The period of each component (0 off the cycles) and the class of its nodes: levels
  // of a breadth-first walk inside it, taken modulo the gcd of level + 1 - level over
  // its inner edges (each cycle's length is a sum of these).
  Status periods_and_classes() {
    const auto count = static_cast<uint32_t>(members_.size());
    p_.period.assign(count, 0);
    p_.class_of.assign(out_.size(), 0);
    p_.first_class.assign(count, 0);
    p_.phases.clear();
    std::vector<uint32_t> level(out_.size(), kUnreached);
    std::vector<uint32_t> queue;
    for (uint32_t c = 0; c < count; ++c) {
      const std::vector<uint32_t>& members = members_[c];
      queue.assign(1, members[0]);
      level[members[0]] = 0;
      for (size_t at = 0; at < queue.size(); ++at) {
        const uint32_t node = queue[at];
        for (uint32_t target : out_[node]) {
          if (p_.component[target] != c || level[target] != kUnreached) continue;
          level[target] = level[node] + 1;
          queue.push_back(target);
        }
      }
      uint64_t gcd = 0;
      for (uint32_t node : members) {
        if (!pace_.spend(out_[node].size() + 1)) return fail(WorkPace::interrupted());
        for (uint32_t target : out_[node]) {
          if (p_.component[target] != c) continue;
          const int64_t step = int64_t{level[node]} + 1 - int64_t{level[target]};
          gcd = std::gcd(gcd, static_cast<uint64_t>(step < 0 ? -step : step));
        }
      }
      const auto period = static_cast<uint32_t>(gcd);  // 0: one node without a loop
      p_.period[c] = period;
      p_.first_class[c] = p_.classes();
      if (period == 0) continue;
      p_.class_size.resize(p_.class_size.size() + period, 0);
      for (uint32_t node : members) {
        p_.class_of[node] = level[node] % period;
        ++p_.class_size[p_.first_class[c] + p_.class_of[node]];
      }
    }
    return {};
  }

  // For each node off the cycles, the periods (2 and up) of the components on a cycle
  // it leads into through nodes off the cycles: the moduli its phases there are asked
  // in. Period 1 has one phase, which every entry reaches.
  Status needed_periods() {
    needs_.assign(out_.size(), {});
    for (auto c = static_cast<uint32_t>(members_.size()); c-- > 0;) {
      if (p_.period[c] != 0) continue;
      const uint32_t node = members_[c][0];
      std::vector<uint32_t>& needs = needs_[node];
      for (uint32_t target : out_[node]) {
        if (p_.on_cycle(target)) {
          if (p_.period[p_.component[target]] > 1) needs.push_back(p_.period[p_.component[target]]);
        } else {
          needs.insert(needs.end(), needs_[target].begin(), needs_[target].end());
        }
      }
      std::sort(needs.begin(), needs.end());
      needs.erase(std::unique(needs.begin(), needs.end()), needs.end());
      if (!pace_.spend(needs.size() + out_[node].size() + 1)) return fail(WorkPace::interrupted());
    }
    depths_mod_.assign(out_.size(), {});
    pending_.assign(out_.size(), 0);
    for (size_t node = 0; node < out_.size(); ++node)
      pending_[node] = static_cast<uint32_t>(out_[node].size());
    return {};
  }

  size_t need_index(uint32_t node, uint32_t period) const {
    const std::vector<uint32_t>& needs = needs_[node];
    return static_cast<size_t>(std::lower_bound(needs.begin(), needs.end(), period) -
                               needs.begin());
  }

  // The residues modulo `period` of every depth `node` (on a cycle, period p') is
  // reached at: its phases plus its class, modulo gcd(period, p') (invariant 2: each
  // is reached at arbitrarily large depths of its residue modulo p', so at every
  // residue modulo `period` that agrees modulo the gcd).
  Residues cycle_node_depths(uint32_t node, uint32_t period) {
    const uint32_t c = p_.component[node];
    const auto common = static_cast<uint32_t>(std::gcd(period, p_.period[c]));
    Residues at(common);
    p_.phases[c].members().each(
        [&](uint32_t phase) { at.add((phase + p_.class_of[node]) % common); });
    return at.expanded(period);
  }

  // The residues modulo `period` of the depths `pred` is reached at (pred is outside the
  // component asking, so a node off the cycles has them by needed_periods).
  Result<Residues> depths_of(uint32_t pred, uint32_t period) {
    if (!pace_.spend(period / 8 + 1)) return fail(WorkPace::interrupted());
    if (p_.on_cycle(pred)) return cycle_node_depths(pred, period);
    return depths_mod_[pred][need_index(pred, period)];
  }

  // A predecessor off the cycles was read along one more of its edges; its residues
  // go once its last successor has read them.
  void release(uint32_t pred) {
    if (p_.on_cycle(pred) || --pending_[pred] != 0) return;
    depths_mod_[pred].clear();
    depths_mod_[pred].shrink_to_fit();
  }

  Status phases_of(uint32_t c) {
    const uint32_t period = p_.period[c];
    Residues phases(period);
    if (period == 1) phases.add(0);
    if (period > 1 && p_.component[start_] == c)
      phases.add((period - p_.class_of[start_]) % period);
    for (uint32_t node : members_[c]) {
      for (uint32_t pred : in_.of(node)) {
        if (p_.component[pred] == c) continue;
        if (period > 1) {
          auto depths = depths_of(pred, period);
          if (!depths) return fail(std::move(depths.error()));
          // Entering at depth r + 1 into class k is phase r + 1 - k.
          const uint32_t back = period - p_.class_of[node];
          phases.add_shifted(*depths, uint64_t{back} + 1);
        }
        release(pred);
      }
    }
    p_.phases.emplace_back(std::move(phases));
    return {};
  }

  const std::shared_ptr<const ResidueUnion>& phase_union(uint32_t c) {
    std::shared_ptr<const ResidueUnion>& known = phase_unions_[c];
    if (!known) {
      known = std::make_shared<const ResidueUnion>(canonical_union({p_.phases[c].members()}));
    }
    return known;
  }

  Status off_cycles(uint32_t node) {
    p_.phases.emplace_back(Residues(1));  // keeps phases indexed by component
    const std::vector<uint32_t>& needs = needs_[node];
    std::vector<Residues> depths;
    for (uint32_t period : needs) {
      depths.emplace_back(period);
      if (node == start_) depths.back().add(0);
    }
    std::vector<NodeTail> parts;
    uint64_t longest = 0;
    for (uint32_t pred : in_.of(node)) {
      for (size_t i = 0; i < needs.size(); ++i) {
        auto pred_depths = depths_of(pred, needs[i]);
        if (!pred_depths) return fail(std::move(pred_depths.error()));
        depths[i].add_shifted(*pred_depths, 1);
      }
      if (p_.on_cycle(pred)) {
        parts.push_back(NodeTail{phase_union(p_.component[pred]), uint64_t{p_.class_of[pred]} + 1});
        longest = std::max<uint64_t>(longest, 1);
      } else {
        if (p_.tail[pred].base)
          parts.push_back(NodeTail{p_.tail[pred].base, p_.tail[pred].shift + 1});
        longest = std::max(longest, longest_[pred] + 1);
      }
      release(pred);
    }
    depths_mod_[node] = std::move(depths);
    longest_[node] = longest;
    p_.longest_off_cycles = std::max(p_.longest_off_cycles, longest);
    return tail_of(node, std::move(parts));
  }

  // Invariant (3): one feeding base is shared, several are united into a new one.
  Status tail_of(uint32_t node, std::vector<NodeTail> parts) {
    for (NodeTail& part : parts) {
      if (part.base->groups.size() == 1) part.shift %= part.base->groups[0].period();
    }
    std::sort(parts.begin(), parts.end(), [](const NodeTail& a, const NodeTail& b) {
      return a.base != b.base ? a.base < b.base : a.shift < b.shift;
    });
    parts.erase(std::unique(parts.begin(), parts.end(),
                            [](const NodeTail& a, const NodeTail& b) {
                              return a.base == b.base && a.shift == b.shift;
                            }),
                parts.end());
    if (parts.empty()) return {};
    if (parts.size() == 1) {
      p_.tail[node] = std::move(parts[0]);
      return {};
    }
    std::map<uint32_t, Residues> by_period;
    for (const NodeTail& part : parts) {
      for (const ResidueGroup& group : part.base->groups) {
        if (!pace_.spend(group.period() / 8 + 1)) return fail(WorkPace::interrupted());
        auto [at, added] = by_period.try_emplace(group.period(), group.period());
        at->second.add_shifted(group.members(), part.shift);
      }
    }
    std::vector<Residues> sets;
    for (auto& [period, set] : by_period)
      sets.push_back(std::move(set));
    p_.tail[node] =
        NodeTail{std::make_shared<const ResidueUnion>(canonical_union(std::move(sets))), 0};
    return {};
  }

  SuccessorLists out_;
  uint32_t start_;
  WorkPace& pace_;
  WalkPeriods& p_;
  std::vector<std::vector<uint32_t>> members_;  // per component
  Incoming in_;
  std::vector<std::vector<uint32_t>> needs_;       // per node off the cycles
  std::vector<std::vector<Residues>> depths_mod_;  // per node off the cycles, as needs_
  std::vector<uint32_t> pending_;                  // successors yet to read depths_mod_
  std::vector<uint64_t> longest_;                  // per node off the cycles
  std::vector<std::shared_ptr<const ResidueUnion>> phase_unions_;  // per component
};

}  // namespace

Result<WalkPeriods> walk_periods(SuccessorLists out, uint32_t start, WorkPace& pace) {
  auto found = strong_components(out, start, pace);
  if (!found) return fail(std::move(found.error()));
  WalkPeriods periods;
  PeriodAnalysis analysis(out, start, pace, periods);
  if (Status s = analysis.run(*found); !s) return fail(std::move(s.error()));
  return periods;
}

}  // namespace korvane::graph
