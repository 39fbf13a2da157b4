// The marks of the archive file: what its header (`PRAGMA cold.user_version`) says the
// hot store had already lost when the file was begun, to an earlier archive file since
// gone; and the main file's record of the file, a row of its `sqlite_sequence` that
// holds how many sessions the file recorded when the last session that wrote it ended.
// archive/cold_schema writes the header once, with the file's tables, and
// archive/archive_record the record; temporal's reads take a marked file's silence
// about those rows as saying nothing, read a whole edge read's links by the fold once a
// file held rows, and take a file holding fewer sessions than recorded (an older copy
// put back) as lacking rows at every instant.
//
// Invariants:
//  (1) The values are on disk: never renumber. 0 (a file of an earlier build, or one
//      begun with nothing lost) means the file holds everything that left the hot store.
//  (2) The sessions a file holds only grow while it lives: each session at a cutoff
//      adds a row of cold.archive_horizon, each branch archive one of cold.branches, and
//      nothing deletes either but a failed branch archive's own row. A main file of an
//      earlier build has no record and is read as before.
// Threading: constants only.
#pragma once

#include <cstdint>
#include <string_view>

namespace korvane::schema {

// The log rows the lost file held.
inline constexpr int64_t kArchiveLacksLogRows = 1;
// Links it moved whole whose newest log row stayed hot.
inline constexpr int64_t kArchiveLacksLinks = 2;

// The name of the record's row. No table of ours bears it, so the engine never reads or
// writes that row itself.
inline constexpr std::string_view kArchiveRecordName = "korvane_archive_file";
// The sessions the attached file holds (invariant 2). Requires: its tables laid.
inline constexpr std::string_view kArchiveSessionsHeldSql =
    "SELECT (SELECT COUNT(*) FROM cold.archive_horizon) + (SELECT COUNT(*) FROM cold.branches)";

}  // namespace korvane::schema
