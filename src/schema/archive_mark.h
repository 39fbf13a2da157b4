// The mark an archive file carries in its header (`PRAGMA cold.user_version`): what the
// hot store had already lost when the file was begun, to an earlier archive file since
// gone. archive/cold_schema writes it once, with the file's tables; temporal's reads
// take a marked file's silence about those rows as saying nothing.
//
// Invariants:
//  (1) The values are on disk: never renumber. 0 (a file of an earlier build, or one
//      begun with nothing lost) means the file holds everything that left the hot store.
// Threading: constants only.
#pragma once

#include <cstdint>

namespace korvane::schema {

// The log rows the lost file held.
inline constexpr int64_t kArchiveLacksLogRows = 1;
// Links it moved whole whose newest log row stayed hot.
inline constexpr int64_t kArchiveLacksLinks = 2;

}  // namespace korvane::schema
