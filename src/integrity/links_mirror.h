// The trigger that mirrors every new link into links_current (trg_links_current_sync):
// taken out of the way for a deferred edge import and put back after it, on the write
// actor; and, at open, the repair of a file whose import did not finish.
//
// Loading without the mirror spares each inserted link its upsert into links_current;
// the import then re-derives the table once (the chunked rebuild). While the trigger is
// away links_current lags `links`, and so do the checks that read it (the overlap probe
// and the single-open rule): the import checks its own rows against each other before
// it drops the trigger (ledger/edge_batch.h).
//
// An import's window runs from the drop to the swap of its rebuild, not to the restore:
// a process that dies after the restore and before the swap leaves the trigger back
// over a table that lacks every link the import loaded. So the file records each import
// (a row of korvane_deferred_import, current_links_sql.h) in the transaction that drops
// the trigger, and the import settles its row only after its rebuild swapped.
//
// Invariants:
//  (1) The restore lays the schema's own text of the trigger (schema/ddl.h), so a
//      restored trigger is the one verification and a fresh file hold.
//  (2) The drop and the import's record commit together, in one transaction; the
//      restore is idempotent (IF NOT EXISTS) and runs by itself in autocommit; the
//      settle deletes only its own import's row (imports of other handles overlap).
//  (3) The repair at open runs when the record is present or the trigger absent, and
//      in one transaction restores the trigger, drops a left-over shadow table,
//      re-derives links_current and drops the record: a crash or another process's
//      write between the steps cannot leave the trigger back over a stale table.
// Threading: the message runs on the write actor's thread; the repair runs on the
// write connection during open, before the actor starts.
// Failure: Engine.
#pragma once

#include <cstdint>
#include <optional>

#include "error.h"
#include "writer/write_message.h"

namespace korvane {

namespace sql {
class Connection;
}

enum class MirrorAction : uint8_t {
  kDrop = 0,     // records the import, then "DROP TRIGGER IF EXISTS trg_links_current_sync"
  kRestore = 1,  // the schema's CREATE TRIGGER IF NOT EXISTS text
  kSettle = 2,   // deletes the import's record, after its rebuild swapped
};

// Records an import and drops the trigger, in one immediate transaction; answers the
// record's id (invariant 2). Failure: Engine (rolled back: nothing recorded or dropped).
[[nodiscard]] Result<int64_t> open_deferred_window(const sql::Connection& conn);
// Lays the trigger (invariants 1, 2). Failure: Engine.
[[nodiscard]] Status restore_links_mirror(const sql::Connection& conn);
// Deletes the record `import_id`, in one immediate transaction. Failure: Engine.
[[nodiscard]] Status settle_deferred_window(const sql::Connection& conn, int64_t import_id);

// What the repair at open found and did.
struct MirrorRepair {
  bool trigger_was_missing = false;
  bool import_was_recorded = false;
  uint64_t rows = 0;  // rows of links_current re-derived
};

// When an import is recorded or the trigger is absent: the repair of invariant (3),
// and what it found; otherwise none and nothing is written. Requires: a file verified
// as ours in every other respect. Failure: Engine (rolled back: the file is as it was).
[[nodiscard]] Result<std::optional<MirrorRepair>> repair_unfinished_deferred_import(
    const sql::Connection& conn);

namespace commands {

// Budget-exempt: one schema statement that cannot be cut. Takes no stamp.
struct LinksCurrentMirror {
  static constexpr CommandKind kKind = CommandKind::LinksCurrentMirror;
  static constexpr Priority kPriority = Priority::kLow;
  // kDrop: the new record's id; kRestore, kSettle: 0.
  using Reply = Result<int64_t>;
  MirrorAction action = MirrorAction::kDrop;
  int64_t import_id = 0;  // kSettle: the record kDrop answered
  Reply handle(TurnContext& context);
};

}  // namespace commands

}  // namespace korvane
