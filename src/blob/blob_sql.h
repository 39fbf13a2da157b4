// The blob statement family: the put (refresh put_at, else insert), the reads of the
// bytes and of the stat, and the probe for a `blobs` table.
//
// The bytes are read one of two ways: read_blob_bytes hands back the column's value
// (the engine assembles a large one in a buffer of its own first), and read_blob_into
// looks the row up and has the engine copy the value's pages straight into a buffer
// the caller sizes once it knows the length (sql/blob_reader.h), for the reads whose
// cost is the copy.
//
// The reads run on the main file's pooled readers and on the archive file's read-only
// connection alike: the archive's `blobs` table has the same five columns, but without
// the main file's checks, so the reads check every value's type themselves.
//
// Invariants:
//  (1) A row's sha256, size and bytes never change once inserted (the schema's frozen
//      trigger); a put of stored bytes only moves put_at.
//  (2) Every statement is leased from the connection's statement cache for one call.
//  (3) Bytes are bound without a copy: the caller's buffer outlives the statement's
//      step, and the lease's end clears the binding.
// Threading: each function runs on the caller's connection.
// Failure: Engine, as the engine reported it; a stored value of the wrong type is
// Engine too (see each function).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "error.h"
#include "records.h"
#include "util/function_ref.h"

namespace korvane {

namespace sql {
class Connection;
}

inline constexpr std::string_view kBlobTouchSql = "UPDATE blobs SET put_at = ?1 WHERE sha256 = ?2";
enum class BlobTouchParam : int { put_at = 1, sha256 };

inline constexpr std::string_view kBlobInsertSql =
    "INSERT INTO blobs (sha256, size, bytes, put_at) VALUES (?1, ?2, ?3, ?4)";
enum class BlobInsertParam : int { sha256 = 1, size, bytes, put_at };

inline constexpr std::string_view kBlobBytesSql = "SELECT bytes FROM blobs WHERE sha256 = ?1";
enum class BlobBytesParam : int { sha256 = 1 };
enum class BlobBytesColumn : int { bytes = 0 };

// typeof() of a column does not load the value, so the lookup reads no overflow page.
inline constexpr std::string_view kBlobRowSql =
    "SELECT rowid, typeof(bytes) FROM blobs WHERE sha256 = ?1";
enum class BlobRowParam : int { sha256 = 1 };
enum class BlobRowColumn : int { rowid = 0, type };

inline constexpr std::string_view kBlobStatSql = "SELECT size, put_at FROM blobs WHERE sha256 = ?1";
enum class BlobStatParam : int { sha256 = 1 };
enum class BlobStatColumn : int { size = 0, put_at };

inline constexpr std::string_view kBlobsTableExistsSql =
    "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'blobs'";

// Moves put_at of the row of `sha256` to `put_at`; true when a row changed.
// Failure: Engine.
[[nodiscard]] Result<bool> touch_blob(const sql::Connection& conn, std::string_view sha256,
                                      std::string_view put_at);

// Inserts the row (sha256, bytes.size(), bytes, put_at). Failure: Engine (nothing
// written).
[[nodiscard]] Status insert_blob(const sql::Connection& conn, std::string_view sha256,
                                 std::span<const std::byte> bytes, std::string_view put_at);

// The bytes stored under `sha256`, or none without a row. A text value gives its UTF-8
// bytes. Failure: Engine; a NULL, integer or real value is the engine's API-misuse
// error "blob {} holds a {}, not bytes".
[[nodiscard]] Result<std::optional<std::vector<std::byte>>> read_blob_bytes(
    const sql::Connection& conn, std::string_view sha256);

// Where read_blob_into puts the bytes: called once with the stored length, it answers a
// buffer. One at least that long receives the bytes in its first `size` bytes; a
// shorter one (an empty span) asks for the length alone and is left as it was.
using BlobBuffer = FunctionRef<std::span<std::byte>(uint64_t size)>;

// The length of the bytes stored under `sha256`, read into what `buffer` answers for
// that length (see BlobBuffer); none without a row. The row's lookup stays open while
// the bytes are read, so both come from one snapshot (sql/blob_reader.h, invariant 2).
// Failure: as read_blob_bytes, with the same error for a value that is not bytes.
[[nodiscard]] Result<std::optional<uint64_t>> read_blob_into(const sql::Connection& conn,
                                                             std::string_view sha256,
                                                             BlobBuffer buffer);

// The stat of `sha256` carrying `location`, or none without a row. A negative size
// reads 0. Failure: Engine, also for a NULL or non-integer size or a put_at that is not
// text.
[[nodiscard]] Result<std::optional<BlobStat>> read_blob_stat(const sql::Connection& conn,
                                                             std::string_view sha256,
                                                             BlobLocation location);

// Whether the connection's main schema holds a table named `blobs`. Failure: Engine.
[[nodiscard]] Result<bool> blobs_table_exists(const sql::Connection& conn);

}  // namespace korvane
