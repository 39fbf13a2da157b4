// The diagnostics slot of a handle: the one read-only connection on which caller-supplied
// SQL runs, kept between calls and inspected before every reuse, and the query that runs
// on it (Database::diagnostic_query).
//
// Invariants:
//  (1) The connection is opened by the operating system read-only (never the store's
//      readers or writer), so no statement on it can change the file, and it carries
//      the file-write guard (sql/file_write_guard.h), so no statement on it writes
//      another file either (VACUUM INTO); a temporary table stays allowed.
//  (2) Before a kept connection is reused, what an earlier statement left on it goes: an
//      open transaction is rolled back; a temporary object or an attached database makes
//      the slot drop the connection and open a fresh one.
//  (3) The file's metadata is read before anything else: a missing file is reported with
//      a fixed reason, never created by an open.
//  (4) The caller's statement is prepared against the file's current schema: the
//      schema is read just before, so a plan sees an index another connection made.
// Threading: thread-safe. The slot's mutex is held for the whole call, statement and
//   rows included: the connection is opened without the engine's own mutex
//   (sql/connection.h), so two calls must never step on it at once, and a check of the
//   next call must never roll back a statement still running.
// Failure: DiagnosticConn (metadata, open), Engine (configuration, the statement, a
//   value; a statement the guard refused names what it would have written).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "error.h"
#include "sql/connection.h"
#include "sql/sql_value.h"

namespace korvane::sql {
class VectorCache;
}

namespace korvane::detail {

struct DiagnosticsSlot {
  std::mutex mutex;
  std::optional<sql::Connection> conn;  // GUARDED_BY(mutex); empty until first use
  // The handle's vector cache, registered on the connection when it is opened (the
  // connection reads the handle's own file); set at open, null for none.
  std::shared_ptr<sql::VectorCache> vectors;
};

// The reason DiagnosticConn carries when the file's metadata cannot be read.
inline constexpr std::string_view kDiagnosticMissingFileReason =
    "the file does not exist, and a read-only open cannot create it";

// Runs the first statement of `sql` on the slot's connection with `params` bound by
// position (the first value to parameter 1), and returns every row, each column read in
// its own storage class. Text after the first statement is ignored. The connection is
// opened on first use (or after a discard) on `path`, and configured with the store's
// busy handler and `cache_size` on every call. Failure: DiagnosticConn, Engine (a text that
// holds no statement included; no row is returned when a step or a value fails).
[[nodiscard]] Result<std::vector<SqlRow>> run_diagnostic_query(DiagnosticsSlot& slot,
                                                               const std::filesystem::path& path,
                                                               std::optional<int32_t> cache_size,
                                                               std::string_view sql,
                                                               std::span<const SqlValue> params);

}  // namespace korvane::detail
