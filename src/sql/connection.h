// Connection: the sole owner of one sqlite3* handle and of the statement cache on it.
//
// Every connection the store opens is made by open_connection() (connection_setup.h),
// which turns on extended result codes and is the one place where our own SQL
// functions get registered. Engine failures are copied into a DbError by
// engine_failure() (engine_error.h) right after the failing call, before anything
// else runs on the handle (a later statement would overwrite the engine's code and
// message).
//
// Invariants:
//  (1) The handle never leaves src/sql/: what other folders need of it has a typed
//      method here.
//  (2) The statement cache goes before the handle: closing, moving onto and
//      destroying a connection finalize the cached statements first, so the handle
//      closes at once rather than waiting for them.
//
// Threading: thread-compatible. Connections are opened without the engine's own
// mutex (SQLITE_OPEN_NOMUTEX), so one thread at a time may use a connection, its
// cache and the statements prepared on it; the owner (writer thread, a checked-out
// pool member) guarantees that.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "sql/checkpoint_follow_up.h"
#include "sql/engine_error.h"
#include "sql/statement_cache.h"
#include "sql/turn_stamp.h"

struct sqlite3;

namespace korvane::sql {

class FileWriteGuard;
class Statement;
class VectorCache;

class Connection {
 public:
  enum class Access : uint8_t {
    kReadWriteCreate,  // the store's own connections
    kReadOnly,         // diagnostics and the archive-file blob reader
  };

  enum class FileLayer : uint8_t {
    kEngine,     // the engine's own VFS
    kSharedMap,  // the shared maps of the file and its WAL (shared_map_vfs.h); the
                 // engine's own VFS when that layer could not be registered
  };

  // Opens the file. Failure: Engine (origin kOpen) with the engine's code and message,
  // naming `path`.
  [[nodiscard]] static Result<Connection> open(const std::string& path, Access access,
                                               FileLayer layer = FileLayer::kEngine);

  Connection();  // closed; out of line, where the guard's type is complete
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();  // closes; never fails (sqlite3_close_v2 defers while statements live)

  [[nodiscard]] bool is_open() const { return db_ != nullptr; }

  // Prepares one statement of its own, finalized with it. Trailing text after the
  // first statement is ignored. Failure: Engine.
  [[nodiscard]] Result<Statement> prepare(std::string_view sql) const;

  // The first statement of `sql`, skipping what holds none (blanks, comments, a lone
  // ";"); none when the whole text holds no statement. Trailing text is ignored. A
  // compile overtaken by a schema change is compiled again (statement.h, invariant 4).
  // Failure: Engine.
  [[nodiscard]] Result<std::optional<Statement>> prepare_first(std::string_view sql) const;

  // A lease of this connection's cached statement for `sql` (statement_cache.h),
  // prepared on first use. For every text that runs more than once; the lease must
  // end before the connection does. Failure: Engine, as prepare (a miss only).
  [[nodiscard]] Result<CachedStatement> cached(std::string_view sql) const;

  // A lease of the cached statement for the text `build` gives, found by `key` and built
  // on a miss only (invariant 5 of statement_cache.h): for texts that cost more to build
  // than to run. Requires: `key` names one text for the connection's life. Failure:
  // Engine, as prepare (a miss only).
  [[nodiscard]] Result<CachedStatement> cached_built(std::string_view key,
                                                     FunctionRef<std::string()> build) const;

  // What `read` answers of the schema, remembered under `name` with the schema version
  // it was read at and read again once the version moved on (invariant 6 of
  // statement_cache.h), so a hit costs one read of the version. Requires: inside the
  // read transaction the answer is for, so that the version and the schema are one
  // snapshot's. Failure: Engine, or what `read` failed with.
  [[nodiscard]] Result<int64_t> schema_answer(std::string_view name,
                                              FunctionRef<Result<int64_t>()> read) const;

  // Finalizes the cached statements (invariant (4) of statement_cache.h): after work
  // that replaces what they were prepared against (archive, rehydrate).
  void clear_statement_cache() const;
  StatementCache::Stats statement_cache_stats() const;

  // Runs every statement of `sql` in order, discarding rows; stops at the first failure.
  // A NUL byte ends the text, and a changed schema is handled as by prepare_first.
  [[nodiscard]] Status execute_script(std::string_view sql) const;

  // Runs one statement, discarding its rows.
  [[nodiscard]] Status execute(std::string_view sql) const;

  // Rows changed by the most recent INSERT, UPDATE or DELETE on this connection.
  int64_t changes() const;

  // True while a transaction is open on the handle (BEGIN run and not yet ended, by a
  // COMMIT, a ROLLBACK or the engine's own rollback after some errors).
  bool in_transaction() const;

  // True while this connection holds the main file's write lock: inside a transaction
  // begun IMMEDIATE, or one that has already written.
  bool holds_write_lock() const;

