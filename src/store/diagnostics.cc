// The diagnostic connection: its checks, its opening, and the query on it; and the
// handle's diagnostic_query.
#include "store/diagnostics.h"

#include <string>
#include <system_error>
#include <utility>

#include "database.h"
#include "sql/connection_setup.h"
#include "sql/engine_error.h"
#include "sql/statement.h"
#include "store/database_impl.h"
#include "util/enum_index.h"

namespace korvane {
namespace detail {
namespace {

constexpr std::string_view kRollbackSql = "ROLLBACK";
constexpr std::string_view kTempSchemaVersionSql = "PRAGMA temp.schema_version";
constexpr std::string_view kDatabaseListSql = "PRAGMA database_list";
// Any read of the schema table checks the file's schema cookie and reloads a stale
// schema; a statement that opens no transaction (EXPLAIN QUERY PLAN) never does, and
// would be planned against the schema of an earlier call (invariant (4)).
constexpr std::string_view kSchemaReadSql = "SELECT 1 FROM main.sqlite_schema LIMIT 0";
enum class DatabaseListColumn : int { seq = 0, name, file };

// The databases every connection has; any other row of database_list is an attachment.
constexpr std::string_view kMainSchema = "main";
constexpr std::string_view kTempSchema = "temp";

// Invariant (2) for one check: true while nothing an earlier statement left would reach
// the next one. Any failure of a check counts as "not clean".
bool rolled_back_if_open(const sql::Connection& conn) {
  if (!conn.in_transaction()) return true;
  return conn.execute(kRollbackSql).has_value();
}

bool no_temporary_objects(const sql::Connection& conn) {
  auto stmt = conn.prepare(kTempSchemaVersionSql);
  if (!stmt) return false;
  auto has_row = stmt->step();
  if (!has_row || !*has_row || stmt->column_type(0) != sql::ColumnType::Integer) return false;
  return stmt->column_int64(0) == 0;
}

bool nothing_attached(const sql::Connection& conn) {
  auto stmt = conn.prepare(kDatabaseListSql);
  if (!stmt) return false;
  for (;;) {
    auto has_row = stmt->step();
    if (!has_row) return false;
    if (!*has_row) return true;
    const std::string_view name = stmt->column_text(index_of(DatabaseListColumn::name));
    if (name != kMainSchema && name != kTempSchema) return false;
  }
}

bool reusable(const sql::Connection& conn) {
  return rolled_back_if_open(conn) && no_temporary_objects(conn) && nothing_attached(conn);
}

DbError open_failure(const std::filesystem::path& path, const DbError& error) {
  const EngineError* engine = sql::engine_error_of(error);
  return errors::DiagnosticConn{path.string(), engine ? engine->message : error.message()};
}

// A failure of the caller's statement, reported by what the guard refused when it was
// the guard (invariant (1)): the engine itself says only "not authorized".
DbError statement_failure(const sql::Connection& conn, DbError error) {
  if (auto refusal = conn.take_file_write_refusal()) return sql::engine_other(std::move(*refusal));
  return error;
}

Result<std::vector<SqlRow>> read_rows(const sql::Connection& conn, std::string_view sql,
                                      std::span<const SqlValue> params) {
  if (auto fresh = conn.execute(kSchemaReadSql); !fresh) return fail(std::move(fresh.error()));
  (void)conn.take_file_write_refusal();  // only this statement's refusal counts
  auto prepared = conn.prepare_first(sql);
  if (!prepared) return fail(statement_failure(conn, std::move(prepared.error())));
  if (!*prepared) {
    return fail(
        sql::engine_other("the SQL text holds no statement (it is empty, blank or only "
                          "comments)"));
  }
  sql::Statement& stmt = **prepared;
  if (auto bound = stmt.bind_all(params); !bound) return fail(std::move(bound.error()));
  std::vector<SqlRow> rows;
  const int columns = stmt.column_count();
  for (;;) {
    auto has_row = stmt.step();
    if (!has_row) return fail(statement_failure(conn, std::move(has_row.error())));
    if (!*has_row) break;
    SqlRow row;
    row.reserve(static_cast<size_t>(columns));
    for (int column = 0; column < columns; ++column) {
      auto value = stmt.column_value(column);
      if (!value) return fail(std::move(value.error()));
      row.push_back(std::move(*value));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

Result<std::vector<SqlRow>> run_diagnostic_query(DiagnosticsSlot& slot,
                                                 const std::filesystem::path& path,
                                                 std::optional<int32_t> cache_size,
                                                 std::string_view sql,
                                                 std::span<const SqlValue> params) {
  // Invariant (3).
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) {
    return fail(errors::DiagnosticConn{path.string(), std::string(kDiagnosticMissingFileReason)});
  }

  std::lock_guard hold(slot.mutex);
  if (slot.conn && !reusable(*slot.conn)) slot.conn.reset();  // invariant (2)
  if (!slot.conn) {
    auto opened =
        sql::open_connection(path.string(), sql::Connection::Access::kReadOnly, slot.vectors);
    if (!opened) return fail(open_failure(path, opened.error()));
    opened->refuse_file_writes();  // invariant (1)
    // A new connection goes into the slot only once it is configured.
    if (auto configured = sql::configure_connection(*opened, cache_size); !configured) {
      return fail(std::move(configured.error()));
    }
    slot.conn.emplace(std::move(*opened));
  } else if (auto configured = sql::configure_connection(*slot.conn, cache_size); !configured) {
    // An earlier statement may have changed a setting; a kept connection stays kept.
    return fail(std::move(configured.error()));
  }
  return read_rows(*slot.conn, sql, params);
}

}  // namespace detail

Result<std::vector<SqlRow>> Database::diagnostic_query(std::string_view sql,
                                                       std::span<const SqlValue> params) const {
  return detail::run_diagnostic_query(impl_->diagnostics, impl_->path, impl_->reader_cache_size,
                                      sql, params);
}

}  // namespace korvane
