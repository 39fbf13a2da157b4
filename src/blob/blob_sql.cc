// The blob statements: texts in blob_sql.h, run here with leased statements.
#include "blob/blob_sql.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "sql/blob_reader.h"
#include "sql/connection.h"
#include "sql/engine_error.h"
#include "sql/statement.h"
#include "sql/statement_cache.h"
#include "util/enum_index.h"
#include "util/format.h"

namespace korvane {
namespace {

// The result is a view of the same memory with the same length. Nothing is copied, so it must not
// outlive the storage behind `bytes`.
std::span<const uint8_t> as_octets(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
}

// A stored value as its debug form names it: Null, Integer(7), Real(2.5).
std::string describe_value(const sql::Statement& stmt, int column) {
  // Text and Blob yield the type name alone, so a message built from this quotes no stored
  // content. Null leaves the switch for the final return.
  switch (stmt.column_type(column)) {
    case sql::ColumnType::Integer:
      return "Integer(" + std::to_string(stmt.column_int64(column)) + ")";
    case sql::ColumnType::Float: {
      std::string real = format_float_shortest(stmt.column_double(column));
      // A real formatted as digits alone gains a fraction: "2" becomes "2.0", so the message says
      // Real(2.0) and cannot pass for an integer. "2.5" or "1e+20" holds a character outside the
      // set and stays as it is.
      if (real.find_first_not_of("-0123456789") == std::string::npos) real += ".0";
      return "Real(" + real + ")";
    }
    case sql::ColumnType::Text:
      return "Text";
    case sql::ColumnType::Blob:
      return "Blob";
    case sql::ColumnType::Null:
      break;
  }
  return "Null";
}

// The engine's own wording for a value that a read requires and finds NULL.
DbError null_value() {
  return sql::engine_other("Null value");
}

}  // namespace

Result<bool> touch_blob(const sql::Connection& conn, std::string_view sha256,
                        std::string_view put_at) {
  auto lease = conn.cached(kBlobTouchSql);
  if (!lease) return fail(std::move(lease.error()));
  sql::Statement& stmt = **lease;
  // Each later step runs only while the status is good, so the first failure skips the rest and is
  // the one returned.
  Status bound = stmt.bind_text(index_of(BlobTouchParam::put_at), put_at);
  if (bound) bound = stmt.bind_text(index_of(BlobTouchParam::sha256), sha256);
  if (bound) bound = stmt.run();
  if (!bound) return fail(std::move(bound.error()));
  // The count belongs to the connection's latest write, so it must be read before anything else
  // writes on `conn`. The engine counts rows matched, not values altered: a row that already held
  // this put_at still gives true, and false means no row has this address.
  return conn.changes() != 0;
}

// The address is stored as given and is not recomputed from the bytes, so the caller must pass the
// digest that belongs to them. The size column comes from the same span as the bytes, which keeps
// the two in agreement.
Status insert_blob(const sql::Connection& conn, std::string_view sha256,
                   std::span<const std::byte> bytes, std::string_view put_at) {
  auto lease = conn.cached(kBlobInsertSql);
  if (!lease) return fail(std::move(lease.error()));
  sql::Statement& stmt = **lease;
  Status bound = stmt.bind_text(index_of(BlobInsertParam::sha256), sha256);
  if (bound) {
    bound = stmt.bind_int64(index_of(BlobInsertParam::size), static_cast<int64_t>(bytes.size()));
  }
  // Invariant (3): the lease clears this binding before the caller's buffer can go.
  if (bound) bound = stmt.bind_blob_borrowed(index_of(BlobInsertParam::bytes), as_octets(bytes));
  if (bound) bound = stmt.bind_text(index_of(BlobInsertParam::put_at), put_at);
  if (!bound) return bound;
  return stmt.run();
}

Result<std::optional<std::vector<std::byte>>> read_blob_bytes(const sql::Connection& conn,
                                                              std::string_view sha256) {
  using Bytes = std::optional<std::vector<std::byte>>;
  auto lease = conn.cached(kBlobBytesSql);
  if (!lease) return fail(std::move(lease.error()));
  sql::Statement& stmt = **lease;
  if (auto bound = stmt.bind_text(index_of(BlobBytesParam::sha256), sha256); !bound) {
    return fail(std::move(bound.error()));
  }
  auto has_row = stmt.step();
  if (!has_row) return fail(std::move(has_row.error()));
  // No row is an answer, not an error: the optional is empty. A stored value of zero length
  // instead gives a present, empty vector, so callers can tell the two apart.
  if (!*has_row) return Bytes();
  const int column = index_of(BlobBytesColumn::bytes);
  switch (stmt.column_type(column)) {
    case sql::ColumnType::Blob: {
      // The column's memory belongs to the statement and lasts only until it is stepped or reset,
      // so the bytes are copied out before the lease ends.
      const auto octets = std::as_bytes(stmt.column_blob(column));
      return Bytes(std::in_place, octets.begin(), octets.end());
    }
    case sql::ColumnType::Text: {
      const auto text = std::as_bytes(std::span(stmt.column_text(column)));
      return Bytes(std::in_place, text.begin(), text.end());
    }
    default:
      // A stored integer 7 ends the message with "holds a Integer(7), not bytes".
      return fail(sql::engine_other("API misuse: `blob " + std::string(sha256) + " holds a " +
                                    describe_value(stmt, column) + ", not bytes`"));
  }
}

Result<std::optional<uint64_t>> read_blob_into(const sql::Connection& conn, std::string_view sha256,
                                               BlobBuffer buffer) {
  using Length = std::optional<uint64_t>;
  auto lease = conn.cached(kBlobRowSql);
  if (!lease) return fail(std::move(lease.error()));
  sql::Statement& stmt = **lease;
  if (auto bound = stmt.bind_text(index_of(BlobRowParam::sha256), sha256); !bound) {
    return fail(std::move(bound.error()));
  }
  auto has_row = stmt.step();
  if (!has_row) return fail(std::move(has_row.error()));
  if (!*has_row) return Length();
  const std::string_view type = stmt.column_text(index_of(BlobRowColumn::type));
  // typeof() answers in lower case. Text passes along with blob because the engine's incremental
  // reader opens both kinds, while it refuses NULL, integer and real values.
  if (type != "blob" && type != "text") {
    // Only a file changed by other hands holds such a value; the value read names it
    // in the error, as every read of the bytes does.
    auto bytes = read_blob_bytes(conn, sha256);
    // A NULL, integer or real value leaves here with the error that names it. The lines below keep
    // the same contract with `buffer` should the second lookup answer no row or real bytes.
    if (!bytes) return fail(std::move(bytes.error()));
    if (!*bytes) return Length();
    const std::span<std::byte> into = buffer((*bytes)->size());
    if (into.size() >= (*bytes)->size()) std::ranges::copy(**bytes, into.begin());
    return Length((*bytes)->size());
  }
  // The lookup is still stepping: the reader sees the row it found (invariant (2) of
  // sql/blob_reader.h), and ends before the lease resets the lookup.
  auto reader = sql::BlobReader::open(conn, "blobs", "bytes",
                                      stmt.column_int64(index_of(BlobRowColumn::rowid)));
  if (!reader) return fail(std::move(reader.error()));
  // The length comes from the opened value, not from the table's size column, so it matches what
  // the read below can deliver.
  const uint64_t size = reader->size();
  const std::span<std::byte> into = buffer(size);
  // With 10 stored bytes, a 16-byte buffer gets its first 10 filled and a 4-byte one gets nothing,
  // yet both calls return 10. For a stored length of 0 even an empty span is long enough, and the
  // read asks for no bytes.
  if (into.size() >= size) {
    if (auto read = reader->read(0, into.first(size)); !read) return fail(std::move(read.error()));
  }
  return Length(size);
}

Result<std::optional<BlobStat>> read_blob_stat(const sql::Connection& conn, std::string_view sha256,
                                               BlobLocation location) {
  using Stat = std::optional<BlobStat>;
  auto lease = conn.cached(kBlobStatSql);
  if (!lease) return fail(std::move(lease.error()));
  sql::Statement& stmt = **lease;
  if (auto bound = stmt.bind_text(index_of(BlobStatParam::sha256), sha256); !bound) {
    return fail(std::move(bound.error()));
  }
  auto has_row = stmt.step();
  if (!has_row) return fail(std::move(has_row.error()));
  if (!*has_row) return Stat();
  const int size = index_of(BlobStatColumn::size);
  const int put_at = index_of(BlobStatColumn::put_at);
  // Only the archive file, which carries no checks, can hold these.
  if (stmt.column_is_null(size) || stmt.column_is_null(put_at)) return fail(null_value());
  // The type is checked before the value is read because the engine converts on request: a text
  // such as 'abc' would come back as integer 0 without any error.
  if (stmt.column_type(size) != sql::ColumnType::Integer) {
    return fail(sql::engine_other("blob " + std::string(sha256) + " has a size that is a " +
                                  describe_value(stmt, size) + ", not an integer"));
  }
  if (stmt.column_type(put_at) != sql::ColumnType::Text) {
    return fail(sql::engine_other("blob " + std::string(sha256) + " has a put_at that is a " +
                                  describe_value(stmt, put_at) + ", not text"));
  }
  // The sign is tested before the cast, since -1 turned unsigned would be 18446744073709551615; it
  // reads as 0 instead.
  const int64_t stored = stmt.column_int64(size);
  return Stat(BlobStat{std::string(sha256), stored < 0 ? 0 : static_cast<uint64_t>(stored),
                       stmt.column_string(put_at), location});
}

Result<bool> blobs_table_exists(const sql::Connection& conn) {
  auto lease = conn.cached(kBlobsTableExistsSql);
  if (!lease) return fail(std::move(lease.error()));
  // The query selects a constant, so whether a row comes back is the whole answer, and the step's
  // result or error is passed on as it is.
  return (*lease)->step();
}

}  // namespace korvane
