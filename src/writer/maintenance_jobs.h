// The maintenance work that runs on the write actor without a stamp: the full-text
// rebuild and the statistics jobs (ANALYZE, PRAGMA optimize) at low priority; the WAL
// checkpoint and the registration of an extra-field index at high priority, because a
// caller asking for them wants them now.
//
// Each is one statement in autocommit (the checkpoint two, the registration a lookup
// and one DDL), so a failure changes nothing.
// Threading: confined to the write actor's thread and its connection.
// Failure: Engine carrying the engine's own error; no trigger text is classified. A
// registration refused for a taken index name is Engine with a text of ours.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"
#include "writer/checkpoint_report.h"
#include "writer/write_message.h"

namespace korvane {

namespace sql {
class Connection;
}

// Rebuilds the concepts full-text index from the concepts table.
[[nodiscard]] Status rebuild_fts_index(const sql::Connection& conn);

// "ANALYZE;", or "PRAGMA optimize;" when `optimize` is set, in an immediate transaction
// (so another process's commit cannot make it fail); any rows are discarded.
[[nodiscard]] Status run_statistics(const sql::Connection& conn, bool optimize);

// One pass of "PRAGMA wal_checkpoint(...)" as its first row reports it.
struct WalCheckpointPass {
  bool busy = false;                 // column 0 not 0
  uint64_t log_frames = 0;           // column 1
  uint64_t checkpointed_frames = 0;  // column 2
};

// Runs `pragma` (a wal_checkpoint pragma) and reads its first row. A count below 0 (the
// engine's -1 outside WAL mode), a column that is not an integer, or no row at all read
// as 0 (busy as false): a checkpoint that could not finish is a report, not a failure.
// Failure: Engine (the query, or fetching its row).
[[nodiscard]] Result<WalCheckpointPass> run_wal_checkpoint(const sql::Connection& conn,
                                                           std::string_view pragma);

// A FULL pass, then a TRUNCATE pass; a failed FULL pass is the answer and no TRUNCATE
// runs. busy: of either pass; log_frames: the TRUNCATE pass's; checkpointed_frames: the
// FULL pass's (a TRUNCATE pass that succeeds reports zeros). Failure: Engine.
[[nodiscard]] Result<CheckpointReport> checkpoint_wal(const sql::Connection& conn);

// Creates the index of `path` over json_extract(extra, path) unless it exists: nothing
// happens when the index already covers exactly this path; the registration is refused
// when its name is held by an index over another path or by another object
// (schema/extra_index_sql.h). Requires: `path` passed validate_extra_path.
// Failure: Engine (the lookup, the DDL, or the refusal with its reason).
[[nodiscard]] Status register_extra_index(const sql::Connection& conn, std::string_view path);

namespace commands {

struct Checkpoint {
  static constexpr CommandKind kKind = CommandKind::Checkpoint;
  static constexpr Priority kPriority = Priority::kHigh;
  using Reply = Result<CheckpointReport>;
  Reply handle(TurnContext& context) { return checkpoint_wal(context.writer); }
};

struct RegisterExtraIndex {
  static constexpr CommandKind kKind = CommandKind::RegisterExtraIndex;
  static constexpr Priority kPriority = Priority::kHigh;
  using Reply = Status;
  std::string path;  // passed validate_extra_path
  Reply handle(TurnContext& context) { return register_extra_index(context.writer, path); }
};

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
