// The settings a store is opened with. An absent or default value never switches a
// mechanism off; the checks that refuse a setting run at open (database.h).
// Plain values; thread-compatible.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "util/duration.h"

namespace korvane {

// How open treats a newest stored stamp that lies ahead of the wall clock.
struct FutureStamps {
  enum class Mode : uint8_t { kDefault, kTolerance, kAllow };
  Mode mode = Mode::kDefault;  // kDefault tolerates one day; kAllow skips the check
  Duration tolerance;          // used by kTolerance; zero refuses anything ahead
};

inline constexpr uint64_t kDefaultMaxBlobBytes = 8'388'608;
inline constexpr uint64_t kDefaultSnapshotEveryEntries = 10'000;
inline constexpr Duration kDefaultSnapshotPoll = Duration::from_secs(5);
// Above this estimated hold, write_bulk_atomic warns before queueing.
inline constexpr std::chrono::milliseconds kBulkAtomicWarnHold{250};

struct SnapshotCadence {
  enum class Mode : uint8_t { kDefault, kOff, kEvery };
  Mode mode = Mode::kDefault;
  uint64_t entries = kDefaultSnapshotEveryEntries;  // kEvery: positive
  Duration poll = kDefaultSnapshotPoll;             // kEvery: positive
};

struct WalAutocheckpoint {
  enum class Mode : uint8_t { kDefault, kDisabled, kPages };
  Mode mode = Mode::kDefault;  // kDefault: the engine's threshold, 1000 pages
  uint32_t pages = 0;          // kPages
};

// The open settings; an absent or default value never switches a mechanism off.
struct Tuning {
  SnapshotCadence snapshot_cadence;
  WalAutocheckpoint wal_autocheckpoint;
  std::optional<int32_t> writer_cache_size;  // PRAGMA cache_size of the writer
  std::optional<int32_t> reader_cache_size;  // ... of every read connection
  FutureStamps future_stamps;
  std::optional<uint64_t> max_blob_bytes;  // absent: kDefaultMaxBlobBytes
};

}  // namespace korvane
