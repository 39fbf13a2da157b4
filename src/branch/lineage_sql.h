// Lineage-aware SQL: the relation of link rows one lineage sees (current, or folded
// from the log at a recorded instant), the common table expressions that define it,
// the predicate for the caller's WHERE clause, the lineage's bind values, and the diff
// of two lineages. The link writes built on the relation (retire copy, overlap probe)
// are the link family's (ledger/link_sql.h); the fold's lineage form is the fold's
// (temporal/fold_sql.h). The relations at a recorded instant, read from the log, are
// lineage_log_sql.h's, and those of a branch at its head lineage_head_sql.h's.
//
// Invariants:
//  (1) Placeholders are numbered (?N) and every builder takes its numbers from the
//      caller, so a statement puts its own parameters first and the lineage after.
//  (2) The lineage travels as bound values in a VALUES list: one text serves every
//      lineage of the same kind and length, so a prepared statement can be reused.
//  (3) Callers select from `relation` under the alias `l` and append `predicate`
//      (empty or beginning with " AND ") to their WHERE clause.
//  (4) The texts are fixed byte for byte, layout included; readers elsewhere splice
//      them into their own statements.
// Threading: the builders are pure functions (any thread); diff_rows runs on the
// caller's connection.
// Failure: the builders none, diff_rows Engine. Requires: a Branch request carries at least one
// ancestry entry (a VALUES list needs a row), key_params and recorded_param are never set
// together (the log fold has no `properties` column), and key_relation goes with neither.
// Otherwise the text fails to prepare.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "branch/branch_records.h"
#include "branch/lineage.h"
#include "error.h"
#include "sql/statement.h"

