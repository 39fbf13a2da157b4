// The links_current integrity operations of the handle: the audit on a pooled reader,
// the one-transaction repair, and the driver of the chunked repair's steps.
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "database.h"
#include "integrity/audit.h"
#include "integrity/current_rebuild.h"
#include "integrity/shadow_rebuild.h"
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
  // One rebuild of this handle at a time: the steps of two would share the one shadow
  // table. Should steps of two rebuilds still interleave on the actor, the older
  // rebuild's are refused there (shadow_rebuild.h, invariant 1) and the newer goes on.
  std::lock_guard<std::mutex> one_at_a_time(impl_->chunked_rebuild);
  auto started = impl_->request(commands::ShadowStart{});
  if (!started) return fail(std::move(started.error()));
  std::optional<std::string> cursor;
  do {
    auto built = impl_->request(commands::ShadowBuild{started->generation, std::move(cursor)});
    if (!built) return fail(std::move(built.error()));
    cursor = std::move(built->next);
  } while (cursor);
  auto swapped = impl_->request(commands::ShadowSwap{
      started->generation, std::move(started->watermark), started->archive_sessions});
  if (!swapped) return fail(std::move(swapped.error()));
  return RebuildReport{.rows_rebuilt = swapped->rows, .drift_after = 0};
}

}  // namespace korvane
