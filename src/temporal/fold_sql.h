// The log-fold statement family: the queries that pick the newest log row of every
// entity at an instant, composed by one builder (fold_sql) from the window query every
// fold shares and the differences of its form, and the streaming read that hands each
// row to the fold (for_each_fold_row).
//
// Invariants:
//  (1) Every text yields the columns of FoldColumn, one row per (table_name, entity_id,
//      branch_id): the newest recorded at or before FoldParam::instant.
//  (2) An AfterAnchor text also takes FoldParam::seq_anchor and reads only the rows
//      above it, by rowid range. Its one departure from the FromStart text, NOT INDEXED
//      after each log table, pins that plan: left free, the engine walks the whole log
//      through idx_txlog_fold_partition (in window order, to save a sort) even when
//      only the rows after the anchor are wanted, which takes away what a snapshot is
//      for. The rowid stays usable, so the delta sorts just the rows it reads.
//  (3) A lineage text joins a VALUES list of the lineage's entries (three values each,
//      lineage_sql.h), bound right after the fixed parameters; one text serves every
//      lineage of the same length. The log is read once, in rowid order, whatever the
//      lineage's length: the join is CROSS with the log outside, and the log is NOT
//      INDEXED, so no plan walks the log once per entry or fetches its rows at random.
//  (6) A lineage text over the archive takes a fourth value per entry, the fork instant
//      of the entry's branch (NULL for none), and reads only that branch's rows recorded
//      at or after it: the archive may hold rows of an earlier branch of the same name,
//      archived before the name was forked again. The hot log never does (a branch
//      archive leaves none of its rows there), so its texts take three.
//  (7) A whole-ledger text over an archive that records branch archives can read the
//      archive's log as of the instant: a row of an archived branch counts only at
//      instants before that branch's archive. A row of the archive's log is passed over
//      when a cold.branches row of its branch name (not the trunk) spans it, from the
//      fork instant to the archive instant, was archived at or before the instant, and
//      matches no registered branch (a session that died between its two commits leaves
//      such a row for a branch still registered). The archive instant is the hot log's
//      event when it holds one (branch/branch_sql.h, kBranchArchiveInstantSql). The hot
//      log holds no row of an archived branch, so its half is read whole.
//  (4) The texts are fixed byte for byte (fold_sql_test pins them), so plans and
//      statement logs read the same from one build to the next.
//  (5) Rows are streamed: a row's texts are views into the statement, valid until the
//      visitor returns; nothing is copied or allocated per row.
// Threading: fold_sql is pure; for_each_fold_row runs on the caller's connection, with
// the statement leased from its cache under the text (one per form and lineage length).
// Failure: Engine (preparing, binding, stepping, or a column of the wrong type), or the
// visitor's own failure, which ends the read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "branch/lineage.h"
#include "error.h"
#include "util/function_ref.h"

namespace korvane::sql {
class Connection;
}

namespace korvane::temporal {

// Which log a fold reads.
enum class FoldLog : uint8_t {
  Hot,            // transaction_log of the ledger file
  HotAndArchive,  // with the log of the archive file attached as `cold`
  // The same, for an archive written before branches existed: its log has no
  // branch_id column and every row of it counts as a row of main.
  HotAndBranchlessArchive,
};

enum class FoldRange : uint8_t {
  FromStart,    // every row at or before the instant
  AfterAnchor,  // only rows above an anchor's seq_anchor: invariant (2)
};

// The form of a fold text.
struct FoldQuery {
  FoldLog log = FoldLog::Hot;
  FoldRange range = FoldRange::FromStart;
  size_t lineage_entries = 0;  // 0: every branch; else the lineage join of invariant (3)
  // HotAndArchive without a lineage only: archived branches end at their archive,
  // invariant (7).
  bool branch_archives = false;
};

enum class FoldParam : int {
  instant = 1,     // rows recorded at or before it (text)
  seq_anchor = 2,  // AfterAnchor only: rows with a greater seq_id (integer)
};

// The columns every fold text yields, in order: invariant (1).
enum class FoldColumn : int {
  seq_id = 0,  // INTEGER
  table_name,  // TEXT, as are the rest
  entity_id,
  operation,
  payload,
  branch_id,
};

// One row of a fold text. The texts are borrowed from the statement: invariant (5).
struct LogRow {
  int64_t seq_id = 0;
  std::string_view table_name;
  std::string_view entity_id;
  std::string_view operation;
  std::string_view payload;
  std::string_view branch_id;
};

// The one builder of fold texts. Requires: for a lineage query, the lineage's values
// are bound from first_lineage_param(query.range) on.
std::string fold_sql(const FoldQuery& query);

// Where a lineage query's values start: right after the query's fixed parameters.
int first_lineage_param(FoldRange range);

// What one fold reads, and the values its text is bound to.
struct FoldParams {
  std::string_view instant;                // FoldParam::instant; canonical
  std::optional<int64_t> seq_anchor;       // present: the AfterAnchor form
  std::span<const AncestryEntry> lineage;  // non-empty: only what this lineage sees
  // With a lineage over the archive, invariant (6): parallel to `lineage`, or empty for
  // no lower bound at all.
  std::span<const std::optional<std::string>> lineage_forked_at;
  // Over the archive, without a lineage: invariant (7).
  bool branch_archives = false;
};

// The form of the text that reads `log` with `params`.
FoldQuery fold_query(FoldLog log, const FoldParams& params);

// Runs fold_sql(fold_query(log, params)) on `conn` and calls `visit` with every row, in
// the order the engine yields them, until the rows end or `visit` fails. Never writes.
// Failure: Engine (see the file comment), or the failure `visit` returned.
[[nodiscard]] Status for_each_fold_row(const sql::Connection& conn, FoldLog log,
                                       const FoldParams& params,
                                       FunctionRef<Status(const LogRow&)> visit);

}  // namespace korvane::temporal
