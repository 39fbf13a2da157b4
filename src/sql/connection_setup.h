// Connection setup: the one road every connection of the store takes.
//
// open_connection() opens the file and registers what our SQL needs on the handle
// (this is where the store's own SQL functions are added), so no connection can miss
// it. The two configure functions apply the per-connection settings of the ledger in a
// fixed order and stop at the first failure.
//
// Threading: call on the thread that owns the connection, before sharing it.
#pragma once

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
[[nodiscard]] Result<Connection> open_connection(const std::string& path, Connection::Access access,
                                                 std::shared_ptr<VectorCache> vectors = {});

// busy_timeout 5000 ms, then cache_size when one is given (negative = KiB).
[[nodiscard]] Status configure_connection(const Connection& conn,
                                          std::optional<int32_t> cache_size);

// WAL, synchronous NORMAL, foreign keys on, recursive triggers off (the engine's build
// may default them on), analysis_limit 400, then configure_connection.
[[nodiscard]] Status configure_ledger_connection(const Connection& conn,
                                                 std::optional<int32_t> cache_size);

// Readers read the file through the engine's page cache, never a memory map: the
// engine drops a connection's map whenever another connection has committed since its
// last read, so the first read after any write would fault in again every page it
// touches, a cost far above the copies the map saves and paid by every read that
// follows a write.
//
// A query-only ledger connection: open_connection, configure_ledger_connection, no
// memory map (above), then query_only. Used for the handle's readers and the
// snapshot cadence.
[[nodiscard]] Result<Connection> open_ledger_reader(const std::string& path,
                                                    std::optional<int32_t> cache_size,
                                                    std::shared_ptr<VectorCache> vectors = {});

}  // namespace korvane::sql
