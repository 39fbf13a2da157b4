// TraversalBuilder: the request of one walk out of a start node, shared by the
// traversals, the subgraph loader and the neighbourhood probe of a filtered search;
// AttributeMode, which text a hydrating read returns; and what a walk reports.
//
// Invariants:
//  (1) Instants are canonical timestamp texts once the handle has checked them; a
//      request may carry any widenable form (the handle canonicalises before reading).
//  (2) The walk follows out-edges only, over the edges whose valid interval holds the
//      valid instant (`as_of_valid`, else the call's `now`), whose weight is at least
//      `min_weight` and, when `edge_types` is not empty, whose type is listed.
//  (3) `limit` bounds the rows of the walk (one per node and depth), not the ids it
//      yields; TraversalIds::outcome is Truncated exactly when the ceiling stopped the
//      walk, so a walk that ends by itself with `limit` rows is Complete.
//  (4) A KeepGoing check is asked on the thread of the call, after a bounded amount of
//      work (well under a millisecond's), while the rows of a deep walk past its depth
//      cut are counted; an empty one never stops the call.
// Threading: plain values.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace korvane {

// Which text a hydrating read returns. The numbers are the ones Python shows.
enum class AttributeMode : uint8_t {
  Current = 0,  // the live concept rows, whatever the instants
  AtTime = 1,   // the text valid at the valid instant, or logged at the recorded one
  Omit = 2,     // no text
};

struct TraversalBuilder {
  std::string start_node;
  uint64_t max_depth = 2;                       // edges a path may have
  std::vector<std::string> edge_types;          // empty: every type
  double min_weight = 0.0;                      // an edge counts when weight >= this
  std::optional<std::string> as_of_valid;       // none: the call's now
  std::optional<std::string> as_of_recorded;    // none: current belief
  std::optional<std::string> branch;            // none: the trunk
  std::optional<uint64_t> limit;                // none: no ceiling on walk rows
  std::optional<AttributeMode> attribute_mode;  // none: see Database::traverse
  bool content = false;                         // subgraph loading only
  bool extra = false;                           // subgraph loading only

  friend bool operator==(const TraversalBuilder&, const TraversalBuilder&) = default;
};

enum class WalkOutcome : uint8_t { Complete, Truncated };  // invariant (3)

// Whether a long read should go on (invariant 4): false stops it, and the read answers
// Engine ("the count of the walk's rows was interrupted"). It must not throw.
using KeepGoing = std::function<bool()>;

// The live concepts a walk reached, ascending by id in byte order.
struct TraversalIds {
  std::vector<std::string> ids;
  WalkOutcome outcome = WalkOutcome::Complete;
};

}  // namespace korvane
