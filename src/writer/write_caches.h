// WriteCaches: what the write actor keeps between turns, and lineage resolution for
// writes against it.
//
// Owns: the actor's copy of the `branches` rows, the one cached overlap probe, and the
// prepared statements the single-row writes reuse (the link insert, the concept
// upsert).
//
// Invariants:
//  (1) `branch_rows`, when present, equals the `branches` table: only the actor writes
//      that table (fork, branch archive), and those turns forget the copy.
//  (2) Every statement here was prepared on the write connection and is released
//      before it (the actor drops its caches first when it stops).
//  (3) `overlap_probe` was built for exactly its (branch, kind) pair; a write on another
//      pair prepares a new probe (edge_writes.h).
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

#include "branch/lineage.h"
#include "error.h"
#include "sql/statement.h"

namespace korvane {

namespace sql {
class Connection;
}

// A prepared overlap probe for one branch name under one lineage kind.
struct OverlapProbe {
  std::string branch;
  LineageKind kind = LineageKind::Unforked;
  std::vector<AncestryEntry> ancestry;  // filled for Branch only
  sql::Statement statement;             // ledger/link_sql.h: overlap_probe_sql(kind, ancestry)
};

struct WriteCaches {
  std::optional<std::vector<BranchRow>> branch_rows;  // invariant (1)
  std::optional<OverlapProbe> overlap_probe;          // invariant (3)
  std::optional<sql::Statement> edge_insert;          // ledger/link_sql.h: kLinkInsertSql
  std::optional<sql::Statement> concept_upsert;       // ledger/concept_sql.h: kConceptUpsertSql

  // Diagnostics: how often each was read or prepared since the actor started. Tests
  // use them to see that a cache was (or was not) used.
  uint64_t branch_reads = 0;
  uint64_t probe_preparations = 0;

  // After a fork or a branch archive: the next write reads `branches` again.
  void forget_branch_rows() { branch_rows.reset(); }
  // After an archive or rehydrate job: the prepared statements are released.
  void forget_statements() {
    edge_insert.reset();
    concept_upsert.reset();
    overlap_probe.reset();
  }
  void forget_all() {
    forget_branch_rows();
    forget_statements();
  }
};

// The cached branch rows, read from `branches` when absent. The span stays valid until
// the rows are forgotten. Failure: Engine (the cache stays absent).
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
