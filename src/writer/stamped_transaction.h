// The one way a turn records an instant: an immediate transaction on the write
// connection, which holds the file's write lock until it ends, and under that lock the
// turn's stamp, strictly past every stamp the file holds. Whatever number of handles
// and processes write one file, stamps then follow commit order: the log's seq_id order
// and recorded_at order agree, a concept's recorded_at only grows, and no commit can
// take a stamp at or before an instant the file already held when a snapshot read it.
//
// Invariants:
//  (1) A stamp is issued only while the write connection holds the write lock
//      (WriteStamps::issue refuses otherwise); TurnContext carries no clock, so a
//      handler has no other source of stamps.
//  (2) The stamp lies strictly past the newest stamp stored in the file as the lock
//      shows it (writer/stamp_sql.h). That stamp is read at the actor's first stamp and
//      whenever another connection committed since this one last looked (PRAGMA
//      data_version); otherwise every stamp stored since the last read was this
//      connection's own, and the clock is past it already.
//  (3) When another connection committed, the actor's copy of `branches` is checked
//      against the table before the turn resolves a lineage (write_caches.h, invariant
//      1): another handle may have forked or archived a branch since. Only what changed
//      is read again, and the overlap probe is kept unless the copy changed. What the
//      actor knew of deferred-import windows is checked again before its next use
//      (write_caches.h, invariant 4): another handle may have opened or closed an
//      import's window since.
//  (4) A turn whose whole write is one statement (run_one_statement) runs that statement
//      outside BEGIN ... COMMIT, in the engine's own transaction, and issues its stamp
//      inside it (sql/turn_stamp.h): the stamp and the turn's reads are taken under the
//      write lock, before the statement writes its row, as in a stamped transaction,
//      and the statement keeps no statement journal. A refusal of the statement is read
//      again by the whole turn in a stamped transaction, under its lock, so it is the
//      refusal that turn gives; a statement that strayed from its stamp (invariant 4 of
//      sql/turn_stamp.h) is no refusal, and fails the turn as it is.
// Threading: confined to the write actor's thread; WriteStamps lives in its state.
// Failure: Engine (BEGIN busy past the connection's timeout, a failing read, a stamp
// asked for outside the write lock).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error.h"
#include "sql/connection.h"
#include "sql/engine_error.h"
#include "sql/transaction.h"
#include "sql/turn_stamp.h"
#include "writer/write_message.h"

namespace korvane {

class Clock;
struct WriteCaches;

// What the actor keeps to stamp its turns: the store's clock and the file's data
// version as the write connection last saw it.
class WriteStamps {
 public:
  explicit WriteStamps(std::shared_ptr<Clock> clock);

  // The turn's stamp (invariants 1-3). Requires: `writer` is the actor's connection,
  // inside the transaction the stamp is for. Failure: Engine, the clock untouched.
  [[nodiscard]] Result<std::string> issue(const sql::Connection& writer, WriteCaches& caches);

 private:
  std::shared_ptr<Clock> clock_;
  std::optional<int64_t> seen_version_;  // none: the file not read yet (invariant 2)
};

// An immediate transaction with its stamp, for a turn that records one instant.
class StampedTransaction {
 public:
  // BEGIN IMMEDIATE on the turn's write connection, then the stamp under the lock.
  // Failure: Engine; nothing is left open.
  [[nodiscard]] static Result<StampedTransaction> begin(TurnContext& context);

  const std::string& stamp() const { return stamp_; }
  // As sql::Transaction's: a failed COMMIT is rolled back by the guard.
  [[nodiscard]] Status commit() { return transaction_.commit(); }
  [[nodiscard]] Status rollback() { return transaction_.rollback(); }

 private:
  StampedTransaction(sql::Transaction transaction, std::string stamp)
      : transaction_(std::move(transaction)), stamp_(std::move(stamp)) {}

  sql::Transaction transaction_;
  std::string stamp_;
};

// `body(stamp)` inside a StampedTransaction, committed when the body succeeds; a failing
// body (or COMMIT) leaves nothing of the turn behind. `body` returns a Status or a
// Result and runs its statements on the turn's write connection.
template <class Body>
auto run_stamped(TurnContext& context, Body&& body) -> decltype(body(std::string_view())) {
  auto turn = StampedTransaction::begin(context);
  if (!turn) return fail(std::move(turn.error()));
  auto outcome = body(std::string_view(turn->stamp()));
  if (!outcome) return outcome;  // the guard rolls back
  if (auto committed = turn->commit(); !committed) return fail(std::move(committed.error()));
  return outcome;
}

// A turn whose whole write is one statement (invariant 4). `write(source)` runs that
// statement with sql::Connection::step_stamped and `source`, which issues the stamp and
// then runs `reads()`, the turn's reads under the lock. `reads` answers true to go
// on; false when the turn needs a transaction of its own (then nothing is written and
// `whole_turn()` runs the turn in a stamped transaction instead); a failure refuses
// the turn as it is. A statement that fails after its stamp was issued writes nothing,
// and `whole_turn()` runs the turn again, for the refusal that turn gives under its
// lock (or for its success, when another writer changed what the statement met). One
// that fails before (the lock not taken), or that strayed from its stamp (an Engine
// failure the engine did not report), is the turn's failure.
template <class Reads, class Write, class WholeTurn>
Status run_one_statement(TurnContext& context, Reads&& reads, Write&& write,
                         WholeTurn&& whole_turn) {
  bool stamped = false;
  bool needs_transaction = false;
  auto issue = [&]() -> Result<std::string> {
    auto stamp = context.stamps.issue(context.writer, context.caches);
    if (!stamp) return stamp;
    stamped = true;
    Result<bool> go_on = reads();
    if (!go_on) {
      stamped = false;  // the turn's refusal, read under its lock
      return fail(std::move(go_on.error()));
    }
    if (!*go_on) {
      needs_transaction = true;
      return fail(sql::engine_other("the turn needs a transaction of its own"));
    }
    return stamp;
  };
  const sql::TurnStampSource source(issue);
  Status written = write(source);
  if (written || (!stamped && !needs_transaction)) return written;
  if (!needs_transaction) {
    const EngineError* engine = sql::engine_error_of(written.error());
    if (engine != nullptr && engine->origin == EngineError::Origin::kOther) return written;
  }
  return whole_turn();
}

}  // namespace korvane
