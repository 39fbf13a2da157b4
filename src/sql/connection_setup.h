// Connection setup: the one road every connection of the store takes.
//
// open_connection() opens the file and registers what our SQL needs on the handle
// (this is where the store's own SQL functions are added), so no connection can miss
// it. The two configure functions apply the per-connection settings of the ledger in a
// fixed order and stop at the first failure.
//
// Invariants:
//  (1) A configured connection that finds a lock held by another connection waits for
//      it kBusyTimeoutMillis of elapsed time since the lock event's first ask, read on a
//      monotonic clock, asking again after 1, 1, 2 and 2 ms and then every
//      kLockPollMillis, and never sleeping past that deadline. The time is never the
//      sum of the sleeps asked for: a loaded machine stretches every sleep (a 5 ms one
//      lasts 8 at load 17), and a thousand of them would stretch the wait two or three
//      times. SQLite's own handler (PRAGMA busy_timeout) sums its sleeps, and asks only
//      every 100 ms once it has waited a quarter of a second: a writer that asks that
//      seldom misses the short gaps that work holding the lock in steps (an archive
//      session, archive/archive_session.h) leaves between them, and could wait out the
//      whole timeout behind work that released the lock many times.
//
// Threading: call on the thread that owns the connection, before sharing it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "error.h"
#include "sql/connection.h"

namespace korvane::sql {

class VectorCache;

// Opens `path` and prepares the handle for our SQL. `vectors` is the handle's vector
// cache (vector_cache.h), shared by the connections of one store on its own file; a
// connection opened without it (another file, such as the archive) reads an embedding
// table's rows on every vector_top_k call. Failure: Engine.
[[nodiscard]] Result<Connection> open_connection(
    const std::string& path, Connection::Access access, std::shared_ptr<VectorCache> vectors = {},
    Connection::FileLayer layer = Connection::FileLayer::kEngine);

// How often a connection waiting for a lock asks again, once its first asks failed.
inline constexpr int kLockPollMillis = 5;

// Invariant (1): the busy handler. Failure: Engine.
[[nodiscard]] Status wait_for_locks(const Connection& conn);

// While it lives, a call on `db` that finds a lock held fails at once (SQLITE_BUSY)
// instead of waiting; it then puts invariant (1)'s busy handler back. For work that must
// not wait while it holds a lock of its own (checkpoint_follow_up.h). Confined to the
// thread that uses `db`.
class NoLockWaits {
 public:
  explicit NoLockWaits(sqlite3* db);
  ~NoLockWaits();
  NoLockWaits(const NoLockWaits&) = delete;
  NoLockWaits& operator=(const NoLockWaits&) = delete;

 private:
  sqlite3* db_;
};

// The sleep before the next ask of one lock event after `count` asks and `waited` since
// its first; zero once `waited` reached kBusyTimeoutMillis (the handler then gives up).
// Test use only.
std::chrono::microseconds TEST_lock_wait(int count, std::chrono::nanoseconds waited);

// The busy handler (invariant 1), then cache_size when one is given (negative = KiB).
[[nodiscard]] Status configure_connection(const Connection& conn,
                                          std::optional<int32_t> cache_size);

// The busy handler, WAL, synchronous NORMAL, foreign keys on, recursive triggers off (the
// engine's build may default them on), analysis_limit 400, then configure_connection.
[[nodiscard]] Status configure_ledger_connection(const Connection& conn,
                                                 std::optional<int32_t> cache_size);

// How much of the file a reader maps into memory.
//  - kNone: the reader copies every page it reads into the engine's page cache (the
//    snapshot cadence, the archive reader: a few sweeps, no hurry).
//  - kWholeFile: the handle's readers read through the process's one shared map of the
//    file (shared_map_vfs.h), up to kWholeFileMapBytes. A mapped page costs a memory
//    read where a copy costs a system call, which the engine's small cache (2 MiB unless
//    reader_cache_size says more) pays again for nearly every page of a search's
//    look-ups or a walk's seeks. The engine's own map would be dropped, per
//    connection, by every commit any other connection makes, and a mapped reader's
//    first read after a write would then fault in again every page it touches; the
//    shared map is kept across writes and across readers, so a read right after a
//    write costs what it costs warm.
// The map is address space, not memory: its pages are the kernel's page cache, counted
// once however many readers use them. Pages in the WAL are copied out of the WAL's own map.
enum class ReaderMap { kNone, kWholeFile };
inline constexpr int64_t kWholeFileMapBytes = 0x7fff0000;

// A query-only ledger connection: open_connection, configure_ledger_connection, the
// map `map` asks for, then query_only. Used for the handle's readers and the snapshot
// cadence.
[[nodiscard]] Result<Connection> open_ledger_reader(const std::string& path,
                                                    std::optional<int32_t> cache_size,
                                                    std::shared_ptr<VectorCache> vectors = {},
                                                    ReaderMap map = ReaderMap::kNone);

}  // namespace korvane::sql
