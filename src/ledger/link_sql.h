// The link statement family: the insert of one link row, the retire copy (the interval
// a lineage shows, copied with a new end), and the overlap probe (the other intervals a
// lineage records for one edge).
//
// Invariants:
//  (1) Links are never updated in place: both writes append a row.
//  (2) The retire copy and the probe read through the writer's lineage (lineage_sql.h):
//      their own placeholders come first and the lineage's values from their `lineage`
//      placeholder on, for the Branch kind only; the other kinds' texts stop before it,
//      and the values past their last placeholder are ignored.
//  (3) Every statement is leased from the connection's statement cache for one call
//      (the insert and the probe under fixed texts, the retire copy under the text of
//      its lineage's kind and length); the lease's end resets it and clears its
//      bindings, so no value, and no probe's read transaction, outlives the call.
// Threading: confined to the connection's thread (the write actor's).
// Failure: Engine, exactly as the engine reported it; callers map the schema's
// refusals (write_error.h).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "branch/lineage.h"
#include "error.h"
#include "records.h"
#include "sql/turn_stamp.h"
#include "util/function_ref.h"
#include "writer/write_caches.h"

namespace korvane {

namespace sql {
class Connection;
}

inline constexpr std::string_view kLinkInsertSql =
    "INSERT INTO links (source_id, target_id, edge_type, valid_from, valid_to, weight, "
    "properties, recorded_at, branch_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
enum class LinkInsertParam : int {
  source_id = 1,
  target_id,
  edge_type,
  valid_from,
  valid_to,
  weight,
  properties,
  recorded_at,
  branch_id,
};

// Inserts `edge` stamped `recorded_at` on its branch, with the connection's cached
// insert (invariant 3). Failure: Engine (preparing, binding, or the refused step).
[[nodiscard]] Status insert_link(const sql::Connection& conn, const EdgeAssertion& edge,
                                 std::string_view recorded_at);

// The insert whose stamp is the turn's own, asked inside it (sql/turn_stamp.h) in place
// of ?8, for a turn whose whole write is this statement (writer/stamped_transaction.h,
// invariant 4); otherwise kLinkInsertSql word for word (the source checks it).
inline constexpr std::string_view kLinkInsertStampedSql =
    "INSERT INTO links (source_id, target_id, edge_type, valid_from, valid_to, weight, "
    "properties, recorded_at, branch_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
    "korvane_turn_stamp(), ?9)";

// Inserts `edge` on its branch as insert_link does, stamped by `stamp` inside the
// statement, outside any transaction of the caller's. Failure: the source's failure
// (sql::Connection::step_stamped); Engine.
[[nodiscard]] Status insert_link_stamped(const sql::Connection& conn, const EdgeAssertion& edge,
                                         const sql::TurnStampSource& stamp);

enum class RetireCopyParam : int {
  source_id = 1,
  target_id,
  edge_type,
  valid_from,   // the start of the interval copied
  branch_id,    // the branch written on (the Trunk filter too)
  valid_to,     // the copy's new end
  recorded_at,  // the copy's stamp
  lineage,      // the first lineage value (Branch only): invariant (2)
};

// The retire copy's text for a lineage of `kind`; only the length of `ancestry` is
// read.
std::string retire_copy_sql(LineageKind kind, std::span<const AncestryEntry> ancestry);

// What the retire copy binds, named as its placeholders.
struct RetireCopy {
  std::string_view source_id, target_id, edge_type;
  std::string_view valid_from;
  std::string_view branch_id;
  std::string_view valid_to;
  std::string_view recorded_at;
};

// Copies the interval [valid_from, ...) of the edge that the lineage of `kind` through
// `ancestry` shows into a new row ending at valid_to, stamped recorded_at, on
// branch_id. Returns the rows copied: 1, or 0 when the lineage shows no such interval.
// Failure: Engine (preparing, binding, or the refused step, unchanged).
[[nodiscard]] Result<int64_t> copy_retired_interval(const sql::Connection& conn, LineageKind kind,
                                                    std::span<const AncestryEntry> ancestry,
                                                    const RetireCopy& copy);

enum class OverlapProbeParam : int {
  source_id = 1,
  target_id,
  edge_type,
  valid_from,  // the interval to leave out: versions of one interval are never compared
  branch_id,   // the Trunk filter (Trunk and Branch)
  lineage,     // the first lineage value (Branch only): invariant (2)
};
enum class OverlapProbeColumn : int { valid_from = 0, valid_to = 1 };

// The probe's text for a lineage of `kind`; only the length of `ancestry` is read.
std::string overlap_probe_sql(LineageKind kind, std::span<const AncestryEntry> ancestry);

// The probe of `name` under `kind`: the ancestry computed from `rows` when the kind is
// Branch, and the text the probe's statement is cached under. Pure: the statement is
// leased when the probe runs.
OverlapProbe build_overlap_probe(std::span<const BranchRow> rows, std::string_view name,
                                 LineageKind kind);

// What the probe binds, named as its placeholders.
struct OverlapProbeKey {
  std::string_view source_id, target_id, edge_type;
  std::string_view valid_from;
  std::string_view branch_id;  // the probe's own branch
};

// One interval the probe yields. Borrowed from the statement: valid until the visitor
// returns.
struct OverlapProbeRow {
  std::string_view valid_from;
  std::string_view valid_to;
};

// Runs `probe`, its statement leased from `conn`'s cache under probe.sql, for `key` and
// calls `visit` with each interval, until the rows end or `visit` fails; the lease ends
// either way (invariant 3). Failure: Engine (preparing, binding, stepping, or a bound
// that is not text), or the failure `visit` returned.
[[nodiscard]] Status for_each_overlap_candidate(const sql::Connection& conn,
                                                const OverlapProbe& probe,
                                                const OverlapProbeKey& key,
                                                FunctionRef<Status(const OverlapProbeRow&)> visit);

}  // namespace korvane
