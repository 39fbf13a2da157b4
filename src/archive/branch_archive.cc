// The branch archive (branch_archive.h).
#include "archive/branch_archive.h"

#include <optional>
#include <string>
#include <utility>

#include "archive/archive_record.h"
#include "archive/archive_session.h"
#include "archive/archive_sql.h"
#include "archive/cold_schema.h"
#include "branch/branch_sql.h"
#include "integrity/current_links_sql.h"
#include "sql/connection.h"
#include "sql/statement.h"
#include "sql/transaction.h"
#include "util/enum_index.h"

namespace korvane {
namespace {

constexpr std::string_view kTrunkReason =
    "it is the trunk: every lineage's parent chain ends there and every default branch_id "
    "names it, so there is no ledger left after it goes";
constexpr std::string_view kDescendantsReason =
    "it has descendants, which read through it: archiving it would delete rows they still "
    "believe. Archive the descendants first";

constexpr std::string_view kBranchExistsSql = "SELECT 1 FROM branches WHERE branch_id = :branch";
constexpr std::string_view kHasChildSql = "SELECT 1 FROM branches WHERE parent_id = :branch";
constexpr std::string_view kNamedElsewhereSql =
    "SELECT c.id FROM concepts c WHERE c.branch_id = :branch AND EXISTS (SELECT 1 FROM links l "
    "WHERE l.branch_id <> :branch AND (l.source_id = c.id OR l.target_id = c.id)) LIMIT 1";
// A concept the archive file holds under its key (id and instant) with other values:
// nothing a store writes, since no two stamps are equal, but it could not be copied.
constexpr std::string_view kHeldByArchivePrefix =
    "SELECT concepts.id FROM concepts WHERE concepts.branch_id = :branch AND EXISTS (SELECT 1 "
    "FROM cold.concepts k WHERE k.id = concepts.id AND k.recorded_at = concepts.recorded_at "
    "AND NOT (";

// The rows of the branch; the trunk is excluded in the text too, as a second guard.
constexpr std::string_view kChooseLinks =
    "CREATE TEMP TABLE archive_links AS SELECT source_id, target_id, edge_type, valid_from, "
    "recorded_at, branch_id, NOT EXISTS (SELECT 1 FROM cold.links k WHERE k.source_id = "
    "links.source_id AND k.target_id = links.target_id AND k.edge_type = links.edge_type AND "
    "k.valid_from = links.valid_from AND k.recorded_at = links.recorded_at AND k.branch_id = "
    "links.branch_id) AS fresh FROM links WHERE branch_id = :branch AND branch_id <> 'main'";
constexpr std::string_view kChooseConcepts =
    "CREATE TEMP TABLE archive_concepts AS SELECT id, NOT EXISTS (SELECT 1 FROM cold.concepts "
    "k WHERE k.id = concepts.id) AS fresh FROM concepts WHERE branch_id = :branch AND "
    "branch_id <> 'main'";
constexpr std::string_view kChooseLog =
    "CREATE TEMP TABLE archive_log AS SELECT seq_id, NOT EXISTS (SELECT 1 FROM "
    "cold.transaction_log k WHERE k.seq_id = transaction_log.seq_id) AS fresh FROM "
    "transaction_log WHERE branch_id = :branch AND branch_id <> 'main'";
// The archive file's record of the archive: the copy writes it with the copy's stamp,
// which no reader uses while the branch is registered, and the delete again with the
// archive's instant. A record the file already holds for this very branch was left by a
// session that died between its two commits, or by one whose delete is still to come:
// the archive happens now, so it takes this session's stamps.
constexpr std::string_view kCopyBranchRow =
    "INSERT INTO cold.branches (branch_id, parent_id, forked_at, created_at, archived_at) "
    "SELECT branch_id, parent_id, forked_at, created_at, ?2 FROM branches WHERE branch_id = ?1 "
    "ON CONFLICT (branch_id, created_at) DO UPDATE SET archived_at = excluded.archived_at";
// The branch's rows that the copy did not choose: another writer wrote to the branch
// between the two transactions (every link and concept write logs a row; a rehydration
// inserts a concept without one).
constexpr std::string_view kWrittenSinceCopySql =
    "SELECT 1 WHERE EXISTS (SELECT 1 FROM transaction_log WHERE branch_id = ?1 AND seq_id NOT IN "
    "(SELECT seq_id FROM temp.archive_log)) OR EXISTS (SELECT 1 FROM concepts WHERE branch_id = "
    "?1 AND id NOT IN (SELECT id FROM temp.archive_concepts)) OR EXISTS (SELECT 1 FROM links "
    "WHERE branch_id = ?1 AND (source_id, target_id, edge_type, valid_from, recorded_at) NOT IN "
    "(SELECT source_id, target_id, edge_type, valid_from, recorded_at FROM temp.archive_links))";
constexpr std::string_view kDeleteBranchRow = "DELETE FROM branches WHERE branch_id = :branch";
// The hot log's mark of a gap, which the delete of any log row sets: the archive leaves
// it as it found it (invariant 5 of the header).
constexpr std::string_view kLogGapMarkSql = "SELECT rows_removed FROM log_integrity WHERE id = 1";
constexpr std::string_view kClearLogGapMarkSql =
    "UPDATE log_integrity SET rows_removed = 0 WHERE id = 1";
// The oldest instant among the log rows the session moves, which its event names.
constexpr std::string_view kOldestChosenLogRowSql =
    "SELECT MIN(recorded_at) FROM transaction_log WHERE seq_id IN (SELECT seq_id FROM "
    "temp.archive_log)";

// The first column of the first row, when there is one; the name bound to :branch.
Result<std::optional<std::string>> first_text(const sql::Connection& conn, std::string_view text,
                                              std::string_view branch) {
  auto stmt = conn.prepare(text);
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto bound = stmt->bind_text(1, branch); !bound) return fail(std::move(bound.error()));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::optional<std::string>();
  if (stmt->column_type(0) == sql::ColumnType::Null) return std::optional<std::string>("");
  return std::optional<std::string>(stmt->column_string(0));
}

// Sessions started over when other writers wrote to the branch between the copy and
// the delete, before the archive gives up.
constexpr int kBranchArchiveAttempts = 3;

DbError not_archivable(std::string_view branch, std::string reason) {
  return errors::BranchNotArchivable{std::string(branch), std::move(reason)};
}

// What refuses the branch as the file is now: the trunk, an unknown name, descendants,
// a concept another lineage's hot link names.
Status standing_refusals(const sql::Connection& conn, std::string_view branch) {
  if (branch == "main") return fail(not_archivable(branch, std::string(kTrunkReason)));
  auto exists = first_text(conn, kBranchExistsSql, branch);
  if (!exists) return fail(std::move(exists.error()));
  if (!*exists) return fail(errors::UnknownBranch{std::string(branch)});
  auto child = first_text(conn, kHasChildSql, branch);
  if (!child) return fail(std::move(child.error()));
  if (*child) return fail(not_archivable(branch, std::string(kDescendantsReason)));
  auto named = first_text(conn, kNamedElsewhereSql, branch);
  if (!named) return fail(std::move(named.error()));
  if (*named) {
    return fail(not_archivable(
        branch, "concept " + **named +
                    " was minted here and a hot edge on another lineage names it. A lineage "
                    "other lineages still depend on is not abandoned; retire those edges first"));
  }
  return {};
}

Status refusals(const sql::Connection& conn, std::string_view branch) {
  if (auto refused = standing_refusals(conn, branch); !refused) return refused;
  const std::string held_text =
      std::string(kHeldByArchivePrefix) + std::string(kColdConceptIsSameRow) + ")) LIMIT 1";
  auto held = first_text(conn, held_text, branch);
  if (!held) return fail(std::move(held.error()));
  if (*held) {
    return fail(not_archivable(
        branch, "concept " + **held +
                    " is held by the archive file under the same id and instant with other "
                    "values, so it could not be moved without losing one of them"));
  }
  return {};
}

// Keyed on the session's own stamp too: an earlier branch of the same name keeps its
// row; and only while the branch is registered: once it is not, another session
// archived it, and the row is that session's record.
constexpr std::string_view kUndoBranchRow =
    "DELETE FROM cold.branches WHERE branch_id = ?1 AND archived_at = ?2 AND EXISTS (SELECT 1 "
    "FROM main.branches h WHERE h.branch_id = branches.branch_id AND h.created_at = "
    "branches.created_at)";

// Best effort, like the other undo steps: a row left behind names a branch that is still
// registered, and every reader passes over the archive row of a registered branch.
void undo_branch_row(const sql::Connection& conn, std::string_view branch, std::string_view stamp) {
  auto stmt = conn.prepare(kUndoBranchRow);
  if (!stmt) return;
  Status undone = stmt->bind_text(1, branch);
  if (undone) undone = stmt->bind_text(2, stamp);
  if (undone) (void)stmt->run();
}

Status record_branch_row(const sql::Connection& conn, std::string_view branch,
                         std::string_view stamp) {
  auto row = conn.prepare(kCopyBranchRow);
  if (!row) return fail(std::move(row.error()));
  Status copied = row->bind_text(1, branch);
  if (copied) copied = row->bind_text(2, stamp);
  if (copied) copied = row->run();
  return copied;
}

// What the copy transaction wrote: the report so far and the session's stamp.
struct Copied {
  ArchiveReport report;
  std::string stamp;
};

Result<Copied> copy_branch_transaction(const sql::Connection& conn, std::string_view branch,
                                       ArchiveStampSource take_stamp, bool links_left_whole) {
  auto txn = sql::Transaction::begin(conn, sql::Transaction::Behavior::kImmediate);
  if (!txn) return fail(std::move(txn.error()));
  auto taken = take_stamp();
  if (!taken) return fail(std::move(taken.error()));
  const std::string& stamp = *taken;
  auto made = create_cold_tables(conn, links_left_whole);
  if (!made) return fail(std::move(made.error()));
  if (auto upgraded = ensure_cold_schema(conn); !upgraded) {
    return fail(std::move(upgraded.error()));
  }
  if (auto recorded = record_session_start(conn, *made); !recorded) {
    return fail(std::move(recorded.error()));
  }
  if (auto mended = mend_branch_archive_instants(conn); !mended) {
    return fail(std::move(mended.error()));
  }
  if (auto refused = refusals(conn, branch); !refused) return fail(std::move(refused.error()));
  drop_temp_tables(conn, {kLinksLeavingTable, kConceptsLeavingTable, kLogLeavingTable});
  for (std::string_view choose : {kChooseLinks, kChooseConcepts, kChooseLog}) {
    if (auto chosen = exec_counted(conn, choose, branch); !chosen) {
      return fail(std::move(chosen.error()));
    }
  }
  ArchiveReport report;
  auto links = copy_chosen_links(conn);
  if (!links) return fail(std::move(links.error()));
  report.links_archived = *links;
  if (auto concepts = copy_chosen_concepts(conn); !concepts) {
    return fail(std::move(concepts.error()));
  }
  auto log = copy_chosen_log(conn);
  if (!log) return fail(std::move(log.error()));
  report.log_entries_archived = *log;
  if (auto recorded = record_branch_row(conn, branch, stamp); !recorded) {
    return fail(std::move(recorded.error()));
  }
  if (auto committed = txn->commit(); !committed) return fail(std::move(committed.error()));
  return Copied{report, std::move(*taken)};
}

Status log_archive_event(const sql::Connection& conn, std::string_view branch,
                         std::string_view stamp, const std::optional<std::string>& first_row) {
  auto event = conn.prepare(kLogBranchArchiveSql);
  if (!event) return fail(std::move(event.error()));
  Status logged = event->bind_text(index_of(LogBranchArchiveParam::branch_id), branch);
  if (logged) logged = event->bind_text(index_of(LogBranchArchiveParam::archived_at), stamp);
  if (logged) {
    constexpr int kFirst = index_of(LogBranchArchiveParam::first_row);
    logged = first_row ? event->bind_text(kFirst, *first_row) : event->bind_null(kFirst);
  }
  if (logged) logged = event->run();
  return logged;
}

Result<std::optional<std::string>> single_text(const sql::Connection& conn, std::string_view text) {
  auto stmt = conn.prepare(text);
  if (!stmt) return fail(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row || stmt->column_type(0) != sql::ColumnType::Text) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(stmt->column_string(0));
}

// Whether the branch holds a row the copy did not choose, or the archive file lacks one
// it chose (another session moved it, and a failed one took its copy back).
Result<bool> changed_since_copy(const sql::Connection& conn, std::string_view branch) {
  auto written = first_text(conn, kWrittenSinceCopySql, branch);
  if (!written) return fail(std::move(written.error()));
  if (*written) return true;
  auto dropped = keep_copied_choices(conn);
  if (!dropped) return fail(std::move(dropped.error()));
  return *dropped > 0;
}

// The archive's instant is this transaction's stamp (invariant 2 of the header); none
// when the branch changed since the copy (invariant 3), with nothing done.
Result<std::optional<ArchiveReport>> delete_branch_transaction(const sql::Connection& conn,
                                                               std::string_view branch,
                                                               ArchiveStampSource take_stamp,
                                                               ArchiveReport report) {
  auto txn = sql::Transaction::begin(conn, sql::Transaction::Behavior::kImmediate);
  if (!txn) return fail(std::move(txn.error()));
  auto stamp = take_stamp();
  if (!stamp) return fail(std::move(stamp.error()));
  if (auto refused = standing_refusals(conn, branch); !refused) {
    return fail(std::move(refused.error()));
  }
  auto changed = changed_since_copy(conn, branch);
  if (!changed) return fail(std::move(changed.error()));
  if (*changed) return std::optional<ArchiveReport>();  // the guard rolls back
  auto gap = single_integer(conn, kLogGapMarkSql);
  if (!gap) return fail(std::move(gap.error()));
  auto first_row = single_text(conn, kOldestChosenLogRowSql);
  if (!first_row) return fail(std::move(first_row.error()));
  if (auto marked = conn.execute(kCreateMarkerSql); !marked) return fail(std::move(marked.error()));
  auto concepts = delete_chosen_rows(conn);
  if (!concepts) return fail(std::move(concepts.error()));
  report.concepts_archived = *concepts;
  if (*gap == 0) {  // invariant (5)
    if (auto cleared = conn.execute(kClearLogGapMarkSql); !cleared) {
      return fail(std::move(cleared.error()));
    }
  }
  // The horizon reports where the moves left the hot log, before the event row joins it.
  auto horizon = read_horizon(conn);
  if (!horizon) return fail(std::move(horizon.error()));
  report.horizon = *horizon;
  if (auto logged = log_archive_event(conn, branch, *stamp, *first_row); !logged) {
    return fail(std::move(logged.error()));
  }
  if (auto recorded = record_branch_row(conn, branch, *stamp); !recorded) {
    return fail(std::move(recorded.error()));
  }
  // The copy committed the file's record of this archive (archive_record.h, invariant 2).
  if (auto recorded = record_archive_file(conn); !recorded) {
    return fail(std::move(recorded.error()));
  }
  if (auto gone = exec_guarded_delete(conn, kDeleteBranchRow, branch, "branches"); !gone) {
    return fail(std::move(gone.error()));
  }
  if (auto unmarked = conn.execute(kDropMarkerSql); !unmarked) {
    return fail(std::move(unmarked.error()));
  }
  if (auto committed = txn->commit(); !committed) return fail(std::move(committed.error()));
  return std::optional<ArchiveReport>(report);
}

}  // namespace

