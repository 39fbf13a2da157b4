// The upgrade of an embedding table's counter triggers at open: files whose tables
// carry the three older triggers, which bump the version counter but log no rowid
// (sql/vector/vector_versions.h), get the current ones, so that the handles' vector caches
// follow their writes through the change log instead of reading the table again.
//
// Invariants:
//  (1) Only a table whose three older triggers all hold exactly the text this store
//      laid, and that the current triggers fit (a rowid table keyed by concept_id
//      alone: they name that column and log rowids), is touched; any other table keeps
//      what it has, and the scan trusts its counter or reads its rows as those
//      triggers allow.
//  (2) One transaction: the log table, the old triggers dropped and the new ones laid,
//      for every such table, or nothing. The counter is left as it is.
//  (3) A table name is spliced only when it is a plain lower-case identifier.
// Requires: the writer connection, the file verified at the current version, no
// transaction open. Threading: the caller's thread, before the write actor starts.
// Failure: Engine (the transaction rolled back, the file as it was).
#pragma once

#include <cstddef>

#include "error.h"

namespace korvane {

namespace sql {
class Connection;
}

// The number of tables upgraded.
[[nodiscard]] Result<size_t> upgrade_vector_counters(const sql::Connection& writer);

}  // namespace korvane
