// The archive session at a cutoff (archive_session.h).
#include "archive/archive_session.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "archive/archive_sql.h"
#include "archive/blob_sweep.h"
#include "archive/cold_schema.h"
#include "integrity/current_links_sql.h"
#include "ledger/write_error.h"
#include "sql/connection.h"
#include "sql/connection_setup.h"
#include "sql/engine_error.h"
#include "sql/statement.h"
#include "sql/transaction.h"

namespace korvane {
namespace {

constexpr std::string_view kLinkKey =
    "source_id, target_id, edge_type, valid_from, recorded_at, branch_id";

// Superseded on the same branch with no fork in between, or closed at or before the
// cutoff on a key no other branch holds (and with no fork between its earlier rows and
// it).
constexpr std::string_view kLinksCondition = R"sql(recorded_at < ?1 AND (
    EXISTS (
        SELECT 1 FROM links newer
        WHERE newer.source_id = links.source_id AND newer.target_id = links.target_id
          AND newer.edge_type = links.edge_type AND newer.valid_from = links.valid_from
          AND newer.branch_id = links.branch_id AND newer.recorded_at > links.recorded_at
          AND NOT EXISTS (
              SELECT 1 FROM branches b
              WHERE b.forked_at IS NOT NULL AND b.forked_at >= links.recorded_at
                AND b.forked_at < newer.recorded_at))
    OR (valid_to <> '9999-12-31T23:59:59.999999Z' AND valid_to <= ?1
        AND NOT EXISTS (
            SELECT 1 FROM links other
            WHERE other.source_id = links.source_id AND other.target_id = links.target_id
              AND other.edge_type = links.edge_type AND other.valid_from = links.valid_from
              AND other.branch_id <> links.branch_id)
        AND NOT EXISTS (
            SELECT 1 FROM links older, branches b
            WHERE older.source_id = links.source_id AND older.target_id = links.target_id
              AND older.edge_type = links.edge_type AND older.valid_from = links.valid_from
              AND older.branch_id = links.branch_id AND older.recorded_at < links.recorded_at
              AND b.forked_at IS NOT NULL AND b.forked_at >= older.recorded_at
              AND b.forked_at < links.recorded_at))
))sql";

// Retired and closed before the cutoff, named by no link row that stays (the rows this
// session moves no longer count), and not held by the archive under another row
// (invariant 2).
constexpr std::string_view kConceptsCondition = R"sql(retired = 1 AND recorded_at < ?1
    AND valid_to < ?1
    AND NOT EXISTS (
        SELECT 1 FROM links
        WHERE (links.source_id = concepts.id OR links.target_id = concepts.id)
          AND (links.source_id, links.target_id, links.edge_type, links.valid_from,
               links.recorded_at, links.branch_id) NOT IN (
              SELECT source_id, target_id, edge_type, valid_from, recorded_at, branch_id
              FROM temp.archive_links))
    AND NOT EXISTS (
        SELECT 1 FROM cold.concepts k WHERE k.id = concepts.id AND NOT ()sql";

constexpr std::string_view kLogCondition = R"sql(recorded_at < ?1 AND EXISTS (
    SELECT 1 FROM transaction_log newer
    WHERE newer.entity_id = transaction_log.entity_id
      AND newer.branch_id = transaction_log.branch_id
      AND newer.seq_id > transaction_log.seq_id
      AND NOT EXISTS (
          SELECT 1 FROM branches b
          WHERE b.forked_at IS NOT NULL AND b.forked_at >= transaction_log.recorded_at
            AND b.forked_at < newer.recorded_at)))sql";

// The chosen concepts a link that stays names now (another writer linked a retired
// concept since the copy).
constexpr std::string_view kNamedByLinkThatStays =
    "EXISTS (SELECT 1 FROM links WHERE (links.source_id = archive_concepts.id OR links.target_id "
    "= archive_concepts.id) AND (links.source_id, links.target_id, links.edge_type, "
    "links.valid_from, links.recorded_at, links.branch_id) NOT IN (SELECT source_id, target_id, "
    "edge_type, valid_from, recorded_at, branch_id FROM temp.archive_links))";
// Invariant (5): the chosen rows the archive file does not hold (for a concept: not its
// hot row) stay hot. The concepts' text is followed by kColdConceptIsSameRow and ")".
constexpr std::string_view kUncopiedLinks =
    "DELETE FROM temp.archive_links WHERE NOT EXISTS (SELECT 1 FROM cold.links k WHERE "
    "k.source_id = archive_links.source_id AND k.target_id = archive_links.target_id AND "
    "k.edge_type = archive_links.edge_type AND k.valid_from = archive_links.valid_from AND "
    "k.recorded_at = archive_links.recorded_at AND k.branch_id = archive_links.branch_id)";
