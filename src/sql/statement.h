// Statement: the sole owner of one sqlite3_stmt*, and Value, a bindable SQL value.
//
// Only this wrapper calls sqlite3_bind_*, sqlite3_step, sqlite3_column_* and
// sqlite3_reset, which keeps three rules in one place:
//  (1) text is read by byte length, never as a C string, so ids may hold NUL;
//  (2) a value bound past the statement's last parameter is an error (Engine,
//      SQLITE_RANGE), as the engine has it; only bind_all_dropping_surplus drops such
//      values, for the lineage-aware statements that are handed more lineage values
//      than an unforked or trunk lineage uses;
//  (3) reset() clears the bindings too, so a reused statement never sees stale ones.
//      Only rewind() keeps them, for a caller that runs the statement again at once
//      and binds anew what changed; a cached lease still resets when it ends.
//  (4) A compile that another connection's schema change overtook is compiled again,
//      by prepare and by a step that has produced no row yet, up to
//      kSchemaRaceAttempts times in all, before SQLITE_SCHEMA is reported. The engine
//      re-reads the schema in separate read transactions while it compiles a
//      statement that reaches a full-text table (the table's module reads its own
//      configuration through statements of its own), and a change committed between
//      two of those reads fails the compile with SQLITE_SCHEMA ("no such table: ...",
//      "vtable constructor failed: ..."). The engine retries such a compile once in a
//      prepare and not at all in a step, so every schema change of another process
//      (an archive session's marker, an index a rebuild lays again) could fail a write
//      of this one. Nothing ran: the statement fails at its start, and a statement
//      that fails rolls its own changes back, so compiling and running it again is the
//      write the caller asked for.
//
// Threading: confined, with its Connection, to one thread at a time. A Statement must
// not outlive its Connection.
// Failure: engine failures are captured by engine_failure() (engine_error.h) inside
// the call that failed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.h"
#include "sql/sql_value.h"

struct sqlite3;
struct sqlite3_stmt;

namespace korvane::sql {

class Connection;

// The storage class of a column's value; the numbers are the engine's own.
enum class ColumnType : uint8_t { Integer = 1, Float = 2, Text = 3, Blob = 4, Null = 5 };

// The face's SQL value (maintenance_values.h): what the statement families bind and
// what a diagnostic query binds and reads back are one type.
using Null = SqlNull;
using Blob = SqlBlob;
using Value = SqlValue;

// Invariant (4): attempts at one prepare, or at one step before a row, while each
// reports SQLITE_SCHEMA. A change needs another connection's commit inside a compile's
// few microseconds to overtake it, so this many in a row do not happen unless the
// schema changes without pause.
inline constexpr int kSchemaRaceAttempts = 32;

class Statement {
 public:
  Statement() = default;
  // Prepares `sql` on `db`, as Connection::prepare does (which calls this). Besides
  // Connection, only for a handle this folder borrows inside a call the engine makes
  // into it (a virtual table of ours reading its own connection); such a statement
  // ends before that call returns.
  [[nodiscard]] static Result<Statement> prepare_on(sqlite3* db, std::string_view sql);

  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Placeholder numbers start at 1. Failure: Engine (SQLITE_RANGE for a number outside
  // 1..parameter_count(), rule 2).
  [[nodiscard]] Status bind(int index, const Value& value);
  [[nodiscard]] Status bind_text(int index, std::string_view text);
  [[nodiscard]] Status bind_int64(int index, int64_t value);
  [[nodiscard]] Status bind_double(int index, double value);
  [[nodiscard]] Status bind_null(int index);
  [[nodiscard]] Status bind_blob(int index, std::span<const uint8_t> bytes);
  // As bind_blob without the engine's own copy, for large values bound for one run:
  // `bytes` must stay alive and unchanged until the statement is reset (rule 3 clears
  // the binding; a cached lease resets when it ends).
  [[nodiscard]] Status bind_blob_borrowed(int index, std::span<const uint8_t> bytes);
  // Binds values[i] to placeholder first + i. Failure: Engine, as bind().
  [[nodiscard]] Status bind_all(std::span<const Value> values, int first = 1);
  // The same, except that values whose placeholder lies past parameter_count() are
  // dropped instead of refused (rule 2). Only for a statement whose text may stop
  // short of the values its caller hands every lineage kind.
  [[nodiscard]] Status bind_all_dropping_surplus(std::span<const Value> values, int first);
  int parameter_count() const;

  // Advances one row: true when a row is available, false when done. Failure: Engine
  // carrying the extended code and message of the failed step.
  [[nodiscard]] Result<bool> step();
  // Steps to the end, discarding rows.
  [[nodiscard]] Status run();

  // Rewinds and clears bindings (rule 3). Never fails: an error of the last step was
  // already reported by step().
  void reset();
  // Rewinds and keeps the bindings (rule 3), for one user that runs the statement again
  // over values it rebinds in part. Never fails, as reset().
  void rewind();

  // The engine's virtual-machine steps this statement has run since it was prepared: a
  // measure of its work that neither a plan's text nor the clock enters, so tests can
  // hold two reads to the same cost.
  int64_t vm_steps() const;

  int column_count() const;
  ColumnType column_type(int column) const;
  bool column_is_null(int column) const { return column_type(column) == ColumnType::Null; }
  int64_t column_int64(int column) const;
  double column_double(int column) const;
  // Valid until the next step(), reset() or destruction (rule 1).
  std::string_view column_text(int column) const;
  std::string column_string(int column) const { return std::string(column_text(column)); }
  std::optional<std::string> column_optional_string(int column) const;
  std::span<const uint8_t> column_blob(int column) const;
  // The column's value in its own storage class, copied (rule 1 for text).
  // Failure: Engine (SQLITE_NOMEM) when the engine could not produce a text or blob.
  [[nodiscard]] Result<Value> column_value(int column) const;
  std::string_view column_name(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  [[nodiscard]] Status check_bind(int rc);
  // sqlite3_prepare_v2 under invariant (4): the engine's result code.
  static int prepare_raced(sqlite3* db, const char* sql, int bytes, sqlite3_stmt** stmt,
                           const char** tail);

  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;     // borrowed from the owning Connection, for error capture
  bool yielded_row_ = false;  // since the last reset or end: a step answered a row
};

}  // namespace korvane::sql
