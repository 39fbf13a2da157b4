// The rules of link writes inside a deferred import's window: what a write of any
// handle does while some import, of this process or another, keeps the mirror trigger
// away or has not yet re-derived the links it loaded.
//
// Inside a window links_current lacks links rows: those of the imports' loads (their
// chunks insert without the mirror), and, while the trigger is away, those of every
// other writer. Yet the overlap probe, the retire copy and the schema's single-open
// rule read links_current. So a write that finds a window open (the record of imports
// holds a row, or the trigger is missing) first re-derives from `links` the
// links_current rows of each edge it writes, then checks and writes as on a sound
// table; and while the trigger is away it re-derives them again after its inserts, so
// what it wrote is in every handle's reads when it commits. Without a window a write
// pays nothing but the look, which it repeats only when another connection committed
// (writer/write_caches.h, invariant 4).
//
// Invariants:
//  (1) Outside the loads of imports whose windows are open, links_current is exact:
//      every links row written through this system is in it by the time its
//      transaction commits (the trigger's upsert, or the re-derivation after the
//      write), and an import re-derives the edges it loaded before it settles its
//      record (store/ops_bulk.cc).
//  (2) A link write checks an edge only after that edge's links_current rows were
//      re-derived in its own transaction, under the write lock, whenever a window is
//      open. An import's own chunk skips it while its record is the file's only one:
//      its rows are checked against each other before its window opens
//      (ledger/edge_batch.h), and every other row is in links_current by (1).
//  (3) A window whose owners are all gone (a record naming a dead or no owner, or the
//      trigger missing with no live import) is repaired by the first write that finds
//      it, in its own transaction (links_mirror.h, invariant 3): no process need open
//      the file for it.
// Threading: the write actor's thread, inside the turn's transaction.
// Failure: Engine.
#pragma once

#include <span>
#include <vector>

#include "error.h"
#include "integrity/current_links_sql.h"
#include "writer/write_caches.h"
#include "writer/write_message.h"

namespace korvane {

// Who writes: a plain write (assert, retire, batch, bulk load chunk), or a chunk of
// this actor's own deferred import.
enum class LinkWriter : uint8_t { kPlain, kDeferredLoad };

// What the file says of windows, from the cache or read under the turn's lock, with a
// window whose owners are gone repaired first (invariant 3). Requires: the turn's
// transaction holds the write lock. Failure: Engine.
[[nodiscard]] Result<LinksWindowView> observe_links_window(TurnContext& context);

// Whether no window is open, from the cache or read under the turn's lock, writing
// nothing: a closed view is cached as observe_links_window caches it; an open one is
// not, and the turn must observe it with observe_links_window (which repairs a window
// whose owners are gone) before its link writes. Requires: the turn's connection holds
// the write lock. Failure: Engine.
[[nodiscard]] Result<bool> links_window_closed(TurnContext& context);

// Before a turn's link writes: invariant (2) for `edges`. Answers the view for
// after_link_writes. Failure: Engine.
[[nodiscard]] Result<LinksWindowView> before_link_writes(TurnContext& context,
                                                         std::span<const EdgeKeyRef> edges,
                                                         LinkWriter writer);
// After them: invariant (1) for `edges` while the trigger is away. Failure: Engine.
[[nodiscard]] Status after_link_writes(TurnContext& context, const LinksWindowView& view,
                                       std::span<const EdgeKeyRef> edges, LinkWriter writer);

// Re-derives each of `edges` in one immediate transaction (an import closing its
// window, a step at a time). Failure: Engine (rolled back).
[[nodiscard]] Status reproject_edges(const sql::Connection& conn,
                                     std::span<const EdgeKeyRef> edges);

namespace commands {

// One step of an import closing its window: re-derives a bounded run of the edges it
// loaded. Timed with the chunked rebuild's steps (CurrentRangeStep), against the budget.
struct ReprojectEdges {
  static constexpr CommandKind kKind = CommandKind::CurrentRangeStep;
  static constexpr Priority kPriority = Priority::kLow;
  using Reply = Status;
  std::vector<EdgeKey> edges;
  Reply handle(TurnContext& context);
};

}  // namespace commands

}  // namespace korvane