constexpr std::string_view kUncopiedConceptsHead =
    "DELETE FROM temp.archive_concepts WHERE NOT EXISTS (SELECT 1 FROM concepts, cold.concepts k "
    "WHERE concepts.id = archive_concepts.id AND k.id = archive_concepts.id AND ";
constexpr std::string_view kUncopiedLog =
    "DELETE FROM temp.archive_log WHERE NOT EXISTS (SELECT 1 FROM cold.transaction_log k WHERE "
    "k.seq_id = archive_log.seq_id)";

// Invariant (4): a chosen row that is no longer hot was moved by another session since
// this one copied it, and its copy in the archive file is that session's now.
constexpr std::string_view kForgetMovedSinceCopy[] = {
    "UPDATE temp.archive_links SET fresh = 0 WHERE fresh AND NOT EXISTS (SELECT 1 FROM main.links "
    "l WHERE l.source_id = archive_links.source_id AND l.target_id = archive_links.target_id AND "
    "l.edge_type = archive_links.edge_type AND l.valid_from = archive_links.valid_from AND "
    "l.recorded_at = archive_links.recorded_at AND l.branch_id = archive_links.branch_id)",
    "UPDATE temp.archive_concepts SET fresh = 0 WHERE fresh AND NOT EXISTS (SELECT 1 FROM "
    "main.concepts c WHERE c.id = archive_concepts.id)",
    "UPDATE temp.archive_log SET fresh = 0 WHERE fresh AND NOT EXISTS (SELECT 1 FROM "
    "main.transaction_log t WHERE t.seq_id = archive_log.seq_id)",
    "UPDATE temp.archive_blobs SET fresh = 0 WHERE fresh AND NOT EXISTS (SELECT 1 FROM "
    "main.blobs b WHERE b.sha256 = archive_blobs.sha256)",
};

constexpr std::string_view kInsertHorizon =
    "INSERT INTO cold.archive_horizon (archived_at, cutoff, horizon) VALUES (?1, ?2, ?3)";

// A concept still meets the concepts condition (the hot row, table `concepts`).
constexpr std::string_view kStillRetired =
    "concepts.retired = 1 AND concepts.recorded_at < ?1 AND concepts.valid_to < ?1";

// ---- The session's statements. ?1 is the cutoff; ?2 and ?3 are the first and last
// positions of a slice (`n` for link rows, the rowid for the other temp tables). ----

// Link rows are numbered in key order, so the rows of one edge key are consecutive
// (invariant 7). `fresh` is decided by the copy, under its lock.
constexpr std::string_view kCreateChosenLinks =
    "CREATE TEMP TABLE archive_links (n INTEGER PRIMARY KEY, source_id TEXT, target_id TEXT, "
    "edge_type TEXT, valid_from TEXT, recorded_at TEXT, branch_id TEXT, fresh INTEGER NOT NULL "
    "DEFAULT 0)";
constexpr std::string_view kChooseLinksHead =
    "INSERT INTO temp.archive_links (n, source_id, target_id, edge_type, valid_from, "
    "recorded_at, branch_id) SELECT ROW_NUMBER() OVER (ORDER BY source_id, target_id, "
    "edge_type, valid_from, branch_id, recorded_at), source_id, target_id, edge_type, "
    "valid_from, recorded_at, branch_id FROM main.links WHERE ";
constexpr std::string_view kChooseConceptsHead =
    "CREATE TEMP TABLE archive_concepts AS SELECT id, 0 AS fresh FROM main.concepts WHERE ";
constexpr std::string_view kChooseLogHead =
    "CREATE TEMP TABLE archive_log AS SELECT seq_id, 0 AS fresh FROM main.transaction_log WHERE ";

constexpr std::string_view kEndOfLinks = "SELECT MAX(n) FROM temp.archive_links";
constexpr std::string_view kEndOfConcepts = "SELECT MAX(rowid) FROM temp.archive_concepts";
constexpr std::string_view kEndOfLog = "SELECT MAX(rowid) FROM temp.archive_log";
constexpr std::string_view kEndOfBlobs = "SELECT MAX(rowid) FROM temp.archive_blobs";

// The first link row after position ?1 with another edge key than the row at ?1.
constexpr std::string_view kNextKeySql =
    "SELECT b.n FROM temp.archive_links a, temp.archive_links b WHERE a.n = ?1 AND b.n > ?1 AND "
    "NOT (b.source_id = a.source_id AND b.target_id = a.target_id AND b.edge_type = a.edge_type "
    "AND b.valid_from = a.valid_from AND b.branch_id = a.branch_id) ORDER BY b.n LIMIT 1";

// Copy stage.
constexpr std::string_view kFreshLinks =
    "UPDATE temp.archive_links SET fresh = NOT EXISTS (SELECT 1 FROM cold.links k WHERE "
    "k.source_id = archive_links.source_id AND k.target_id = archive_links.target_id AND "
    "k.edge_type = archive_links.edge_type AND k.valid_from = archive_links.valid_from AND "
    "k.recorded_at = archive_links.recorded_at AND k.branch_id = archive_links.branch_id) WHERE n "
    "BETWEEN ?2 AND ?3";
