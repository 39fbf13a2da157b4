// The one-transaction repair of links_current: the table is emptied, filled again from
// the projection of `links` and audited, all in one IMMEDIATE transaction on the write
// connection.
//
// Invariants:
//  (1) The repair commits only when the audit inside its own transaction finds no
//      drift; any failure rolls back, so links_current is either repaired or exactly
//      as it was.
//  (2) Readers see links_current before or after the repair, never half of it.
// Threading: confined to the write actor's thread and its connection.
// Failure: RebuildFailed(n) when the audit finds drift n after the re-projection,
// Engine for a failed statement (the begin and the commit included).
#pragma once

#include "error.h"
#include "integrity/rebuild_report.h"
#include "writer/write_message.h"

namespace korvane {

namespace sql {
class Connection;
}

// Invariant (1). Success: the rows inserted and a drift of 0.
[[nodiscard]] Result<RebuildReport> rebuild_links_current(const sql::Connection& conn);

namespace commands {

// High priority, as a caller asking for a repair wants it now; budget-exempt, as its
// hold grows with `links`.
struct RebuildCurrent {
  static constexpr CommandKind kKind = CommandKind::RebuildCurrent;
  static constexpr Priority kPriority = Priority::kHigh;
  using Reply = Result<RebuildReport>;
  Reply handle(TurnContext& context) { return rebuild_links_current(context.writer); }
};

}  // namespace commands

}  // namespace korvane
