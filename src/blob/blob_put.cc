// The blob put command's handler and its slow-hold warning.
#include "blob/blob_put.h"

#include <optional>
#include <vector>

#include "blob/blob_sql.h"
#include "util/duration.h"
#include "util/format.h"
#include "util/log.h"
#include "writer/stamped_transaction.h"

namespace korvane {
namespace {

constexpr std::string_view kBlobLogTarget = "korvane::connection";

// `inserted` is empty when the put failed; the warning then goes out without that field, which
// tells a failed put from a refresh, logged as false.
void emit_blob_hold_warning(const std::string& sha256, uint64_t size, std::optional<bool> inserted,
                            std::chrono::nanoseconds held) {
  std::vector<LogField> fields = {{"sha256", sha256}, {"size", size}};
  if (inserted) fields.push_back({"inserted", *inserted});
  // The double keeps fractions of a millisecond: a hold of 150,500,000 ns is logged as 150.5.
  fields.push_back({"held_ms", std::chrono::duration<double, std::milli>(held).count()});
  const Duration limit = Duration::from_millis(static_cast<uint64_t>(kBlobWarnHold.count()));
  log_warn(kBlobLogTarget,
           "blob_put held the write lock past BLOB_WARN_HOLD (" + format_duration(limit) + ")",
           fields);
}

// False means the blob was already stored and only its stamp was refreshed; an error from either
// statement goes back through the handler's lambda to run_stamped.
Result<bool> store(const sql::Connection& conn, const std::string& sha256,
                   std::span<const std::byte> bytes, std::string_view stamp) {
  auto refreshed = touch_blob(conn, sha256, stamp);
  if (!refreshed) return fail(std::move(refreshed.error()));
  if (*refreshed) return false;  // invariant (2)
  if (auto inserted = insert_blob(conn, sha256, bytes, stamp); !inserted) {
    return fail(std::move(inserted.error()));
  }
  return true;
}

}  // namespace

namespace commands {

BlobPut::Reply BlobPut::handle(TurnContext& context) {
  // Set inside the callback, so it stays empty when run_stamped fails before calling it.
  std::optional<std::chrono::steady_clock::time_point> locked;  // invariant (1)
  Result<bool> inserted = run_stamped(context, [&](std::string_view stamp) {
    locked = std::chrono::steady_clock::now();
    return store(context.writer, sha256, bytes, stamp);
  });
  if (!locked) return inserted;  // the lock was never taken: nothing was held
  const auto held = std::chrono::steady_clock::now() - *locked;
  // The comparison is strict: a hold of exactly 100 ms does not warn.
  if (held > kBlobWarnHold) {
    // `inserted` is tested before it is read because a failed Result holds no bool; the error
    // becomes nullopt here and still reaches the sender through the return below.
    emit_blob_hold_warning(sha256, bytes.size(),
                           inserted ? std::optional<bool>(*inserted) : std::nullopt, held);
  }
  return inserted;
}

}  // namespace commands
}  // namespace korvane
