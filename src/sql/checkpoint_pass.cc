// One checkpoint pass: the engine's checkpoint call under the store's rules.
#include "sql/checkpoint_pass.h"

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "sql/connection_setup.h"
#include "sql/fault_injection.h"

namespace korvane::sql {
namespace {

// A locked pass's wait (invariant 3), as the engine's busy handler.
struct BoundedWait {
  std::chrono::steady_clock::time_point deadline;
  const std::atomic<bool>* stop;

  static int ask_again(void* context, int) {
    const auto& wait = *static_cast<const BoundedWait*>(context);
    if (stop_raised(wait.stop) || std::chrono::steady_clock::now() >= wait.deadline) return 0;
    sqlite3_sleep(1);
    return 1;
  }
};

CheckpointPass run_pass(sqlite3* db, int mode, std::string_view mode_name,
                        std::chrono::steady_clock::time_point deadline = {},
                        const std::atomic<bool>* stop = nullptr) {
  CheckpointPass pass;
  if (std::optional<int> rc =
          internal::forced_result(FaultSite::Checkpoint, db, nullptr, mode_name)) {
    return CheckpointPass{*rc, -1, -1};
  }
  // FULL would wait for the write lock, and for every reader, through the connection's
  // busy handler: not here (invariant 1). PASSIVE never calls it.
  const NoLockWaits no_waits(db);
  BoundedWait bounded{deadline, stop};
  if (std::chrono::steady_clock::now() < deadline) {
    sqlite3_busy_handler(db, &BoundedWait::ask_again, &bounded);
  }
  pass.rc = sqlite3_wal_checkpoint_v2(db, "main", mode, &pass.frames, &pass.copied);
  return pass;
}

}  // namespace

bool stop_raised(const std::atomic<bool>* stop) {
  return stop && stop->load(std::memory_order_acquire);
}

bool CheckpointPass::copied_all() const {
  return rc == SQLITE_OK && frames >= 0 && copied == frames;
}

namespace {

// A field of the WAL index's header, through the engine's own map of the index. Its layout
// is the engine's documented format, shared by every process of every version that opens
// the file: two copies of its 48-byte header (mxFrame at byte 16 of each), then the
// checkpoint record, whose first field is nBackfill (byte 96).
std::optional<int> wal_index_field(sqlite3* db, size_t offset) {
  constexpr int kIndexRegionBytes = 32768;
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
      file == nullptr || file->pMethods == nullptr || file->pMethods->iVersion < 2 ||
      file->pMethods->xShmMap == nullptr) {
    return std::nullopt;
  }
  volatile void* region = nullptr;
  // Never maps anew (the last argument): the connection's WAL mapped the region already.
  if (file->pMethods->xShmMap(file, 0, kIndexRegionBytes, 0, &region) != SQLITE_OK ||
      region == nullptr) {
    return std::nullopt;
  }
  auto* field =
      reinterpret_cast<uint32_t*>(const_cast<char*>(static_cast<volatile char*>(region)) + offset);
  return static_cast<int>(std::atomic_ref<uint32_t>(*field).load(std::memory_order_acquire));
}

}  // namespace

std::optional<int> backfilled_frames(sqlite3* db) {
  return wal_index_field(db, 96);
}

std::optional<int> wal_frames(sqlite3* db) {
  return wal_index_field(db, 16);
}

CheckpointPass passive_pass(sqlite3* db) {
  return run_pass(db, SQLITE_CHECKPOINT_PASSIVE, "PASSIVE");
}

CheckpointPass locked_pass(sqlite3* db, std::chrono::milliseconds wait,
                           const std::atomic<bool>* stop) {
  const std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    CheckpointPass pass = run_pass(db, SQLITE_CHECKPOINT_FULL, "FULL", deadline, stop);
    // Invariant (3): the checkpointer's lock, which the engine never waits for, is asked
    // for again by another pass.
    if (pass.rc != SQLITE_BUSY || stop_raised(stop) ||
        std::chrono::steady_clock::now() >= deadline) {
      return pass;
    }
    sqlite3_sleep(1);
  }
}

CheckpointPass locked_pass_waiting_writers(sqlite3* db, std::chrono::milliseconds wait) {
  const std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    CheckpointPass pass = locked_pass(db);
    // Held back by a lock alone: another pass's checkpointer lock, which stops a pass
    // before it counts (no frames), or the write lock, without which the pass copied all
    // it saw. A pass that left frames met a reader's snapshot, which no wait here moves.
    const bool lock_held = pass.rc == SQLITE_BUSY && pass.left() == 0;
    if (!lock_held || std::chrono::steady_clock::now() >= deadline) return pass;
    sqlite3_sleep(1);
  }
}

}  // namespace korvane::sql
