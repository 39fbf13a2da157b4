// The links_current maintenance statements: texts composed once from the projection,
// and their typed functions.
#include "integrity/current_links_sql.h"

#include <array>
#include <string>
#include <utility>

#include "integrity/links_projection_sql.h"
#include "schema/ddl.h"
#include "schema/runtime_ddl.h"
#include "sql/connection.h"
#include "sql/engine_error.h"
#include "sql/statement.h"
#include "sql/statement_cache.h"
#include "util/enum_index.h"
#include "util/owner_lock.h"

namespace korvane {
namespace {

// Ready to take a projection, whose nine columns come out in this order.
constexpr std::string_view kLinksCurrentColumns =
    "(source_id, target_id, edge_type, valid_from, valid_to, weight, properties, recorded_at, "
    "branch_id) ";

// The projection becomes the INSERT's own select, so its columns meet kLinksCurrentColumns by
// position, not by name: a change of order in either one alone would put values into the wrong
// columns. The space that ends the column list keeps it apart from the select.
std::string insert_projection(std::string_view table, ProjectionFilter filter) {
  std::string text = "INSERT INTO ";
  text.append(table).append(" ").append(kLinksCurrentColumns);
  text.append(links_projection_sql(filter));
  return text;
}

// links_current read and written by its key (invariant 3), and its nine columns in the
// projection's order.
constexpr std::string_view kLinksCurrentByKey =
    "links_current INDEXED BY sqlite_autoindex_links_current_1";
// Without parentheses, so that it serves both as a select list and, wrapped by its user, as a row
// value. The comparisons built on it also go by position.
constexpr std::string_view kNineColumns =
    "source_id, target_id, edge_type, valid_from, valid_to, weight, properties, recorded_at, "
    "branch_id";

// Binds `key`'s four texts from placeholder `first` on.
Status bind_key(sql::Statement& stmt, int first, const IntervalKey& key) {
  // The order here is the order of the key columns, and the four parameters must be numbered
  // without a gap: with `first` at 5 the texts go to ?5, ?6, ?7 and ?8.
  for (std::string_view text :
       {std::string_view(key.source_id), std::string_view(key.target_id),
        std::string_view(key.edge_type), std::string_view(key.valid_from)}) {
    if (auto bound = stmt.bind_text(first++, text); !bound) return bound;
  }
  return {};
}

// Ends inside the parenthesis that opens the second table expression; the projection's text goes
// there and kDriftTail closes it. The three pieces are a statement only when joined in that order.
constexpr std::string_view kDriftHead = R"sql(WITH materialized AS (
    SELECT source_id, target_id, edge_type, valid_from,
           valid_to, weight, properties, recorded_at, branch_id
    FROM links_current
),
projection AS ()sql";

// Two differences are needed because EXCEPT looks one way only. With one row of a wrong weight,
// one surplus row and one missing row, the first count is 2 and the second is 2, so the drift is
// 4.
constexpr std::string_view kDriftTail = R"sql()
SELECT
    (SELECT COUNT(*) FROM (
        SELECT * FROM materialized EXCEPT SELECT * FROM projection))
  + (SELECT COUNT(*) FROM (
        SELECT * FROM projection EXCEPT SELECT * FROM materialized)))sql";

// Runs a leased statement that takes no values and yields no rows.
Status run_cached(const sql::Connection& conn, std::string_view text) {
  auto lease = conn.cached(text);
  if (!lease) return fail(std::move(lease.error()));
  return (*lease)->run();
}

// Column 0 of the first row of a leased count, as a non-negative integer (0 for no
// row or a value of another type).
Result<uint64_t> read_count(const sql::Connection& conn, std::string_view text) {
  auto lease = conn.cached(text);
  if (!lease) return fail(std::move(lease.error()));
  sql::Statement& stmt = **lease;
  auto row = stmt.step();
  if (!row) return fail(std::move(row.error()));
  if (!*row || stmt.column_type(0) != sql::ColumnType::Integer) return uint64_t{0};
  const int64_t value = stmt.column_int64(0);
  // The cast is guarded because a negative value would turn into a huge unsigned one: -1 would
  // read as 18446744073709551615.
  return value > 0 ? static_cast<uint64_t>(value) : uint64_t{0};
}

