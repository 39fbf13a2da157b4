// The archive family's messages on the write actor: an archive at a cutoff, run as a
// start and then steps (archive_session.h), each a low-priority turn of its own, so the
// actor serves other messages between them; a branch archive and a rehydration, each
// one low-priority, budget-exempt turn around one session (branch_archive.h,
// rehydrate.h).
//
// Around every session (or step) the turn:
//  (1) hands the session its stamps, each issued inside one of the session's
//      transactions, under the file's write lock (archive and branch archive only;
//      rehydration records no instant);
//  (2) answers a rehydration with nothing to do (no ids, or no archive file) at once,
//      attaching nothing, so no archive file is created;
//  (3) detaches any leftover `cold` attachment, attaches the archive file (creating it
//      when missing), runs the session, and detaches again, whatever the session's
//      outcome; a failed final detach is logged and changes nothing else;
//  (4) clears the actor's cached statements (and, after a branch archive, its copy of the
//      branch rows), whatever the outcome;
//  (5) runs a step only for the session the actor's caches name (write_caches.h,
//      invariant 5), and forgets that session when a step fails or ends it, and before
//      a branch archive or a rehydration, which use the same temp tables. The handle's
//      senders run one archive-family call at a time (store/ops_archive.cc), so a step
//      of a forgotten session is a sender's fault: it is refused with Engine.
// Threading: built on the caller's thread, handled on the actor's.
// Failure: the session's; Engine when the attach fails.
#pragma once

#include <string>
#include <vector>

#include "archive/archive_report.h"
#include "archive/archive_session.h"
#include "error.h"
#include "writer/write_message.h"

namespace korvane {

inline constexpr std::string_view kArchiveLogTarget = "korvane::temporal::archive";

namespace commands {

// A session at a cutoff that has started: the generation its steps carry.
struct ArchiveStarted {
  uint64_t session = 0;
  ArchiveProgress progress;
};

struct ArchiveStart {
  static constexpr CommandKind kKind = CommandKind::Archive;
  static constexpr Priority kPriority = Priority::kLow;
  using Reply = Result<ArchiveStarted>;
  std::string cutoff;  // canonical
  std::string archive_path;
  Reply handle(TurnContext& context);
};

struct ArchiveStep {
  static constexpr CommandKind kKind = CommandKind::Archive;
  static constexpr Priority kPriority = Priority::kLow;
  using Reply = Result<ArchiveProgress>;
  uint64_t session = 0;  // ArchiveStarted's
  std::string cutoff;    // the start's
  std::string archive_path;
  ArchiveProgress progress;  // the previous reply's
  Reply handle(TurnContext& context);
};

struct ArchiveBranch {
  static constexpr CommandKind kKind = CommandKind::ArchiveBranch;
  static constexpr Priority kPriority = Priority::kLow;
  using Reply = Result<ArchiveReport>;
  std::string branch;
  std::string archive_path;
  Reply handle(TurnContext& context);
};

struct Rehydrate {
  static constexpr CommandKind kKind = CommandKind::Rehydrate;
  static constexpr Priority kPriority = Priority::kLow;
  using Reply = Result<RehydrateReport>;
  std::vector<std::string> ids;
  std::string archive_path;
  Reply handle(TurnContext& context);
};

}  // namespace commands

}  // namespace korvane
