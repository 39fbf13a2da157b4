// The migration runner's statements.
#include "schema/migration_sql.h"

#include <utility>

#include "sql/connection.h"
#include "sql/statement.h"
#include "util/enum_index.h"

namespace korvane::schema {
namespace {

// Column `column` of the first row as an integer; 0 without a row.
Result<int64_t> first_integer(const sql::Connection& conn, std::string_view text, int column) {
  // The statement belongs to this call and is finalized on return, so the integer is copied out
  // while its row is still current. Both callers expect one row and no second step is made.
  auto stmt = conn.prepare(text);
  if (!stmt) return fail(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  // A missing row is an answer of 0, not an error. For the version this reads the same as a file
  // that was never stamped.
  return *row ? stmt->column_int64(column) : 0;
}

}  // namespace

Result<int64_t> read_user_version(const sql::Connection& conn) {
  return first_integer(conn, kReadUserVersionSql, index_of(UserVersionColumn::user_version));
}

std::string write_user_version_sql(uint32_t version) {
  return "PRAGMA user_version = " + std::to_string(version);
}

Status write_user_version(const sql::Connection& conn, uint32_t version) {
  // SQLite keeps user_version in the database header, so the write is transactional: run inside a
  // rung's transaction, it is undone by the same rollback as the DDL.
  return conn.execute(write_user_version_sql(version));
}

Status set_foreign_keys(const sql::Connection& conn, bool enforced) {
  return conn.execute(enforced ? kForeignKeysOnSql : kForeignKeysOffSql);
}

Result<std::optional<ForeignKeyViolation>> first_foreign_key_violation(
    const sql::Connection& conn) {
  auto stmt = conn.prepare(kForeignKeyCheckSql);
  if (!stmt) return fail(std::move(stmt.error()));
  // One step is enough, since a single violation already fails the rung.
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::optional<ForeignKeyViolation>();
  constexpr int kTable = index_of(ForeignKeyCheckColumn::table);
  ForeignKeyViolation violation;
  // The outer optional says whether there is a violation, the inner one whether its table could be
  // read. A non-text column leaves `table` empty and still counts as a violation.
  if (stmt->column_type(kTable) == sql::ColumnType::Text)
    violation.table = stmt->column_string(kTable);
  return std::optional<ForeignKeyViolation>(std::move(violation));
}

Result<int64_t> count_user_objects(const sql::Connection& conn) {
  return first_integer(conn, kCountUserObjectsSql, index_of(CountUserObjectsColumn::objects));
}

Result<std::vector<SchemaObject>> read_schema_objects(const sql::Connection& conn) {
  auto stmt = conn.prepare(kSchemaObjectsSql);
  if (!stmt) return fail(std::move(stmt.error()));
  std::vector<SchemaObject> objects;
  for (;;) {
    auto row = stmt->step();
    // A failure midway drops the rows gathered so far, so a caller never works from a partial
    // inventory.
    if (!row) return fail(std::move(row.error()));
    if (!*row) return objects;
    objects.push_back(SchemaObject{stmt->column_string(index_of(SchemaObjectColumn::type)),
                                   stmt->column_string(index_of(SchemaObjectColumn::name)),
                                   stmt->column_string(index_of(SchemaObjectColumn::sql))});
  }
}

Result<std::vector<TableColumn>> read_table_columns(const sql::Connection& conn,
                                                    std::string_view table) {
  auto stmt = conn.prepare(kTableColumnsSql);
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto bound = stmt->bind_text(index_of(TableColumnsParam::table), table); !bound) {
    return fail(std::move(bound.error()));
  }
  std::vector<TableColumn> columns;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return columns;
    // SQLite reports pk as the column's 1-based place in the primary key and 0 outside it, so for
    // a two-column key the values 1 and 2 both become true.
    columns.push_back(TableColumn{stmt->column_string(index_of(TableColumnsColumn::name)),
                                  stmt->column_string(index_of(TableColumnsColumn::type)),
                                  stmt->column_int64(index_of(TableColumnsColumn::pk)) != 0,
                                  stmt->column_int64(index_of(TableColumnsColumn::not_null)) != 0});
  }
}

}  // namespace korvane::schema
