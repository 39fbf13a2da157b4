// The blob step of an archive session at a cutoff: a blob put before the cutoff that
// no remaining hot log payload names leaves the main file for the archive file, and a
// blob only the archive file holds that a remaining payload names is copied back.
// A payload names a blob when the blob's address occurs in its text
// (blob/blob_ref_scanner.h).
//
// The step is split along the session's steps (archive_session.h): the plan reads and
// decides in the session's start, under no write lock; the copy steps copy the leaving
// blobs into the archive file; the last delete step deletes them from, and restores the
// returning ones into, the main file.
//
// Invariants:
//  (1) The scan reads the hot log as the session leaves it: the rows in
//      temp.archive_log (moving in this session) are not read, so a reference held only
//      by a moving row keeps no blob hot.
//  (2) No payload is read when no blob is a candidate; reading stops once every
//      candidate has been seen.
//  (3) A restored blob gets its true size, length(bytes), whatever size the archive
//      file recorded, and put_at = the session's stamp; the archive file keeps its row.
//  (4) The apply decides again under its own write lock what the plan decided under an
//      earlier one: a blob leaves only while the archive file holds it and its put_at
//      is still before the cutoff (another writer may have put it again), and a blob
//      another writer put back meanwhile is not restored over it.
// Threading: the write actor's connection with `cold` attached, inside a transaction.
// Failure: Engine; the apply's delete as exec_guarded_delete says ("blobs").
#pragma once

#include <cstdint>
#include <string_view>

#include "error.h"

namespace korvane {

namespace sql {
class Connection;
}

// Temp tables the plan fills and the apply reads.
inline constexpr std::string_view kBlobsLeavingTable = "archive_blobs";
inline constexpr std::string_view kBlobsReturningTable = "restore_blobs";

// Decides which blobs leave and which return (temp tables above); writes nothing else.
// Returns the bytes of payload scanned.
[[nodiscard]] Result<uint64_t> plan_blob_sweep(const sql::Connection& conn,
                                               std::string_view cutoff);

// Copies into cold.blobs the leaving blobs at positions `first` to `last` of
// temp.archive_blobs, noting first which of them the archive file did not hold yet
// (they are this session's to take back should it fail).
[[nodiscard]] Status copy_leaving_blobs(const sql::Connection& conn, int64_t first, int64_t last);

struct BlobSweepCounts {
  uint64_t archived = 0;
  uint64_t restored = 0;
};

// Deletes the leaving blobs from the main file and restores the returning ones, stamped
// `stamp` (invariant 4).
[[nodiscard]] Result<BlobSweepCounts> apply_blob_sweep(const sql::Connection& conn,
                                                       std::string_view cutoff,
                                                       std::string_view stamp);

}  // namespace korvane