// The same for a statement prepared for its one use (a table that comes and goes).
Result<uint64_t> read_count_once(const sql::Connection& conn, std::string_view text) {
  // The statement is local to this call and is finalised on return, so the caller may alter or
  // drop the table it read straight afterwards.
  auto stmt = conn.prepare(text);
  if (!stmt) return fail(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row || stmt->column_type(0) != sql::ColumnType::Integer) return uint64_t{0};
  const int64_t value = stmt->column_int64(0);
  return value > 0 ? static_cast<uint64_t>(value) : uint64_t{0};
}

}  // namespace

std::string_view reproject_links_current_sql() {
  // Composed on the first call and kept for the life of the program, so the returned view never
  // dangles. The language makes this initialisation happen once even when several threads arrive
  // together; the other composed texts below rely on the same.
  static const std::string text = insert_projection("links_current", ProjectionFilter::All);
  return text;
}

std::string_view reproject_edge_sql() {
  static const std::string text = insert_projection("links_current", ProjectionFilter::EdgeKey);
  return text;
}

Status reproject_edge(const sql::Connection& conn, const EdgeKeyRef& edge) {
  // The delete has to run first: a row left from before would still hold its primary key, and the
  // plain INSERT would fail on it. Both texts number the edge's three values alike, so one piece
  // of binding code serves them.
  for (std::string_view text : {kClearCurrentOfEdgeSql, reproject_edge_sql()}) {
    auto lease = conn.cached(text);
    if (!lease) return fail(std::move(lease.error()));
    sql::Statement& stmt = **lease;
    Status bound = stmt.bind_text(index_of(EdgeKeyParam::source_id), edge.source_id);
    if (bound) bound = stmt.bind_text(index_of(EdgeKeyParam::target_id), edge.target_id);
    if (bound) bound = stmt.bind_text(index_of(EdgeKeyParam::edge_type), edge.edge_type);
    if (!bound) return bound;
    if (auto ran = stmt.run(); !ran) return ran;
  }
  return {};
}

Status clear_links_current(const sql::Connection& conn) {
  return run_cached(conn, kClearLinksCurrentSql);
}

// Expects clear_links_current to have emptied the table earlier in the same transaction. The
// INSERT has no conflict clause, so a key already present would make it fail.
Result<uint64_t> reproject_links_current(const sql::Connection& conn) {
  if (auto ran = run_cached(conn, reproject_links_current_sql()); !ran) {
    return fail(std::move(ran.error()));
  }
  // links_current has no trigger of its own, so every change counted is a row inserted.
  return static_cast<uint64_t>(conn.changes());
}

std::string_view current_drift_sql() {
  static const std::string text = [] {
    std::string built(kDriftHead);
    built.append(links_projection_sql(ProjectionFilter::All)).append(kDriftTail);
    return built;
  }();
  return text;
}

Result<uint64_t> measure_current_drift(const sql::Connection& conn) {
  static_assert(index_of(CurrentDriftColumn::drift) == 0);
  return read_count(conn, current_drift_sql());
}

// Has three outcomes: nothing for a table that is not ours, a name without an owner, and a name
// with one. The exact comparison comes first because the unowned name lacks the prefix's last
// underscore and the prefix test would refuse it. A name such as links_current_shadow_old passes
// the prefix test but carries no owner token, so it is refused too.
std::optional<ShadowTableName> parse_shadow_table_name(std::string_view name) {
  if (name == kUnownedShadowTable) return ShadowTableName{};
  if (!name.starts_with(kShadowTablePrefix)) return std::nullopt;
  const auto owner = parse_owner_token(name.substr(kShadowTablePrefix.size()));
  if (!owner) return std::nullopt;
  return ShadowTableName{owner};
}

