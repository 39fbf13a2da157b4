// The chunked repair of links_current on the write actor: the table re-derived in place,
// one range of interval keys per step (current_links_sql.h), then a finishing step that
// lays the table's indexes and triggers where missing and counts its rows. The driver
// that sends the steps in order is Database::rebuild_current_chunked.
//
// No copy is built and nothing is swapped: a swap would lay links_current's indexes over
// the whole table in one transaction, holding the file's write lock for seconds on a
// large store, past the busy timeout of every other process's write.
//
// States of one rebuild, and the step that moves it on:
//   keys up to `after` exact --range step--> keys up to the range's bound exact
//   every key exact (a range step found no key above)  --finish--> objects laid, counted
//
// Invariants:
//  (1) A range step that checks first compares its range with the projection in one
//      read transaction, and takes no write lock when they agree. Otherwise, or when it
//      does not check, it reads its bound and re-derives its range in one immediate
//      transaction. Either way the range is exact when the step ends, and a reader sees
//      it before or after the step, never half of it.
//  (2) A range stays exact after its step without anything from the rebuild: the mirror
//      trigger keeps it in step with each new link; a write inside a deferred import's
//      window re-derives its own keys (links_window.h), as an import re-derives the edges
//      it loaded; an archive-family session re-derives the keys it moves
//      (archive/archive_sql.h). So no step catches up, and nothing another handle or
//      process does between steps, another rebuild's steps included, voids one.
//  (3) A rebuild ends only after a range step found no key above its cursor in either
//      table: every key of both tables has been in a range (current_links_sql.h,
//      invariant 2).
//  (4) Another process waiting for the write lock does not queue: it tries again after
//      sleeps of up to 100 ms, and a lock taken again at once after each release would
//      be free at almost none of its tries. So the driver rests after each step that
//      took the lock, about as long as the step took: the lock is then free at about
//      every other try, whatever the table's size.
// Threading: confined to the write actor's thread; between two steps any other message
// may run. Range steps count against the hold budget (kind CurrentRangeStep); the
// finishing step does not (CurrentRebuildFinish): laying a missing index reads the whole table.
// Failure: Engine for a failed statement (the step's transaction rolled back, its range
// as it was); a busy write lock past the timeout is such a failure.
#pragma once

#include <cstdint>
#include <optional>

#include "error.h"
#include "integrity/current_links_sql.h"
#include "writer/write_message.h"

namespace korvane {

namespace sql {
class Connection;
}
struct WriteCaches;

struct RangeRederived {
  std::optional<IntervalKey> next;  // the cursor of the next step; none: every key exact
  bool locked = false;              // the step took the write lock (invariant 4)
  bool differed = false;            // links_current differed from the projection there
};

// Makes the range that follows `after` (below every key when absent) exact (invariant
// 1); with `check_first`, a range that already agrees costs no write lock. Failure:
// Engine.
[[nodiscard]] Result<RangeRederived> rederive_next_range(const sql::Connection& conn,
                                                         const std::optional<IntervalKey>& after,
                                                         bool check_first);

// Lays links_current's missing indexes and triggers in one immediate transaction, then
// counts the table's rows (outside it: the count needs no write lock). Failure: Engine.
[[nodiscard]] Result<uint64_t> finish_chunked_rebuild(WriteCaches& caches,
                                                      const sql::Connection& conn);

namespace commands {

struct RederiveRange {
  static constexpr CommandKind kKind = CommandKind::CurrentRangeStep;
  static constexpr Priority kPriority = Priority::kLow;
  using Reply = Result<RangeRederived>;
  std::optional<IntervalKey> after;  // the previous step's next; none at first
  // Compare before taking the write lock: worth it unless the range before differed
  // (drift comes in runs: a table emptied, the keys of an import whose process died).
  bool check_first = true;
  Reply handle(TurnContext& context);
};

struct FinishRebuild {
  static constexpr CommandKind kKind = CommandKind::CurrentRebuildFinish;
  static constexpr Priority kPriority = Priority::kLow;
  using Reply = Result<uint64_t>;  // rows of links_current
  Reply handle(TurnContext& context);
};

}  // namespace commands

}  // namespace korvane
