// The steps of the chunked links_current repair on the write actor.
#include "integrity/chunked_rebuild.h"

#include <utility>

#include "sql/connection.h"
#include "sql/transaction.h"
#include "writer/write_caches.h"

namespace korvane {

Result<RangeRederived> rederive_next_range(const sql::Connection& conn,
                                           const std::optional<IntervalKey>& after) {
  // Invariant (1): every early return rolls back through the guard.
  auto transaction = sql::Transaction::begin(conn, sql::Transaction::Behavior::kImmediate);
  if (!transaction) return fail(std::move(transaction.error()));
  const IntervalKey lower = after.value_or(IntervalKey{});
  auto upper = next_key_bound(conn, lower);
  if (!upper) return fail(std::move(upper.error()));
  if (*upper) {
    if (auto done = rederive_key_range(conn, lower, **upper); !done) {
      return fail(std::move(done.error()));
    }
  }
  if (auto committed = transaction->commit(); !committed) {
    return fail(std::move(committed.error()));
  }
  return RangeRederived{.next = std::move(*upper)};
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
  return rederive_next_range(context.writer, after);
}

FinishRebuild::Reply FinishRebuild::handle(TurnContext& context) {
  return finish_chunked_rebuild(context.caches, context.writer);
}

}  // namespace commands

}  // namespace korvane
