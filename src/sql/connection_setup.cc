// Connection setup: opening, registration and the ledger's pragmas.
#include "sql/connection_setup.h"

#include <string>
#include <utility>

#include "sql/json_member.h"
#include "sql/vector_sql.h"

namespace korvane::sql {

Result<Connection> open_connection(const std::string& path, Connection::Access access,
                                   std::shared_ptr<VectorCache> vectors) {
  auto conn = Connection::open(path, access);
  if (!conn) return conn;
  if (auto registered = register_vector_sql(conn->db_, std::move(vectors)); !registered) {
    return fail(std::move(registered.error()));
  }
  if (auto registered = register_json_member(conn->db_); !registered) {
    return fail(std::move(registered.error()));
  }
  return conn;
}

Status configure_connection(const Connection& conn, std::optional<int32_t> cache_size) {
  if (auto done = conn.execute("PRAGMA busy_timeout = 5000"); !done) return done;
  if (cache_size) {
    return conn.execute("PRAGMA cache_size = " + std::to_string(*cache_size));
  }
  return {};
}

Status configure_ledger_connection(const Connection& conn, std::optional<int32_t> cache_size) {
  // The busy timeout comes first: switching to WAL needs a lock, and without a busy
  // handler a connection opened while another one is still closing (a handle
  // released a moment earlier) fails at once with "database is locked".
  static constexpr const char* kPragmas[] = {
      "PRAGMA busy_timeout = 5000",      "PRAGMA journal_mode = WAL",
      "PRAGMA synchronous = NORMAL",     "PRAGMA foreign_keys = ON",
      "PRAGMA recursive_triggers = OFF", "PRAGMA analysis_limit = 400",
  };
  for (const char* pragma : kPragmas) {
    if (auto done = conn.execute(pragma); !done) return done;
  }
  return configure_connection(conn, cache_size);
}

Result<Connection> open_ledger_reader(const std::string& path, std::optional<int32_t> cache_size,
                                      std::shared_ptr<VectorCache> vectors, ReaderMap map) {
  auto conn = open_connection(path, Connection::Access::kReadWriteCreate, std::move(vectors));
  if (!conn) return conn;
  if (auto done = configure_ledger_connection(*conn, cache_size); !done) {
    return fail(std::move(done.error()));
  }
  const int64_t map_bytes = map == ReaderMap::kWholeFile ? kWholeFileMapBytes : 0;
  if (auto done = conn->execute("PRAGMA mmap_size = " + std::to_string(map_bytes)); !done) {
    return fail(std::move(done.error()));
  }
  if (auto done = conn->execute("PRAGMA query_only = ON"); !done) {
    return fail(std::move(done.error()));
  }
  return conn;
}

}  // namespace korvane::sql