Result<std::vector<std::string>> shadow_tables(const sql::Connection& conn) {
  // Read at open and by a writer that finds a window whose owners are gone: prepared for
  // its one use.
  auto prepared = conn.prepare(kShadowTablesSql);
  if (!prepared) return fail(std::move(prepared.error()));
  sql::Statement& stmt = *prepared;
  // The names are gathered whole before returning, so the caller can drop the tables listed here
  // with no read of the schema still open.
  std::vector<std::string> names;
  for (;;) {
    auto row = stmt.step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return names;
    names.push_back(stmt.column_string(index_of(ShadowTablesColumn::name)));
  }
}

Status drop_shadow_table(const sql::Connection& conn, std::string_view shadow) {
  // A table name cannot be bound as a value, so it is joined into the text unquoted; that is why
  // only a name made of the fixed prefix and hex digits may come here.
  std::string text = "DROP TABLE IF EXISTS ";
  text.append(shadow);
  return conn.execute(text);
}

// Picks the end of the next range. If the 256th row above the bound has key m in links and key k
// in links_current, and k sorts before m, the answer is k; the keys from k to m are left to the
// next range, which starts at k. A table with nothing above the bound gives no row, and the other
// one decides alone.
std::string_view next_key_bound_sql() {
  static const std::string text = [] {
    const std::string key = "source_id, target_id, edge_type, valid_from";
    const std::string descending =
        "source_id DESC, target_id DESC, edge_type DESC, valid_from DESC";
    // The row value compares column by column from the left, in the same order as ORDER BY, so a
    // key with an equal source_id and a later target_id still counts as above. The limit counts
    // rows, not distinct keys: in links several versions of one interval use up several of the
    // 256.
    const std::string above = " WHERE (" + key + ") > (?1, ?2, ?3, ?4) ORDER BY " + key +
                              " LIMIT " + std::to_string(kRebuildStepRows);
    // The last of the first kRebuildStepRows keys of each table above the bound; then
    // the smaller of the two.
    auto last_of = [&](std::string_view from) {
      // The inner select takes the lowest keys in ascending order, and the outer one turns them
      // round to keep the highest. With only a, b and c left above the bound, it answers c.
      return "SELECT * FROM (SELECT " + key + " FROM " + std::string(from) + above + ") ORDER BY " +
             descending + " LIMIT 1";
    };
    // Each half is wrapped in a select of its own because SQLite accepts ORDER BY and LIMIT only
    // after the last part of a UNION ALL, where they would apply to the whole.
    return "SELECT " + key + " FROM (SELECT * FROM (" + last_of("links") +
           ") UNION ALL SELECT * FROM (" + last_of(kLinksCurrentByKey) + ")) ORDER BY " + key +
           " LIMIT 1";
  }();
  return text;
}

Result<std::optional<IntervalKey>> next_key_bound(const sql::Connection& conn,
                                                  const IntervalKey& lower) {
  auto lease = conn.cached(next_key_bound_sql());
  if (!lease) return fail(std::move(lease.error()));
  sql::Statement& stmt = **lease;
  if (auto bound = bind_key(stmt, index_of(NextKeyBoundParam::source_id), lower); !bound) {
    return fail(std::move(bound.error()));
  }
  auto row = stmt.step();
  if (!row) return fail(std::move(row.error()));
  // The union gives a row as long as either table has a key above `lower`, so no row means both
  // are exhausted. This is what ends the sequence of ranges.
  if (!*row) return std::optional<IntervalKey>();
  constexpr std::array<int, 4> kColumns = {
      index_of(NextKeyBoundColumn::source_id), index_of(NextKeyBoundColumn::target_id),
      index_of(NextKeyBoundColumn::edge_type), index_of(NextKeyBoundColumn::valid_from)};
  for (int column : kColumns) {
    // A blob sorts above every text: bound as text it would never be passed, and the
    // ranges would not end (invariant 2).
    if (stmt.column_type(column) != sql::ColumnType::Text) {
      return fail(sql::engine_other(
          "links or links_current holds an interval key that is not text; the chunked "
          "rebuild cannot range over it"));
    }
  }
  // The key is copied out into owned strings because it outlives the lease: it becomes the cursor
  // of the next step.
  return std::optional<IntervalKey>(IntervalKey{
      .source_id = stmt.column_string(kColumns[0]),
      .target_id = stmt.column_string(kColumns[1]),
      .edge_type = stmt.column_string(kColumns[2]),
      .valid_from = stmt.column_string(kColumns[3]),
  });
}

