// The log fold: the fold of the newest log row of every entity at an instant into
// beliefs (apply_log_rows, over the rows of a fold text, fold_sql.h), and finish_fold,
// which lays the result onto a base state (the empty state or an anchor snapshot). It
// is the one definition of the fold; reconstruction, lineage reconstruction and the
// snapshot cadence only choose a log, a range and a base.
//
// Invariants:
//  (1) Rows are streamed and folded one at a time; a fold reuses one JSON tape and its
//      buffers for every payload.
//  (2) max_seq rises with every row read, skipped rows included, before any check.
// Threading: a fold is one sequential pass on the caller's connection; accumulators
// are plain values.
// Failure: Engine (the query, a fetch, or a column of the wrong type), ReplayCorrupt
// (a 'D' row, an unparseable payload, a version too large for PayloadVersion's 8-bit
// field), PayloadVersion (a version above what this build reads). On failure the
// accumulator is discarded and the caller's base state is untouched.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "error.h"
#include "temporal/edge_key_index.h"
#include "temporal/fold_sql.h"
#include "temporal/materialized_state.h"

namespace korvane {
class JsonTape;
namespace sql {
class Connection;
}
}  // namespace korvane

namespace korvane::temporal {

// The highest payload versions this build reads.
inline constexpr int64_t kMaxConceptPayloadVersion = 3;
inline constexpr int64_t kMaxLinkPayloadVersion = 1;

// The working state of one fold; consumed by finish_fold.
struct FoldAccumulator {
  ConceptMap concepts;  // by concept id: the newest not-retired row of each id folded
  // Ids whose folded row says retired; finish_fold removes them from the base.
  std::unordered_set<std::string, TextHash, std::equal_to<>> retired;
  EdgeBeliefMap edges;  // by edge identity key
  int64_t max_seq = 0;  // invariant (2)

  // Folds one row: raises max_seq, refuses a 'D' row, parses the payload with `tape`
  // and applies it. Failure: ReplayCorrupt or PayloadVersion (see the file comment);
  // the accumulator must then be discarded.
  [[nodiscard]] Status fold(const LogRow& row, JsonTape& tape);
};

// Reads `log` with `params` (for_each_fold_row) and folds every row in the order it
// arrives. Never writes. Failure: see the file comment.
[[nodiscard]] Result<FoldAccumulator> apply_log_rows(const sql::Connection& conn, FoldLog log,
                                                     const FoldParams& params);

// Lays `acc` onto `base`: retired ids leave, folded concepts replace, edges replace by
// identity key, then sorted; seq_anchor is the larger of the two; timestamp = `instant`
// and predates_recorded_history false. Consumes both; never fails.
MaterializedState finish_fold(FoldAccumulator acc, MaterializedState base,
                              std::string_view instant);

}  // namespace korvane::temporal
