// The statements of an archive session at a cutoff (session_sql.h).
#include "archive/session_sql.h"

#include <array>
#include <string>
#include <utility>

#include "archive/archive_session.h"
#include "sql/connection.h"
#include "sql/statement.h"
#include "util/enum_index.h"

namespace korvane {
namespace {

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

// In the order of SessionSql; composed once (the views handed out stay valid).
const std::array<std::string, 20>& session_texts() {
  static const std::array<std::string, 20> texts = [] {
    const std::string named(kNamedByLinkThatStays);
    const std::string same_row(kColdConceptIsSameRow);
    const std::string still(kStillRetired);
    return std::array<std::string, 20>{
        std::string(kCreateChosenLinks),
        std::string(kChooseLinksHead) + std::string(kLinksCondition),
        std::string(kChooseConceptsHead) + std::string(kConceptsCondition) + same_row + "))",
        std::string(kChooseLogHead) + std::string(kLogCondition),
        std::string(kFreshLinks),
        std::string(kCopyLinks),
        std::string(kFreshConcepts),
        std::string(kCopyConcepts),
        std::string(kFreshLog),
        std::string(kCopyLog),
        std::string(kRecheckLinksHead) + std::string(kLinksCondition) + ")",
        std::string(kUncopiedLinks) + std::string(kLinksInSlice),
        std::string(kDeleteLinks),
        std::string(kKeysOfLinks),
        std::string(kTakenBackHead) + named + std::string(kTakenBackMiddle) + still + " AND " +
            same_row + ")))",
        std::string(kForgetConceptsHead) + named + std::string(kForgetConceptsMiddle) + still +
            "))",
        std::string(kUncopiedConceptsHead) + same_row + ")" + std::string(kRowsInSlice),
        std::string(kDeleteConcepts),
        std::string(kUncopiedLog) + std::string(kRowsInSlice),
        std::string(kDeleteLog),
    };
  }();
  static_assert(index_of(SessionSql::kDeleteLog) == 19, "session_texts covers SessionSql");
  return texts;
}

Result<int64_t> read_end(const sql::Connection& conn, std::string_view text) {
  auto stmt = conn.prepare(text);
  if (!stmt) return fail(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row || stmt->column_type(0) != sql::ColumnType::Integer) return int64_t{0};
  return stmt->column_int64(0);
}

}  // namespace

std::string_view session_sql(SessionSql which) {
  return session_texts()[index_of(which)];
}

Result<uint64_t> run_session_sql(const sql::Connection& conn, SessionSql which,
                                 std::string_view cutoff, SliceBounds slice) {
  auto lease = conn.cached(session_sql(which));
  if (!lease) return fail(std::move(lease.error()));
  sql::Statement& stmt = **lease;
  Status ran = stmt.bind_text(1, cutoff);
  if (ran) ran = stmt.bind_int64(2, slice.first);
  if (ran) ran = stmt.bind_int64(3, slice.last);
  if (ran) ran = stmt.run();
  if (!ran) return fail(std::move(ran.error()));
  return static_cast<uint64_t>(conn.changes());
}

Result<ChosenEnds> read_chosen_ends(const sql::Connection& conn) {
  ChosenEnds ends;
  const std::pair<std::string_view, int64_t*> reads[] = {{kEndOfLinks, &ends.links},
                                                         {kEndOfConcepts, &ends.concepts},
                                                         {kEndOfLog, &ends.log},
                                                         {kEndOfBlobs, &ends.blobs}};
  for (const auto& [text, into] : reads) {
    auto end = read_end(conn, text);
    if (!end) return fail(std::move(end.error()));
    *into = *end;
  }
  return ends;
}

Result<std::optional<int64_t>> next_key_position(const sql::Connection& conn, int64_t position) {
  auto lease = conn.cached(kNextKeySql);
  if (!lease) return fail(std::move(lease.error()));
  sql::Statement& stmt = **lease;
  if (auto bound = stmt.bind_int64(1, position); !bound) return fail(std::move(bound.error()));
  auto row = stmt.step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::optional<int64_t>();
  return std::optional<int64_t>(stmt.column_int64(0));
}

std::string dependents_in_slice_sql(std::string_view table) {
  return std::string(kDependentsHead) + std::string(table) + std::string(kDependentsTail);
}

}  // namespace korvane
