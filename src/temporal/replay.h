// The log fold: the queries that pick the newest log row of every entity at an
// instant, the fold of those rows into beliefs (apply_log_rows), and finish_fold, which
// lays the result onto a base state (the empty state or an anchor snapshot). It is the
// one definition of the fold; reconstruction, lineage reconstruction and the snapshot
// cadence only choose a query and a base.
//
// Invariants:
//  (1) Every fold query yields the columns seq_id, table_name, entity_id, operation,
//      payload, branch_id, one row per (table_name, entity_id, branch_id): the newest
//      at or before ?1. Delta queries also take ?2, the anchor's seq_anchor, and read
//      only rows above it, by rowid range: their one departure from the full texts,
//      NOT INDEXED after each log table, pins that plan.
//  (2) Rows are streamed and folded one at a time; a fold reuses one JSON tape and its
//      buffers for every payload.
//  (3) max_seq rises with every row read, skipped rows included, before any check.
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
#include "sql/statement.h"
#include "temporal/edge_key_index.h"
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

// One row of a fold query, read by position. The texts are borrowed from the
// statement: valid until its next step.
struct LogRow {
  int64_t seq_id = 0;
  std::string_view table_name;
  std::string_view entity_id;
  std::string_view operation;
  std::string_view payload;
  std::string_view branch_id;
};

// The working state of one fold; consumed by finish_fold.
struct FoldAccumulator {
  ConceptMap concepts;  // by concept id: the newest not-retired row of each id folded
  // Ids whose folded row says retired; finish_fold removes them from the base.
  std::unordered_set<std::string, TextHash, std::equal_to<>> retired;
  EdgeBeliefMap edges;  // by edge identity key
  int64_t max_seq = 0;  // invariant (3)

  // Folds one row: raises max_seq, refuses a 'D' row, parses the payload with `tape`
  // and applies it. Failure: ReplayCorrupt or PayloadVersion (see the file comment);
  // the accumulator must then be discarded.
  [[nodiscard]] Status fold(const LogRow& row, JsonTape& tape);
};

// The hot log from its start; ?1 = instant.
std::string_view hot_fold_sql();
// The hot log after an anchor; ?1 = instant, ?2 = the anchor's seq_anchor.
std::string_view hot_delta_fold_sql();
// The hot log and the attached archive's log (`cold`) together; ?1 = instant. With
// `lacks_branch_id` the archive's rows count as rows of main.
std::string cold_fold_sql(bool lacks_branch_id);
// The same after an anchor; ?1 = instant, ?2 = the anchor's seq_anchor.
std::string cold_delta_fold_sql(bool lacks_branch_id);
// The hot log restricted to one lineage; ?1 = instant, the lineage's values (three per
// entry) from ?first_param.
std::string lineage_fold_sql(size_t entries, int first_param);
// The same over the hot and the archive's log.
std::string lineage_cold_fold_sql(bool lacks_branch_id, size_t entries, int first_param);

// Runs one fold query on `conn` with `params` bound from ?1 and folds every row in the
// order it arrives. Never writes. Failure: see the file comment.
[[nodiscard]] Result<FoldAccumulator> apply_log_rows(const sql::Connection& conn,
                                                     std::string_view sql,
                                                     std::span<const sql::Value> params);

// Lays `acc` onto `base`: retired ids leave, folded concepts replace, edges replace by
// identity key, then sorted; seq_anchor is the larger of the two; timestamp = `instant`
// and predates_recorded_history false. Consumes both; never fails.
MaterializedState finish_fold(FoldAccumulator acc, MaterializedState base,
                              std::string_view instant);

}  // namespace korvane::temporal
