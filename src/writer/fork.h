// The fork command: registers a new branch cut from a registered one at the turn's
// stamp. It writes one row of `branches` and nothing else; the new lineage inherits
// its parent's history by resolution at read time, so a fork costs the same on a
// ledger of any size.
//
// Invariants:
//  (1) The stamp is taken under the write lock before any statement (a
//      StampedTransaction, writer/stamped_transaction.h), and is consumed even when the
//      fork is refused. So a fork's instant lies past every stamp the file holds, the
//      parent's own fork instant included, whichever handle or process forked it.
//  (2) Refusals come in a fixed order, each before anything is written: the new name
//      taken (BranchExists, even when the parent is unknown), the parent unknown
//      (UnknownBranch), the turn's stamp earlier than the parent's own fork instant
//      (ForkPrecedesParent; an equal instant is accepted, the trunk never refuses).
//  (3) Whatever the outcome, the actor's cached branch rows are marked unchecked before
//      the reply, so the next write that resolves a lineage reads the rows added since
//      (writer/write_caches.h, invariant 1).
//  (4) The probe and the insert run in one transaction under the write lock: no other
//      write, of this handle or another, comes between them, so of two forks of one
//      name the second always sees the first.
// Threading: the handler runs on the write actor's thread, on its connection.
// Failure: BranchExists, UnknownBranch, ForkPrecedesParent, Engine (no trigger text is
// classified).
#pragma once

#include <string>
#include <string_view>

#include "branch/branch_records.h"
#include "error.h"
#include "writer/stamped_transaction.h"
#include "writer/write_message.h"

namespace korvane {

namespace sql {
class Connection;
}

// The body of the command with its stamp already taken: probe, refuse or insert, and
// mark the cached branch rows unchecked (invariants 2 and 3). Requires: both names
// passed the branch-name rule.
[[nodiscard]] Result<Branch> handle_fork(WriteCaches& caches, const sql::Connection& conn,
                                         std::string_view name, std::string_view parent,
                                         std::string_view stamp);

namespace commands {

struct Fork {
  static constexpr CommandKind kKind = CommandKind::Fork;
  static constexpr Priority kPriority = Priority::kHigh;
  using Reply = Result<Branch>;

  std::string name;    // the new branch
  std::string parent;  // the branch it is cut from

  Reply handle(TurnContext& context) {
    return run_stamped(context, [&](std::string_view stamp) {  // invariant (1)
      return handle_fork(context.caches, context.writer, name, parent, stamp);
    });
  }
};

}  // namespace commands

}  // namespace korvane
