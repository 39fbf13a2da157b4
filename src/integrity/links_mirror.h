// The trigger that mirrors every new link into links_current (trg_links_current_sync):
// taken out of the way for a deferred edge import and put back after it, on the write
// actor; and put back at open when an import died while it was away.
//
// Loading without the mirror spares each inserted link its upsert into links_current;
// the import then re-derives the table once (the chunked rebuild). While the trigger is
// away links_current lags `links`, and so do the checks that read it (the overlap probe
// and the single-open rule): the import checks its own rows against each other before
// it drops the trigger (ledger/edge_batch.h).
//
// Invariants:
//  (1) The restore lays the schema's own text of the trigger (schema/ddl.h), so a
//      restored trigger is the one verification and a fresh file hold.
//  (2) Both mirror statements are idempotent (IF EXISTS, IF NOT EXISTS) and run by
//      themselves in autocommit: committed at once, and a failure changes nothing.
//  (3) The repair at open restores the trigger and re-derives links_current in one
//      transaction: a crash or another process's write between the two cannot leave
//      the trigger back over a stale table.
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
  kDrop = 0,     // "DROP TRIGGER IF EXISTS trg_links_current_sync"
  kRestore = 1,  // the schema's CREATE TRIGGER IF NOT EXISTS text
};

// Runs the action's one statement (invariant 2). Failure: Engine.
[[nodiscard]] Status set_links_mirror(const sql::Connection& conn, MirrorAction action);

// When the trigger is absent: lays it and re-derives links_current from `links`, in
// one immediate transaction (invariant 3), and answers the rows re-derived; when it is
// present, none and nothing is written. Requires: a file verified as ours in every
// other respect. Failure: Engine (rolled back: the file is as it was).
[[nodiscard]] Result<std::optional<uint64_t>> restore_missing_links_mirror(
    const sql::Connection& conn);

namespace commands {

// Budget-exempt: one schema statement that cannot be cut. Takes no stamp.
struct LinksCurrentMirror {
  static constexpr CommandKind kKind = CommandKind::LinksCurrentMirror;
  static constexpr Priority kPriority = Priority::kLow;
  using Reply = Status;
  MirrorAction action = MirrorAction::kDrop;
  Reply handle(TurnContext& context);
};

}  // namespace commands

}  // namespace korvane
