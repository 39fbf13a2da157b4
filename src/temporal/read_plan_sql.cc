/*
 * Builds, binds and runs the SELECT behind an edge read: the edges valid at one instant on a
 * lineage, optionally as recorded at some instant and under a row ceiling. read_plan_rows reduces
 * its values to a shape, and read_plan_sql turns that shape into text. Both take their parameter
 * numbers from read_plan_numbers, which keeps the text and the binds in step. Values are bound and
 * never written into the text, so reads of the same shape can share a cached statement.
 */
#include "temporal/read_plan_sql.h"

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "branch/lineage_sql.h"
#include "branch/typed_columns.h"
#include "sql/connection.h"
#include "sql/statement.h"
#include "util/enum_index.h"

namespace korvane::temporal {

// Numbers are handed out without gaps, and a parameter the shape does not use stays unset, which
// later tells the binder to skip it. An unforked, recorded, limited read gets valid 1, recorded 2,
// seq_bound 3 and limit 4; first_lineage is 4 as well, but no lineage values are bound for that
// kind.
ReadPlanNumbers read_plan_numbers(const ReadPlanShape& shape) {
  ReadPlanNumbers numbers;
  int next = index_of(ReadPlanParam::valid) + 1;
  if (shape.kind != LineageKind::Unforked) {
    numbers.branch = index_of(ReadPlanParam::branch);
    next = *numbers.branch + 1;
  }
  if (shape.recorded && shape.pinned) {
    numbers.seq_bound = next++;  // the instant itself travels in the cutoffs
  } else if (shape.recorded) {
    numbers.recorded = next++;
    numbers.seq_bound = next++;
  }
  numbers.first_lineage = next;
  if (shape.kind == LineageKind::Branch) {
    // Each ancestry entry takes a fixed run of numbers, so the limit's number, and with it the
    // text, depends on the ancestry's length.
    next += kLineageValuesPerEntry * static_cast<int>(shape.ancestry);
  }
  if (shape.limited) numbers.limit = next;
  return numbers;
}

std::string read_plan_sql(const ReadPlanShape& shape) {
  const ReadPlanNumbers numbers = read_plan_numbers(shape);
  // The relation only reads the count of the entries it is handed.
  std::vector<AncestryEntry> placeholders(shape.kind == LineageKind::Branch ? shape.ancestry : 0);
  const LineageRelation relation = lineage_relation_sql(LineageSqlRequest{
      .kind = shape.kind,
      .ancestry = placeholders,
      .suffix = "",
      // A pinned read is a read at the head of its pinned lineage (invariant 5).
      .recorded_param = numbers.recorded,
      .seq_bound_param = numbers.seq_bound,
      .key_params = std::nullopt,
      .key_relation = {},
      // A read that stops at its ceiling reads the log in place, in entity order, and
      // folds no more entities than it returns rows (and those the valid instant drops).
      // A whole read keeps the fold, which seeks once per entity and lineage entry where
      // the read in place seeks once per logged version (bench/README.md has both).
      .in_place = shape.recorded && shape.limited && !shape.pinned,
      .reads_all = true,
      .reads_few = shape.few,
      .branch_param = index_of(ReadPlanParam::branch),
      .first_lineage_param = numbers.first_lineage,
  });
  std::string text = with_prefix(relation);
  text.append(
      "SELECT l.source_id, l.target_id, l.edge_type, l.valid_from, l.valid_to, l.branch_id "
      "FROM ");
  text.append(relation.relation);
  // The valid interval is half open: an edge starting at the instant is returned, one ending at it
  // is not. The comparison is between texts, so the instant must be in canonical form.
  text.append(" l WHERE l.valid_from <= ?1 AND ?1 < l.valid_to");
  text.append(relation.predicate);
  if (numbers.limit) text.append(" LIMIT ?").append(std::to_string(*numbers.limit));
  return text;
}

// Asks for one row more than the caller wants, so that a withheld row can be noticed: 10 becomes
// 11, and 0 becomes 1. Limits at or above the int64 maximum are clamped, since adding one would
// not fit and a negative LIMIT means no limit in SQLite.
int64_t read_plan_ceiling(uint64_t limit) {
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(limit >= kMax ? kMax : limit + 1);
}

std::vector<AncestryEntry> pinned_lineage(LineageKind kind, std::string_view branch,
                                          std::span<const AncestryEntry> ancestry,
                                          std::string_view recorded) {
  // A read without an ancestry becomes a lineage of one entry, cut off at the recorded instant.
  if (kind != LineageKind::Branch) {
    return {AncestryEntry{
        .branch_id = std::string(branch), .dist = 0, .cutoff = std::string(recorded)}};
  }
  std::vector<AncestryEntry> pinned(ancestry.begin(), ancestry.end());
  // A cutoff only ever moves earlier. Pinned at May, an entry without a cutoff gets May, one cut
  // at March keeps March, and one cut at July becomes May.
  for (AncestryEntry& entry : pinned) {
    // Canonical instants order as texts.
    if (!entry.cutoff || recorded < *entry.cutoff) entry.cutoff = std::string(recorded);
  }
  return pinned;
}

Result<bool> links_window_open(const sql::Connection& conn) {
  auto lease = conn.cached(kLinksWindowOpenSql);
  if (!lease) return fail(std::move(lease.error()));
  sql::Statement& stmt = **lease;
  auto has_row = stmt.step();
  if (!has_row) return fail(std::move(has_row.error()));
  // No row answers false, and the column is read only when there is a row.
  return *has_row && stmt.column_int64(index_of(LinksWindowOpenColumn::open)) != 0;
}

Result<EdgeRead> read_plan_rows(const sql::Connection& conn, LineageKind kind,
                                const ReadPlanValues& values) {
  // Pinning applies only with a recorded instant and no ceiling; otherwise the request is ignored
  // and the read takes the ordinary path. The dereference of values.recorded below relies on this
  // test.
  const bool pinned = values.pinned && values.recorded && !values.limit;
  std::vector<AncestryEntry> pinned_entries;
  if (pinned) {
    pinned_entries = pinned_lineage(kind, values.branch, values.ancestry, *values.recorded);
    // Replaced only after pinned_lineage has seen the original kind; from here on the shape, the
    // text and the binds all treat the read as a branch read.
    kind = LineageKind::Branch;
  }
  // The span may point into pinned_entries, which is declared outside the block above so that it
  // lives until the lineage is bound.
  const std::span<const AncestryEntry> ancestry =
      pinned ? std::span<const AncestryEntry>(pinned_entries) : values.ancestry;
  const ReadPlanShape shape{
      .kind = kind,
      .ancestry = kind == LineageKind::Branch ? ancestry.size() : 0,
      .recorded = values.recorded.has_value(),
      .limited = values.limit.has_value(),
      .few = values.limit && *values.limit <= kFewRows,
      .pinned = pinned,
  };
  const ReadPlanNumbers numbers = read_plan_numbers(shape);
  auto lease = conn.cached(read_plan_sql(shape));
  if (!lease) return fail(std::move(lease.error()));
  sql::Statement& stmt = **lease;

  // Each later bind runs only if those before it succeeded, so the first error is the one
  // returned.
  Status bound = stmt.bind_text(index_of(ReadPlanParam::valid), values.valid);
  if (bound && numbers.branch) bound = stmt.bind_text(*numbers.branch, values.branch);
  if (bound && numbers.recorded) bound = stmt.bind_text(*numbers.recorded, *values.recorded);
  if (bound && numbers.seq_bound) {
    bound = values.seq_bound ? stmt.bind_int64(*numbers.seq_bound, *values.seq_bound)
                             : stmt.bind_null(*numbers.seq_bound);
  }
  if (bound && kind == LineageKind::Branch) {
    bound = bind_lineage(stmt, ancestry, numbers.first_lineage);
  }
  if (bound && numbers.limit) {
    bound = stmt.bind_int64(*numbers.limit, read_plan_ceiling(*values.limit));
  }
  if (!bound) return fail(std::move(bound.error()));

  EdgeRead read;
  for (;;) {
    auto has_row = stmt.step();
    if (!has_row) return fail(std::move(has_row.error()));
    if (!*has_row) break;
    // This is the extra row that the ceiling let through. With a limit of 10, an eleventh row sets
    // truncated and is dropped undecoded, while a result of exactly 10 ends at the step above with
    // truncated false.
    if (values.limit && read.rows.size() >= *values.limit) {
      read.truncated = true;
      break;
    }
    EdgeBelief row;
    using enum ReadPlanColumn;
    for (auto [column, field] : {std::pair{source_id, &row.source},
                                 {target_id, &row.target},
                                 {edge_type, &row.edge_type},
                                 {valid_from, &row.valid_from},
                                 {valid_to, &row.valid_to},
                                 {branch_id, &row.branch}}) {
      auto value = branch_columns::text(stmt, "edge read", index_of(column));
      // A column that cannot be read as text fails the whole read, and the rows gathered so far
      // are discarded.
      if (!value) return fail(std::move(value.error()));
      *field = std::move(*value);
    }
    read.rows.push_back(std::move(row));
  }
  return read;
}

}  // namespace korvane::temporal
