// The statements of an archive session at a cutoff (archive_session.h): the conditions
// that choose what moves, the choice into the session's temp tables, and the statements
// each slice of a step runs; and those of a rehydration (rehydrate.h).
//
// Every text is built from our own table names and the texts below; a caller's value is
// always bound. Placeholders: ?1 is the cutoff; a slice's statements bind ?2 and ?3 to
// the first and last positions of the slice (`n` for link rows, the rowid of the other
// temp tables), and an unused placeholder stays unbound; the read of held rows binds ?2
// to the last fork. A rehydration's statements bind ?1 to their list (invariant 3) or to
// the one value they take.
//
// Invariants:
//  (1) The temp tables hold the chosen rows with their positions: temp.archive_links
//      numbered in edge-key order (so one key's rows are consecutive), the others by
//      rowid in the order the choice inserted them.
//  (2) `fresh` (the archive file did not hold the row before this session's copy) is
//      decided by the copy, under the copy's lock; the choice writes 0.
//  (3) A rehydration's lists travel as one JSON text each, bound to a statement of a
//      fixed text: the ids as an object from positions to ids, each read back whole by
//      korvane_json_member (sql/json_member.h; json_each's own value ends at a \u0000,
//      and an id may hold NUL), the archive's rows to delete as an array of rowids.
// Threading: the write actor's connection with `cold` attached; a slice's statements run
// from the connection's statement cache, which the actor clears after every archive turn.
// Failure: Engine.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "util/function_ref.h"

