// The archive session at a cutoff (archive_session.h).
#include "archive/archive_session.h"

#include <string>
#include <utility>

#include "archive/archive_sql.h"
#include "archive/blob_sweep.h"
#include "archive/cold_schema.h"
#include "integrity/current_links_sql.h"
#include "sql/connection.h"
#include "sql/transaction.h"

namespace korvane {
namespace {

constexpr std::string_view kLinkKey =
    "source_id, target_id, edge_type, valid_from, recorded_at, branch_id";

// Superseded on the same branch with no fork in between, or closed at or before the
// cutoff on a key no other branch holds (and with no fork between its earlier rows and
// it).
constexpr std::string_view kLinksCondition = R"sql(recorded_at < :cutoff AND (
    EXISTS (
        SELECT 1 FROM links newer
        WHERE newer.source_id = links.source_id AND newer.target_id = links.target_id
          AND newer.edge_type = links.edge_type AND newer.valid_from = links.valid_from
          AND newer.branch_id = links.branch_id AND newer.recorded_at > links.recorded_at
          AND NOT EXISTS (
              SELECT 1 FROM branches b
              WHERE b.forked_at IS NOT NULL AND b.forked_at >= links.recorded_at
                AND b.forked_at < newer.recorded_at))
    OR (valid_to <> '9999-12-31T23:59:59.999999Z' AND valid_to <= :cutoff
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
constexpr std::string_view kConceptsCondition = R"sql(retired = 1 AND recorded_at < :cutoff
    AND valid_to < :cutoff
    AND NOT EXISTS (
        SELECT 1 FROM links
        WHERE (links.source_id = concepts.id OR links.target_id = concepts.id)
          AND (links.source_id, links.target_id, links.edge_type, links.valid_from,
               links.recorded_at, links.branch_id) NOT IN (
              SELECT source_id, target_id, edge_type, valid_from, recorded_at, branch_id
              FROM temp.archive_links))
    AND NOT EXISTS (
        SELECT 1 FROM cold.concepts k WHERE k.id = concepts.id AND NOT ()sql";

constexpr std::string_view kLogCondition = R"sql(recorded_at < :cutoff AND EXISTS (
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
// The copies this session added of chosen concepts another writer took back since (named
// them by a link that stays, or wrote them again) and that stay hot: the archive file
// keeps one row per id, and an older row there would keep the id hot for ever. The
// named-by text, then this, then kColdConceptIsSameRow and ")))".
constexpr std::string_view kTakenBackCopiesHead =
    "DELETE FROM cold.concepts WHERE id IN (SELECT archive_concepts.id FROM temp.archive_concepts "
    "WHERE archive_concepts.fresh AND EXISTS (SELECT 1 FROM main.concepts c WHERE c.id = "
    "archive_concepts.id) AND (";
constexpr std::string_view kTakenBackCopiesMiddle =
    " OR NOT EXISTS (SELECT 1 FROM main.concepts, cold.concepts k WHERE concepts.id = "
    "archive_concepts.id AND k.id = archive_concepts.id AND ";
constexpr std::string_view kForgetConceptsNamedHead = "DELETE FROM temp.archive_concepts WHERE ";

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

std::string choose_links_sql(std::string_view condition) {
  return "CREATE TEMP TABLE archive_links AS SELECT " + std::string(kLinkKey) +
         ", NOT EXISTS (SELECT 1 FROM cold.links k WHERE k.source_id = links.source_id AND "
         "k.target_id = links.target_id AND k.edge_type = links.edge_type AND k.valid_from = "
         "links.valid_from AND k.recorded_at = links.recorded_at AND k.branch_id = "
         "links.branch_id) AS fresh FROM links WHERE " +
         std::string(condition);
}

std::string choose_concepts_sql(std::string_view condition) {
  return "CREATE TEMP TABLE archive_concepts AS SELECT id, NOT EXISTS (SELECT 1 FROM "
         "cold.concepts k WHERE k.id = concepts.id) AS fresh FROM concepts WHERE " +
         std::string(condition);
}

std::string choose_log_sql(std::string_view condition) {
  return "CREATE TEMP TABLE archive_log AS SELECT seq_id, NOT EXISTS (SELECT 1 FROM "
         "cold.transaction_log k WHERE k.seq_id = transaction_log.seq_id) AS fresh FROM "
         "transaction_log WHERE " +
         std::string(condition);
}

void drop_session_tables(const sql::Connection& conn) {
  drop_temp_tables(conn, {kLinksLeavingTable, kConceptsLeavingTable, kLogLeavingTable,
                          kBlobsLeavingTable, kBlobsReturningTable});
}

Result<ArchiveReport> copy_transaction(const sql::Connection& conn, std::string_view cutoff) {
  auto txn = sql::Transaction::begin(conn, sql::Transaction::Behavior::kImmediate);
  if (!txn) return fail(std::move(txn.error()));
  if (auto made = create_cold_tables(conn); !made) return fail(std::move(made.error()));
  if (auto upgraded = ensure_cold_schema(conn); !upgraded) {
    return fail(std::move(upgraded.error()));
  }
  if (auto mended = mend_branch_archive_instants(conn); !mended) {
    return fail(std::move(mended.error()));
  }
  drop_session_tables(conn);
  ArchiveReport report;
  if (auto chosen = exec_counted(conn, choose_links_sql(kLinksCondition), cutoff); !chosen) {
    return fail(std::move(chosen.error()));
  }
  auto links = copy_chosen_links(conn);
  if (!links) return fail(std::move(links.error()));
  report.links_archived = *links;

  const std::string concepts_condition =
      std::string(kConceptsCondition) + std::string(kColdConceptIsSameRow) + "))";
  if (auto chosen = exec_counted(conn, choose_concepts_sql(concepts_condition), cutoff); !chosen) {
    return fail(std::move(chosen.error()));
  }
  if (auto concepts = copy_chosen_concepts(conn); !concepts) {
    return fail(std::move(concepts.error()));
  }

  if (auto chosen = exec_counted(conn, choose_log_sql(kLogCondition), cutoff); !chosen) {
    return fail(std::move(chosen.error()));
  }
  auto log = copy_chosen_log(conn);
  if (!log) return fail(std::move(log.error()));
  report.log_entries_archived = *log;

  auto scanned = plan_blob_sweep(conn, cutoff);
  if (!scanned) return fail(std::move(scanned.error()));
  report.blob_scan_bytes = *scanned;
  if (auto committed = txn->commit(); !committed) return fail(std::move(committed.error()));
  return report;
}

// Invariant (5), for the conditions another writer can undo between the transactions: a
// link row another branch now shares the key of, a retired concept a link that stays now
// names or that was written again; their fresh copies leave the archive file again.
Status recheck_choices(const sql::Connection& conn, std::string_view cutoff) {
  const std::string links =
      "DELETE FROM temp.archive_links WHERE NOT EXISTS (SELECT 1 FROM links "
      "WHERE links.source_id = archive_links.source_id AND links.target_id = "
      "archive_links.target_id AND links.edge_type = archive_links.edge_type "
      "AND links.valid_from = archive_links.valid_from AND links.recorded_at "
      "= archive_links.recorded_at AND links.branch_id = "
      "archive_links.branch_id AND " +
      std::string(kLinksCondition) + ")";
  if (auto kept = exec_counted(conn, links, cutoff); !kept) return fail(std::move(kept.error()));
  const std::string copies =
      std::string(kTakenBackCopiesHead) + std::string(kNamedByLinkThatStays) +
      std::string(kTakenBackCopiesMiddle) + std::string(kColdConceptIsSameRow) + ")))";
  if (auto removed = conn.execute(copies); !removed) return removed;
  // The written-again ones leave the choice with keep_copied_choices: no copy holds them.
  return conn.execute(std::string(kForgetConceptsNamedHead) + std::string(kNamedByLinkThatStays));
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

Result<ArchiveReport> delete_transaction(const sql::Connection& conn, std::string_view cutoff,
                                         ArchiveStampSource take_stamp, ArchiveReport report) {
  auto txn = sql::Transaction::begin(conn, sql::Transaction::Behavior::kImmediate);
  if (!txn) return fail(std::move(txn.error()));
  auto stamp = take_stamp();  // invariant (6)
  if (!stamp) return fail(std::move(stamp.error()));
  if (auto checked = recheck_choices(conn, cutoff); !checked) {
    return fail(std::move(checked.error()));
  }
  if (auto kept = keep_copied_choices(conn); !kept) return fail(std::move(kept.error()));
  if (auto marked = conn.execute(kCreateMarkerSql); !marked) return fail(std::move(marked.error()));
  auto concepts = delete_chosen_rows(conn);
  if (!concepts) return fail(std::move(concepts.error()));
  report.concepts_archived = *concepts;
  auto blobs = apply_blob_sweep(conn, cutoff, *stamp);
  if (!blobs) return fail(std::move(blobs.error()));
  report.blobs_archived = blobs->archived;
  report.blobs_restored = blobs->restored;
  auto horizon = read_horizon(conn);
  if (!horizon) return fail(std::move(horizon.error()));
  report.horizon = *horizon;
  if (auto noted = insert_horizon(conn, *stamp, cutoff, *horizon); !noted) {
    return fail(std::move(noted.error()));
  }
  if (auto unmarked = conn.execute(kDropMarkerSql); !unmarked) {
    return fail(std::move(unmarked.error()));
  }
  if (auto committed = txn->commit(); !committed) return fail(std::move(committed.error()));
  return report;
}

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

Result<ArchiveReport> archive_session(const sql::Connection& conn, std::string_view cutoff,
                                      ArchiveStampSource take_stamp) {
  auto copied = copy_transaction(conn, cutoff);
  if (!copied) {
    drop_session_tables(conn);
    return fail(std::move(copied.error()));
  }
  auto done = delete_transaction(conn, cutoff, take_stamp, *copied);
  if (!done) undo_fresh_copies(conn);
  drop_session_tables(conn);
  return done;
}

}  // namespace korvane