constexpr std::string_view kCopyLinks =
    "INSERT OR IGNORE INTO cold.links (source_id, target_id, edge_type, valid_from, recorded_at, "
    "valid_to, weight, properties, branch_id) SELECT source_id, target_id, edge_type, "
    "valid_from, recorded_at, valid_to, weight, properties, branch_id FROM main.links WHERE "
    "(source_id, target_id, edge_type, valid_from, recorded_at, branch_id) IN (SELECT source_id, "
    "target_id, edge_type, valid_from, recorded_at, branch_id FROM temp.archive_links WHERE n "
    "BETWEEN ?2 AND ?3)";
constexpr std::string_view kFreshConcepts =
    "UPDATE temp.archive_concepts SET fresh = NOT EXISTS (SELECT 1 FROM cold.concepts k WHERE "
    "k.id = archive_concepts.id) WHERE rowid BETWEEN ?2 AND ?3";
constexpr std::string_view kCopyConcepts =
    "INSERT OR IGNORE INTO cold.concepts (rowid_pk, id, title, content, embedding_model, "
    "valid_from, valid_to, recorded_at, retired, branch_id, extra) SELECT rowid_pk, id, title, "
    "content, embedding_model, valid_from, valid_to, recorded_at, retired, branch_id, extra FROM "
    "main.concepts WHERE id IN (SELECT id FROM temp.archive_concepts WHERE rowid BETWEEN ?2 AND "
    "?3)";
constexpr std::string_view kFreshLog =
    "UPDATE temp.archive_log SET fresh = NOT EXISTS (SELECT 1 FROM cold.transaction_log k WHERE "
    "k.seq_id = archive_log.seq_id) WHERE rowid BETWEEN ?2 AND ?3";
constexpr std::string_view kCopyLog =
    "INSERT OR IGNORE INTO cold.transaction_log (seq_id, table_name, entity_id, operation, "
    "payload, recorded_at, branch_id) SELECT seq_id, table_name, entity_id, operation, payload, "
    "recorded_at, branch_id FROM main.transaction_log WHERE seq_id IN (SELECT seq_id FROM "
    "temp.archive_log WHERE rowid BETWEEN ?2 AND ?3)";

// Delete stage: the links' recheck is followed by kLinksCondition and ")".
constexpr std::string_view kRecheckLinksHead =
    "DELETE FROM temp.archive_links WHERE n BETWEEN ?2 AND ?3 AND NOT EXISTS (SELECT 1 FROM "
    "main.links WHERE links.source_id = archive_links.source_id AND links.target_id = "
    "archive_links.target_id AND links.edge_type = archive_links.edge_type AND links.valid_from "
    "= archive_links.valid_from AND links.recorded_at = archive_links.recorded_at AND "
    "links.branch_id = archive_links.branch_id AND ";
constexpr std::string_view kDeleteLinks =
    "DELETE FROM main.links WHERE (source_id, target_id, edge_type, valid_from, recorded_at, "
    "branch_id) IN (SELECT source_id, target_id, edge_type, valid_from, recorded_at, branch_id "
    "FROM temp.archive_links WHERE n BETWEEN ?2 AND ?3)";
constexpr std::string_view kDropSliceKeys = "DROP TABLE IF EXISTS temp.archived_keys";
constexpr std::string_view kKeysOfLinks =
    "CREATE TEMP TABLE archived_keys AS SELECT DISTINCT source_id, target_id, edge_type, "
    "valid_from, branch_id FROM temp.archive_links WHERE n BETWEEN ?2 AND ?3";
// The copies this slice's concepts added that stay hot after all: another writer wrote
// the concept again, or named it by a link that stays, or it no longer meets the
// condition (another writer changed it between the choice and the copy). The archive
// file keeps one row per id, and an older row there would keep the id hot for ever.
// The named-by text, then kTakenBackMiddle, kStillRetired, " AND ",
// kColdConceptIsSameRow and ")))".
constexpr std::string_view kTakenBackHead =
    "DELETE FROM cold.concepts WHERE id IN (SELECT archive_concepts.id FROM temp.archive_concepts "
    "WHERE archive_concepts.rowid BETWEEN ?2 AND ?3 AND archive_concepts.fresh AND EXISTS (SELECT "
    "1 FROM main.concepts c WHERE c.id = archive_concepts.id) AND (";
constexpr std::string_view kTakenBackMiddle =
    " OR NOT EXISTS (SELECT 1 FROM main.concepts, cold.concepts k WHERE concepts.id = "
    "archive_concepts.id AND k.id = archive_concepts.id AND ";
// The named-by text, then kForgetConceptsMiddle, kStillRetired and "))".
constexpr std::string_view kForgetConceptsHead =
    "DELETE FROM temp.archive_concepts WHERE rowid BETWEEN ?2 AND ?3 AND (";
