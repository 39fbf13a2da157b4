// The trigger that mirrors every new link into links_current (trg_links_current_sync):
// taken out of the way for a deferred edge import and put back after it, on the write
// actor; and, at open, the repair of a file whose import did not finish.
//
// Loading without the mirror spares each inserted link its upsert into links_current;
// the import then re-derives the edges it loaded, a bounded run per step
// (store/ops_bulk.cc). While the trigger is
// away links_current lags `links`, and so do the checks that read it (the overlap probe
// and the single-open rule): the import checks its own rows against each other before
// it drops the trigger (ledger/edge_batch.h).
//
// An import's window runs from the drop to the end of that re-derivation, not to the
// restore: a process that dies after the restore and before the end leaves the trigger
// back over a table that lacks links the import loaded. So the file records each import
// (a row of korvane_deferred_import, current_links_sql.h) in the transaction that drops
// the trigger, and the import settles its row only after its edges are re-derived.
//
// Several handles and processes may import at once. Each row names its owner
// (util/owner_lock.h), and so does each shadow table a chunked rebuild of an earlier
// release laid (current_links_sql.h); open repairs only the work of owners that are
// gone: a live import keeps its record and its window, whoever opens the file
// meanwhile. Links other writers insert while the trigger is away, into any import's
// window, re-derive their own keys (links_window.h), so the trigger's absence loses
// none of them; should the import's process die instead, its record makes the next
// write or open re-derive the table.
//
// Invariants:
//  (1) The restore lays the schema's own text of the trigger (schema/ddl.h), so a
//      restored trigger is the one verification and a fresh file hold.
//  (2) The drop and the import's record commit together, in one transaction; the
//      restore is idempotent (IF NOT EXISTS) and runs by itself in autocommit; the
//      settle deletes only its own import's row (imports of other handles overlap).
//  (3) The repair at open decides under the write lock, in one transaction: when a row
//      of the record names an owner that is gone (or none), or the trigger is absent
//      while no live owner's import holds a row, it restores the trigger, re-derives
//      links_current, drops every shadow table whose owner is gone and deletes the
//      rows of the gone; when only such shadow tables are found, it drops them alone
//      (a rebuild that never swapped left links_current as it was). A crash or another
//      process's write between the steps cannot leave the trigger back over a stale
//      table, and the work of a live owner is never touched: an owner takes its lock
//      before it records or lays anything.
// Threading: the message runs on the write actor's thread; the repair runs on the
// write connection during open, before the actor starts.
// Failure: Engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "error.h"
#include "writer/write_message.h"

namespace korvane {

namespace sql {
class Connection;
}
class OwnerLock;

enum class MirrorAction : uint8_t {
  kDrop = 0,     // records the import, then "DROP TRIGGER IF EXISTS trg_links_current_sync"
  kRestore = 1,  // the schema's CREATE TRIGGER IF NOT EXISTS text
  kSettle = 2,   // deletes the import's record, after its loaded keys were re-derived
  kAbandon = 3,  // hands the import's record to the repair: it names no owner from then on
};

// Takes the owner's lock, then records an import naming the owner and drops the
// trigger, in one immediate transaction; answers the record's id (invariant 2).
// Failure: Engine (rolled back: nothing recorded or dropped).
[[nodiscard]] Result<int64_t> open_deferred_window(const sql::Connection& conn, OwnerLock& owner);
// Lays the trigger (invariants 1, 2). Failure: Engine.
[[nodiscard]] Status restore_links_mirror(const sql::Connection& conn);
// Makes the record `import_id` name no owner, in one immediate transaction: the next
// writer or open that looks re-derives links_current as for an import whose process
// died. For an import that could not close its window itself. Failure: Engine.
[[nodiscard]] Status abandon_deferred_import(const sql::Connection& conn, int64_t import_id);
// Deletes the record `import_id`, in one immediate transaction. Failure: Engine.
[[nodiscard]] Status settle_deferred_window(const sql::Connection& conn, int64_t import_id);

// What the repair found and did.
struct MirrorRepair {
  bool rederived = false;            // the trigger laid again and links_current re-derived
  bool trigger_was_missing = false;  // and so restored
  bool import_was_recorded = false;  // a row of an import whose owner is gone, or none
  uint64_t rows = 0;                 // rows of links_current re-derived
  uint64_t shadows_dropped = 0;      // shadow tables whose owners were gone
};

// The repair of invariant (3) and what it did, or none when nothing needed it (and
// nothing is written). `owners_file` is the store's (owners_file_of). Requires: a file
// verified as ours in every other respect. Failure: Engine, also when the owners file
// exists but cannot be probed (rolled back: the file is as it was).
[[nodiscard]] Result<std::optional<MirrorRepair>> repair_abandoned_work(
    const sql::Connection& conn, const std::string& owners_file);
// The same inside the caller's transaction, which must hold the write lock (a writer's
// turn, links_window.h); the caller's rollback undoes it. Failure: Engine.
[[nodiscard]] Result<std::optional<MirrorRepair>> repair_abandoned_work_within(
    const sql::Connection& conn, const std::string& owners_file);
// The text a repair logs: what it found and what it did.
std::string describe_repair(const MirrorRepair& repair);

namespace commands {

// Budget-exempt: one schema statement that cannot be cut. Takes no stamp.
struct LinksCurrentMirror {
  static constexpr CommandKind kKind = CommandKind::LinksCurrentMirror;
  static constexpr Priority kPriority = Priority::kLow;
  // kDrop: the new record's id; the others: 0.
  using Reply = Result<int64_t>;
  MirrorAction action = MirrorAction::kDrop;
  int64_t import_id = 0;  // kSettle, kAbandon: the record kDrop answered
  Reply handle(TurnContext& context);
};

}  // namespace commands

}  // namespace korvane
