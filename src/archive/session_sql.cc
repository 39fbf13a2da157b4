// The statements of an archive session at a cutoff (session_sql.h).
#include "archive/session_sql.h"

#include <array>
#include <charconv>
#include <iterator>
#include <string>
#include <utility>

#include "archive/archive_session.h"
#include "sql/connection.h"
#include "sql/json_member.h"
#include "sql/statement.h"
#include "util/enum_index.h"
#include "util/json_tape.h"

namespace korvane {
namespace {

// Link rows are numbered in key order, so the rows of one edge key are consecutive
// (invariant 7). `fresh` is decided by the copy, under its lock.
constexpr std::string_view kCreateChosenLinks =
    "CREATE TEMP TABLE archive_links (n INTEGER PRIMARY KEY, source_id TEXT, target_id TEXT, "
    "edge_type TEXT, valid_from TEXT, recorded_at TEXT, branch_id TEXT, fresh INTEGER NOT NULL "
    "DEFAULT 0)";
// Must be followed by kLinksCondition. recorded_at sorts last, after the whole edge key: an edge
// recorded at two instants takes positions 1 and 2, and the next edge starts at 3. A slice can
// therefore end between two keys without splitting one.
constexpr std::string_view kChooseLinksHead =
    "INSERT INTO temp.archive_links (n, source_id, target_id, edge_type, valid_from, "
    "recorded_at, branch_id) SELECT ROW_NUMBER() OVER (ORDER BY source_id, target_id, "
    "edge_type, valid_from, branch_id, recorded_at), source_id, target_id, edge_type, "
    "valid_from, recorded_at, branch_id FROM main.links WHERE ";
// This table has no position column of its own. SQLite gives the rows of a CREATE TABLE AS the
// rowids 1, 2, 3 and so on, and the slices below are ranges of those rowids.
constexpr std::string_view kChooseConceptsHead =
    "CREATE TEMP TABLE archive_concepts AS SELECT id, 0 AS fresh FROM main.concepts WHERE ";
constexpr std::string_view kChooseLogHead =
    "CREATE TEMP TABLE archive_log AS SELECT seq_id, 0 AS fresh FROM main.transaction_log WHERE ";

// MAX over an empty table still returns one row, holding NULL, which read_end turns into 0.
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
// Runs after kFreshLinks over the same slice: once the rows are copied, each would be found in the
// archive and none would read as fresh. OR IGNORE leaves a row the archive already holds as it is,
// so copying a slice twice adds nothing. It also skips a row silently on some constraint failures,
// so a successful run alone does not prove that each row arrived.
constexpr std::string_view kCopyLinks =
    "INSERT OR IGNORE INTO cold.links (source_id, target_id, edge_type, valid_from, recorded_at, "
    "valid_to, weight, properties, branch_id) SELECT source_id, target_id, edge_type, "
    "valid_from, recorded_at, valid_to, weight, properties, branch_id FROM main.links WHERE "
    "(source_id, target_id, edge_type, valid_from, recorded_at, branch_id) IN (SELECT source_id, "
    "target_id, edge_type, valid_from, recorded_at, branch_id FROM temp.archive_links WHERE n "
    "BETWEEN ?2 AND ?3)";
// Fresh is judged by id alone, not by id and instant as the archive's key would have it. An id
// with an older version in the archive is therefore not fresh, and kTakenBackHead, which deletes
// by id, leaves that older version alone.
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
// The rows keep their seq_id, by which both the fresh test above and the delete from the main file
// find them.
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
// Deletes what is still listed in the slice, so the recheck must have dropped the rows that no
// longer qualify first. The match includes recorded_at: another recording of the same edge that is
// not listed stays hot.
constexpr std::string_view kDeleteLinks =
    "DELETE FROM main.links WHERE (source_id, target_id, edge_type, valid_from, recorded_at, "
    "branch_id) IN (SELECT source_id, target_id, edge_type, valid_from, recorded_at, branch_id "
    "FROM temp.archive_links WHERE n BETWEEN ?2 AND ?3)";
// Leaves out recorded_at, so an edge with three listed recordings gives one key. The statement has
// no IF NOT EXISTS and fails while a table from an earlier slice is still there.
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
// Continues the parenthesis the head opened after AND. The join finds a row only if the hot
// concept still qualifies and equals its archived copy, so either one failing takes the copy back.
// The head's EXISTS test limits this to concepts the main file still holds, so the archive's copy
// is not removed when it is the only one.
constexpr std::string_view kTakenBackMiddle =
    " OR NOT EXISTS (SELECT 1 FROM main.concepts, cold.concepts k WHERE concepts.id = "
    "archive_concepts.id AND k.id = archive_concepts.id AND ";
// The named-by text, then kForgetConceptsMiddle, kStillRetired and "))".
constexpr std::string_view kForgetConceptsHead =
    "DELETE FROM temp.archive_concepts WHERE rowid BETWEEN ?2 AND ?3 AND (";
// The same conditions as the take-back, without the comparison to the archived copy. It must run
// after the take-back, which reads `fresh` from the very rows this removes. A concept already gone
// from the main file satisfies NOT EXISTS as well and is dropped from the list.
constexpr std::string_view kForgetConceptsMiddle =
    " OR NOT EXISTS (SELECT 1 FROM main.concepts WHERE concepts.id = archive_concepts.id AND ";
constexpr std::string_view kDependentsHead = "DELETE FROM \"";
constexpr std::string_view kDependentsTail =
    "\" WHERE concept_id IN (SELECT id FROM temp.archive_concepts WHERE rowid BETWEEN ?2 AND ?3)";
// Reads the same list as the dependents' delete, so both act on exactly the concepts that the
// forget step left in the slice.
constexpr std::string_view kDeleteConcepts =
    "DELETE FROM main.concepts WHERE id IN (SELECT id FROM temp.archive_concepts WHERE rowid "
    "BETWEEN ?2 AND ?3)";
constexpr std::string_view kDeleteLog =
    "DELETE FROM main.transaction_log WHERE seq_id IN (SELECT seq_id FROM temp.archive_log WHERE "
    "rowid BETWEEN ?2 AND ?3)";
// Both suffixes begin with AND, so the text before them must end inside a WHERE condition with its
// parentheses closed. The bounds are inclusive at both ends.
constexpr std::string_view kLinksInSlice = " AND n BETWEEN ?2 AND ?3";
constexpr std::string_view kRowsInSlice = " AND rowid BETWEEN ?2 AND ?3";

// In the order of SessionSql; composed once (the views handed out stay valid).
const std::array<std::string, 20>& session_texts() {
  // A local static is built once, even when threads race to the first call, and its strings do not
  // move afterwards.
  static const std::array<std::string, 20> texts = [] {
    const std::string named(kNamedByLinkThatStays);
    const std::string same_row(kColdConceptIsSameRow);
    const std::string still(kStillRetired);
    // The closing parentheses added here match those the heads leave open. kTakenBackHead leaves
    // two and its middle opens a third, hence three at the end; kForgetConceptsHead leaves one and
    // its middle opens another, hence two.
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
  // An enumerator added before kDeleteLog moves its index off 19 and stops the build. The order of
  // the texts is not checked: two swapped entries would compile and run the wrong statement, and a
  // missing one would leave an empty string at the end.
  static_assert(index_of(SessionSql::kDeleteLog) == 19, "session_texts covers SessionSql");
  return texts;
}

// The trunk has no fork instant and is left out. Oldest first, so the last row is the newest fork.
constexpr std::string_view kLiveForks =
    "SELECT branch_id, forked_at FROM branches WHERE forked_at IS NOT NULL ORDER BY forked_at";
// The column enums here follow the order of their SELECT lists and must change with them. Columns
// count from 0, parameters from 1.
enum class LiveForkColumn : int { branch_id = 0, forked_at };
// The next row of an entity is the first above it in seq_id (kLogCondition's newer rows
// all lie at or after it, so a fork before it lies before each of them).
constexpr std::string_view kHeldLogRows =
    "SELECT recorded_at, next_at FROM (SELECT t.recorded_at, (SELECT n.recorded_at FROM "
    "transaction_log n WHERE n.table_name = t.table_name AND n.entity_id = t.entity_id AND "
    "n.branch_id = t.branch_id AND n.seq_id > t.seq_id ORDER BY n.seq_id LIMIT 1) AS next_at "
    "FROM transaction_log t WHERE t.recorded_at < ?1 AND t.recorded_at <= ?2 AND t.seq_id NOT IN "
    "(SELECT seq_id FROM temp.archive_log)) WHERE next_at IS NOT NULL";
enum class HeldLogRowParam : int { cutoff = 1, last_fork };
enum class HeldLogRowColumn : int { recorded_at = 0, next_at };

// Rehydration (invariant 3). The archived versions of the listed ids: each member of the
// object ?1 read back whole and sought in the archive's key, the list outside (CROSS).
// The branch and extra columns, or their stand-ins for an archive that lacks them, are
// spliced from these texts alone.
constexpr std::string_view kArchivedVersionsHead =
    "SELECT c.rowid, c.rowid_pk, c.id, c.title, c.content, c.embedding_model, c.valid_from, "
    "c.valid_to, c.recorded_at, c.retired, ";
// Ends in the middle of a comparison; archived_versions_sql adds the call that reads the member
// back by its key.
constexpr std::string_view kArchivedVersionsTail =
    " FROM json_each(?1) AS m CROSS JOIN cold.concepts AS c ON c.id = ";
// Deletes by rowid and not by id, since the archive may hold several versions of one id and only
// the listed ones leave.
constexpr std::string_view kDeleteArchivedVersions =
    "DELETE FROM cold.concepts WHERE rowid IN (SELECT value FROM json_each(?1))";
// The bare table name means the main file's table although `cold` has a concepts table too: SQLite
// searches temp, then main, then attached files.
constexpr std::string_view kHotVersionSql =
    "SELECT branch_id, recorded_at FROM concepts WHERE id = ?1";
enum class HotVersionColumn : int { branch_id = 0, recorded_at };
constexpr std::string_view kRowidPkTakenSql = "SELECT COUNT(*) FROM concepts WHERE rowid_pk = ?1";
// The parameter numbers are those insert_rehydrated counts out, so a column added here needs a
// bind at the same place there.
constexpr std::string_view kInsertKeepingRowidPk =
    "INSERT INTO concepts (rowid_pk, id, title, content, embedding_model, valid_from, valid_to, "
    "recorded_at, retired, branch_id, extra) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
    "?11)";
// Without rowid_pk in the list the table assigns one, and each later parameter number is one lower
// than above.
constexpr std::string_view kInsertFreshRowidPk =
    "INSERT INTO concepts (id, title, content, embedding_model, valid_from, valid_to, "
    "recorded_at, retired, branch_id, extra) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";

// One text per ColdConceptColumns, composed once (the views handed out stay valid).
std::string_view archived_versions_sql(ColdConceptColumns columns) {
  static const std::array<std::string, 4> texts = [] {
    std::array<std::string, 4> out;
    for (size_t i = 0; i < out.size(); ++i) {
      // Bit 0 of the index stands for branch_id and bit 1 for extra. An archive with branch_id but
      // no extra uses text 1, which selects c.branch_id and the literal '{}'. The literals keep
      // the column count and order the same in all four texts, so one reader serves them.
      const bool branch_id = (i & 1) != 0, extra = (i & 2) != 0;
      out[i] = std::string(kArchivedVersionsHead) + (branch_id ? "c.branch_id" : "'main'") + ", " +
               (extra ? "c.extra" : "'{}'") + std::string(kArchivedVersionsTail) +
               std::string(sql::kJsonMemberFunction) + "(?1, m.key)";
    }
    return out;
  }();
  // Must build the index from the same bits as the loop above.
  return texts[(columns.branch_id ? 1 : 0) | (columns.extra ? 2 : 0)];
}

Result<int64_t> read_end(const sql::Connection& conn, std::string_view text) {
  auto stmt = conn.prepare(text);
  if (!stmt) return fail(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  // Positions start at 1, so 0 means that nothing was chosen.
  if (!*row || stmt->column_type(0) != sql::ColumnType::Integer) return int64_t{0};
  return stmt->column_int64(0);
}

}  // namespace

std::string_view session_sql(SessionSql which) {
  return session_texts()[index_of(which)];
}

// Binds the cutoff as ?1 and the slice as ?2 and ?3. SQLite numbers parameters up to the highest
// one named, so a statement that mentions only ?2 and ?3 still has a slot for the cutoff. That is
// why the slice texts start at ?2.
Result<uint64_t> run_session_sql(const sql::Connection& conn, SessionSql which,
                                 std::string_view cutoff, SliceBounds slice) {
  auto lease = conn.cached(session_sql(which));
  if (!lease) return fail(std::move(lease.error()));
  sql::Statement& stmt = **lease;
  // Each step runs only if the one before it succeeded, so the first error is the one returned.
  Status ran = stmt.bind_text(1, cutoff);
  if (ran) ran = stmt.bind_int64(2, slice.first);
  if (ran) ran = stmt.bind_int64(3, slice.last);
  if (ran) ran = stmt.run();
  if (!ran) return fail(std::move(ran.error()));
  // Read straight after the run, because the next write on the connection replaces it. The count
  // tells something only for inserts, updates and deletes, and rows skipped by OR IGNORE are not
  // in it.
  return static_cast<uint64_t>(conn.changes());
}

// The four temp tables must exist by now, since preparing a read of a missing table fails the
// call.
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

// With edge A at positions 1 to 3 and edge B at 4 and 5, position 2 gives 4 and position 5 gives
// none. A position whose row has been deleted from the list gives none as well, just like one in
// the last key, so ask before the recheck can remove that row.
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

Result<std::vector<LiveFork>> live_forks(const sql::Connection& conn) {
  auto lease = conn.cached(kLiveForks);
  if (!lease) return fail(std::move(lease.error()));
  sql::Statement& stmt = **lease;
  std::vector<LiveFork> forks;
  for (;;) {
    auto row = stmt.step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return forks;
    forks.push_back(LiveFork{stmt.column_string(index_of(LiveForkColumn::branch_id)),
                             stmt.column_string(index_of(LiveForkColumn::forked_at))});
  }
}

// Visits log rows that stay hot although a later row of the same entity and branch follows. With
// the cutoff at 10 and the last fork at 6, an unchosen row recorded at 4 and followed at 8 is
// visited; one recorded at 7 lies after the last fork and is not, nor is an entity's newest row,
// which has no next. Requires temp.archive_log, which the statement reads.
Status for_each_held_log_row(
    const sql::Connection& conn, std::string_view cutoff, std::string_view last_fork,
    FunctionRef<bool(std::string_view recorded_at, std::string_view next_at)> visit) {
  auto lease = conn.cached(kHeldLogRows);
  if (!lease) return fail(std::move(lease.error()));
  sql::Statement& stmt = **lease;
  Status bound = stmt.bind_text(index_of(HeldLogRowParam::cutoff), cutoff);
  if (bound) bound = stmt.bind_text(index_of(HeldLogRowParam::last_fork), last_fork);
  if (!bound) return bound;
  for (;;) {
    auto row = stmt.step();
    if (!row) return fail(std::move(row.error()));
    // A false from `visit` ends the walk early and still counts as success. The two texts belong
    // to the current row and last only until the next step, so `visit` must copy what it keeps.
    if (!*row || !visit(stmt.column_text(index_of(HeldLogRowColumn::recorded_at)),
                        stmt.column_text(index_of(HeldLogRowColumn::next_at)))) {
      return {};
    }
  }
}

// `table` is a bare table name that has a concept_id column; the text puts the quotes round it.
std::string dependents_in_slice_sql(std::string_view table) {
  return std::string(kDependentsHead) + std::string(table) + std::string(kDependentsTail);
}

Result<std::vector<ArchivedConcept>> read_archived_versions(const sql::Connection& conn,
                                                            std::span<const std::string> ids,
                                                            ColdConceptColumns columns) {
  // Ids a and b become {"0":"a","1":"b"}. The keys are only positions, by which the statement
  // reads each id back. No ids give an empty object and no rows, and an id listed twice would
  // return its versions twice.
  std::string listed = "{";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) listed.push_back(',');
    listed.push_back('"');
    listed.append(std::to_string(i));
    listed.append("\":");
    append_json_string(listed, ids[i]);
  }
  listed.push_back('}');
  auto lease = conn.cached(archived_versions_sql(columns));
  if (!lease) return fail(std::move(lease.error()));
  sql::Statement& stmt = **lease;
  // The text uses ?1 twice, for the list and for reading a member, and one bind fills both.
  if (auto bound = stmt.bind_text(index_of(ArchivedConceptParam::ids), listed); !bound) {
    return fail(std::move(bound.error()));
  }
  std::vector<ArchivedConcept> versions;
  // One id may yield several rows, and the statement sets no order, so the caller groups them by
  // id and picks the newest itself.
  for (;;) {
    auto row = stmt.step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return versions;
    using enum ArchivedConceptColumn;
    ArchivedConcept& c = versions.emplace_back();
    c.cold_rowid = stmt.column_int64(index_of(cold_rowid));
    // A NULL stays an empty optional, so the caller can tell a row without a number from one
    // numbered 0.
    if (stmt.column_type(index_of(rowid_pk)) == sql::ColumnType::Integer) {
      c.rowid_pk = stmt.column_int64(index_of(rowid_pk));
    }
    c.id = stmt.column_string(index_of(id));
    c.title = stmt.column_string(index_of(title));
    c.content = stmt.column_string(index_of(content));
    c.embedding_model = stmt.column_optional_string(index_of(embedding_model));
    c.valid_from = stmt.column_string(index_of(valid_from));
    c.valid_to = stmt.column_string(index_of(valid_to));
    c.recorded_at = stmt.column_string(index_of(recorded_at));
    c.retired = stmt.column_int64(index_of(retired));
    c.branch_id = stmt.column_string(index_of(branch_id));
    c.extra = stmt.column_string(index_of(extra));
  }
}

Status delete_archived_versions(const sql::Connection& conn, std::span<const int64_t> cold_rowids) {
  // Returns before touching the database when a chunk had nothing to remove.
  if (cold_rowids.empty()) return {};
  std::string listed = "[";
  for (const int64_t rowid : cold_rowids) {
    // Past the opening bracket the text is longer than one character, so a comma goes before each
    // number but the first: 7 and 12 become [7,12].
    if (listed.size() > 1) listed.push_back(',');
    // The longest 64-bit value takes 20 characters with its sign, so the conversion cannot run out
    // of room. to_chars writes no terminator, hence the append up to written.ptr.
    char digits[24];
    const auto written = std::to_chars(std::begin(digits), std::end(digits), rowid);
    listed.append(std::begin(digits), written.ptr);
  }
  listed.push_back(']');
  auto lease = conn.cached(kDeleteArchivedVersions);
  if (!lease) return fail(std::move(lease.error()));
  if (auto bound = (*lease)->bind_text(1, listed); !bound) return bound;
  return (*lease)->run();
}

Result<std::optional<HotVersion>> hot_version(const sql::Connection& conn, std::string_view id) {
  auto lease = conn.cached(kHotVersionSql);
  if (!lease) return fail(std::move(lease.error()));
  sql::Statement& stmt = **lease;
  if (auto bound = stmt.bind_text(1, id); !bound) return fail(std::move(bound.error()));
  auto row = stmt.step();
  if (!row) return fail(std::move(row.error()));
  // An empty optional means the main file does not hold the id; a failed read is an error instead,
  // so the two are not confused.
  if (!*row) return std::optional<HotVersion>();
  return std::optional<HotVersion>(
      HotVersion{stmt.column_string(index_of(HotVersionColumn::branch_id)),
                 stmt.column_string(index_of(HotVersionColumn::recorded_at))});
}

Result<bool> rowid_pk_taken(const sql::Connection& conn, int64_t rowid_pk) {
  auto lease = conn.cached(kRowidPkTakenSql);
  if (!lease) return fail(std::move(lease.error()));
  sql::Statement& stmt = **lease;
  if (auto bound = stmt.bind_int64(1, rowid_pk); !bound) return fail(std::move(bound.error()));
  auto row = stmt.step();
  if (!row) return fail(std::move(row.error()));
  // COUNT returns a row even when nothing matches, so it is the number in it that decides.
  return *row && stmt.column_int64(0) > 0;
}

Status insert_rehydrated(const sql::Connection& conn, const ArchivedConcept& c,
                         bool keep_rowid_pk) {
  auto lease = conn.cached(keep_rowid_pk ? kInsertKeepingRowidPk : kInsertFreshRowidPk);
  if (!lease) return fail(std::move(lease.error()));
  sql::Statement& stmt = **lease;
  // Counts the parameters for both texts. Keeping the number, rowid_pk is 1, id is 2 and extra is
  // 11; otherwise id is 1 and extra is 10.
  int at = 1;
  Status bound;
  // Requires c.rowid_pk to be set when `keep_rowid_pk` is true, as the caller's check ensures.
  if (keep_rowid_pk) bound = stmt.bind_int64(at++, *c.rowid_pk);
  for (const std::string* text : {&c.id, &c.title, &c.content}) {
    if (bound) bound = stmt.bind_text(at++, *text);
  }
  if (bound) {
    // A missing model is bound as NULL rather than empty text, so the row returns as it was
    // archived. The position advances once after either branch.
    bound = c.embedding_model ? stmt.bind_text(at, *c.embedding_model) : stmt.bind_null(at);
    ++at;
  }
  for (const std::string* text : {&c.valid_from, &c.valid_to, &c.recorded_at}) {
    if (bound) bound = stmt.bind_text(at++, *text);
  }
  if (bound) bound = stmt.bind_int64(at++, c.retired);
  if (bound) bound = stmt.bind_text(at++, c.branch_id);
  if (bound) bound = stmt.bind_text(at++, c.extra);
  if (!bound) return bound;
  return stmt.run();
}

}  // namespace korvane
