// A short-lived reader with the archive file attached as `cold`: what the cold folds and
// the checks of the archive's reach read through.
//
// Invariants:
//  (1) The connection is a query-only reader of the store's own file, opened for one
//      call, so the caller's connection never carries an attachment and concurrent
//      readers cannot detach each other's.
//  (2) `has_branch_id` is false for an archive written before branches (its rows are the
//      trunk's), and also when the archive's columns cannot be read.
//  (3) `branch_archives` lists the branch archives the file records (archive_reach_sql.h),
//      read once at open: empty without branch_id, none when they cannot be read.
//  (4) `begun_after_loss` is the instant the file was begun at when the hot log had lost
//      rows to an earlier file before it (archive_reach_sql.h): at instants before it,
//      the two logs together may lack rows, and a fold of them is no answer.
//  (5) `older_copy` holds the sessions the file holds and the store's record when the
//      file holds fewer (archive_reach_sql.h, archive_older_than_record): a copy put
//      back lacks what the later sessions moved, recorded before instants nothing here
//      tells, so a fold of it is no answer at any instant. The record is read in the
//      caller's view (`conn`), the file after it: a file only gains sessions.
// Threading: the reader belongs to the calling thread. Failure: Engine when the store was
// not opened from a file (a temporary or in-memory database cannot be opened twice), or
// when opening, attaching or reading the file's origin (invariant 4) or the store's
// record (invariant 5) fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "sql/connection.h"
#include "temporal/archive_reach_sql.h"

namespace korvane::temporal {

struct ArchiveReader {
  sql::Connection conn;
  bool has_branch_id = false;
  std::optional<std::vector<BranchArchive>> branch_archives;  // invariant (3)
  std::optional<std::string> begun_after_loss;                // invariant (4)
  struct OlderCopy {
    int64_t held = 0;      // the sessions the file holds (0 when they cannot be read)
    int64_t recorded = 0;  // the store's record
  };
  std::optional<OlderCopy> older_copy;  // invariant (5)

  // Invariants (4) and (5): whether a fold of both logs at `ts` may lack rows.
  bool misses_rows_at(std::string_view ts) const {
    return older_copy || (begun_after_loss && ts < std::string_view(*begun_after_loss));
  }

  // Whether a branch archive lies at or before `ts`, so that a whole-ledger fold at `ts`
  // must pass over that branch's rows (fold_sql.h, invariant 7). False when the archives
  // could not be read (a file without the table records none).
  bool branch_archived_by(std::string_view ts) const;
};

[[nodiscard]] Result<ArchiveReader> open_archive_reader(const sql::Connection& conn,
                                                        const std::filesystem::path& archive_path);

}  // namespace korvane::temporal