// The range condition stands in the text twice, and both are needed. Without the outer one, every
// row outside the range would be absent from the range's projection and so be deleted. All nine
// columns are compared, so a row with the right key but another weight goes too, and
// insert_missing_in_range_sql puts the right one in its place.
std::string_view delete_stale_in_range_sql() {
  static const std::string text =
      "DELETE FROM " + std::string(kLinksCurrentByKey) + " WHERE " +
      std::string(projection_filter_sql(ProjectionFilter::KeyRange)) + " AND " + "(" +
      std::string(kNineColumns) + ") NOT IN (SELECT * FROM (" +
      std::string(links_projection_sql(ProjectionFilter::KeyRange)) + "))";
  return text;
}

// EXCEPT takes out the rows that links_current already holds, which would otherwise collide on the
// primary key. It does not help with a stale row under the same key, so delete_stale_in_range_sql
// must have run before.
std::string_view insert_missing_in_range_sql() {
  static const std::string text =
      "INSERT INTO links_current " + std::string(kLinksCurrentColumns) + "SELECT * FROM (" +
      std::string(links_projection_sql(ProjectionFilter::KeyRange)) + ") EXCEPT SELECT " +
      std::string(kNineColumns) + " FROM " + std::string(kLinksCurrentByKey) + " WHERE " +
      std::string(projection_filter_sql(ProjectionFilter::KeyRange));
  return text;
}

std::string_view range_differs_sql() {
  static const std::string text = [] {
    const std::string current = "SELECT " + std::string(kNineColumns) + " FROM " +
                                std::string(kLinksCurrentByKey) + " WHERE " +
                                std::string(projection_filter_sql(ProjectionFilter::KeyRange));
    const std::string projection =
        "SELECT * FROM (" + std::string(links_projection_sql(ProjectionFilter::KeyRange)) + ")";
    // A surplus row shows only in the first difference and a missing row only in the second, so
    // both directions are asked. EXISTS needs one row to answer, and nothing is counted. The
    // bounds appear several times in the text but are bound once, by number.
    return "SELECT EXISTS (" + current + " EXCEPT " + projection + ") OR EXISTS (" + projection +
           " EXCEPT " + current + ")";
  }();
  return text;
}

namespace {

// The bounds of a key range, in the parameters every range statement shares.
Status bind_range(sql::Statement& stmt, const IntervalKey& lower, const IntervalKey& upper) {
  if (auto bound = bind_key(stmt, index_of(KeyRangeParam::lower_source_id), lower); !bound) {
    return bound;
  }
  // The upper key starts from its own first parameter instead of counting on from the lower one,
  // so the two groups of four need not adjoin.
  return bind_key(stmt, index_of(KeyRangeParam::upper_source_id), upper);
}

}  // namespace

// The bound and this comparison must see the same state of both tables, which is why
// rederive_next_range opens one read transaction around next_key_bound and this call.
Result<bool> range_differs(const sql::Connection& conn, const IntervalKey& lower,
                           const IntervalKey& upper) {
  static_assert(index_of(RangeDiffersColumn::differs) == 0);
  auto lease = conn.cached(range_differs_sql());
  if (!lease) return fail(std::move(lease.error()));
  sql::Statement& stmt = **lease;
  if (auto bound = bind_range(stmt, lower, upper); !bound) return fail(std::move(bound.error()));
  auto row = stmt.step();
  if (!row) return fail(std::move(row.error()));
  // No answer reads as a difference: the range is then re-derived, which costs only time.
  return !*row || stmt.column_type(0) != sql::ColumnType::Integer || stmt.column_int64(0) != 0;
}

