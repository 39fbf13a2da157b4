// BlobReader: the sole owner of one sqlite3_blob*, a read-only handle on the value of
// one column in one row, which the engine copies into a caller's buffer straight from
// the file's pages (an overflow page not in the pager's cache is read from the file
// into the buffer itself), with no whole copy of the value made on the way.
//
// Invariants:
//  (1) Read-only: the handle is opened without the write flag, so it never writes and
//      needs no write lock.
//  (2) The handle reads the row as the connection's read transaction sees it. Opened
//      while a statement on the connection is still stepping (a lookup that found the
//      row), it reads from that statement's snapshot: the row cannot change or go
//      between the lookup and the read.
// Threading: confined, with its Connection, to one thread. A BlobReader must not
// outlive its Connection.
// Failure: Engine, built by engine_failure() right after the failing call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "error.h"

struct sqlite3_blob;

namespace korvane::sql {

class Connection;

class BlobReader {
 public:
  // Opens column `column` of the row `rowid` of `table` in the connection's main
  // schema. The value must be a blob or text (text reads as its UTF-8 bytes).
  // Failure: Engine (no such row, table or column; a value of another type; busy).
  [[nodiscard]] static Result<BlobReader> open(const Connection& conn, std::string_view table,
                                               std::string_view column, int64_t rowid);

  BlobReader(BlobReader&& other) noexcept;
  BlobReader& operator=(BlobReader&&) = delete;
  BlobReader(const BlobReader&) = delete;
  BlobReader& operator=(const BlobReader&) = delete;
  ~BlobReader();  // closes; a read-only handle has nothing to fail on

  // The value's length in bytes.
  uint64_t size() const;

  // Copies into.size() bytes of the value, from byte `offset` on.
  // Requires: offset + into.size() <= size(). Failure: Engine (an I/O error, or the
  // row changed under the handle, which invariant (2) rules out for a reader opened
  // under its lookup).
  [[nodiscard]] Status read(uint64_t offset, std::span<std::byte> into) const;

 private:
  BlobReader(sqlite3_blob* blob, const Connection* conn) : blob_(blob), conn_(conn) {}

  sqlite3_blob* blob_;      // null once moved from
  const Connection* conn_;  // whose handle reports a failed read
};

}  // namespace korvane::sql
