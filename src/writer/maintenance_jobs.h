// The maintenance jobs that run on the write actor without a stamp: the full-text
// rebuild and the statistics jobs (ANALYZE, PRAGMA optimize).
//
// Each is one statement in autocommit, so a failure changes nothing.
// Threading: confined to the write actor's thread and its connection.
// Failure: Engine carrying the engine's own error; no trigger text is classified.
#pragma once

#include "error.h"
#include "writer/write_message.h"

namespace korvane {

namespace sql {
class Connection;
}

// Rebuilds the concepts full-text index from the concepts table.
[[nodiscard]] Status rebuild_fts_index(const sql::Connection& conn);

// "ANALYZE;", or "PRAGMA optimize;" when `optimize` is set; any rows are discarded.
[[nodiscard]] Status run_statistics(const sql::Connection& conn, bool optimize);

namespace commands {

struct RebuildFts {
  static constexpr CommandKind kKind = CommandKind::RebuildFts;
  static constexpr Priority kPriority = Priority::kLow;
  using Reply = Status;
  Reply handle(TurnContext& context) { return rebuild_fts_index(context.writer); }
};

struct Analyze {
  static constexpr CommandKind kKind = CommandKind::Analyze;
  static constexpr Priority kPriority = Priority::kLow;
  using Reply = Status;
  Reply handle(TurnContext& context) { return run_statistics(context.writer, false); }
};

struct Optimize {
  static constexpr CommandKind kKind = CommandKind::Optimize;
  static constexpr Priority kPriority = Priority::kLow;
  using Reply = Status;
  Reply handle(TurnContext& context) { return run_statistics(context.writer, true); }
};

}  // namespace commands

}  // namespace korvane