constexpr std::string_view kForgetConceptsMiddle =
    " OR NOT EXISTS (SELECT 1 FROM main.concepts WHERE concepts.id = archive_concepts.id AND ";
constexpr std::string_view kDependentsHead = "DELETE FROM \"";
constexpr std::string_view kDependentsTail =
    "\" WHERE concept_id IN (SELECT id FROM temp.archive_concepts WHERE rowid BETWEEN ?2 AND ?3)";
constexpr std::string_view kDeleteConcepts =
    "DELETE FROM main.concepts WHERE id IN (SELECT id FROM temp.archive_concepts WHERE rowid "
    "BETWEEN ?2 AND ?3)";
constexpr std::string_view kDeleteLog =
    "DELETE FROM main.transaction_log WHERE seq_id IN (SELECT seq_id FROM temp.archive_log WHERE "
    "rowid BETWEEN ?2 AND ?3)";
constexpr std::string_view kLinksInSlice = " AND n BETWEEN ?2 AND ?3";
constexpr std::string_view kRowsInSlice = " AND rowid BETWEEN ?2 AND ?3";

using Stage = ArchiveProgress::Stage;
using Phase = ArchiveProgress::Phase;
using StepClock = std::chrono::steady_clock;

// The positions of one slice of a phase's chosen rows, both included.
struct Slice {
  int64_t first = 0;
  int64_t last = 0;
};

// Runs `text` with the cutoff and the slice bound (unused placeholders stay unbound);
// returns the rows it changed.
Result<uint64_t> run_slice(const sql::Connection& conn, std::string_view text,
                           std::string_view cutoff, Slice slice) {
  auto stmt = conn.prepare(text);
  if (!stmt) return fail(std::move(stmt.error()));
  Status bound = stmt->bind_text(1, cutoff);
  if (bound) bound = stmt->bind_int64(2, slice.first);
  if (bound) bound = stmt->bind_int64(3, slice.last);
  if (bound) bound = stmt->run();
  if (!bound) return fail(std::move(bound.error()));
  return static_cast<uint64_t>(conn.changes());
}

// exec_guarded_delete's classification for a slice's delete from a guarded table.
Result<uint64_t> delete_slice(const sql::Connection& conn, std::string_view text,
                              std::string_view cutoff, Slice slice, std::string_view table) {
  auto count = run_slice(conn, text, cutoff, slice);
  if (!count) {
    return fail(enrich_write_error(DeleteWriteContext{table}, std::move(count.error()), conn));
  }
  return count;
}

// The largest position in a temp table; 0 when it is empty.
Result<int64_t> end_of(const sql::Connection& conn, std::string_view text) {
  auto stmt = conn.prepare(text);
  if (!stmt) return fail(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row || stmt->column_type(0) != sql::ColumnType::Integer) return int64_t{0};
  return stmt->column_int64(0);
}

int64_t end_of_phase(const ArchiveProgress& progress) {
  switch (progress.phase) {
    case Phase::kLinks:
      return progress.ends.links;
    case Phase::kConcepts:
      return progress.ends.concepts;
    case Phase::kLog:
      return progress.ends.log;
    case Phase::kBlobs:
      return progress.ends.blobs;
  }
  return 0;
}

// The stage's last phase.
Phase last_phase(Stage stage) {
  return stage == Stage::kCopy ? Phase::kBlobs : Phase::kLog;
}

bool stage_done(const ArchiveProgress& progress) {
  return progress.phase == last_phase(progress.stage) &&
         progress.done_through >= end_of_phase(progress);
}

// Works through slices from where `progress` stands until the stage is done, or until
// the budget's time has passed (always one slice at least); `run` handles one slice of
// the current phase and returns the position it handled through (it may extend the
// slice, never shorten it).
template <class RunSlice>
Status work_through(ArchiveProgress& progress, const ArchiveStepBudget& budget,
                    StepClock::time_point started, RunSlice run) {
  bool sliced = false;
  for (;;) {
    const int64_t end = end_of_phase(progress);
    if (progress.done_through >= end) {
      if (progress.phase == last_phase(progress.stage)) return {};
      progress.phase = static_cast<Phase>(static_cast<uint8_t>(progress.phase) + 1);
      progress.done_through = 0;
      continue;
    }
    if (sliced && StepClock::now() - started >= budget.work) return {};
    sliced = true;
    const auto rows = static_cast<int64_t>(std::max<uint64_t>(budget.slice_rows, 1));
    const Slice slice{progress.done_through + 1, std::min(end, progress.done_through + rows)};
    auto through = run(slice);
    if (!through) return fail(std::move(through.error()));
    progress.done_through = *through;
  }
}

