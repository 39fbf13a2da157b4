// The statements of `branches`: the rows lineage resolution reads, the marks the
// actor's copy is checked against, the listing, the fork's probe and insert, and the
// branch archive events of the hot log.
#include "branch/branch_sql.h"

#include <utility>
#include <vector>

#include "branch/typed_columns.h"
#include "sql/connection.h"
#include "sql/engine_error.h"
#include "sql/statement.h"
#include "sql/statement_cache.h"
#include "util/enum_index.h"

namespace korvane {
namespace {

using branch_columns::integer;
using branch_columns::optional_text;
using branch_columns::text;

// The listing leads with the columns of the lineage rows, in the same places, so one
// reader serves both.
static_assert(index_of(BranchListColumn::branch_id) == index_of(BranchColumn::branch_id));
// These checks turn a reordered column enum into a build failure; without them
// read_lineage_columns would take a value from the wrong column. They compare the enums only, so
// the SELECT lists must be kept in step by hand.
static_assert(index_of(BranchListColumn::parent_id) == index_of(BranchColumn::parent_id));
static_assert(index_of(BranchListColumn::forked_at) == index_of(BranchColumn::forked_at));
// So do the numbered rows.
static_assert(index_of(BranchRowsFromColumn::branch_id) == index_of(BranchColumn::branch_id));
// created_at is left out because its place differs, 3 in the listing and 4 in the numbered rows,
// so each of those readers fetches it through its own enum.
static_assert(index_of(BranchRowsFromColumn::parent_id) == index_of(BranchColumn::parent_id));
static_assert(index_of(BranchRowsFromColumn::forked_at) == index_of(BranchColumn::forked_at));

// branch_id, parent_id and forked_at of the current row; `statement` names the
// statement in a type error.
Result<BranchRow> read_lineage_columns(const sql::Statement& stmt, std::string_view statement) {
  using enum BranchColumn;
  // The first column that fails its type check ends the read. That parent_id and forked_at are
  // absent together is the table's rule and is not tested here.
  auto id = text(stmt, statement, index_of(branch_id));
  if (!id) return fail(std::move(id.error()));
  auto parent = optional_text(stmt, statement, index_of(parent_id));
  if (!parent) return fail(std::move(parent.error()));
  auto forked = optional_text(stmt, statement, index_of(forked_at));
  if (!forked) return fail(std::move(forked.error()));
  return BranchRow{std::move(*id), std::move(*parent), std::move(*forked)};
}

// Steps the cached `sql` to its end, keeping what `read_row` makes of each row; the
// first failure, of a step or of a row, ends the walk.
template <typename Row, typename ReadRow>
Result<std::vector<Row>> collect_rows(sql::Statement& stmt, ReadRow read_row) {
  // Rows gathered before a failure are dropped with the vector, so a caller gets the complete
  // result or an error, never a partial list. No rows at all gives an empty vector.
  std::vector<Row> rows;
  for (;;) {
    auto has_row = stmt.step();
    if (!has_row) return fail(std::move(has_row.error()));
    if (!*has_row) break;
    Result<Row> row = read_row(std::as_const(stmt));
    if (!row) return fail(std::move(row.error()));
    rows.push_back(std::move(*row));
  }
  return rows;
}

// This form is for statements without parameters. One that has to bind first leases the statement
// itself and calls the form above. The lease is held until the walk is over, so `read_row` can
// read columns throughout.
template <typename Row, typename ReadRow>
Result<std::vector<Row>> collect_rows(const sql::Connection& conn, std::string_view sql,
                                      ReadRow read_row) {
  auto lease = conn.cached(sql);
  if (!lease) return fail(std::move(lease.error()));
  return collect_rows<Row>(**lease, std::move(read_row));
}

}  // namespace

Result<std::vector<BranchRow>> load_branch_rows(const sql::Connection& conn) {
  return collect_rows<BranchRow>(conn, kSelectBranchesSql, [](const sql::Statement& stmt) {
    return read_lineage_columns(stmt, "branch rows");
  });
}

Result<int64_t> read_schema_cookie(const sql::Connection& conn) {
  auto lease = conn.cached(kSchemaVersionSql);
  if (!lease) return fail(std::move(lease.error()));
  sql::Statement& stmt = **lease;
  auto has_row = stmt.step();
  if (!has_row) return fail(std::move(has_row.error()));
  if (!*has_row) return fail(sql::engine_other("PRAGMA schema_version answered no row"));
  return integer(stmt, "schema version", index_of(SchemaVersionColumn::schema_version));
}

Result<std::optional<BranchMark>> read_branch_mark(const sql::Connection& conn) {
  // The cookie first: should the table change between the two reads (outside a
  // transaction), the mark names a cookie older than its row, and the next check reads
  // again.
  auto read = read_schema_cookie(conn);
  if (!read) return fail(std::move(read.error()));
  const int64_t cookie = *read;
  // Suppose the cookie read 7, then a schema change moves it to 8 and rows are deleted before this
  // lookup. The mark pairs the new row with 7, and the next comparison sees 8 and differs. In the
  // opposite order the old row would be paired with 8 and the change could go unnoticed.
  auto lease = conn.cached(kNewestBranchSql);
  if (!lease) return fail(std::move(lease.error()));
  sql::Statement& stmt = **lease;
  auto has_row = stmt.step();
  if (!has_row) return fail(std::move(has_row.error()));
  // A table without rows has no mark, and the cookie already read is dropped with it.
  if (!*has_row) return std::optional<BranchMark>();
  using enum NewestBranchColumn;
  constexpr std::string_view kName = "newest branch";
  auto id = integer(stmt, kName, index_of(row_id));
  if (!id) return fail(std::move(id.error()));
  auto name = text(stmt, kName, index_of(branch_id));
  if (!name) return fail(std::move(name.error()));
  auto created = text(stmt, kName, index_of(created_at));
  if (!created) return fail(std::move(created.error()));
  return std::optional<BranchMark>(BranchMark{*id, std::move(*name), std::move(*created), cookie});
}

// The bound is inclusive: with rowids 11, 12 and 13, starting from 12 returns 12 and 13. A caller
// that passes a mark's rowid thus gets the marked row back first, if it still exists, and can
// compare it before trusting the rows after it.
Result<BranchRowsFrom> load_branch_rows_from(const sql::Connection& conn, int64_t from_row_id) {
  auto lease = conn.cached(kBranchRowsFromSql);
  if (!lease) return fail(std::move(lease.error()));
  sql::Statement& stmt = **lease;
  if (auto bound = stmt.bind_int64(index_of(BranchRowsFromParam::row_id), from_row_id); !bound) {
    return fail(std::move(bound.error()));
  }
  // The row reader below fills the cookie and the deletes flag through a reference, so this object
  // must exist before the walk starts. If no row comes back they keep their defaults, 0 and true,
  // which claim nothing about the table being closed to deletes.
  BranchRowsFrom read;
  auto rows = collect_rows<NumberedBranchRow>(
      stmt, [&read](const sql::Statement& row_stmt) -> Result<NumberedBranchRow> {
        using enum BranchRowsFromColumn;
        constexpr std::string_view kName = "numbered branch rows";
        auto lineage = read_lineage_columns(row_stmt, kName);
        if (!lineage) return fail(std::move(lineage.error()));
        auto id = integer(row_stmt, kName, index_of(row_id));
        if (!id) return fail(std::move(id.error()));
        auto created = text(row_stmt, kName, index_of(created_at));
        if (!created) return fail(std::move(created.error()));
        auto cookie = integer(row_stmt, kName, index_of(schema_version));
        if (!cookie) return fail(std::move(cookie.error()));
        auto open = integer(row_stmt, kName, index_of(deletes_open));
        if (!open) return fail(std::move(open.error()));
        // Both values come from subqueries that do not depend on the row, so each row repeats them
        // and overwriting is harmless.
        read.schema_version = *cookie;
        read.deletes_open = *open != 0;
        return NumberedBranchRow{std::move(*lineage), *id, std::move(*created)};
      });
  // On failure `read` is discarded whole, including a cookie and flag that earlier rows may
  // already have set.
  if (!rows) return fail(std::move(rows.error()));
  read.rows = std::move(*rows);
  return read;
}

// The order is made by the statement's ORDER BY and kept by appending, so nothing is sorted here.
Result<std::vector<Branch>> list_branches(const sql::Connection& conn) {
  return collect_rows<Branch>(
      conn, kListBranchesSql, [](const sql::Statement& stmt) -> Result<Branch> {
        constexpr std::string_view kName = "branch listing";
        auto lineage = read_lineage_columns(stmt, kName);
        if (!lineage) return fail(std::move(lineage.error()));
        auto created = text(stmt, kName, index_of(BranchListColumn::created_at));
        if (!created) return fail(std::move(created.error()));
        return Branch{std::move(lineage->branch_id), std::move(lineage->parent_id),
                      std::move(lineage->forked_at), std::move(*created)};
      });
}

// The query has no FROM of its own, so it yields one row even when neither name is registered: the
// counts are then 0 and the fork instant is NULL. An absent instant is therefore ambiguous alone;
// parent_count tells the trunk (1) from an unknown parent (0).
Result<std::optional<ForkProbe>> probe_fork(const sql::Connection& conn, std::string_view name,
                                            std::string_view parent) {
  auto lease = conn.cached(kForkProbeSql);
  if (!lease) return fail(std::move(lease.error()));
  sql::Statement& stmt = **lease;
  Status bound = stmt.bind_text(index_of(ForkProbeParam::name), name);
  if (bound) bound = stmt.bind_text(index_of(ForkProbeParam::parent), parent);
  if (!bound) return fail(std::move(bound.error()));
  auto has_row = stmt.step();
  if (!has_row) return fail(std::move(has_row.error()));
  if (!*has_row) return std::optional<ForkProbe>();
  using enum ForkProbeColumn;
  constexpr std::string_view kName = "fork probe";
  auto names = integer(stmt, kName, index_of(name_count));
  if (!names) return fail(std::move(names.error()));
  auto parents = integer(stmt, kName, index_of(parent_count));
  if (!parents) return fail(std::move(parents.error()));
  auto forked = optional_text(stmt, kName, index_of(parent_forked_at));
  if (!forked) return fail(std::move(forked.error()));
  return std::optional<ForkProbe>(ForkProbe{*names, *parents, std::move(*forked)});
}

// Nothing about the name or the parent is checked here; the caller settles that with probe_fork in
// the same turn. Three values fill four columns, because the statement uses ?3 for both forked_at
// and created_at.
Status insert_branch(const sql::Connection& conn, std::string_view name, std::string_view parent,
                     std::string_view forked_at) {
  auto lease = conn.cached(kInsertBranchSql);
  if (!lease) return fail(std::move(lease.error()));
  sql::Statement& stmt = **lease;
  Status bound = stmt.bind_text(index_of(InsertBranchParam::branch_id), name);
  if (bound) bound = stmt.bind_text(index_of(InsertBranchParam::parent_id), parent);
  if (bound) bound = stmt.bind_text(index_of(InsertBranchParam::forked_at), forked_at);
  if (!bound) return bound;
  return stmt.run();
}

// The loop is written out instead of using collect_rows, which keeps a row for every step or
// fails, whereas this walk has to pass over rows it cannot read as events.
Result<std::vector<BranchArchiveEvent>> branch_archive_events(const sql::Connection& conn) {
  auto lease = conn.cached(kBranchArchiveEventsSql);
  if (!lease) return fail(std::move(lease.error()));
  sql::Statement& stmt = **lease;
  using enum BranchArchiveEventColumn;
  std::vector<BranchArchiveEvent> events;
  for (;;) {
    auto has_row = stmt.step();
    if (!has_row) return fail(std::move(has_row.error()));
    if (!*has_row) return events;
    // The types are tested first because the engine would convert a number to text on request, and
    // such a row would then look like an event.
    if (stmt.column_type(index_of(entity_id)) != sql::ColumnType::Text ||
        stmt.column_type(index_of(archived_at)) != sql::ColumnType::Text) {
      continue;
    }
    const std::string entity = stmt.column_string(index_of(entity_id));
    // Searching from the end lets the branch name hold bars itself:
    // "a|b|2024-01-01T00:00:00.000000Z" splits at index 3, and the instant starts at index 4.
    const size_t bar = entity.rfind('|');
    // This test must precede the split: npos + 1 wraps to 0, so the whole entity would be taken
    // for the instant.
    if (bar == std::string::npos) continue;
    BranchArchiveEvent event{entity.substr(bar + 1), stmt.column_string(index_of(archived_at)),
                             std::nullopt};
    // A JSON null and a payload without the key both arrive as SQL NULL, so both leave first_row
    // absent. The event itself is kept either way.
    if (stmt.column_type(index_of(first_row)) == sql::ColumnType::Text) {
      event.first_row = stmt.column_string(index_of(first_row));
    }
    events.push_back(std::move(event));
  }
}

}  // namespace korvane
