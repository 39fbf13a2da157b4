// Full-text rebuild, statistics jobs, the WAL checkpoint and extra-field index
// registration: the statements are named here (the index DDL is schema's).
#include "writer/maintenance_jobs.h"

#include <utility>

#include "schema/extra_index_sql.h"
#include "schema/runtime_ddl.h"
#include "sql/connection.h"
#include "sql/engine_error.h"
#include "sql/statement.h"
#include "sql/transaction.h"

namespace korvane {
namespace {

// The full-text table's own command: re-reads every row of its content table.
constexpr std::string_view kRebuildFtsSql =
    "INSERT INTO concepts_fts (concepts_fts) VALUES ('rebuild');";
constexpr std::string_view kAnalyzeSql = "ANALYZE;";
constexpr std::string_view kOptimizeSql = "PRAGMA optimize;";
constexpr std::string_view kCheckpointFullSql = "PRAGMA wal_checkpoint(FULL)";
constexpr std::string_view kCheckpointTruncateSql = "PRAGMA wal_checkpoint(TRUNCATE)";
enum class WalCheckpointColumn : int { busy = 0, log, checkpointed };

// Column `column` as an integer; 0 when it is missing or of another storage class.
int64_t integer_or_zero(const sql::Statement& stmt, WalCheckpointColumn column) {
  const int index = static_cast<int>(column);
  if (index >= stmt.column_count()) return 0;
  if (stmt.column_type(index) != sql::ColumnType::Integer) return 0;
  return stmt.column_int64(index);
}

uint64_t count_or_zero(const sql::Statement& stmt, WalCheckpointColumn column) {
  const int64_t count = integer_or_zero(stmt, column);
  return count > 0 ? static_cast<uint64_t>(count) : 0;
}

}  // namespace

Status rebuild_fts_index(const sql::Connection& conn) {
  return conn.execute(kRebuildFtsSql);
}

Status run_statistics(const sql::Connection& conn, bool optimize) {
  // The write lock first: the statistics read the tables before they write, and a read
  // that another connection's commit overtook could not take the lock afterwards (the
  // engine answers "database is locked" at once rather than wait).
  auto transaction = sql::Transaction::begin(conn, sql::Transaction::Behavior::kImmediate);
  if (!transaction) return fail(std::move(transaction.error()));
  if (auto ran = conn.execute(optimize ? kOptimizeSql : kAnalyzeSql); !ran) return ran;
  return transaction->commit();
}

Result<WalCheckpointPass> run_wal_checkpoint(const sql::Connection& conn, std::string_view pragma) {
  // Prepared for its one use: a checkpoint is rare, and its statement would otherwise
  // sit in the writer's cache holding nothing worth keeping.
  auto stmt = conn.prepare(pragma);
  if (!stmt) return fail(std::move(stmt.error()));
  auto has_row = stmt->step();
  if (!has_row) return fail(std::move(has_row.error()));
  if (!*has_row) return WalCheckpointPass{};
  using enum WalCheckpointColumn;
  return WalCheckpointPass{integer_or_zero(*stmt, busy) != 0, count_or_zero(*stmt, log),
                           count_or_zero(*stmt, checkpointed)};
}

Result<CheckpointReport> checkpoint_wal(const sql::Connection& conn) {
  auto full = run_wal_checkpoint(conn, kCheckpointFullSql);
  if (!full) return fail(std::move(full.error()));
  auto truncate = run_wal_checkpoint(conn, kCheckpointTruncateSql);
  if (!truncate) return fail(std::move(truncate.error()));
  return CheckpointReport{full->busy || truncate->busy, truncate->log_frames,
                          full->checkpointed_frames};
}

Status register_extra_index(const sql::Connection& conn, std::string_view path) {
  // The caller's pre-check ran on a reader; this one, inside the turn, is the one no
  // other registration can come between.
  auto conflict = schema::extra_index_conflict(conn, path);
  if (!conflict) return fail(std::move(conflict.error()));
  if (*conflict) return fail(sql::engine_other("register_extra_index: " + **conflict));
  return conn.execute(schema::extra_index_ddl(path));
}

}  // namespace korvane