  // The path of the main database file; empty for a temporary or in-memory database.
  std::string main_file_path() const;

  // From now on the engine refuses every statement on this connection that would write
  // a file (file_write_guard.h). For a read-only connection that runs a caller's SQL.
  void refuse_file_writes();

  // Why the engine refused the most recent statement under refuse_file_writes(), if
  // it did; clears it. None without the guard.
  std::optional<std::string> take_file_write_refusal() const;

  // From now on the connection's automatic checkpoint is checkpoint_follow_up.h's, at
  // `pages` frames (at least 1), in place of the engine's, with its copier. For the write
  // connection, whose file the copier opens.
  void follow_checkpoints(int pages, BacklogCopier copier = BacklogCopier::kOwnThread);
  // The threshold follow_checkpoints() installed, in frames; none without it.
  std::optional<int> checkpoint_pages() const;
  // Whether the last automatic checkpoint left frames in the WAL (invariant (4) of
  // checkpoint_follow_up.h); false without follow_checkpoints().
  bool checkpoint_behind() const;
  // One round of the copier's work (wal_copier.h) now, on this connection, outside any
  // transaction; nothing unless checkpoint_behind(). For BacklogCopier::kCaller.
  // Failure: Engine (and the connection stops being behind). Test use only.
  [[nodiscard]] Status TEST_copy_backlog() const;
  // What a write transaction's begin waits for (await_wal_room()), waiting `wait` at
  // most in place of the busy timeout. Test use only.
  [[nodiscard]] Status TEST_await_wal_room(std::chrono::milliseconds wait) const;
  // One step of `stmt`, a statement of this connection, in which korvane_turn_stamp()
  // answers what `source` answers (turn_stamp.h; open_connection registers it). True
  // when a row is available. Failure: the source's failure when it failed (invariant 2
  // of turn_stamp.h); Engine of origin kOther when the statement did not evaluate the
  // function exactly once or change exactly one row (invariant 4); else Engine as
  // Statement::step. Throws what the source threw, once the step has ended (invariant 3).
  [[nodiscard]] Result<bool> step_stamped(Statement& stmt, const TurnStampSource& source) const;
  // Explicit close, reporting a failure (for example a statement still alive). The
  // cached statements are finalized first (invariant 2). Whatever the outcome the
  // handle is released: a failed close hands it to the engine's deferred close.
  [[nodiscard]] Status close();

 private:
  friend class Transaction;  // the commit site of the fault seam reads the handle
  friend class BlobReader;   // incremental blob I/O opens on the handle
  friend class WalCopier;    // checkpoints on the handle, and interrupts them
  // Registers our SQL functions on the handle (connection_setup.h).
  friend Result<Connection> open_connection(const std::string& path, Access access,
                                            std::shared_ptr<VectorCache> vectors, FileLayer layer);
  // Installs the store's busy handler on the handle (connection_setup.h).
  friend Status wait_for_locks(const Connection& conn);
  explicit Connection(sqlite3* db);
  void release();           // invariant (2), then the deferred close
  void drop_write_guard();  // uninstalls and frees the guard, while the handle is open
  void drop_follow_up();    // the same for the checkpoint hook
  // Before a write transaction begins: waits, up to the busy timeout, while the WAL is
  // past its hard bound and being copied back (invariant (6) of checkpoint_follow_up.h).
  // Nothing without follow_checkpoints(). Failure: Engine (busy).
  [[nodiscard]] Status await_wal_room(
      std::chrono::milliseconds wait = std::chrono::milliseconds(kBusyTimeoutMillis)) const;
  void drop_turn_stamps();  // the same for korvane_turn_stamp()
  // The next statement of the text between `cursor` and `end`, skipping what holds
  // none, with `cursor` moved past it; none once the text holds no more (a NUL byte
  // ends it). A compile overtaken by a schema change is compiled again (statement.h,
  // invariant 4); the fault seam's Prepare site sees each statement. Failure: Engine.
  [[nodiscard]] Result<std::optional<Statement>> prepare_next(const char*& cursor,
                                                              const char* end) const;

  sqlite3* db_ = nullptr;
  // Behind a pointer so that leases stay valid when the connection moves.
  std::unique_ptr<StatementCache> cache_;
  // Behind a pointer because the engine holds its address; uninstalled before the
  // handle closes. Null unless refuse_file_writes() was called.
  std::unique_ptr<FileWriteGuard> write_guard_;
  // Behind a pointer because the engine holds its address; uninstalled before the
  // handle closes. Null unless follow_checkpoints() was called.
  std::unique_ptr<CheckpointFollowUp> follow_up_;
  // Behind a pointer because the engine holds its address; uninstalled before the
  // handle closes. Null unless open_connection registered korvane_turn_stamp().
  std::unique_ptr<TurnStamps> turn_stamps_;
};

}  // namespace korvane::sql
