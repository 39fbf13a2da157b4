// Connection: ownership of the sqlite3* handle and its statement cache.
#include "sql/connection.h"

#include <sqlite3.h>

#include <chrono>
#include <mutex>
#include <utility>

#include "sql/checkpoint_follow_up.h"
#include "sql/engine_error.h"
#include "sql/fault_injection.h"
#include "sql/file_write_guard.h"
#include "sql/shared_map_vfs.h"
#include "sql/statement.h"

namespace korvane::sql {

namespace {

// SQLite's memory statistics take one process-wide mutex on every allocation, which
// serialises concurrent readers on separate connections (bench/README.md has the
// figures). The store reads none of those statistics. The switch only takes before the engine
// initialises; when another user of the library initialised it first, the call fails and nothing
// changes.
void disable_memory_statistics_once() {
  // Concurrent first callers block here until the configuration call has returned, so no thread
  // goes on to open a handle while the library is still being configured.
  static std::once_flag once;
  std::call_once(once, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

}  // namespace

Result<Connection> Connection::open(const std::string& path, Access access, FileLayer layer) {
  disable_memory_statistics_once();
  int flags = SQLITE_OPEN_NOMUTEX;  // thread-compatible: one user at a time
  flags |= access == Access::kReadOnly ? SQLITE_OPEN_READONLY
                                       : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  sqlite3* db = nullptr;
  // After the configuration above: naming the layer initialises the engine.
  const char* vfs = layer == FileLayer::kSharedMap ? shared_map_vfs() : nullptr;
  // A null `vfs` selects the engine's default file layer, which covers both kEngine and a
  // shared-map layer that gave no name.
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, vfs);
  if (rc != SQLITE_OK) {
    // The engine hands back a handle even on failure, to carry the message.
    DbError error = opening_failure(engine_failure(db, rc, EngineError::Origin::kOpen), path);
    // The error is built before this close, because the message belongs to the handle and goes
    // with it.
    sqlite3_close_v2(db);
    return fail(std::move(error));
  }
  // From here on calls report the detailed code, for example 517 (SQLITE_BUSY_SNAPSHOT) where the
  // primary code would be 5 (SQLITE_BUSY).
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Connection::Connection() = default;

Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_unique<StatementCache>()) {}

// Taking the handle by exchange leaves `other` with a null one, so its destructor cannot close the
// handle this connection now owns.
Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      cache_(std::move(other.cache_)),
      write_guard_(std::move(other.write_guard_)),
      follow_up_(std::move(other.follow_up_)),
      turn_stamps_(std::move(other.turn_stamps_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  // Moving onto itself must do nothing: release() would close the very handle that is about to be
  // taken over.
  if (this != &other) {
    release();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
    write_guard_ = std::move(other.write_guard_);
    follow_up_ = std::move(other.follow_up_);
    turn_stamps_ = std::move(other.turn_stamps_);
  }
  return *this;
}

Connection::~Connection() {
  release();
}

// The order matters: cached statements are finalized first, then the hooks are uninstalled while
// the handle is still open, and the handle goes last. Each step leaves null behind, so a repeated
// call does nothing.
void Connection::release() {
  cache_.reset();  // invariant (2)
  drop_write_guard();
  drop_follow_up();
  drop_turn_stamps();
  if (db_) sqlite3_close_v2(std::exchange(db_, nullptr));
}

void Connection::drop_follow_up() {
  if (!follow_up_) return;
  // The engine holds the object's address, so it is uninstalled before the reset below frees it.
  if (db_) CheckpointFollowUp::uninstall(db_);
  follow_up_.reset();
}

void Connection::drop_turn_stamps() {
  if (!turn_stamps_) return;
  if (db_) TurnStamps::uninstall(db_);
  turn_stamps_.reset();
}

Result<bool> Connection::step_stamped(Statement& stmt, const TurnStampSource& source) const {
  if (!turn_stamps_) {
    return fail(engine_other("korvane_turn_stamp() is not registered on this connection"));
  }
  // The source is set up before the statement steps. The step then runs as an argument of
  // end_step(), so it has finished by the time end_step() turns its outcome into the result.
  turn_stamps_->begin_step(db_, source);
  return turn_stamps_->end_step(db_, stmt.step());
}

void Connection::follow_checkpoints(int pages, BacklogCopier copier) {
  // A repeated call replaces the earlier follow-up. The old one goes before the new one is
  // installed, since uninstalling names only the handle, not the object to remove.
  drop_follow_up();
  follow_up_ = std::make_unique<CheckpointFollowUp>(pages, main_file_path(), copier);
  follow_up_->install(db_);
}

std::optional<int> Connection::checkpoint_pages() const {
  if (!follow_up_) return std::nullopt;
  return follow_up_->pages();
}

bool Connection::checkpoint_behind() const {
  return follow_up_ && follow_up_->behind();
}

Status Connection::await_wal_room(std::chrono::milliseconds wait) const {
  if (!follow_up_ || !db_) return {};
  // The relative wait becomes a fixed deadline here, so time spent inside the call counts against
  // it; a wait of 0 gives a deadline that has already come.
  return follow_up_->await_wal_room(db_, std::chrono::steady_clock::now() + wait);
}

Status Connection::TEST_await_wal_room(std::chrono::milliseconds wait) const {
  return await_wal_room(wait);
}

Status Connection::TEST_copy_backlog() const {
  if (!follow_up_ || !follow_up_->behind() || !db_) return {};
  return follow_up_->TEST_copy_backlog(*this);
}

void Connection::drop_write_guard() {
  if (!write_guard_) return;
  write_guard_->uninstall();
  write_guard_.reset();
}

Status Connection::close() {
  // Closing a closed or moved-from connection succeeds.
  if (!db_) return {};
  cache_.reset();  // invariant (2)
  drop_write_guard();
  drop_follow_up();
  // A forced failure still releases the handle, and the error is built without it, since the code
  // did not come from the engine.
  if (std::optional<int> rc = internal::forced_result(FaultSite::Close, db_)) {
    sqlite3_close_v2(std::exchange(db_, nullptr));  // still released, as below
    return fail(engine_failure(nullptr, *rc));
  }
  // The plain close is used because it refuses with SQLITE_BUSY while a statement is alive;
  // sqlite3_close_v2 would report success and hide the leftover statement.
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    DbError error = engine_failure(db_, rc);
    // The handle stays valid after a failed sqlite3_close; hand it to the deferred
    // close so that it goes away once its last statement does.
    sqlite3_close_v2(std::exchange(db_, nullptr));
    return fail(std::move(error));
  }
  db_ = nullptr;
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) const {
  return Statement::prepare_on(db_, sql);
}

// Compiles from `cursor` until the engine yields a statement. For "SELECT 1; SELECT 2" the first
// call leaves `cursor` just past the semicolon, the second moves it to `end`, and a third returns
// none without asking the engine.
Result<std::optional<Statement>> Connection::prepare_next(const char*& cursor,
                                                          const char* end) const {
  while (cursor < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const int rc =
        Statement::prepare_raced(db_, cursor, static_cast<int>(end - cursor), &raw, &tail);
    if (rc != SQLITE_OK) return fail(engine_failure(db_, rc));
    // The engine stops at a NUL byte: nothing after it is read either.
    const bool stalled = tail == nullptr || tail <= cursor;
    // Jumping to `end` when the tail did not advance keeps the loop from compiling the same
    // position forever.
    cursor = stalled ? end : tail;
    // A successful compile with no statement means the text held only blanks or comments, so the
    // loop goes on from the new cursor.
    if (raw != nullptr) {
      Statement prepared(raw, db_);
      if (std::optional<int> code = internal::forced_result(FaultSite::Prepare, db_, raw)) {
        return fail(engine_failure(nullptr, *code));  // `prepared` is finalized
      }
      return std::optional<Statement>(std::move(prepared));
    }
  }
  return std::optional<Statement>();
}

Result<std::optional<Statement>> Connection::prepare_first(std::string_view sql) const {
  const char* cursor = sql.data();
  return prepare_next(cursor, sql.data() + sql.size());
}

Result<CachedStatement> Connection::cached(std::string_view sql) const {
  // The cache is null once the connection was closed or moved from, so this becomes an error
  // rather than a null dereference.
  if (!cache_) return fail(engine_other("a statement was asked of a closed connection"));
  return cache_->acquire(*this, sql);
}

Result<CachedStatement> Connection::cached_built(std::string_view key,
                                                 FunctionRef<std::string()> build) const {
  if (!cache_) return fail(engine_other("a statement was asked of a closed connection"));
  return cache_->acquire_built(*this, key, build);
}

Result<int64_t> Connection::schema_answer(std::string_view name,
                                          FunctionRef<Result<int64_t>()> read) const {
  auto lease = cached("PRAGMA schema_version");
  if (!lease) return fail(std::move(lease.error()));
  auto row = (*lease)->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return fail(engine_other("PRAGMA schema_version returned no row"));
  const int64_t version = (*lease)->column_int64(0);
  // An answer counts only for the version it was read at: one remembered at version 7 is no hit at
  // version 8, so `read` runs again and its answer is stored under 8.
  if (auto known = cache_->schema_answer(name, version)) return *known;
  auto answer = read();
  // A failure is not remembered, so the next call reads again.
  if (!answer) return answer;
  cache_->remember_schema_answer(name, version, *answer);
  return answer;
}

void Connection::clear_statement_cache() const {
  if (cache_) cache_->clear();
}

StatementCache::Stats Connection::statement_cache_stats() const {
  return cache_ ? cache_->stats() : StatementCache::Stats{};
}

Status Connection::execute(std::string_view sql) const {
  auto stmt = prepare(sql);
  if (!stmt) return fail(std::move(stmt.error()));
  return stmt->run();
}

// Each statement is compiled only after the one before it has run, so "CREATE TABLE t(x); INSERT
// INTO t VALUES(1)" works. No transaction is opened here: unless the caller or the script holds
// one, statements before a failure stay committed.
Status Connection::execute_script(std::string_view sql) const {
  const char* cursor = sql.data();
  const char* end = sql.data() + sql.size();
  for (;;) {
    auto stmt = prepare_next(cursor, end);
    if (!stmt) return fail(std::move(stmt.error()));
    if (!*stmt) return {};
    if (auto ran = (*stmt)->run(); !ran) return ran;
  }
}

// Requires an open connection. Rows changed by triggers or foreign key actions are not counted.
int64_t Connection::changes() const {
  return sqlite3_changes64(db_);
}

bool Connection::in_transaction() const {
  // Autocommit is off, and so reads 0, exactly while a transaction is open.
  return db_ != nullptr && sqlite3_get_autocommit(db_) == 0;
}

bool Connection::holds_write_lock() const {
  // Only "main" is asked about, so a write to a temporary or attached database alone does not
  // count.
  return db_ != nullptr && sqlite3_txn_state(db_, "main") == SQLITE_TXN_WRITE;
}

std::string Connection::main_file_path() const {
  const char* path = db_ ? sqlite3_db_filename(db_, "main") : nullptr;
  // The engine owns the name it returns, so the caller gets a copy that outlives the handle.
  return path ? std::string(path) : std::string();
}

void Connection::refuse_file_writes() {
  // A second call keeps the guard already in place, along with any refusal it has yet to report.
  if (db_ && !write_guard_) write_guard_ = FileWriteGuard::install(db_);
}

std::optional<std::string> Connection::take_file_write_refusal() const {
  return write_guard_ ? write_guard_->take_refusal() : std::nullopt;
}

}  // namespace korvane::sql
