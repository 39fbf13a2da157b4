// The statements of a stamp: whether another connection committed to the file since this
// one last looked, and the newest stamp stored in the file, which every later stamp must
// follow. The newest-stamp texts come from one builder (newest_stamp_sql): open's clock
// seed and a turn's read under the write lock take the newest of different sources.
//
// Invariants:
//  (1) Canonical texts order like their instants, so MAX over the texts is MAX over
//      time.
//  (2) Every read takes the log's and the links' recorded_at, each one step down an
//      index. A concept row carries no stamp the log lacks (every concept write logs its
//      recorded_at in the same statement, and the archive keeps each entity's newest log
//      row hot), so only open's seed, which runs once, reads the concepts themselves.
//  (3) Only forked branches count: the trunk's row is stamped by the wall clock when the
//      file is made. A fork's created_at is never before its forked_at, so it stands for
//      both. The seed takes every fork's (a scan of `branches`, which has no index on
//      created_at).
//  (4) A turn takes only the newest inserted fork's: a rowid table numbers a new row past
//      every row it holds, so among the rows present the highest rowid is the newest
//      insert, and a fork inserted since the clock was seeded was stamped under the write
//      lock past every stamp the file held (writer/stamped_transaction.h), so it carries
//      the newest fork stamp. Forks inserted before, the seed has read (its clock floor
//      lies past them). One step down the table, whatever the number of branches.
//  (5) A value that is not text is no stamp (the schema keeps every stamp text).
// Threading: newest_stamp_sql is pure; each read runs one statement on the connection it
// is given, leased from its statement cache.
// Failure: Engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace korvane {

namespace sql {
class Connection;
}

// Changes only when another connection committed to the main file since this connection
// last ran it; its own commits leave it as it was.
inline constexpr std::string_view kDataVersionSql = "PRAGMA data_version";
enum class DataVersionColumn : int { data_version = 0 };

[[nodiscard]] Result<int64_t> data_version(const sql::Connection& conn);

// Which stamps a newest-stamp read takes the newest of: every form reads the links and
// the log (invariant 2).
enum class NewestStampRead : uint8_t {
  Seed,  // open's clock seed (store/clock_seed.h): the concepts too, and every fork
  Turn,  // a turn's read under the write lock: the newest inserted fork (invariant 4)
};

// The text of `read`: "SELECT MAX(recorded_at) AS recorded_at FROM (" over one line per
// source, joined by UNION ALL. Its one column is NewestStampColumn. The texts are built
// once; the reference stays valid for the process's life.
[[nodiscard]] const std::string& newest_stamp_sql(NewestStampRead read);
enum class NewestStampColumn : int { recorded_at = 0 };

// The newest stamp of `read`'s sources, as stored (invariant 5); none for a store that
// holds none. Failure: Engine.
[[nodiscard]] Result<std::optional<std::string>> newest_stamp(const sql::Connection& conn,
                                                              NewestStampRead read);

}  // namespace korvane
