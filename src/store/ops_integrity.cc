// The links_current integrity operations of the handle: the audit on a pooled reader,
// the one-transaction repair, and the driver of the chunked repair's steps.
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "database.h"
#include "integrity/audit.h"
#include "integrity/chunked_rebuild.h"
#include "integrity/current_rebuild.h"
#include "store/database_impl.h"

namespace korvane {

Result<uint64_t> Database::audit_current() const {
  return impl_->readers->read(
      [](const sql::Connection& conn) { return korvane::audit_current(conn); });
}

Result<RebuildReport> Database::rebuild_current() {
  return impl_->request(commands::RebuildCurrent{});
}

Result<RebuildReport> Database::rebuild_current_chunked() {
  // One rebuild of this handle at a time: two would be sound side by side (each step is
  // exact for its range, integrity/chunked_rebuild.h), but a second call gains nothing
  // from racing the first through the same ranges.
  std::lock_guard<std::mutex> one_at_a_time(impl_->chunked_rebuild);
  std::optional<IntervalKey> cursor;
  bool differed = false;
  do {
    const auto sent = std::chrono::steady_clock::now();
    auto step = impl_->request(commands::RederiveRange{std::move(cursor), !differed});
    if (!step) return fail(std::move(step.error()));
    cursor = std::move(step->next);
    differed = step->differed;
    // The rest that leaves the write lock to other processes (chunked_rebuild.h,
    // invariant 4); the actor serves this handle's other callers meanwhile.
    if (step->locked && cursor)
      std::this_thread::sleep_for(std::chrono::steady_clock::now() - sent);
  } while (cursor);
  auto rows = impl_->request(commands::FinishRebuild{});
  if (!rows) return fail(std::move(rows.error()));
  return RebuildReport{.rows_rebuilt = *rows, .drift_after = 0};
}

}  // namespace korvane
