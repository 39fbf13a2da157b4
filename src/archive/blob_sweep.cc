// The blob step of an archive session (blob_sweep.h).
#include "archive/blob_sweep.h"

#include <span>
#include <string>
#include <utility>

#include "archive/archive_sql.h"
#include "blob/blob_ref_scanner.h"
#include "sql/connection.h"
#include "sql/statement.h"

namespace korvane {
namespace {

// Strictly before the cutoff: a blob put exactly at that instant is no candidate and stays hot.
constexpr std::string_view kHotCandidatesSql = "SELECT sha256 FROM main.blobs WHERE put_at < ?1";
// A blob that both files hold is not listed here, so it is never a candidate for coming back; it
// can still leave as a hot candidate.
constexpr std::string_view kColdOnlySql =
    "SELECT c.sha256 FROM cold.blobs c WHERE NOT EXISTS (SELECT 1 FROM main.blobs b WHERE "
    "b.sha256 = c.sha256)";
// Invariant (1): the payloads that stay hot.
constexpr std::string_view kRemainingPayloadsSql =
    "SELECT payload FROM main.transaction_log WHERE seq_id NOT IN (SELECT seq_id FROM "
    "temp.archive_log)";
// A TEXT primary key leaves the table its ordinary rowid. Rows inserted into the new table are
// numbered from 1 upward, and the copy slices by those numbers.
constexpr std::string_view kCreateLeaving =
    "CREATE TEMP TABLE archive_blobs (sha256 TEXT PRIMARY KEY, fresh INTEGER NOT NULL)";
// Has no fresh column, because a restore only reads the archive file and leaves its row there.
constexpr std::string_view kCreateReturning =
    "CREATE TEMP TABLE restore_blobs (sha256 TEXT PRIMARY KEY)";
// fresh: the archive file did not hold the blob before this session's copy, so undoing
// the session removes the copy again; decided by the copy, under its lock.
constexpr std::string_view kNoteLeaving =
    "INSERT INTO temp.archive_blobs (sha256, fresh) VALUES (?1, 0)";
constexpr std::string_view kNoteReturning = "INSERT INTO temp.restore_blobs (sha256) VALUES (?1)";
// Must run before the copy of the same range: afterwards the archive file holds every blob of the
// range, and each would be marked as not fresh.
constexpr std::string_view kFreshLeaving =
    "UPDATE temp.archive_blobs SET fresh = NOT EXISTS (SELECT 1 FROM cold.blobs c WHERE c.sha256 "
    "= archive_blobs.sha256) WHERE rowid BETWEEN ?1 AND ?2";
// OR IGNORE keeps a row the archive file already has, with its earlier put_at, and lets the rest
// of the slice go on.
constexpr std::string_view kCopyLeaving =
    "INSERT OR IGNORE INTO cold.blobs (sha256, size, bytes, put_at) SELECT sha256, size, bytes, "
    "put_at FROM main.blobs WHERE sha256 IN (SELECT sha256 FROM temp.archive_blobs WHERE rowid "
    "BETWEEN ?1 AND ?2)";
// Invariant (4): what leaves is still a candidate and held by the archive file.
constexpr std::string_view kKeepLeavingCandidates =
    "DELETE FROM temp.archive_blobs WHERE NOT EXISTS (SELECT 1 FROM cold.blobs c WHERE c.sha256 = "
    "archive_blobs.sha256) OR EXISTS (SELECT 1 FROM main.blobs b WHERE b.sha256 = "
    "archive_blobs.sha256 AND b.put_at >= ?1)";
// Names no condition of its own, so it relies on kKeepLeavingCandidates having thinned the table
// first in the same transaction.
constexpr std::string_view kDeleteLeaving =
    "DELETE FROM main.blobs WHERE sha256 IN (SELECT sha256 FROM temp.archive_blobs)";
// Invariants (3) and (4).
constexpr std::string_view kRestoreReturning =
    "INSERT INTO main.blobs (sha256, size, bytes, put_at) SELECT c.sha256, "
    "length(CAST(c.bytes AS BLOB)), CAST(c.bytes AS BLOB), ?1 FROM cold.blobs c WHERE c.sha256 IN "
    "(SELECT sha256 FROM temp.restore_blobs) AND NOT EXISTS (SELECT 1 FROM main.blobs b WHERE "
    "b.sha256 = c.sha256)";

// Adds to `into` without clearing it. `param` is given only for a text that has a placeholder.
Status read_addresses(const sql::Connection& conn, std::string_view text,
                      std::optional<std::string_view> param, BlobDigestSet& into) {
  auto stmt = conn.prepare(text);
  if (!stmt) return fail(std::move(stmt.error()));
  if (param) {
    if (auto bound = stmt->bind_text(1, *param); !bound) return bound;
  }
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return {};
    if (stmt->column_type(0) != sql::ColumnType::Text) {
      return fail(sql::engine_other("a blob address is not text"));
    }
    into.insert(stmt->column_string(0));
  }
}

// Writes the addresses of `from` through one prepared statement. Without `only_in` all of them are
// written; with it, `keep_when_in` says whether those inside that set or those outside it are
// kept.
Status note_each(const sql::Connection& conn, std::string_view text, const BlobDigestSet& from,
                 const BlobDigestSet* only_in, bool keep_when_in) {
  auto stmt = conn.prepare(text);
  if (!stmt) return fail(std::move(stmt.error()));
  for (const std::string& address : from) {
    if (only_in && only_in->contains(address) != keep_when_in) continue;
    if (auto bound = stmt->bind_text(1, address); !bound) return bound;
    if (auto ran = stmt->run(); !ran) return ran;
    // SQLite refuses to bind to a statement that has run and not been reset, so the next address
    // depends on this.
    stmt->reset();
  }
  return {};
}

}  // namespace

