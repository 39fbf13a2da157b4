// Statement: binding, stepping and reading columns of one prepared statement.
#include "sql/statement.h"

#include <sqlite3.h>

#include <utility>

#include "sql/connection.h"
#include "sql/engine_error.h"
#include "sql/fault_injection.h"

namespace korvane::sql {

// Wraps one prepared engine statement: SQL is compiled, values are bound, rows are stepped through
// and columns read from the current row. A Statement owns its handle and finalizes it on
// destruction or when another is moved in. Engine result codes come back as a Status or Result
// holding the error, built from the connection handle kept beside the statement. Preparing and
// stepping both retry a bounded number of times when the schema changed underneath; stepping does
// so only before the first row. After a run, reset or rewind makes the statement ready for the
// next one.
static_assert(static_cast<int>(ColumnType::Integer) == SQLITE_INTEGER &&
              static_cast<int>(ColumnType::Float) == SQLITE_FLOAT &&
              static_cast<int>(ColumnType::Text) == SQLITE_TEXT &&
              static_cast<int>(ColumnType::Blob) == SQLITE_BLOB &&
              static_cast<int>(ColumnType::Null) == SQLITE_NULL);

namespace {

// The low byte of a result code is its primary code, so an extended form matches as well: 17 | (1
// << 8) = 273, and 273 & 0xff is 17, SQLITE_SCHEMA.
bool schema_raced(int rc) {
  return (rc & 0xff) == SQLITE_SCHEMA;
}

}  // namespace

int Statement::prepare_raced(sqlite3* db, const char* sql, int bytes, sqlite3_stmt** stmt,
                             const char** tail) {
  // Starting from SQLITE_SCHEMA lets the loop condition admit the first attempt; afterwards any
  // other code, success included, ends it. If every attempt races, the caller gets SQLITE_SCHEMA
  // itself.
  int rc = SQLITE_SCHEMA;
  for (int attempt = 0; attempt < kSchemaRaceAttempts && schema_raced(rc); ++attempt) {
    *stmt = nullptr;
    rc = sqlite3_prepare_v2(db, sql, bytes, stmt, tail);
  }
  return rc;
}

Result<Statement> Statement::prepare_on(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = prepare_raced(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return fail(engine_failure(db, rc));
  // The engine reports success with a null statement for text that holds only whitespace or
  // comments, so this needs its own error.
  if (stmt == nullptr) return fail(engine_other("empty SQL statement"));
  // Ownership is taken before the forced-fault test, so that an early return from there does not
  // leak the handle.
  Statement prepared(stmt, db);
  if (std::optional<int> code = internal::forced_result(FaultSite::Prepare, db, stmt)) {
    return fail(engine_failure(nullptr, *code));  // `prepared` is finalized
  }
  return prepared;
}

// The source is left with null handles; finalizing null does nothing, so only one of the two
// objects releases the statement.
Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      db_(std::exchange(other.db_, nullptr)),
      yielded_row_(std::exchange(other.yielded_row_, false)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  // Without this test a self-move would finalize the very statement the object goes on holding.
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
    yielded_row_ = std::exchange(other.yielded_row_, false);
  }
  return *this;
}

Statement::~Statement() {
  sqlite3_finalize(stmt_);
}

int Statement::parameter_count() const {
  return sqlite3_bind_parameter_count(stmt_);
}

Status Statement::check_bind(int rc) {
  if (rc == SQLITE_OK) return {};
  return fail(engine_failure(db_, rc));
}

Status Statement::bind_text(int index, std::string_view text) {
  // An empty view may carry no pointer, and the engine binds a null pointer as NULL:
  // the empty text must stay a text.
  const char* bytes = text.data() != nullptr ? text.data() : "";
  // SQLITE_TRANSIENT makes the engine copy the bytes before returning, so the view need not
  // outlive this call. The explicit length keeps embedded NULs.
  return check_bind(
      sqlite3_bind_text64(stmt_, index, bytes, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Statement::bind_int64(int index, int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Status Statement::bind_double(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_, index, value));
}

Status Statement::bind_null(int index) {
  return check_bind(sqlite3_bind_null(stmt_, index));
}

Status Statement::bind_blob(int index, std::span<const uint8_t> bytes) {
  // A zero-length blob must still bind as a blob, not as NULL.
  static constexpr uint8_t kEmpty = 0;
  const void* data = bytes.empty() ? &kEmpty : bytes.data();
  return check_bind(sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT));
}

// Binds without a copy: the caller must keep the bytes alive and unchanged until the parameter is
// bound again or cleared, or the statement is finalized. A rewind keeps the binding, so it does
// not end that duty. kEmpty is static for the same reason.
Status Statement::bind_blob_borrowed(int index, std::span<const uint8_t> bytes) {
  static constexpr uint8_t kEmpty = 0;
  const void* data = bytes.empty() ? &kEmpty : bytes.data();
  return check_bind(sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_STATIC));
}

Status Statement::bind(int index, const Value& value) {
  // One overload per alternative of Value, so adding an alternative that converts to none of them
  // fails to compile.
  struct Binder {
    Statement& stmt;
    int index;
    Status operator()(Null) { return stmt.bind_null(index); }
    Status operator()(int64_t v) { return stmt.bind_int64(index, v); }
    Status operator()(double v) { return stmt.bind_double(index, v); }
    Status operator()(const std::string& v) { return stmt.bind_text(index, v); }
    Status operator()(const Blob& v) { return stmt.bind_blob(index, v); }
  };
  return std::visit(Binder{*this, index}, value);
}

// Parameters are numbered from 1; with `first` 3, two values go to parameters 3 and 4. The first
// failure stops the loop and leaves the earlier bindings in place.
Status Statement::bind_all(std::span<const Value> values, int first) {
  for (size_t i = 0; i < values.size(); ++i) {
    if (auto bound = bind(first + static_cast<int>(i), values[i]); !bound) return bound;
  }
  return {};
}

Status Statement::bind_all_dropping_surplus(std::span<const Value> values, int first) {
  const int last = parameter_count();
  // Values past the last parameter are skipped instead of failing as out of range: with `first` 2
  // and 3 parameters, three values bind to 2 and 3 and the third is dropped.
  for (size_t i = 0; i < values.size() && first + static_cast<int>(i) <= last; ++i) {
    if (auto bound = bind(first + static_cast<int>(i), values[i]); !bound) return bound;
  }
  return {};
}

Result<bool> Statement::step() {
  if (std::optional<int> forced = internal::forced_result(FaultSite::Step, db_, stmt_)) {
    sqlite3_reset(stmt_);  // as after a real failure: the statement starts over
    return fail(engine_failure(nullptr, *forced));
  }
  // This call counts as the first attempt, which is why the retry loop starts at 1.
  int rc = sqlite3_step(stmt_);
  // Invariant (4); a statement that has answered rows is never started over. The
  // reset keeps the bindings.
  for (int attempt = 1; attempt < kSchemaRaceAttempts && schema_raced(rc) && !yielded_row_;
       ++attempt) {
    sqlite3_reset(stmt_);
    rc = sqlite3_step(stmt_);
  }
  if (rc == SQLITE_ROW) {
    // From here a schema change is reported, not retried, since starting over would hand out the
    // same rows again.
    yielded_row_ = true;
    return true;
  }
  yielded_row_ = false;
  if (rc == SQLITE_DONE) return false;
  // Capture before reset: resetting would not change the handle's error, but keep
  // the capture next to the failing call anyway (one rule, no exceptions).
  DbError error = engine_failure(db_, rc);
  sqlite3_reset(stmt_);
  return fail(std::move(error));
}

// Steps to the end and discards any rows, for statements run for their effect.
Status Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return {};
  }
}

