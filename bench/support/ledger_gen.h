// A reusable ledger for benchmarks: concepts upserted several times, links asserted
// and closed, an optional fork with its own links, all written through the schema on a
// write connection so the triggers append the log exactly as production writes do.
//
// Each write takes the next stamp, `step_micros` after the one before, so the instant
// of any point of the history is known without a query: stamp_at(k) is the stamp of
// the k-th write (0-based). Writes are grouped into transactions of
// `writes_per_transaction`. Deterministic for a given spec (seeded generator).
//
// Threading: runs on the calling thread with the connection it is given.
// Failure: the first engine error, unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "error.h"
#include "util/timestamp.h"

namespace korvane::sql {
class Connection;
}

namespace korvane::bench {

struct LedgerSpec {
  size_t concepts = 50'000;
  size_t updates_per_concept = 2;  // 'U' rows after each concept's insert
  size_t retire_every = 25;        // every n-th update retires its concept (0: never)
  size_t links = 60'000;           // intervals asserted
  size_t closes = 40'000;          // of those, closed by a second row (at most `links`)
  bool fork = true;                // cut one branch half way and write a share of the
                                   // later links on it:
  size_t branch_link_every = 10;   // one later link in this many (a tenth)
  size_t writes_per_transaction = 4'000;
  int64_t step_micros = 1'000;
  Instant start{1704067200000000};  // 2024-01-01T00:00:00Z
  uint64_t seed = 42;
};

struct LedgerSummary {
  size_t writes = 0;    // concept and link rows written (each appends one log row)
  size_t log_rows = 0;  // rows of transaction_log afterwards
  Instant start;
  int64_t step_micros = 0;

  // The stamp of the k-th write; stamp_at(writes - 1) is the newest recorded_at.
  std::string stamp_at(size_t k) const;
  std::string newest() const { return stamp_at(writes == 0 ? 0 : writes - 1); }
};

// Writes the ledger described by `spec` into the (migrated, empty) ledger on `conn`.
// Sets PRAGMA temp_store = MEMORY and a large page cache on `conn` for the load.
[[nodiscard]] Result<LedgerSummary> generate_ledger(const sql::Connection& conn,
                                                    const LedgerSpec& spec);

// Creates the ledger file at `path`, configured and migrated as the store's own writer
// is, and writes the ledger described by `spec` into it.
[[nodiscard]] Result<LedgerSummary> write_ledger_file(const std::string& path,
                                                      const LedgerSpec& spec);

}  // namespace korvane::bench