Status choose_rows(const sql::Connection& conn, std::string_view cutoff) {
  if (auto made = conn.execute(kCreateChosenLinks); !made) return made;
  const std::string links = std::string(kChooseLinksHead) + std::string(kLinksCondition);
  if (auto chosen = exec_counted(conn, links, cutoff); !chosen) {
    return fail(std::move(chosen.error()));
  }
  const std::string concepts = std::string(kChooseConceptsHead) + std::string(kConceptsCondition) +
                               std::string(kColdConceptIsSameRow) + "))";
  if (auto chosen = exec_counted(conn, concepts, cutoff); !chosen) {
    return fail(std::move(chosen.error()));
  }
  const std::string log = std::string(kChooseLogHead) + std::string(kLogCondition);
  if (auto chosen = exec_counted(conn, log, cutoff); !chosen)
    return fail(std::move(chosen.error()));
  return {};
}

Result<ArchiveProgress> start_session(const sql::Connection& conn, std::string_view cutoff) {
  {
    auto txn = sql::Transaction::begin(conn, sql::Transaction::Behavior::kImmediate);
    if (!txn) return fail(std::move(txn.error()));
    if (auto made = create_cold_tables(conn); !made) return fail(std::move(made.error()));
    if (auto upgraded = ensure_cold_schema(conn); !upgraded) {
      return fail(std::move(upgraded.error()));
    }
    if (auto mended = mend_branch_archive_instants(conn); !mended) {
      return fail(std::move(mended.error()));
    }
    if (auto committed = txn->commit(); !committed) return fail(std::move(committed.error()));
  }
  // The choice writes temp tables only: the main file is read, its write lock not taken.
  auto txn = sql::Transaction::begin(conn, sql::Transaction::Behavior::kDeferred);
  if (!txn) return fail(std::move(txn.error()));
  drop_archive_session_tables(conn);  // a failed step's, should its drop have failed
  if (auto chosen = choose_rows(conn, cutoff); !chosen) return fail(std::move(chosen.error()));
  ArchiveProgress progress;
  auto scanned = plan_blob_sweep(conn, cutoff);
  if (!scanned) return fail(std::move(scanned.error()));
  progress.report.blob_scan_bytes = *scanned;
  const std::pair<std::string_view, int64_t*> ends[] = {{kEndOfLinks, &progress.ends.links},
                                                        {kEndOfConcepts, &progress.ends.concepts},
                                                        {kEndOfLog, &progress.ends.log},
                                                        {kEndOfBlobs, &progress.ends.blobs}};
  for (const auto& [text, into] : ends) {
    auto end = end_of(conn, text);
    if (!end) return fail(std::move(end.error()));
    *into = *end;
  }
  if (auto committed = txn->commit(); !committed) return fail(std::move(committed.error()));
  return progress;
}

// One slice of the copy stage; returns its last position.
Result<int64_t> copy_slice(const sql::Connection& conn, std::string_view cutoff, Phase phase,
                           Slice slice, ArchiveReport& report) {
  std::string_view fresh;
  std::string_view copy;
  switch (phase) {
    case Phase::kLinks:
      fresh = kFreshLinks;
      copy = kCopyLinks;
      break;
    case Phase::kConcepts:
      fresh = kFreshConcepts;
      copy = kCopyConcepts;
      break;
    case Phase::kLog:
      fresh = kFreshLog;
      copy = kCopyLog;
      break;
    case Phase::kBlobs:
      if (auto copied = copy_leaving_blobs(conn, slice.first, slice.last); !copied) {
        return fail(std::move(copied.error()));
      }
      return slice.last;
  }
  if (auto noted = run_slice(conn, fresh, cutoff, slice); !noted) {
    return fail(std::move(noted.error()));
  }
  auto copied = run_slice(conn, copy, cutoff, slice);
  if (!copied) return fail(std::move(copied.error()));
  if (phase == Phase::kLinks) report.links_archived += *copied;
  if (phase == Phase::kLog) report.log_entries_archived += *copied;
  return slice.last;
}

// The slice's last position moved on to the last row of its last edge key (invariant 7).
Result<int64_t> end_of_key(const sql::Connection& conn, const ArchiveProgress& progress,
                           int64_t last) {
  auto stmt = conn.prepare(kNextKeySql);
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto bound = stmt->bind_int64(1, last); !bound) return fail(std::move(bound.error()));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return progress.ends.links;
  return stmt->column_int64(0) - 1;
}

