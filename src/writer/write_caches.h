// WriteCaches: what the write actor keeps between turns, and lineage resolution for
// writes against it.
//
// Owns: the actor's copy of the `branches` rows with the mark it was read at, the one
// cached overlap probe (the lineage a link write on one branch is checked against, and
// the text of its query), what the file said of deferred-import windows when the actor
// last looked, and which archive session at a cutoff owns the temp tables of its chosen
// rows.
// The prepared statements themselves live in the write connection's statement cache
// (sql/statement_cache.h), keyed by their text.
//
// Invariants:
//  (1) `branch_rows`, when present and not `branch_rows_unchecked`, equals the
//      `branches` table. Any other write may have changed the table (a fork or branch
//      archive of this actor, or any commit of another connection: stamped_transaction.h),
//      and those mark the copy unchecked; its next use compares the table's mark with
//      `branch_mark` (branch/branch_sql.h, invariants 3 and 4) and reads only what
//      changed: nothing when the mark stands, the rows past the copy's newest when only
//      rows were added, the whole table otherwise (and always while rows could be
//      deleted when the copy was read). So a write beside other writers pays one step
//      down the table, not a read of every branch.
//  (2) No statement of the write connection is held between turns: a handler leases
//      the statements it runs from the connection's cache for the length of its call,
//      so the cache (and with it every statement) is finalized before the connection
//      closes when the actor stops, and forget_statements can clear it between turns.
//  (3) `overlap_probe` was built for exactly its (branch, kind) pair from the copy as it
//      stands; a write on another pair builds a new probe (build_overlap_probe,
//      ledger/link_sql.h), and any change of the copy forgets it.
//  (4) `links_window`, when present and not `links_window_unchecked`, is what the file
//      says of deferred-import windows (integrity/links_window.h): it is forgotten by
//      every turn of this actor that lays or drops the mirror trigger or a record of an
//      import, and marked unchecked whenever another connection committed (when the
//      branch rows are). An unchecked view is kept only when the schema cookie it was
//      read under stands and the file held no record of imports: the trigger and the
//      record's table come and go only with a change of the schema, and without the
//      table no import is in its window. Otherwise it is read again.
//  (5) `archive_run`, when present, is the generation of the archive session at a
//      cutoff whose chosen rows the write connection's temp tables hold between its
//      steps (archive/archive_session.h); every other archive-family turn, which uses
//      the same temp tables, forgets it first.
// Threading: confined to the write actor's thread; no lock.
// Failure: reading `branches` fails with Engine and leaves the copy absent; the forget
// operations cannot fail.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "branch/branch_sql.h"
#include "branch/lineage.h"
#include "error.h"

namespace korvane {

namespace sql {
class Connection;
}

// The overlap probe of one branch name under one lineage kind: what its query binds
// and the query's text, under which the write connection caches its statement.
struct OverlapProbe {
  std::string branch;
  LineageKind kind = LineageKind::Unforked;
  std::vector<AncestryEntry> ancestry;  // filled for Branch only
  std::string sql;                      // overlap_probe_sql(kind, ancestry)
};

// What the file says of deferred-import windows (integrity/links_window.h).
struct LinksWindowView {
  bool mirror_present = true;  // trg_links_current_sync is in the file
  bool recorded = false;       // the record of imports (its table) is in the file
  uint64_t imports = 0;        // rows of the record of imports in their windows
  int64_t schema_version = 0;  // the schema cookie the view was read under
  // links_current may lack links rows: the rules that read it must look at `links`.
  bool open() const { return !mirror_present || imports > 0; }
};

struct WriteCaches {
  std::optional<std::vector<BranchRow>> branch_rows;  // invariant (1)
  // What the copy was read at: its newest row and the schema cookie; absent with the
  // copy, or when the table had no row.
  std::optional<BranchMark> branch_mark;
  // Rows could be deleted when the copy was read (branch/branch_sql.h, invariant 4).
  bool branch_deletes_open = false;
  // Invariant (1): the mark is compared before the copy's next use.
  bool branch_rows_unchecked = false;
  std::optional<OverlapProbe> overlap_probe;    // invariant (3)
  std::optional<LinksWindowView> links_window;  // invariant (4)
  bool links_window_unchecked = false;          // invariant (4)
  // Invariant (5): the archive session at a cutoff whose steps are under way.
  std::optional<uint64_t> archive_run;
  uint64_t archive_starts = 0;  // generations issued; never reused while the actor runs

  // Diagnostics: how often each was read or built since the actor started. Tests use
  // them to see that a cache was (or was not) used.
  uint64_t branch_reads = 0;    // whole reads of `branches`
  uint64_t branch_appends = 0;  // reads of only the rows added past the copy's newest
  uint64_t probe_builds = 0;

  // After a branch archive of this actor: the next write reads `branches` whole.
  void forget_branch_rows() {
    branch_rows.reset();
    branch_mark.reset();
    overlap_probe.reset();  // invariant (3)
  }
  // After a fork of this actor, or another connection's commit: the copy is compared
  // with the table's mark before its next use (invariant 1).
  void recheck_branch_rows() { branch_rows_unchecked = true; }
  // After an archive or rehydrate job: the probe and every statement the write
  // connection has cached are released (invariant 2: none is out on a lease).
  void forget_statements(const sql::Connection& writer);
  void forget_all(const sql::Connection& writer) {
    forget_branch_rows();
    forget_statements(writer);
  }
};

// The cached branch rows: read from `branches` when absent, brought up to date when
// unchecked (invariant 1). The span stays valid until the rows are forgotten, checked
// or read again. Failure: Engine (the cache is then absent).
[[nodiscard]] Result<std::span<const BranchRow>> branch_rows(WriteCaches& caches,
                                                             const sql::Connection& conn);

// The lineage kind of a write naming one branch, or a chunk's distinct names (one kind
// for all: see classify_branches). Failure: UnknownBranch for the first unknown name,
// Engine.
[[nodiscard]] Result<LineageKind> resolve_write_lineage(WriteCaches& caches,
                                                        const sql::Connection& conn,
                                                        std::string_view name);
[[nodiscard]] Result<LineageKind> resolve_write_lineage(WriteCaches& caches,
                                                        const sql::Connection& conn,
                                                        std::span<const std::string> names);

// The same, with the rows it classified against (valid as branch_rows' span).
struct BatchLineage {
  LineageKind kind = LineageKind::Unforked;
  std::span<const BranchRow> rows;
};
[[nodiscard]] Result<BatchLineage> resolve_batch_lineages(WriteCaches& caches,
                                                          const sql::Connection& conn,
                                                          std::string_view name);
[[nodiscard]] Result<BatchLineage> resolve_batch_lineages(WriteCaches& caches,
                                                          const sql::Connection& conn,
                                                          std::span<const std::string> names);

}  // namespace korvane