namespace korvane {

namespace sql {
class Connection;
}

struct LineageSqlRequest {
  LineageKind kind = LineageKind::Unforked;
  std::span<const AncestryEntry> ancestry;  // borrowed for the call; only its length is read
  std::string_view suffix;                  // appended to every CTE name ("_a", "_b" or "")
  std::optional<int> recorded_param;        // present: fold the link log at that instant
  // With recorded_param: the largest seq_id recorded at or before the instant
  // (temporal/log_sql.h, seq_bound_at), NULL when there is none. Each entity's seek of
  // the log starts there rather than at its newest row. Absent, the seek is unbounded:
  // the same rows, found by walking back over every version recorded after the instant.
  // Also for a Branch read at its head (no recorded_param, no keys) whose cutoffs the
  // caller pinned at or before one recorded instant, with the bound at that instant: the
  // seeks of the rows recorded after their cutoffs start there (lineage_head_sql.h).
  std::optional<int> seq_bound_param;
  std::optional<std::array<int, 3>> key_params;  // source_id, target_id, edge_type numbers
  // Branch without a recorded instant: a CTE of keys (source_id, target_id, edge_type,
  // valid_from) defined before the relation's own; only rows at those keys are read.
  std::string_view key_relation;
  // A CTE of source ids (column node_id, NULL for an empty slot), defined before the
  // relation's own: only links leaving those sources are read. Over the log this is a
  // superset (every link entity whose id begins with a source and a bar, and ids may hold
  // bars themselves), so the caller keeps its own exact test of l.source_id. A Branch
  // relation at its head reads exactly those sources' rows itself, and the caller selects
  // from it with no join of its own. Not with key_params or key_relation; for Unforked
  // and Trunk without an instant it is not read (the caller joins links_current).
  std::string_view source_relation;
  // The one edge type the relation's reader follows at a time, as the reader names it:
  // empty for every type; a placeholder bound to one type; or, but with source_relation
  // (whose reads lie inside the relation's own CTEs), a column of the reader's outer
  // loop over several types, one at a time. No relation reads a list of types
  // (graph/walk_sql.h, invariant 8, says why). Links_current at the head and a branch's
  // head read then seek a source's rows of the type through kTypedWalkIndex, keyed by
  // the reader's exact test of l.edge_type; the relation read in place and the entities
  // of a batch of sources read the log's type index (lineage_log_sql.h); a branch's head
  // read over a batch of sources asks only about that type's rows whether a nearer
  // branch holds a source (near_sources_cte). A source's links of other types then cost
  // nothing; the reader keeps its exact test of l.edge_type.
  std::string_view type;
  // With recorded_param, not with source_relation: the relation is read in place (NOT
  // MATERIALIZED), one row per logged version of a link checked by a seek of the log's
  // partition index for its entity's newest row at the instant, and carries the log's
  // entity_id as a column. A caller that joins it on in_place_source_join
  // (lineage_log_sql.h) reads the log
  // range of each source it reaches, one step at a time; one that scans it reads the log
  // in entity order and can stop at a LIMIT without folding the rest. Under a type its
  // predicate keys the type's range of the log's type index.
  bool in_place = false;
  // Branch without a recorded instant, keys or key_relation: the caller reads every row
  // of the relation rather than joining it on l.source_id, so the lineage's entries
  // drive, each reading its own branch's rows.
  bool reads_all = false;
  // With reads_all: the caller stops after a few rows, so every row is tested on its own;
  // the list of the nearer branches' sources a whole read tests the root's rows against
  // costs a temporary b-tree per execution, more than a few such tests.
  bool reads_few = false;
  int branch_param = 0;         // the branch name, for the Trunk filters
  int first_lineage_param = 0;  // first of the lineage's values
};

struct LineageRelation {
  std::vector<std::string> ctes;  // each "name(columns) AS (...)", in dependency order
  std::string relation;           // what to select from under the alias `l`
  std::string predicate;          // empty or " AND ..."; keeps invariant (3)
  // Empty, or " INDEXED BY <index>" to write right after the alias: links_current at the
  // head read under a type, through kTypedWalkIndex.
  std::string index_hint;
};

// The index of links_current that leads with (source_id, edge_type), then the interval:
// a read of one type's links of a source seeks them and never reads its other links.
// Every statement that relies on that order names the index through this constant.
inline constexpr std::string_view kTypedWalkIndex = "idx_lc_typed_walk";

// The log's index of link rows by logged type, then the partition index's key (entity,
// branch, seq_id), carrying the recorded instant and the link's members: a read of one
// type's logged links of a source at a recorded instant seeks them, never reads its
// other links, and tests and returns each version from the index alone
// (lineage_log_sql.h).
inline constexpr std::string_view kLinkTypeLogIndex = "idx_txlog_link_walk";

// The three values of a lineage entry, by offset from the entry's first placeholder.
enum class LineageValue : int {
  branch_id = 0,  // text
  dist = 1,       // integer
  cutoff = 2,     // text, or NULL when absent
};
inline constexpr int kLineageValuesPerEntry = 3;

// The values of `ancestry`, three per entry (LineageValue), in entry order.
std::vector<sql::Value> lineage_params(std::span<const AncestryEntry> ancestry);

// Binds the same values to `stmt` from placeholder `first` on, straight from the
// entries: the write path binds a lineage for every asserted row, so no value list is
// built for it. Failure: Engine.
[[nodiscard]] Status bind_lineage(sql::Statement& stmt, std::span<const AncestryEntry> ancestry,
                                  int first);

// "lineage{suffix}(branch_id, dist, cutoff) AS (VALUES (?f, ?f+1, ?f+2), ...)".
std::string lineage_values_cte(size_t entries, int first_param, std::string_view suffix);

LineageRelation lineage_relation_sql(const LineageSqlRequest& request);

// "WITH RECURSIVE " + the CTEs joined by ",\n" + "\n"; empty when there are none.
std::string with_prefix(const LineageRelation& relation);

// Rows visible on lineage a that b lacks (same key and valid_from) or shows with
// another valid_to or weight, in key order. Both are read as Branch relations,
// restricted to the keys at which the two views can differ (those a branch of only one
// ancestry holds, and those a shared ancestor changed between its two cutoffs), so the
// cost follows what changed since the lineages parted. Requires: both ancestries are
// chains of one tree (as compute_ancestry gives for the rows of `branches`).
enum class DiffParam : int {
  a_branch = 1,  // the two branch names: bound, not referenced
  b_branch = 2,
  a_lineage = 3,  // a's values; b's follow right after them
};
enum class DiffColumn : int {
  source_id = 0,
  target_id,
  edge_type,
  valid_from,
  valid_to,
  weight,
  branch_id,
};
std::string diff_sql(std::span<const AncestryEntry> a, std::span<const AncestryEntry> b);

// Runs diff_sql on `conn` (leased from its cache under the text, so one text serves
// every pair of ancestries of the same lengths), binding the two names and then both
// lineages, and reads the rows in query order. Requires: both ancestries hold at least
// one entry. Failure: Engine (the statement, or a column of the wrong type).
[[nodiscard]] Result<std::vector<Divergence>> diff_rows(const sql::Connection& conn,
                                                        std::string_view a_branch,
                                                        std::string_view b_branch,
                                                        std::span<const AncestryEntry> a,
                                                        std::span<const AncestryEntry> b);

}  // namespace korvane