namespace korvane {

namespace sql {
class Connection;
}

// Superseded on the same branch with no fork in between, or closed at or before the
// cutoff on a key no other branch holds (and with no fork between its earlier rows and
// it).
inline constexpr std::string_view kLinksCondition = R"sql(recorded_at < ?1 AND (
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
inline constexpr std::string_view kConceptsCondition = R"sql(retired = 1 AND recorded_at < ?1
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

inline constexpr std::string_view kLogCondition = R"sql(recorded_at < ?1 AND EXISTS (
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
inline constexpr std::string_view kNamedByLinkThatStays =
    "EXISTS (SELECT 1 FROM links WHERE (links.source_id = archive_concepts.id OR links.target_id "
    "= archive_concepts.id) AND (links.source_id, links.target_id, links.edge_type, "
    "links.valid_from, links.recorded_at, links.branch_id) NOT IN (SELECT source_id, target_id, "
    "edge_type, valid_from, recorded_at, branch_id FROM temp.archive_links))";
// Invariant (5): the chosen rows the archive file does not hold (for a concept: not its
// hot row) stay hot. The concepts' text is followed by kColdConceptIsSameRow and ")".
inline constexpr std::string_view kUncopiedLinks =
    "DELETE FROM temp.archive_links WHERE NOT EXISTS (SELECT 1 FROM cold.links k WHERE "
    "k.source_id = archive_links.source_id AND k.target_id = archive_links.target_id AND "
    "k.edge_type = archive_links.edge_type AND k.valid_from = archive_links.valid_from AND "
    "k.recorded_at = archive_links.recorded_at AND k.branch_id = archive_links.branch_id)";
inline constexpr std::string_view kUncopiedConceptsHead =
    "DELETE FROM temp.archive_concepts WHERE NOT EXISTS (SELECT 1 FROM concepts, cold.concepts k "
    "WHERE concepts.id = archive_concepts.id AND k.id = archive_concepts.id AND ";
inline constexpr std::string_view kUncopiedLog =
    "DELETE FROM temp.archive_log WHERE NOT EXISTS (SELECT 1 FROM cold.transaction_log k WHERE "
    "k.seq_id = archive_log.seq_id)";

// A concept still meets the concepts condition (the hot row, table `concepts`).
inline constexpr std::string_view kStillRetired =
    "concepts.retired = 1 AND concepts.recorded_at < ?1 AND concepts.valid_to < ?1";

// The session's statements (session_sql.cc composes each text once).
enum class SessionSql : uint8_t {
  // The choice, in the start's read transaction: ?1 only.
  kCreateChosenLinks,
  kChooseLinks,
  kChooseConcepts,
  kChooseLog,
  // One slice of the copy stage, per phase: `fresh` noted, then the copy.
  kFreshLinks,
  kCopyLinks,
  kFreshConcepts,
  kCopyConcepts,
  kFreshLog,
  kCopyLog,
  // One slice of the delete stage (archive_session.h, invariant 5): link rows checked
  // again and against the archive file, deleted, and their keys noted for the
  // links_current repair; concepts whose copies another writer took back, then those no
  // longer meeting the condition or not held by the archive file, forgotten, the rest
  // deleted; log rows not held by the archive file forgotten, the rest deleted.
  kRecheckLinks,
  kUncopiedLinksInSlice,
  kDeleteLinks,
  kKeysOfLinks,
  kTakenBackConcepts,
  kForgetConcepts,
  kUncopiedConceptsInSlice,
  kDeleteConcepts,
  kUncopiedLogInSlice,
  kDeleteLog,
};

// The text of `which`; the view stays valid for the process.
[[nodiscard]] std::string_view session_sql(SessionSql which);

// The positions of one slice of a phase's chosen rows, both included.
struct SliceBounds {
  int64_t first = 0;
  int64_t last = 0;
};

// Runs `which` from the statement cache with the cutoff and the slice's bounds; returns
// the rows it changed.
[[nodiscard]] Result<uint64_t> run_session_sql(const sql::Connection& conn, SessionSql which,
                                               std::string_view cutoff, SliceBounds slice);

// The last position of each temp table; 0 when it is empty.
struct ChosenEnds {
  int64_t links = 0;
  int64_t concepts = 0;
  int64_t log = 0;
  int64_t blobs = 0;
};
[[nodiscard]] Result<ChosenEnds> read_chosen_ends(const sql::Connection& conn);

// The position of the first chosen link row after `position` whose edge key differs
// from the row's at `position`; none when the rows after it (if any) all share its key.
[[nodiscard]] Result<std::optional<int64_t>> next_key_position(const sql::Connection& conn,
                                                               int64_t position);

// The live branches that have a fork, oldest fork first: the forks that can keep a
// superseded row from moving (kLinksCondition, kLogCondition). Failure: Engine.
struct LiveFork {
  std::string branch_id, forked_at;
};
[[nodiscard]] Result<std::vector<LiveFork>> live_forks(const sql::Connection& conn);

// Calls `visit` with each log row recorded before `cutoff` and at or before `last_fork`
// that a later row of its entity supersedes but the choice left (so a fork lies between
// the two), as the row's instant and that of the row next after it, until `visit`
// returns false. A row after the last fork has no fork after it to hold it. Requires:
// after the choice, in its read transaction. Failure: Engine.
[[nodiscard]] Status for_each_held_log_row(
    const sql::Connection& conn, std::string_view cutoff, std::string_view last_fork,
    FunctionRef<bool(std::string_view recorded_at, std::string_view next_at)> visit);

// The delete of a slice's concepts' rows from `table`, a table that hangs off a concept
// (archive_sql.h, concept_dependent_tables), bound like a slice's statements.
// Requires: `table` is a name the schema holds (it is spliced in, quoted).
[[nodiscard]] std::string dependents_in_slice_sql(std::string_view table);

inline constexpr std::string_view kDropArchivedKeysSql = "DROP TABLE IF EXISTS temp.archived_keys";

// ---- Rehydration (rehydrate.h) ----

// One version of a concept as the archive file holds it.
struct ArchivedConcept {
  int64_t cold_rowid = 0;           // its row of cold.concepts
  std::optional<int64_t> rowid_pk;  // NULL: assign a fresh row id
  std::string id, title, content;
  std::optional<std::string> embedding_model;
  std::string valid_from, valid_to, recorded_at;
  int64_t retired = 0;
  std::string branch_id, extra;
};

// The columns the archive's concepts table has. Files written before lineages or concept
// extras lack one, and their rows read as the trunk's with an empty extra.
struct ColdConceptColumns {
  bool branch_id = true;
  bool extra = true;
};

enum class ArchivedConceptParam : int { ids = 1 };
enum class ArchivedConceptColumn : int {
  cold_rowid = 0,
  rowid_pk,
  id,
  title,
  content,
  embedding_model,
  valid_from,
  valid_to,
  recorded_at,
  retired,
  branch_id,
  extra,
};

// Every version the archive file holds of each of `ids` (invariant 3), in no set
// order; an id it does not hold yields none. Failure: Engine.
[[nodiscard]] Result<std::vector<ArchivedConcept>> read_archived_versions(
    const sql::Connection& conn, std::span<const std::string> ids, ColdConceptColumns columns);

// Removes the archive file's rows `cold_rowids` (ArchivedConcept::cold_rowid) and no
// other (invariant 3). Failure: Engine.
[[nodiscard]] Status delete_archived_versions(const sql::Connection& conn,
                                              std::span<const int64_t> cold_rowids);

// The main file's row of an id: its branch and the instant its version was recorded.
struct HotVersion {
  std::string branch_id, recorded_at;
};

// None when the main file does not hold `id`. Failure: Engine.
[[nodiscard]] Result<std::optional<HotVersion>> hot_version(const sql::Connection& conn,
                                                            std::string_view id);

// Whether a concept of the main file holds `rowid_pk`. Failure: Engine.
[[nodiscard]] Result<bool> rowid_pk_taken(const sql::Connection& conn, int64_t rowid_pk);

// Inserts `c` into the main file's concepts with every stored column: under its
// rowid_pk when `keep_rowid_pk`, else under one the engine assigns. Requires: c.rowid_pk
// when keep_rowid_pk. Failure: Engine (among them the unique id and the schema's
// cross-lineage refusal).
[[nodiscard]] Status insert_rehydrated(const sql::Connection& conn, const ArchivedConcept& c,
                                       bool keep_rowid_pk);

}  // namespace korvane