Result<uint64_t> rederive_key_range(const sql::Connection& conn, const IntervalKey& lower,
                                    const IntervalKey& upper) {
  uint64_t changed = 0;
  // Deletes first, so that the inserted rows find their keys free. A range with one stale, one
  // surplus and one missing row has 2 rows deleted and 2 inserted and answers 4; a range that
  // agrees answers 0, which rederive_next_range reports as not differing.
  for (std::string_view text : {delete_stale_in_range_sql(), insert_missing_in_range_sql()}) {
    auto lease = conn.cached(text);
    if (!lease) return fail(std::move(lease.error()));
    sql::Statement& stmt = **lease;
    if (auto bound = bind_range(stmt, lower, upper); !bound) return fail(std::move(bound.error()));
    // The connection's change count speaks of the latest write only, so it is added up after each
    // run, before the next text replaces it.
    if (auto ran = stmt.run(); !ran) return fail(std::move(ran.error()));
    // links_current has no trigger of its own: every change counted is a row of it.
    changed += static_cast<uint64_t>(conn.changes());
  }
  return changed;
}

// Stops at the first text that fails, with the earlier ones already laid; the caller's transaction
// is what takes those back.
Status lay_links_current_objects(const sql::Connection& conn) {
  for (std::string_view text : ddl::kCreateLinksCurrentIndices) {
    if (auto done = conn.execute(text); !done) return done;
  }
  for (std::string_view text : {ddl::kCreateTrgLinksCurrentSync, ddl::kCreateTrgLinksSingleOpen}) {
    if (auto done = conn.execute(text); !done) return done;
  }
  return {};
}

Result<bool> links_mirror_present(const sql::Connection& conn) {
  static_assert(index_of(LinksMirrorPresentColumn::present) == 0);
  auto count = read_count(conn, kLinksMirrorPresentSql);
  if (!count) return fail(std::move(count.error()));
  return *count > 0;
}

Result<int64_t> record_deferred_import(const sql::Connection& conn, uint64_t owner) {
  static_assert(index_of(InsertDeferredImportColumn::import_id) == 0);
  if (auto laid = conn.execute(schema::kCreateDeferredImportSql); !laid) {
    return fail(std::move(laid.error()));
  }
  // The count's statement is finalised before the alter (the engine refuses to alter a
  // table a statement still reads).
  auto owned = read_count_once(conn, kDeferredImportOwnedSql);
  if (!owned) return fail(std::move(owned.error()));
  // 0 means a table laid without the column, which has to be added before the insert below can
  // name it. The rows already in it get no owner from this.
  if (*owned == 0) {
    if (auto added = conn.execute(schema::kAddDeferredImportOwnerSql); !added) {
      return fail(std::move(added.error()));
    }
  }
  auto stmt = conn.prepare(kInsertDeferredImportSql);
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto bound =
          stmt->bind_text(index_of(InsertDeferredImportParam::owner), owner_token_text(owner));
      !bound) {
    return fail(std::move(bound.error()));
  }
  // RETURNING makes the insert answer with a row, so it is stepped and not just run. SQLite
  // finishes the insert within this first step, before it hands the row out.
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  // Without the id the import could not settle or disown its row later, so this counts as a
  // failure and the caller's transaction can undo the insert.
  if (!*row || stmt->column_type(0) != sql::ColumnType::Integer) {
    return fail(sql::engine_other("the record of a deferred import answered no id"));
  }
  return stmt->column_int64(0);
}

