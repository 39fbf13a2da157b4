// The periodic structure of a walk's reach (graph/walk_rows.h counts with it): for every
// node a start reaches, the depths it is reached at past a transient, as residues.
//
// A node on a cycle lies in a strongly connected component of period p (the gcd of its
// cycle lengths); the component's nodes fall into p classes, every edge inside it
// leading from class k to class k + 1 (mod p). A walk that enters the component at
// depth d in class k has phase d - k (mod p), and keeps it inside. Every phase some
// walk reaches fills, from some depth on, its whole class at every later lap.
// A node off every cycle is reached at d when a predecessor is at d - 1: past the
// transient, at the depths of a union of residue groups, one per period of the
// components that feed it along paths off the cycles.
//
// Invariants:
//  (1) Components are numbered in topological order from the start's (0); a node the
//      start does not reach has none (kUnreached).
//  (2) For a component on a cycle, `phases` holds exactly the phases some walk from
//      the start reaches it at; a node of class k in it is reached at every large
//      enough depth d with d - k (mod p) in `phases`, and at no other depth at all.
//  (3) For a node off the cycles, `tail` describes exactly the depths d it is reached
//      at once d - longest_off_cycles is past the transient of every component (each
//      reached phase fills its class): d - shift (mod q) lies in some group of the
//      base (none: no depth past the paths from the start). A base is canonical: each
//      group at its least period, none of these divides another, and a base holding
//      every residue is the one group of period 1. Nodes along a path with a single
//      feeding predecessor share one base and differ by their shifts; a base of more
//      than one group is shifted by at most longest_off_cycles.
// Threading: pure functions over the caller's adjacency.
// Failure: Engine when `keep_going` answers false (walk_rows.h, invariant 3).
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "error.h"
#include "util/function_ref.h"

namespace korvane::graph {

inline constexpr uint32_t kUnreached = std::numeric_limits<uint32_t>::max();

// Asks the caller whether to go on after every kWorkPerLook units of work. Lives within
// one call, as the FunctionRef it holds.
class WorkPace {
 public:
  static constexpr uint64_t kWorkPerLook = uint64_t{1} << 16;

  explicit WorkPace(FunctionRef<bool()> keep_going) : keep_going_(keep_going) {}

  // Adds `units` of work: false once the caller answered that it should stop.
  [[nodiscard]] bool spend(uint64_t units) {
    done_ += units;
    if (done_ < kWorkPerLook) return true;
    done_ = 0;
    return keep_going_();
  }

  // The error of a count the caller stopped.
  static DbError interrupted();

 private:
  FunctionRef<bool()> keep_going_;
  uint64_t done_ = 0;
};

// A set of residues modulo a period (at least 1).
class Residues {
 public:
  explicit Residues(uint32_t period);

  uint32_t period() const { return period_; }
  bool has(uint32_t residue) const { return (words_[residue >> 6] >> (residue & 63)) & 1; }
  void add(uint32_t residue) { words_[residue >> 6] |= uint64_t{1} << (residue & 63); }
  uint32_t size() const;

  // Calls `visit` with each member, ascending.
  template <class Visit>
  void each(Visit&& visit) const {
    for (size_t word = 0; word < words_.size(); ++word) {
      for (uint64_t bits = words_[word]; bits != 0; bits &= bits - 1) {
        visit(static_cast<uint32_t>(word * 64 + static_cast<size_t>(__builtin_ctzll(bits))));
      }
    }
  }

  // Adds every member of `other` (of the same period) moved up by `shift` (mod period).
  void add_shifted(const Residues& other, uint64_t shift);

  // The residues modulo `divisor` (which divides the period) of the members.
  Residues folded(uint32_t divisor) const;
  // The residues modulo `multiple` (a multiple of the period) whose residue modulo the
  // period is a member.
  Residues expanded(uint32_t multiple) const;

 private:
  uint32_t period_;
  std::vector<uint64_t> words_;
};

// Residues with the count of members below each residue, for counting windows of depths.
class ResidueGroup {
 public:
  explicit ResidueGroup(Residues members);

  const Residues& members() const { return members_; }
  uint32_t period() const { return members_.period(); }

  // The depths d in [first, first + span) with d - shift (mod period) a member.
  unsigned __int128 count(uint64_t first, unsigned __int128 span, uint64_t shift) const;

 private:
  Residues members_;
  std::vector<uint32_t> below_;  // below_[r]: members under r, for r in [0, period]
};

// The union of canonical groups (invariant 3).
struct ResidueUnion {
  std::vector<ResidueGroup> groups;
};

// The depths of one node off the cycles (invariant 3).
struct NodeTail {
  std::shared_ptr<const ResidueUnion> base;  // none: no depth past the transient
  uint64_t shift = 0;
};

struct WalkPeriods {
  uint32_t reached = 0;               // nodes the start reaches
  std::vector<uint32_t> component;    // per node (invariant 1)
  std::vector<uint32_t> period;       // per component; 0 off the cycles
  std::vector<uint32_t> class_of;     // per node on a cycle: its class
  std::vector<uint32_t> first_class;  // per component: its classes' first global number
  std::vector<uint32_t> class_size;   // per global class number: its nodes
  std::vector<ResidueGroup> phases;   // per component (invariant 2); {0} mod 1 off the cycles
  std::vector<NodeTail> tail;         // per node off the cycles (invariant 3)
  uint64_t longest_off_cycles = 0;    // the most edges of a path whose nodes past its
                                      // first are off the cycles
  uint32_t classes() const { return static_cast<uint32_t>(class_size.size()); }
  bool on_cycle(uint32_t node) const { return period[component[node]] != 0; }
};

// The structure of the walk over `out` (distinct successors per node) from `start`.
// Requires: start < out.size(); every successor < out.size().
[[nodiscard]] Result<WalkPeriods> walk_periods(std::span<const std::vector<uint32_t>> out,
                                               uint32_t start, WorkPace& pace);

}  // namespace korvane::graph
