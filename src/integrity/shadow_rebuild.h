// The chunked repair of links_current on the write actor: a copy is built in the
// actor's own shadow table, links_current_shadow_<owner> (current_links_sql.h,
// invariant 5), over many short turns (Start, then Build steps), then one transaction
// catches it up with what was written meanwhile and swaps it in (Swap). Rebuilds of
// other handles and processes build in shadow tables of their own, at the same time;
// each swap installs a copy made whole from `links` under the write lock, so whichever
// swaps last leaves links_current exact. The driver that sends the steps in order is
// Database::rebuild_current_chunked.
//
// States of one rebuild, and the step that moves it on:
//   no shadow --Start--> empty shadow, watermark, generation g
//   shadow(g) --Build--> shadow(g) one source-id range larger; complete when a Build
//                        finds no id left
//   shadow(g), complete --Swap--> new links_current, no shadow
//   shadow(g) --Swap, archive sessions moved--> no shadow, old links_current
//   shadow(g) --a later Start--> shadow(g + 1): every step of g is refused from then on
//
// Invariants:
//  (1) A Build or Swap step acts only on the shadow table of the Start whose generation
//      it carries (WriteCaches::shadow_run); a step of an older rebuild is refused with
//      RebuildInterrupted and touches nothing of the newer one. Start takes the owner's
//      lock before it lays the table, so the table never outlives what proves its
//      owner alive.
//  (2) A Swap installs only a complete copy: one whose Build steps reached the end.
//  (3) The catch-up makes the copy current: every links row written after Start carries
//      a recorded_at at or after the watermark (stamps never go back), and every key
//      such a row touches is deleted from the copy and projected again inside the swap
//      transaction. An archive session deletes link rows without leaving such a trace,
//      so a Swap refuses when a session that moved link rows committed since Start, of
//      this handle or any process: the file's count of such sessions
//      (current_links_sql.h), read inside the swap's transaction, moved. A session that
//      moved none (an archive with nothing old, a rehydration) voids nothing and does
//      not count.
//  (5) A Build or Swap step whose shadow table another process dropped (its repair found
//      no live owner: the owners file was removed under it) ends in RebuildInterrupted,
//      never in an engine error naming a missing table.
//  (4) The swap is one transaction: on any failure links_current, its indexes and
//      triggers, and the shadow table are as they were before the step.
// Threading: confined to the write actor's thread; between two steps any other message
// may run. Start and Build count against the hold budget (kind ShadowRebuild), the
// Swap does not (ShadowSwap).
// Failure: Engine for a failed statement; RebuildInterrupted for invariants (1)-(3).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "writer/write_message.h"

namespace korvane {

namespace sql {
class Connection;
}
class OwnerLock;
struct WriteCaches;

struct ShadowStarted {
  uint64_t generation = 0;        // carried by the rebuild's Build and Swap steps
  std::string watermark;          // newest recorded_at of links when the copy began
  uint64_t archive_sessions = 0;  // committed archive sessions at that moment
};

struct ShadowBuilt {
  std::optional<std::string> next;  // the cursor of the next Build; none: copy complete
};

struct ShadowSwapped {
  uint64_t rows = 0;  // rows of links_current after the swap
};

// Takes the owner's lock, drops the owner's left-over shadow table, lays an empty one
// and reads the watermark. Failure: Engine (the previous run is forgotten all the same).
[[nodiscard]] Result<ShadowStarted> start_shadow(WriteCaches& caches, const sql::Connection& conn,
                                                 OwnerLock& owner, uint64_t archive_sessions);

// Copies the next range of source ids above `cursor` (the empty text when absent):
// about kShadowBatchRows rows of links, whole sources only (next_source_bound). Failure:
// RebuildInterrupted (invariant 1), Engine.
[[nodiscard]] Result<ShadowBuilt> build_shadow_chunk(WriteCaches& caches,
                                                     const sql::Connection& conn, OwnerLock& owner,
                                                     uint64_t generation,
                                                     const std::optional<std::string>& cursor);

// The swap, given the current count of committed archive sessions. Failure:
// RebuildInterrupted (invariants 1-3; for a moved count the shadow table is dropped
// first), Engine.
[[nodiscard]] Result<ShadowSwapped> swap_shadow(WriteCaches& caches, const sql::Connection& conn,
                                                OwnerLock& owner, uint64_t generation,
                                                std::string_view watermark,
                                                uint64_t archive_sessions,
                                                uint64_t current_archive_sessions);

namespace commands {

struct ShadowStart {
  static constexpr CommandKind kKind = CommandKind::ShadowRebuild;
  static constexpr Priority kPriority = Priority::kLow;
  using Reply = Result<ShadowStarted>;
  Reply handle(TurnContext& context);
};

struct ShadowBuild {
  static constexpr CommandKind kKind = CommandKind::ShadowRebuild;
  static constexpr Priority kPriority = Priority::kLow;
  using Reply = Result<ShadowBuilt>;
  uint64_t generation = 0;            // ShadowStarted::generation
  std::optional<std::string> cursor;  // the previous Build's next; none at first
  Reply handle(TurnContext& context);
};

struct ShadowSwap {
  static constexpr CommandKind kKind = CommandKind::ShadowSwap;
  static constexpr Priority kPriority = Priority::kLow;
  using Reply = Result<ShadowSwapped>;
  uint64_t generation = 0;  // as ShadowStarted gave them
  std::string watermark;
  uint64_t archive_sessions = 0;
  Reply handle(TurnContext& context);
};

}  // namespace commands

}  // namespace korvane