// One slice of link rows leaves: checked again (invariant 5), deleted, and their keys'
// links_current rows re-derived. Returns the rows deleted.
Result<uint64_t> delete_links(const sql::Connection& conn, std::string_view cutoff, Slice slice) {
  const std::string recheck = std::string(kRecheckLinksHead) + std::string(kLinksCondition) + ")";
  const std::string uncopied = std::string(kUncopiedLinks) + std::string(kLinksInSlice);
  for (std::string_view text : {std::string_view(recheck), std::string_view(uncopied)}) {
    if (auto kept = run_slice(conn, text, cutoff, slice); !kept) {
      return fail(std::move(kept.error()));
    }
  }
  auto deleted = delete_slice(conn, kDeleteLinks, cutoff, slice, "links");
  if (!deleted) return fail(std::move(deleted.error()));
  if (*deleted == 0) return deleted;
  // links_current follows links on insert only: the keys that lost rows are re-derived.
  if (auto dropped = conn.execute(kDropSliceKeys); !dropped) {
    return fail(std::move(dropped.error()));
  }
  if (auto keyed = run_slice(conn, kKeysOfLinks, cutoff, slice); !keyed) {
    return fail(std::move(keyed.error()));
  }
  if (auto repaired = reproject_archived_keys(conn); !repaired) {
    return fail(std::move(repaired.error()));
  }
  return deleted;
}

// One slice of concepts leaves, with their annotations and embeddings (invariant 3);
// returns the concepts deleted.
Result<uint64_t> delete_concepts(const sql::Connection& conn, std::string_view cutoff,
                                 Slice slice) {
  const std::string named(kNamedByLinkThatStays);
  const std::string taken_back = std::string(kTakenBackHead) + named +
                                 std::string(kTakenBackMiddle) + std::string(kStillRetired) +
                                 " AND " + std::string(kColdConceptIsSameRow) + ")))";
  const std::string forget = std::string(kForgetConceptsHead) + named +
                             std::string(kForgetConceptsMiddle) + std::string(kStillRetired) + "))";
  const std::string uncopied = std::string(kUncopiedConceptsHead) +
                               std::string(kColdConceptIsSameRow) + ")" + std::string(kRowsInSlice);
  for (const std::string& text : {taken_back, forget, uncopied}) {
    if (auto done = run_slice(conn, text, cutoff, slice); !done) {
      return fail(std::move(done.error()));
    }
  }
  auto dependents = concept_dependent_tables(conn);
  if (!dependents) return fail(std::move(dependents.error()));
  for (const std::string& table : *dependents) {
    const std::string text = std::string(kDependentsHead) + table + std::string(kDependentsTail);
    if (auto done = run_slice(conn, text, cutoff, slice); !done) {
      return fail(std::move(done.error()));
    }
  }
  return delete_slice(conn, kDeleteConcepts, cutoff, slice, "concepts");
}

Result<int64_t> delete_slice_of(const sql::Connection& conn, std::string_view cutoff,
                                ArchiveProgress& progress, Slice slice, uint64_t& links_deleted) {
  switch (progress.phase) {
    case Phase::kLinks: {
      auto last = end_of_key(conn, progress, slice.last);
      if (!last) return fail(std::move(last.error()));
      slice.last = *last;
      auto deleted = delete_links(conn, cutoff, slice);
      if (!deleted) return fail(std::move(deleted.error()));
      links_deleted += *deleted;
      return slice.last;
    }
    case Phase::kConcepts: {
      auto deleted = delete_concepts(conn, cutoff, slice);
      if (!deleted) return fail(std::move(deleted.error()));
      progress.report.concepts_archived += *deleted;
      return slice.last;
    }
    case Phase::kLog: {
      const std::string uncopied = std::string(kUncopiedLog) + std::string(kRowsInSlice);
      if (auto kept = run_slice(conn, uncopied, cutoff, slice); !kept) {
        return fail(std::move(kept.error()));
      }
      auto deleted = delete_slice(conn, kDeleteLog, cutoff, slice, "transaction_log");
      if (!deleted) return fail(std::move(deleted.error()));
      return slice.last;
    }
    case Phase::kBlobs:
      break;
  }
  return fail(sql::engine_other("archive session: no delete phase for blobs"));
}

Status insert_horizon(const sql::Connection& conn, std::string_view stamp, std::string_view cutoff,
                      std::optional<int64_t> horizon) {
  auto stmt = conn.prepare(kInsertHorizon);
  if (!stmt) return fail(std::move(stmt.error()));
  Status bound = stmt->bind_text(1, stamp);
  if (bound) bound = stmt->bind_text(2, cutoff);
  if (bound) bound = horizon ? stmt->bind_int64(3, *horizon) : stmt->bind_null(3);
  if (!bound) return bound;
  return stmt->run();
}

// The blobs and the horizon, in the step that deleted the last slice.
Status finish_session(const sql::Connection& conn, std::string_view cutoff, std::string_view stamp,
                      ArchiveReport& report) {
  auto blobs = apply_blob_sweep(conn, cutoff, stamp);
  if (!blobs) return fail(std::move(blobs.error()));
  report.blobs_archived = blobs->archived;
  report.blobs_restored = blobs->restored;
  auto horizon = read_horizon(conn);
  if (!horizon) return fail(std::move(horizon.error()));
  report.horizon = *horizon;
  return insert_horizon(conn, stamp, cutoff, *horizon);
}