void Statement::reset() {
  yielded_row_ = false;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

// Unlike reset(), keeps the bindings, so the same values can be run again.
void Statement::rewind() {
  yielded_row_ = false;
  sqlite3_reset(stmt_);
}

// The final 0 leaves the engine's counter running, so the figure accumulates over the statement's
// runs.
int64_t Statement::vm_steps() const {
  return sqlite3_stmt_status(stmt_, SQLITE_STMTSTATUS_VM_STEP, 0);
}

int Statement::column_count() const {
  return sqlite3_column_count(stmt_);
}
ColumnType Statement::column_type(int column) const {
  // The cast relies on the static_assert above, which ties each enumerator to the engine's code.
  return static_cast<ColumnType>(sqlite3_column_type(stmt_, column));
}
int64_t Statement::column_int64(int column) const {
  return sqlite3_column_int64(stmt_, column);
}
double Statement::column_double(int column) const {
  return sqlite3_column_double(stmt_, column);
}

// The view points into engine memory and lasts only until the next step, reset or finalize, or a
// type conversion of the same column.
std::string_view Statement::column_text(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  int bytes = sqlite3_column_bytes(stmt_, column);  // after the text call: rule (1)
  if (text == nullptr) return {};
  return {text, static_cast<size_t>(bytes)};
}

std::optional<std::string> Statement::column_optional_string(int column) const {
  // Tested first because column_text gives an empty view for NULL too, which would make it look
  // like an empty text.
  if (column_is_null(column)) return std::nullopt;
  return column_string(column);
}

std::span<const uint8_t> Statement::column_blob(int column) const {
  const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, column));
  int bytes = sqlite3_column_bytes(stmt_, column);
  if (data == nullptr) return {};
  return {data, static_cast<size_t>(bytes)};
}

Result<Value> Statement::column_value(int column) const {
  switch (column_type(column)) {
    case ColumnType::Null:
      return Value(Null{});
    case ColumnType::Integer:
      return Value(column_int64(column));
    case ColumnType::Float:
      return Value(column_double(column));
    case ColumnType::Text:
    case ColumnType::Blob:
      break;
  }
  // The type is read before the value is fetched, since a conversion by the engine can leave the
  // reported type undefined.
  const bool text = column_type(column) == ColumnType::Text;
  const void* data = text ? static_cast<const void*>(sqlite3_column_text(stmt_, column))
                          : sqlite3_column_blob(stmt_, column);
  const auto bytes = static_cast<size_t>(sqlite3_column_bytes(stmt_, column));
  // A null pointer is an empty value, unless the engine ran out of memory making it.
  if (data == nullptr && sqlite3_errcode(db_) == SQLITE_NOMEM) {
    return fail(engine_failure(db_, SQLITE_NOMEM));
  }
  if (data == nullptr) return text ? Value(std::string()) : Value(Blob());
  const auto* first = static_cast<const uint8_t*>(data);
  if (text) return Value(std::string(reinterpret_cast<const char*>(first), bytes));
  // Text and blobs are copied out by length, so the Value outlives the row and keeps any NUL
  // bytes.
  return Value(Blob(first, first + bytes));
}

std::string_view Statement::column_name(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return name ? std::string_view(name) : std::string_view();
}

}  // namespace korvane::sql
