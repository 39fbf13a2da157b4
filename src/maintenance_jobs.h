// The maintenance jobs that run on the write actor without a stamp: the full-text
// rebuild and the statistics jobs (ANALYZE, PRAGMA optimize).
//
// Each is one statement in autocommit, so a failure changes nothing.
// Threading: confined to the write actor's thread and its connection.
// Failure: Engine carrying the engine's own error; no trigger text is classified.
#pragma once

#include "error.h"

namespace korvane {

namespace sql {
class Connection;
}

// Rebuilds the concepts full-text index from the concepts table.
[[nodiscard]] Status rebuild_fts_index(const sql::Connection& conn);

// "ANALYZE;", or "PRAGMA optimize;" when `optimize` is set; any rows are discarded.
[[nodiscard]] Status run_statistics(const sql::Connection& conn, bool optimize);

}  // namespace korvane