Status copy_step(const sql::Connection& conn, std::string_view cutoff, ArchiveProgress& progress,
                 const ArchiveStepBudget& budget) {
  auto txn = sql::Transaction::begin(conn, sql::Transaction::Behavior::kImmediate);
  if (!txn) return fail(std::move(txn.error()));
  const StepClock::time_point started = StepClock::now();
  if (auto copied = work_through(progress, budget, started,
                                 [&](Slice slice) {
                                   return copy_slice(conn, cutoff, progress.phase, slice,
                                                     progress.report);
                                 });
      !copied) {
    return copied;
  }
  return txn->commit();
}

Status delete_step(const sql::Connection& conn, std::string_view cutoff, ArchiveProgress& progress,
                   ArchiveStampSource take_stamp, const ArchiveStepBudget& budget) {
  auto txn = sql::Transaction::begin(conn, sql::Transaction::Behavior::kImmediate);
  if (!txn) return fail(std::move(txn.error()));
  const StepClock::time_point started = StepClock::now();
  // Taken in every delete step, used by the last (invariant 6).
  auto stamp = take_stamp();
  if (!stamp) return fail(std::move(stamp.error()));
  if (auto marked = conn.execute(kCreateMarkerSql); !marked) return marked;
  uint64_t links_deleted = 0;
  if (auto deleted = work_through(progress, budget, started,
                                  [&](Slice slice) {
                                    return delete_slice_of(conn, cutoff, progress, slice,
                                                           links_deleted);
                                  });
      !deleted) {
    return deleted;
  }
  progress.moved_links = links_deleted > 0;
  if (progress.moved_links) {
    // Counted in the file, for the chunked rebuilds of every process.
    if (auto counted = note_archive_session(conn); !counted) return counted;
  }
  const bool last = stage_done(progress);
  if (last) {
    if (auto finished = finish_session(conn, cutoff, *stamp, progress.report); !finished) {
      return finished;
    }
  }
  if (auto unmarked = conn.execute(kDropMarkerSql); !unmarked) return unmarked;
  if (auto committed = txn->commit(); !committed) return committed;
  if (last) progress.stage = Stage::kDone;
  return {};
}

Result<ArchiveProgress> run_step(const sql::Connection& conn, std::string_view cutoff,
                                 ArchiveProgress progress, ArchiveStampSource take_stamp,
                                 const ArchiveStepBudget& budget) {
  progress.moved_links = false;
  if (progress.stage == Stage::kCopy && stage_done(progress)) {
    progress.stage = Stage::kDelete;
    progress.phase = Phase::kLinks;
    progress.done_through = 0;
  }
  switch (progress.stage) {
    case Stage::kCopy:
      if (auto copied = copy_step(conn, cutoff, progress, budget); !copied) {
        return fail(std::move(copied.error()));
      }
      return progress;
    case Stage::kDelete:
      if (auto deleted = delete_step(conn, cutoff, progress, take_stamp, budget); !deleted) {
        return fail(std::move(deleted.error()));
      }
      return progress;
    case Stage::kDone:
      break;
  }
  return fail(sql::engine_other("archive session: a step after the session's last"));
}

std::atomic<uint64_t> test_step_rows{0};

}  // namespace

Result<uint64_t> copy_chosen_links(const sql::Connection& conn) {
  return exec_counted(
      conn,
      "INSERT OR IGNORE INTO cold.links (source_id, target_id, edge_type, valid_from, "
      "recorded_at, valid_to, weight, properties, branch_id) SELECT source_id, target_id, "
      "edge_type, valid_from, recorded_at, valid_to, weight, properties, branch_id FROM links "
      "WHERE (" +
          std::string(kLinkKey) + ") IN (SELECT " + std::string(kLinkKey) +
          " FROM temp.archive_links)");
}

Result<uint64_t> copy_chosen_concepts(const sql::Connection& conn) {
  return exec_counted(
      conn,
      "INSERT OR IGNORE INTO cold.concepts (rowid_pk, id, title, content, embedding_model, "
      "valid_from, valid_to, recorded_at, retired, branch_id, extra) SELECT rowid_pk, id, title, "
      "content, embedding_model, valid_from, valid_to, recorded_at, retired, branch_id, extra "
      "FROM concepts WHERE id IN (SELECT id FROM temp.archive_concepts)");
}

Result<uint64_t> copy_chosen_log(const sql::Connection& conn) {
  return exec_counted(
      conn,
      "INSERT OR IGNORE INTO cold.transaction_log (seq_id, table_name, entity_id, operation, "
      "payload, recorded_at, branch_id) SELECT seq_id, table_name, entity_id, operation, "
      "payload, recorded_at, branch_id FROM transaction_log WHERE seq_id IN (SELECT seq_id "
      "FROM temp.archive_log)");
}

