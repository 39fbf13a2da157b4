// The read-plan statement family: one edge read over the lineage-aware links relation
// (branch/lineage_sql.h), at a valid instant, optionally as believed at a recorded
// instant, optionally under a row ceiling.
//
// Invariants:
//  (1) One text per shape (lineage kind, ancestry length, recorded or not, ceiling or
//      not): the ceiling is bound, never written into the text, so the statement cache
//      holds one entry per shape and not one per limit.
//  (2) Placeholders: ?1 the valid instant; ?2 the branch name (not for Unforked); then
//      the recorded instant and the log's seq_id bound at it when there is one; then
//      the lineage values (Branch only); then the ceiling. The bound list is exactly
//      these, in this order.
//  (3) The ceiling bound is one above the rows returned, so the reader can tell whether
//      the ceiling withheld anything (read_plan.h, invariant 2).
//  (4) At a recorded instant a read under a ceiling reads the lineage relation in place
//      (branch/lineage_sql.h): the log's entities in index order, each version tested by
//      seeks from it alone, so it stops after about as many entities as it returns rows.
//      A whole read folds every entity first, once each, unless it is pinned (5).
//  (5) A pinned read (a whole read at a recorded instant where links_current answers as
//      the log does, temporal/as_of_reads.h, invariant 3) is the read of a branch at its
//      head, with the plan's lineage (one entry for the trunk) cut at the instant: every
//      cutoff is the earlier of its own and the instant, the reading branch's own the
//      instant. A link's state at the instant is its current row when that row was
//      recorded by then, and otherwise its newest logged version by then, so only the
//      links changed since the instant seek the log; the rest come from the covering
//      lineage-cut index. Its placeholders: ?1 the valid instant, ?2 the branch name, ?3
//      the log's seq_id bound at the instant (where those seeks start), then the pinned
//      lineage's values.
// Threading: the builder is pure; read_plan_rows runs on the caller's connection.
// Failure: read_plan_rows Engine (the statement, a column that is not text).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "branch/lineage.h"
#include "error.h"
#include "temporal/read_plan.h"

namespace korvane {

namespace sql {
class Connection;
}

namespace temporal {

enum class ReadPlanParam : int { valid = 1, branch = 2 };
enum class ReadPlanColumn : int {
  source_id = 0,
  target_id,
  edge_type,
  valid_from,
  valid_to,
  branch_id
};

struct ReadPlanShape {
  LineageKind kind = LineageKind::Unforked;
  size_t ancestry = 0;  // entries; Branch only
  bool recorded = false;
  bool limited = false;
  // Limited to at most kFewRows: the branch relation tests each row on its own.
  bool few = false;
  // With recorded, not limited, kind Branch: invariant (5); `ancestry` counts the pinned
  // lineage's entries.
  bool pinned = false;
};

// A ceiling up to which a branch's read at its head tests each row on its own rather than
// building the list of the nearer branches' sources first (branch/lineage_sql.h,
// reads_few): the list's fixed cost is about that of 150 such tests.
inline constexpr uint64_t kFewRows = 1024;

struct ReadPlanNumbers {
  std::optional<int> branch;
  std::optional<int> recorded;
  std::optional<int> seq_bound;  // with recorded, right after it
  int first_lineage = 0;
  std::optional<int> limit;
};

// Where each value of invariant (2) goes for `shape`.
ReadPlanNumbers read_plan_numbers(const ReadPlanShape& shape);

std::string read_plan_sql(const ReadPlanShape& shape);

// The SQL ceiling for a caller's limit: one above it (invariant 3), clamped to what an
// SQLite integer holds.
int64_t read_plan_ceiling(uint64_t limit);

struct ReadPlanValues {
  std::string_view valid;
  std::string_view branch;  // "main" when the plan names none
  std::optional<std::string_view> recorded;
  // With recorded: seq_bound_at(recorded) of temporal/log_sql.h, read in the same read
  // transaction; none when nothing was recorded by then.
  std::optional<int64_t> seq_bound;
  std::span<const AncestryEntry> ancestry;  // empty unless kind is Branch
  std::optional<uint64_t> limit;
  // With recorded and no limit: read pinned (invariant 5). Requires: links_current
  // answers as the log does in the caller's read transaction (temporal/as_of_reads.h,
  // invariant 3: no deferred import's window is open, and no link an archive moved whole
  // can show).
  bool pinned = false;
};

// The lineage of a pinned read (invariant 5): `ancestry` (one entry naming `branch` when
// `kind` is not Branch) with every cutoff the earlier of its own and `recorded`.
std::vector<AncestryEntry> pinned_lineage(LineageKind kind, std::string_view branch,
                                          std::span<const AncestryEntry> ancestry,
                                          std::string_view recorded);

// Whether links_current may lack links rows in `conn`'s read transaction: a deferred
// import's window is open (its record is in the file, or the mirror trigger is away;
// integrity/links_window.h). Failure: Engine.
inline constexpr std::string_view kLinksWindowOpenSql =
    "SELECT EXISTS (SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = "
    "'korvane_deferred_import') OR NOT EXISTS (SELECT 1 FROM sqlite_master WHERE type = "
    "'trigger' AND name = 'trg_links_current_sync')";
enum class LinksWindowOpenColumn : int { open = 0 };
[[nodiscard]] Result<bool> links_window_open(const sql::Connection& conn);

// Runs the statement of (kind, values) leased from `conn`'s cache and reads at most
// `limit` rows; `truncated` when one more was there.
[[nodiscard]] Result<EdgeRead> read_plan_rows(const sql::Connection& conn, LineageKind kind,
                                              const ReadPlanValues& values);

}  // namespace temporal
}  // namespace korvane
