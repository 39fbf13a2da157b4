// The reports of the archive family: what one archive session moved (at a cutoff, or
// a whole branch), and what one rehydration brought back.
// Plain values; thread-compatible.
#pragma once

#include <cstdint>
#include <optional>

namespace korvane {

struct ArchiveReport {
  uint64_t links_archived = 0;        // link rows newly written to the archive file
  uint64_t concepts_archived = 0;     // concepts removed from the main file
  uint64_t log_entries_archived = 0;  // log rows newly written to the archive file
  uint64_t blobs_archived = 0;        // blobs removed from the main file
  uint64_t blobs_restored = 0;        // archive-only blobs copied back into the main file
  uint64_t blob_scan_bytes = 0;       // log payload bytes the blob sweep read
  // The lowest seq_id left in the hot log after the session; none when it is empty.
  std::optional<int64_t> horizon;

  friend bool operator==(const ArchiveReport&, const ArchiveReport&) = default;
};

struct RehydrateReport {
  uint64_t concepts_rehydrated = 0;  // concepts moved back into the main file
  uint64_t rowids_reassigned = 0;    // of those, how many could not keep their rowid_pk

  friend bool operator==(const RehydrateReport&, const RehydrateReport&) = default;
};

}  // namespace korvane