Result<uint64_t> delete_chosen_rows(const sql::Connection& conn) {
  // Links before the concepts they name (foreign keys).
  auto links =
      exec_guarded_delete(conn,
                          "DELETE FROM links WHERE (" + std::string(kLinkKey) + ") IN (SELECT " +
                              std::string(kLinkKey) + " FROM temp.archive_links)",
                          std::nullopt, "links");
  if (!links) return fail(std::move(links.error()));
  if (*links > 0) {
    // links_current follows links on insert only: the keys that lost rows are re-derived.
    if (auto keyed = create_archived_keys(conn, kLinksLeavingTable); !keyed) {
      return fail(std::move(keyed.error()));
    }
    if (auto repaired = reproject_archived_keys(conn); !repaired) {
      return fail(std::move(repaired.error()));
    }
  }
  auto dependents = concept_dependent_tables(conn);
  if (!dependents) return fail(std::move(dependents.error()));
  for (const std::string& table : *dependents) {
    const std::string text =
        "DELETE FROM \"" + table + "\" WHERE concept_id IN (SELECT id FROM temp.archive_concepts)";
    if (auto done = conn.execute(text); !done) return fail(std::move(done.error()));
  }
  auto concepts = exec_guarded_delete(
      conn, "DELETE FROM concepts WHERE id IN (SELECT id FROM temp.archive_concepts)", std::nullopt,
      "concepts");
  if (!concepts) return fail(std::move(concepts.error()));
  auto log = exec_guarded_delete(
      conn, "DELETE FROM transaction_log WHERE seq_id IN (SELECT seq_id FROM temp.archive_log)",
      std::nullopt, "transaction_log");
  if (!log) return fail(std::move(log.error()));
  return *concepts;
}

Result<uint64_t> keep_copied_choices(const sql::Connection& conn) {
  uint64_t dropped = 0;
  const std::string concepts =
      std::string(kUncopiedConceptsHead) + std::string(kColdConceptIsSameRow) + ")";
  for (std::string_view text : {kUncopiedLinks, std::string_view(concepts), kUncopiedLog}) {
    auto count = exec_counted(conn, text);
    if (!count) return fail(std::move(count.error()));
    dropped += *count;
  }
  return dropped;
}

void undo_fresh_copies(const sql::Connection& conn) {
  auto txn = sql::Transaction::begin(conn, sql::Transaction::Behavior::kImmediate);
  if (!txn) return;
  const std::string links = "DELETE FROM cold.links WHERE (" + std::string(kLinkKey) +
                            ") IN (SELECT " + std::string(kLinkKey) +
                            " FROM temp.archive_links WHERE fresh)";
  // A table the session never chose rows into (a branch archive has no blob table)
  // makes its statements fail; the others still run.
  for (std::string_view text : kForgetMovedSinceCopy) {
    (void)conn.execute(text);
  }
  for (std::string_view text :
       {std::string_view(links),
        std::string_view("DELETE FROM cold.concepts WHERE id IN (SELECT id FROM "
                         "temp.archive_concepts WHERE fresh)"),
        std::string_view("DELETE FROM cold.transaction_log WHERE seq_id IN (SELECT seq_id FROM "
                         "temp.archive_log WHERE fresh)"),
        std::string_view("DELETE FROM cold.blobs WHERE sha256 IN (SELECT sha256 FROM "
                         "temp.archive_blobs WHERE fresh)")}) {
    (void)conn.execute(text);
  }
  (void)txn->commit();
}

Result<ArchiveProgress> start_archive_session(const sql::Connection& conn,
                                              std::string_view cutoff) {
  auto started = start_session(conn, cutoff);
  if (!started) drop_archive_session_tables(conn);
  return started;
}

Result<ArchiveProgress> archive_session_step(const sql::Connection& conn, std::string_view cutoff,
                                             ArchiveProgress progress,
                                             ArchiveStampSource take_stamp,
                                             const ArchiveStepBudget& budget) {
  auto stepped = run_step(conn, cutoff, std::move(progress), take_stamp, budget);
  if (!stepped) {
    undo_fresh_copies(conn);  // invariant (4)
    drop_archive_session_tables(conn);
  } else if (stepped->stage == Stage::kDone) {
    drop_archive_session_tables(conn);
  }
  return stepped;
}

void drop_archive_session_tables(const sql::Connection& conn) {
  drop_temp_tables(conn, {kLinksLeavingTable, kConceptsLeavingTable, kLogLeavingTable,
                          kBlobsLeavingTable, kBlobsReturningTable});
}

std::chrono::steady_clock::duration archive_step_pause(std::chrono::steady_clock::duration step) {
  const std::chrono::steady_clock::duration longest =
      2 * std::chrono::milliseconds(sql::kLockPollMillis);
  return std::min(step / 5, longest);
}

void TEST_limit_archive_steps(uint64_t rows) {
  test_step_rows.store(rows);
}

ArchiveStepBudget archive_step_budget() {
  const uint64_t rows = test_step_rows.load();
  if (rows == 0) return kArchiveStepBudget;
  return ArchiveStepBudget{StepClock::duration::zero(), rows};
}

}  // namespace korvane
