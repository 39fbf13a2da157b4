// The turn's stamp under the write lock.
#include "writer/stamped_transaction.h"

#include <utility>

#include "sql/connection.h"
#include "sql/engine_error.h"
#include "util/clock.h"
#include "util/log.h"
#include "util/quote.h"
#include "util/timestamp.h"
#include "writer/stamp_sql.h"
#include "writer/write_caches.h"
#include "writer/write_message.h"

namespace korvane {

WriteStamps::WriteStamps(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

Result<std::string> WriteStamps::issue(const sql::Connection& writer, WriteCaches& caches) {
  if (!writer.holds_write_lock()) {  // invariant (1)
    return fail(sql::engine_other("a write stamp was asked for outside the file's write lock"));
  }
  auto version = data_version(writer);
  if (!version) return fail(std::move(version.error()));
  if (seen_version_ != *version) {  // invariant (2)
    auto newest = newest_stamp(writer, NewestStampRead::Turn);
    if (!newest) return fail(std::move(newest.error()));
    if (*newest) {
      if (auto parsed = parse_timestamp(**newest)) {
        clock_->raise_floor(*parsed);
      } else {
        // The schema checks the shape only; a stamp that does not parse cannot order
        // anything, and refusing every write for it would help no one.
        std::string message = "clock: the newest stored stamp ";
        append_quoted(message, **newest);
        message += " does not parse (" + parsed.error().message() + "); not used as a floor";
        log_warn("korvane::clock", message);
      }
    }
    caches.recheck_branch_rows();          // invariant (3)
    caches.links_window_unchecked = true;  // another connection may have opened or closed one
    seen_version_ = *version;
  }
  return clock_->now();
}

Result<StampedTransaction> StampedTransaction::begin(TurnContext& context) {
  auto transaction =
      sql::Transaction::begin(context.writer, sql::Transaction::Behavior::kImmediate);
  if (!transaction) return fail(std::move(transaction.error()));
  auto stamp = context.stamps.issue(context.writer, context.caches);
  if (!stamp) return fail(std::move(stamp.error()));  // the guard rolls back
  return StampedTransaction(std::move(*transaction), std::move(*stamp));
}

}  // namespace korvane