// With rows 1 and 2 in the table, settling 1 leaves a count of 1 and the table stays; settling 2
// leaves 0 and the table is dropped. The open transaction keeps another import from adding its row
// between the count and the drop. An id that is not there deletes nothing and is no error.
Status settle_deferred_import(const sql::Connection& conn, int64_t import_id) {
  static_assert(index_of(CountDeferredImportsColumn::rows) == 0);
  {
    auto removed = conn.prepare(kDeleteDeferredImportSql);
    if (!removed) return fail(std::move(removed.error()));
    if (auto bound = removed->bind_int64(index_of(DeleteDeferredImportParam::import_id), import_id);
        !bound) {
      return bound;
    }
    if (auto ran = removed->run(); !ran) return ran;
  }
  {
    // Finalised before the drop: the engine refuses to drop a table a statement reads.
    auto left = conn.prepare(kCountDeferredImportsSql);
    if (!left) return fail(std::move(left.error()));
    auto row = left->step();
    if (!row) return fail(std::move(row.error()));
    if (*row && left->column_type(0) == sql::ColumnType::Integer && left->column_int64(0) > 0) {
      return {};  // another import of this file is still in its window
    }
  }
  return conn.execute(kDropDeferredImportSql);
}

Status disown_deferred_import(const sql::Connection& conn, int64_t import_id) {
  auto stmt = conn.prepare(kDisownDeferredImportSql);
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto bound = stmt->bind_int64(index_of(DisownDeferredImportParam::import_id), import_id);
      !bound) {
    return bound;
  }
  // The row itself stays, so count_deferred_imports still counts it and deferred_import_records
  // lists it without an owner. An unknown id changes nothing and still succeeds.
  return stmt->run();
}

Result<uint64_t> count_deferred_imports(const sql::Connection& conn) {
  // Asked first because a count that names an absent table fails to prepare, and here absence is
  // an ordinary answer.
  auto recorded = deferred_import_recorded(conn);
  if (!recorded) return fail(std::move(recorded.error()));
  if (!*recorded) return uint64_t{0};
  return read_count_once(conn, kCountDeferredImportsSql);
}

Result<bool> deferred_import_recorded(const sql::Connection& conn) {
  static_assert(index_of(DeferredImportRecordedColumn::present) == 0);
  // Reads sqlite_master, which every database has, so this statement can be leased from the cache
  // although the table it asks about comes and goes.
  auto count = read_count(conn, kDeferredImportRecordedSql);
  if (!count) return fail(std::move(count.error()));
  return *count > 0;
}

Result<std::vector<DeferredImportRecord>> deferred_import_records(const sql::Connection& conn) {
  static_assert(index_of(DeferredImportOwnedColumn::present) == 0);
  auto owned = read_count_once(conn, kDeferredImportOwnedSql);
  if (!owned) return fail(std::move(owned.error()));
  constexpr int kId = index_of(ListDeferredImportsColumn::import_id);
  constexpr int kOwner = index_of(ListDeferredImportsColumn::owner);
  std::vector<DeferredImportRecord> records;
  // Without the owner column the rows are a release's before owners: they name none.
  const bool owned_rows = *owned > 0;
  // The text has to fit the table: a select that names `owner` would fail to prepare where the
  // column is missing. The shorter list has column 0 only, so kOwner may be read only when
  // owned_rows is true.
  auto stmt = conn.prepare(owned_rows ? kListDeferredImportsSql : kListUnownedImportsSql);
  if (!stmt) return fail(std::move(stmt.error()));
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return records;
    DeferredImportRecord record{.import_id = stmt->column_int64(kId)};
    // A disowned row holds NULL here, which is not text, so its owner stays none. The token is
    // parsed into a number before the next step, so the record borrows nothing from the statement.
    if (owned_rows && stmt->column_type(kOwner) == sql::ColumnType::Text) {
      record.owner = parse_owner_token(stmt->column_text(kOwner));
    }
    records.push_back(record);
  }
}

Result<uint64_t> count_links_current(const sql::Connection& conn) {
  static_assert(index_of(CountLinksCurrentColumn::rows) == 0);
  // finish_chunked_rebuild calls this after its commit, so a link that another process writes in
  // between can already be in the count.
  return read_count(conn, kCountLinksCurrentSql);
}

}  // namespace korvane