// Requires temp.archive_log to be filled already: a payload that leaves in this session must not
// keep its blob hot, and the query tells the two apart by that table. Writes only temp tables, and
// returns the bytes scanned, 0 when there was nothing to look for.
Result<uint64_t> plan_blob_sweep(const sql::Connection& conn, std::string_view cutoff) {
  drop_temp_tables(conn, {kBlobsLeavingTable, kBlobsReturningTable});
  if (auto made = conn.execute(kCreateLeaving); !made) return fail(std::move(made.error()));
  if (auto made = conn.execute(kCreateReturning); !made) return fail(std::move(made.error()));

  BlobDigestSet hot;
  BlobDigestSet cold_only;
  if (auto read = read_addresses(conn, kHotCandidatesSql, cutoff, hot); !read) {
    return fail(std::move(read.error()));
  }
  if (auto read = read_addresses(conn, kColdOnlySql, std::nullopt, cold_only); !read) {
    return fail(std::move(read.error()));
  }
  // Both temp tables exist by now, so the later steps find them empty and do nothing, without a
  // special case.
  if (hot.empty() && cold_only.empty()) return uint64_t{0};  // invariant (2)

  // One pass over the payloads answers both questions. The two sets cannot overlap, because
  // cold_only leaves out whatever the main file holds.
  BlobDigestSet candidates = hot;
  candidates.insert(cold_only.begin(), cold_only.end());
  BlobRefScanner scanner(candidates);
  auto payloads = conn.prepare(kRemainingPayloadsSql);
  if (!payloads) return fail(std::move(payloads.error()));
  // Reading ends early once the scanner reports itself complete, so the byte count may cover only
  // part of the remaining payloads.
  while (!scanner.complete()) {
    auto row = payloads->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) break;
    const sql::ColumnType type = payloads->column_type(0);
    // A payload may be stored as text or as a blob, and both are searched as raw bytes; a NULL one
    // is passed over.
    if (type == sql::ColumnType::Text) {
      scanner.feed(payloads->column_text(0));
    } else if (type == sql::ColumnType::Blob) {
      const std::span<const uint8_t> bytes = payloads->column_blob(0);
      scanner.feed(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
  }
  const BlobDigestSet& found = scanner.found();
  // The same result is read in opposite senses. With hot {a, b}, cold-only {c, d} and found {b,
  // c}, a leaves because no payload names it, b stays, c comes back and d remains in the archive
  // file.
  if (auto noted = note_each(conn, kNoteLeaving, hot, &found, false); !noted) {
    return fail(std::move(noted.error()));
  }
  if (auto noted = note_each(conn, kNoteReturning, cold_only, &found, true); !noted) {
    return fail(std::move(noted.error()));
  }
  return scanner.bytes_scanned();
}

// Handles the chosen blobs at positions `first` to `last`, both included. The order of the two
// texts matters: fresh is noted first, then the rows are copied.
Status copy_leaving_blobs(const sql::Connection& conn, int64_t first, int64_t last) {
  for (std::string_view text : {kFreshLeaving, kCopyLeaving}) {
    auto stmt = conn.prepare(text);
    if (!stmt) return fail(std::move(stmt.error()));
    // Each step runs only if the one before succeeded, so `bound` ends up holding the first
    // failure.
    Status bound = stmt->bind_int64(1, first);
    if (bound) bound = stmt->bind_int64(2, last);
    if (bound) bound = stmt->run();
    if (!bound) return bound;
  }
  return {};
}

// The two instants have different jobs: `cutoff` tests again whether a blob may still leave, and
// `stamp` becomes the put_at of those that come back. The copies must be done before this runs,
// since a blob the archive file does not hold is dropped from the choice and stays hot.
Result<BlobSweepCounts> apply_blob_sweep(const sql::Connection& conn, std::string_view cutoff,
                                         std::string_view stamp) {
  BlobSweepCounts counts;
  // Filters before the delete, so a blob put again since the choice, with a put_at at or past the
  // cutoff, is spared. How many were dropped is not reported.
  if (auto kept = exec_counted(conn, kKeepLeavingCandidates, cutoff); !kept) {
    return fail(std::move(kept.error()));
  }
  auto archived = exec_guarded_delete(conn, kDeleteLeaving, std::nullopt, "blobs");
  if (!archived) return fail(std::move(archived.error()));
  counts.archived = *archived;
  // The size is measured from the restored bytes and not taken from the archive's size column. A
  // blob that another writer has put back meanwhile is skipped, so the count can be lower than the
  // number chosen.
  auto restored = exec_counted(conn, kRestoreReturning, stamp);
  if (!restored) return fail(std::move(restored.error()));
  counts.restored = *restored;
  return counts;
}

}  // namespace korvane
