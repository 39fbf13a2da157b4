// The steps of the chunked links_current repair on the write actor.
#include "integrity/chunked_rebuild.h"

#include <utility>

#include "sql/connection.h"
#include "sql/transaction.h"
#include "writer/write_caches.h"

namespace korvane {

Result<RangeRederived> rederive_next_range(const sql::Connection& conn,
                                           const std::optional<IntervalKey>& after,
                                           bool check_first) {
  const IntervalKey lower = after.value_or(IntervalKey{});
  // Invariant (1): every early return rolls back through the guards.
  if (check_first) {
    auto reading = sql::Transaction::begin(conn, sql::Transaction::Behavior::kDeferred);
    if (!reading) return fail(std::move(reading.error()));
    auto upper = next_key_bound(conn, lower);
    if (!upper) return fail(std::move(upper.error()));
    if (!*upper) return RangeRederived{};
    auto differs = range_differs(conn, lower, **upper);
    if (!differs) return fail(std::move(differs.error()));
    if (!*differs) return RangeRederived{.next = std::move(*upper)};
  }
  auto transaction = sql::Transaction::begin(conn, sql::Transaction::Behavior::kImmediate);
  if (!transaction) return fail(std::move(transaction.error()));
  // Read again under the lock: the range made exact is the one read where it is made so.
  auto upper = next_key_bound(conn, lower);
  if (!upper) return fail(std::move(upper.error()));
  uint64_t changed = 0;
  if (*upper) {
    auto done = rederive_key_range(conn, lower, **upper);
    if (!done) return fail(std::move(done.error()));
    changed = *done;
  }
  if (auto committed = transaction->commit(); !committed) {
    return fail(std::move(committed.error()));
  }
  return RangeRederived{.next = std::move(*upper), .locked = true, .differed = changed > 0};
}

Result<uint64_t> finish_chunked_rebuild(WriteCaches& caches, const sql::Connection& conn) {
  {
    auto transaction = sql::Transaction::begin(conn, sql::Transaction::Behavior::kImmediate);
    if (!transaction) return fail(std::move(transaction.error()));
    // The mirror trigger may be laid again here (write_caches.h, invariant 4).
    caches.links_window.reset();
    if (auto laid = lay_links_current_objects(conn); !laid) return fail(std::move(laid.error()));
    if (auto committed = transaction->commit(); !committed) {
      return fail(std::move(committed.error()));
    }
  }
  return count_links_current(conn);
}

namespace commands {

RederiveRange::Reply RederiveRange::handle(TurnContext& context) {
  return rederive_next_range(context.writer, after, check_first);
}

FinishRebuild::Reply FinishRebuild::handle(TurnContext& context) {
  return finish_chunked_rebuild(context.caches, context.writer);
}

}  // namespace commands

}  // namespace korvane
