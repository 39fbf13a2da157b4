// BlobReader over the engine's incremental blob I/O (blob_reader.h).
#include "sql/blob_reader.h"

#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <string>
#include <utility>

#include "sql/connection.h"
#include "sql/engine_error.h"

namespace korvane::sql {

Result<BlobReader> BlobReader::open(const Connection& conn, std::string_view table,
                                    std::string_view column, int64_t rowid) {
  // The engine takes the names as C strings.
  const std::string table_name(table);
  const std::string column_name(column);
  sqlite3_blob* blob = nullptr;
  // Invariant (1): flags 0 opens the handle read-only.
  const int rc =
      sqlite3_blob_open(conn.db_, "main", table_name.c_str(), column_name.c_str(), rowid, 0, &blob);
  if (rc != SQLITE_OK) {
    DbError error = engine_failure(conn.db_, rc);
    sqlite3_blob_close(blob);  // the engine may hand back a handle even on failure
    return fail(std::move(error));
  }
  return BlobReader(blob, &conn);
}

BlobReader::BlobReader(BlobReader&& other) noexcept
    : blob_(std::exchange(other.blob_, nullptr)), conn_(other.conn_) {}

BlobReader::~BlobReader() {
  if (blob_ != nullptr) sqlite3_blob_close(blob_);
}

uint64_t BlobReader::size() const {
  const int n = sqlite3_blob_bytes(blob_);
  return n < 0 ? 0 : static_cast<uint64_t>(n);
}

Status BlobReader::read(uint64_t offset, std::span<std::byte> into) const {
  // The engine counts in int; a value is never longer than INT_MAX bytes, so a caller
  // within size() needs one call, but the loop keeps any span honest.
  while (!into.empty()) {
    const size_t n = std::min<size_t>(into.size(), INT_MAX);
    if (offset > static_cast<uint64_t>(INT_MAX)) {
      return fail(engine_other("a blob read past the engine's largest value"));
    }
    const int rc =
        sqlite3_blob_read(blob_, into.data(), static_cast<int>(n), static_cast<int>(offset));
    if (rc != SQLITE_OK) return fail(engine_failure(conn_->db_, rc));
    into = into.subspan(n);
    offset += n;
  }
  return {};
}

}  // namespace korvane::sql
