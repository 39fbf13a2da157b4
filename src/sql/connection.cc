// Connection: ownership of the sqlite3* handle and capture of engine failures.
#include "sql/connection.h"

#include <mutex>
#include <utility>

#include "sql/statement.h"

namespace korvane::sql {

namespace {

// SQLite's memory statistics take one process-wide mutex on every allocation, which
// serialises concurrent readers on separate connections (measured: 8 reader threads
// fell to 0.6x one thread with it, rose to 5.9x without). The store reads none of
// those statistics. The switch only takes before the engine initialises; when another
// user of the library initialised it first, the call fails and nothing changes.
void disable_memory_statistics_once() {
  static std::once_flag once;
  std::call_once(once, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

}  // namespace

Result<Connection> Connection::open(const std::string& path, Access access) {
  disable_memory_statistics_once();
  int flags = SQLITE_OPEN_NOMUTEX;  // thread-compatible: one user at a time
  flags |= access == Access::kReadOnly ? SQLITE_OPEN_READONLY
                                       : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // The engine hands back a handle even on failure, to carry the message.
    EngineError error{EngineError::Origin::kOpen, rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
    if (db) error.code = sqlite3_extended_errcode(db);
    sqlite3_close_v2(db);
    return fail(errors::Engine{std::move(error)});
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  if (db_) sqlite3_close_v2(db_);
}

Status Connection::close() {
  if (!db_) return {};
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    DbError error = engine_failure(rc);
    // The handle stays valid after a failed sqlite3_close; hand it to the deferred
    // close so that it goes away once its last statement does.
    sqlite3_close_v2(std::exchange(db_, nullptr));
    return fail(std::move(error));
  }
  db_ = nullptr;
  return {};
}

DbError Connection::engine_failure(int rc) const {
  EngineError error{EngineError::Origin::kStatement, rc, {}};
  if (db_) {
    error.code = sqlite3_extended_errcode(db_);
    error.message = sqlite3_errmsg(db_);
  } else {
    error.message = sqlite3_errstr(rc);
  }
  return errors::Engine{std::move(error)};
}

Result<Statement> Connection::prepare(std::string_view sql) const {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return fail(engine_failure(rc));
  if (stmt == nullptr) return fail(engine_other("empty SQL statement"));
  return Statement(stmt, db_);
}

Status Connection::execute(std::string_view sql) const {
  auto stmt = prepare(sql);
  if (!stmt) return fail(std::move(stmt.error()));
  return stmt->run();
}

Status Connection::execute_script(std::string_view sql) const {
  const char* cursor = sql.data();
  const char* end = sql.data() + sql.size();
  while (cursor < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, cursor, static_cast<int>(end - cursor), &raw, &tail);
    if (rc != SQLITE_OK) return fail(engine_failure(rc));
    cursor = tail;
    if (raw == nullptr) continue;  // whitespace or a comment
    Statement stmt(raw, db_);
    if (auto ran = stmt.run(); !ran) return ran;
  }
  return {};
}

DbError engine_other(std::string message) {
  return errors::Engine{EngineError{EngineError::Origin::kOther, 0, std::move(message)}};
}

}  // namespace korvane::sql
