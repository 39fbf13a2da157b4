// Connection: the sole owner of one sqlite3* handle.
//
// Every connection the store opens is made by open_connection() (connection_setup.h),
// which turns on extended result codes and is the one place where our own SQL
// functions get registered. Engine failures are copied into a DbError by
// engine_failure() right after the failing call, before anything else runs on the
// handle (a later statement would overwrite the engine's code and message).
//
// Threading: thread-compatible. Connections are opened without the engine's own
// mutex (SQLITE_OPEN_NOMUTEX), so one thread at a time may use a connection and the
// statements prepared on it; the owner (writer thread, a checked-out pool member)
// guarantees that.
#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>

#include "error.h"

namespace korvane::sql {

class Statement;

class Connection {
 public:
  enum class Access : uint8_t {
    kReadWriteCreate,  // the store's own connections
    kReadOnly,         // diagnostics and the archive-file blob reader
  };

  // Opens the file. Failure: Engine (origin kOpen) with the engine's code and message.
  [[nodiscard]] static Result<Connection> open(const std::string& path, Access access);

  Connection() = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();  // closes; never fails (sqlite3_close_v2 defers while statements live)

  [[nodiscard]] bool is_open() const { return db_ != nullptr; }
  sqlite3* raw() const { return db_; }

  // Prepares one statement. Trailing text after the first statement is ignored.
  [[nodiscard]] Result<Statement> prepare(std::string_view sql) const;

  // Runs every statement of `sql` in order, discarding rows; stops at the first failure.
  [[nodiscard]] Status execute_script(std::string_view sql) const;

  // Runs one statement, discarding its rows.
  [[nodiscard]] Status execute(std::string_view sql) const;

  // Rows changed by the most recent INSERT, UPDATE or DELETE on this connection.
  int64_t changes() const { return sqlite3_changes64(db_); }

  // The engine's current error on this handle as a DbError. Requires: called right
  // after the call that returned `rc`.
  [[nodiscard]] DbError engine_failure(int rc) const;

  // Explicit close, reporting a failure (for example a statement still alive).
  [[nodiscard]] Status close();

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// An Engine error of origin kOther carrying `message`: failures of ours around the
// engine that have no engine code.
DbError engine_other(std::string message);

}  // namespace korvane::sql