Result<ArchiveReport> archive_branch_session(const sql::Connection& conn, std::string_view branch,
                                             ArchiveStampSource take_stamp) {
  auto left_whole = links_left_whole_before_begin(conn);
  if (!left_whole) return fail(std::move(left_whole.error()));
  for (int attempt = 1;; ++attempt) {
    auto copied = copy_branch_transaction(conn, branch, take_stamp, *left_whole);
    if (!copied) {
      drop_temp_tables(conn, {kLinksLeavingTable, kConceptsLeavingTable, kLogLeavingTable});
      return fail(std::move(copied.error()));
    }
    auto done = delete_branch_transaction(conn, branch, take_stamp, copied->report);
    if (!done || !*done) {
      undo_fresh_copies(conn);
      undo_branch_row(conn, branch, copied->stamp);
    }
    drop_temp_tables(conn, {kLinksLeavingTable, kConceptsLeavingTable, kLogLeavingTable});
    if (!done) return fail(std::move(done.error()));
    if (*done) return std::move(**done);
    if (attempt == kBranchArchiveAttempts) {
      return fail(not_archivable(branch, "other writers wrote to it while it was being archived, " +
                                             std::to_string(kBranchArchiveAttempts) +
                                             " times in a row; archive it once its writers pause"));
    }
  }
}

}  // namespace korvane
