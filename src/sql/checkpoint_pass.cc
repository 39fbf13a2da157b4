// One checkpoint pass: the engine's checkpoint call under the store's rules.
#include "sql/checkpoint_pass.h"

#include <sqlite3.h>

#include <optional>
#include <string_view>

#include "sql/connection_setup.h"
#include "sql/fault_injection.h"

namespace korvane::sql {
namespace {

// A locked pass's wait (invariant 1), as the engine's busy handler.
struct BoundedWait {
  std::chrono::steady_clock::time_point deadline;
  const std::atomic<bool>* stop;

  static int ask_again(void* context, int) {
    const auto& wait = *static_cast<const BoundedWait*>(context);
    if (wait.stop && wait.stop->load(std::memory_order_acquire)) return 0;
    if (std::chrono::steady_clock::now() >= wait.deadline) return 0;
    sqlite3_sleep(1);
    return 1;
  }
};

CheckpointPass run_pass(sqlite3* db, int mode, std::string_view mode_name,
                        std::chrono::milliseconds wait = std::chrono::milliseconds(0),
                        const std::atomic<bool>* stop = nullptr) {
  CheckpointPass pass;
  if (std::optional<int> rc =
          internal::forced_result(FaultSite::Checkpoint, db, nullptr, mode_name)) {
    return CheckpointPass{*rc, -1, -1};
  }
  // FULL and TRUNCATE would wait for the write lock, and for every reader, through the
  // connection's busy handler: not here (invariant 1). PASSIVE never calls it.
  const NoLockWaits no_waits(db);
  BoundedWait bounded{std::chrono::steady_clock::now() + wait, stop};
  if (wait.count() > 0) sqlite3_busy_handler(db, &BoundedWait::ask_again, &bounded);
  pass.rc = sqlite3_wal_checkpoint_v2(db, "main", mode, &pass.frames, &pass.copied);
  return pass;
}

}  // namespace

bool CheckpointPass::copied_all() const {
  return rc == SQLITE_OK && frames >= 0 && copied == frames;
}

CheckpointPass passive_pass(sqlite3* db) {
  return run_pass(db, SQLITE_CHECKPOINT_PASSIVE, "PASSIVE");
}

CheckpointPass locked_pass(sqlite3* db, std::chrono::milliseconds wait,
                           const std::atomic<bool>* stop) {
  return run_pass(db, SQLITE_CHECKPOINT_FULL, "FULL", wait, stop);
}

CheckpointPass truncating_pass(sqlite3* db) {
  return run_pass(db, SQLITE_CHECKPOINT_TRUNCATE, "TRUNCATE");
}

}  // namespace korvane::sql
