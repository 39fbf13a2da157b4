// The link statements: the insert, and the retire copy and overlap probe built on the
// lineage relation of lineage_sql.h.
#include "ledger/link_sql.h"

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "branch/lineage_sql.h"
#include "sql/connection.h"
#include "sql/engine_error.h"
#include "sql/statement_cache.h"
#include "util/enum_index.h"

namespace korvane {
namespace {

// The retire copy after its lineage CTEs: the keyed relation's row for valid_from,
// copied with the new end, stamp and branch. Placeholders as RetireCopyParam numbers.
constexpr std::string_view kRetireCopyInsert =
    "INSERT INTO links (source_id, target_id, edge_type, valid_from, valid_to, weight, "
    "properties, recorded_at, branch_id) SELECT ?1, ?2, ?3, ?4, ?6, l.weight, l.properties, "
    "?7, ?5 FROM ";
// The relation's name goes in front of this text and its predicate behind it, so the WHERE has to
// be open already and the leading space matters. When no row of the lineage starts at ?4, the
// statement inserts nothing and raises no error.
constexpr std::string_view kRetireCopyCondition = " l WHERE l.valid_from = ?4";

// The probe after its lineage CTEs. Placeholders as OverlapProbeParam numbers.
constexpr std::string_view kOverlapProbeSelect = "SELECT l.valid_from, l.valid_to FROM ";
// Leaving out the write's own start matters most to a retirement, which probes after its copy is
// inserted: the copy starts at the same ?4, so it cannot collide with itself. With recorded rows
// starting at T1 and T3, a write starting at T1 gets only the T3 row back.
constexpr std::string_view kOverlapProbeCondition = " l WHERE l.valid_from <> ?4";

// The relation both statements read: one edge key, the branch for the Trunk filter, no
// recorded instant.
template <class Param>
LineageRelation keyed_relation(LineageKind kind, std::span<const AncestryEntry> ancestry) {
  // Numbers are looked up by enumerator name, so each Param enum must declare these five names but
  // may number them its own way. The ?n in the texts above are literals, so renumbering an enum
  // means editing them too.
  return lineage_relation_sql(LineageSqlRequest{
      .kind = kind,
      .ancestry = ancestry,
      .suffix = "",
      .recorded_param = std::nullopt,
      .key_params = std::array<int, 3>{index_of(Param::source_id), index_of(Param::target_id),
                                       index_of(Param::edge_type)},
      .branch_param = index_of(Param::branch_id),
      .first_lineage_param = index_of(Param::lineage),
  });
}

// One bind_insert serves both insert texts, so the build stops if they no longer pair up around
// ?8.
static_assert(sql::is_stamped_form(kLinkInsertSql, kLinkInsertStampedSql, "?8"));

// Binds `edge`, and `stamp` when the text asks for it by placeholder.
Status bind_insert(sql::Statement& stmt, const EdgeAssertion& edge,
                   std::optional<std::string_view> stamp) {
  using enum LinkInsertParam;
  // Each bind runs only if the one before succeeded, so the first failure is the one returned.
  Status bound = stmt.bind_text(index_of(source_id), edge.source_id);
  if (bound) bound = stmt.bind_text(index_of(target_id), edge.target_id);
  if (bound) bound = stmt.bind_text(index_of(edge_type), edge.edge_type);
  if (bound) bound = stmt.bind_text(index_of(valid_from), edge.valid_from);
  if (bound) bound = stmt.bind_text(index_of(valid_to), edge.valid_to);
  if (bound) bound = stmt.bind_double(index_of(weight), edge.weight);
  if (bound) bound = stmt.bind_text(index_of(properties), edge.properties);
  // Skipping the stamp leaves the other numbers alone, so branch_id binds at the same number in
  // both texts.
  if (bound && stamp) bound = stmt.bind_text(index_of(recorded_at), *stamp);
  if (bound) bound = stmt.bind_text(index_of(branch_id), edge.branch_name());
  return bound;
}

}  // namespace

// Makes no overlap check of its own; handle_assert_edge runs check_assertion first and maps a
// refusal through enrich_write_error.
Status insert_link(const sql::Connection& conn, const EdgeAssertion& edge,
                   std::string_view recorded_at) {
  auto lease = conn.cached(kLinkInsertSql);  // invariant (3)
  if (!lease) return fail(std::move(lease.error()));
  if (auto bound = bind_insert(**lease, edge, recorded_at); !bound) return bound;
  auto ran = (*lease)->step();
  if (!ran) return fail(std::move(ran.error()));
  return {};
}

// The one-statement route of AssertEdge::handle, whose `reads` step has already checked the
// interval.
Status insert_link_stamped(const sql::Connection& conn, const EdgeAssertion& edge,
                           const sql::TurnStampSource& stamp) {
  auto lease = conn.cached(kLinkInsertStampedSql);  // invariant (3)
  if (!lease) return fail(std::move(lease.error()));
  if (auto bound = bind_insert(**lease, edge, std::nullopt); !bound) return bound;
  // No stamp was bound above, so its source goes along with the step.
  auto ran = conn.step_stamped(**lease, stamp);
  if (!ran) return fail(std::move(ran.error()));
  return {};
}

// The text depends on kind and ancestry. The lineage CTEs come first because WITH precedes the
// INSERT it serves.
std::string retire_copy_sql(LineageKind kind, std::span<const AncestryEntry> ancestry) {
  const LineageRelation rel = keyed_relation<RetireCopyParam>(kind, ancestry);
  std::string text = with_prefix(rel);
  text.append(kRetireCopyInsert);
  text.append(rel.relation).append(kRetireCopyCondition).append(rel.predicate);
  return text;
}

// Returns how many rows were copied. Zero is a success here; handle_retire_edge turns it into
// NotFound.
Result<int64_t> copy_retired_interval(const sql::Connection& conn, LineageKind kind,
                                      std::span<const AncestryEntry> ancestry,
                                      const RetireCopy& copy) {
  auto lease = conn.cached(retire_copy_sql(kind, ancestry));  // invariant (3)
  if (!lease) return fail(std::move(lease.error()));
  sql::Statement& stmt = **lease;
  using enum RetireCopyParam;
  Status bound = stmt.bind_text(index_of(source_id), copy.source_id);
  if (bound) bound = stmt.bind_text(index_of(target_id), copy.target_id);
  if (bound) bound = stmt.bind_text(index_of(edge_type), copy.edge_type);
  if (bound) bound = stmt.bind_text(index_of(valid_from), copy.valid_from);
  if (bound) bound = stmt.bind_text(index_of(branch_id), copy.branch_id);
  if (bound) bound = stmt.bind_text(index_of(valid_to), copy.valid_to);
  if (bound) bound = stmt.bind_text(index_of(recorded_at), copy.recorded_at);
  // Every kind is handed the lineage (decision B7); the Unforked and Trunk texts stop
  // before `lineage` (invariant 2), so only this call drops the values past a
  // statement's last placeholder.
  if (bound) bound = stmt.bind_all_dropping_surplus(lineage_params(ancestry), index_of(lineage));
  if (!bound) return fail(std::move(bound.error()));
  if (auto ran = stmt.run(); !ran) return fail(std::move(ran.error()));
  // Read straight after the run, because the count belongs to the connection and a later write
  // would replace it.
  return conn.changes();
}

// The SQL drops only rows with the same start, so rows that do not overlap come back too and the
// visitor must compare the bounds.
std::string overlap_probe_sql(LineageKind kind, std::span<const AncestryEntry> ancestry) {
  const LineageRelation rel = keyed_relation<OverlapProbeParam>(kind, ancestry);
  std::string text = with_prefix(rel);
  text.append(kOverlapProbeSelect);
  text.append(rel.relation).append(kOverlapProbeCondition).append(rel.predicate);
  return text;
}

// The probe owns its name, ancestry and text because it stays in WriteCaches after the borrowed
// arguments are gone. Ancestry stays empty unless the kind is Branch.
OverlapProbe build_overlap_probe(std::span<const BranchRow> rows, std::string_view name,
                                 LineageKind kind) {
  std::vector<AncestryEntry> ancestry;
  if (kind == LineageKind::Branch) ancestry = compute_ancestry(rows, name);
  // Has to come before the next line, which moves ancestry away.
  std::string text = overlap_probe_sql(kind, ancestry);
  return OverlapProbe{std::string(name), kind, std::move(ancestry), std::move(text)};
}

Status for_each_overlap_candidate(const sql::Connection& conn, const OverlapProbe& probe,
                                  const OverlapProbeKey& key,
                                  FunctionRef<Status(const OverlapProbeRow&)> visit) {
  auto lease = conn.cached(probe.sql);  // invariant (3)
  if (!lease) return fail(std::move(lease.error()));
  sql::Statement& stmt = **lease;
  {
    using enum OverlapProbeParam;
    Status bound = stmt.bind_text(index_of(source_id), key.source_id);
    if (bound) bound = stmt.bind_text(index_of(target_id), key.target_id);
    if (bound) bound = stmt.bind_text(index_of(edge_type), key.edge_type);
    if (bound) bound = stmt.bind_text(index_of(valid_from), key.valid_from);
    // Only the placeholders a kind uses are bound: four values for Unforked, five for Trunk, and
    // the lineage on top for Branch. The retire copy binds the branch for every kind, since it
    // also writes it into the new row.
    if (bound && probe.kind != LineageKind::Unforked) {
      bound = stmt.bind_text(index_of(branch_id), key.branch_id);
    }
    if (bound && probe.kind == LineageKind::Branch) {
      bound = bind_lineage(stmt, probe.ancestry, index_of(lineage));
    }
    if (!bound) return bound;
  }

  constexpr int kValidFrom = index_of(OverlapProbeColumn::valid_from);
  constexpr int kValidTo = index_of(OverlapProbeColumn::valid_to);
  for (;;) {
    auto has_row = stmt.step();
    if (!has_row) return fail(std::move(has_row.error()));
    // Reached when every candidate passed, or when there was none.
    if (!*has_row) return {};
    // The visitor orders bounds as text, so a bound of another type fails the whole check instead
    // of being skipped or converted.
    if (stmt.column_type(kValidFrom) != sql::ColumnType::Text ||
        stmt.column_type(kValidTo) != sql::ColumnType::Text) {
      return fail(sql::engine_other("overlap probe: a recorded interval bound is not text"));
    }
    // The first failing visit ends the scan. For a write [2, 6), a row [6, 9) passes, as max 6 is
    // not below min 6, while a row [4, 9) is refused, as 4 is below 6.
    auto visited = visit(OverlapProbeRow{stmt.column_text(kValidFrom), stmt.column_text(kValidTo)});
    if (!visited) return visited;
  }
}

}  // namespace korvane
