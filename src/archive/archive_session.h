// The archive session at a cutoff: what was recorded before the cutoff and that the
// present no longer needs moves to the archive file. Superseded and closed link rows
// (unless a fork lies between), retired concepts no remaining link names (with their
// annotations and embeddings), superseded log rows (unless a fork lies between), and
// blobs no remaining payload names (blob_sweep.h); archive-only blobs named again
// come back.
//
// The engine does not commit an attached file atomically with a main file in WAL
// mode: it commits the main file first, so one transaction that copied and deleted
// could lose the moved rows to a crash between the two files' commits. And a session
// over a large history would hold the file's write lock for seconds, longer than the
// busy timeout other processes' writes wait. The session therefore runs in steps, each
// its own turn of the write actor and at most one short transaction:
//   start:  the archive file's tables (created or upgraded, its branch archive instants
//           mended), in a short transaction; then, in a read transaction that takes no
//           write lock, every row that moves chosen once into temp tables, and the
//           blobs that leave or come back decided (blob_sweep.h).
//   copy:   a slice of the chosen rows copied into the archive file, per step; then
//   delete: a slice of the chosen rows checked again (invariant 5) and deleted under
//           the marker table, with the links_current repair of their keys; the step
//           that deletes the last slice also takes the session's stamp, deletes and
//           restores the blobs and writes the horizon row.
// A step works through slices of at most kArchiveStepBudget's rows and starts no new
// slice once its work passed the budget's time, so the write lock is free again within
// about that long; the sender pauses briefly between two steps (archive_step_pause), and
// other handles and processes write, fork and run sessions of their own meanwhile.
//
// Invariants:
//  (1) Deletes are keyed on what the copy chose, not on the conditions again.
//  (2) A concept whose id the archive file holds with another row stays hot: the archive
//      keeps one row per id, so it could not be copied. One held with the very same row
//      (an earlier session that died between its transactions) counts as copied.
//  (3) Annotations and embeddings removed are only those of concepts this session moves.
//  (4) When a step fails, the rows the copies added to the archive file are removed
//      again (best effort) where the main file still holds them, so a failed session
//      leaves nothing behind but what its committed delete steps moved; not the copy of
//      a row that has left the main file since (this session's earlier step or another
//      session moved it), which would then be in neither.
//  (5) A delete step deletes a chosen row only when, under its own write lock, the
//      archive file holds it (a concept: its very hot row) and it still meets its
//      condition where another writer can undo that (a link row another branch now
//      shares the key of; a concept written again, no longer retired, or named by a link
//      that stays): what another writer changed since the choice stays hot.
//  (6) The session's stamp (the horizon row's instant, a restored blob's put_at) is
//      taken in the last delete step, under the write lock that the last removals
//      commit under, so it lies past every stamp committed before the session ends.
//  (7) Every committed state between two steps is a whole ledger: a row is in the main
//      file or the archive file (copies commit before deletes); all chosen rows of one
//      edge key leave in one step, oldest first, so links_current (repaired in that
//      step) and every read of the key never see a key with only some of its moving rows
//      gone; a
//      concept leaves only after every link row that leaves with it; the marker table
//      lives inside each delete step's transaction and is never committed.
// Threading: the write actor's connection with `cold` attached, no transaction open;
// the temp tables of one session stay on the connection between its steps, so one
// session at a time (the handle's senders serialise them, archive_jobs.h).
// Failure: Engine; ArchiveViolation (or another classified refusal) from the deletes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "archive/archive_report.h"
#include "archive/session_sql.h"
#include "error.h"
#include "util/function_ref.h"

namespace korvane {

namespace sql {
class Connection;
}

// A stamp of the session, asked for inside one of its transactions: issued under the
// file's write lock, so it lies past every stamp committed before
// (writer/stamped_transaction.h).
using ArchiveStampSource = FunctionRef<Result<std::string>()>;

// What one step may do before it commits: slices of at most `slice_rows` chosen rows
// (link rows are sliced at edge-key boundaries, so a slice may hold a few more), and no
// new slice once `work` has passed since the step's transaction began.
struct ArchiveStepBudget {
  std::chrono::steady_clock::duration work;
  uint64_t slice_rows = 0;
};
inline constexpr ArchiveStepBudget kArchiveStepBudget{std::chrono::milliseconds(250), 2000};

// Where a session stands between two of its steps. Positions are those of the chosen
// rows in the session's temp tables (1 up to the phase's end).
struct ArchiveProgress {
  enum class Stage : uint8_t { kCopy, kDelete, kDone };
  // The copy stage runs the four phases in order; the delete stage the first three,
  // then the finish (blobs and horizon).
  enum class Phase : uint8_t { kLinks, kConcepts, kLog, kBlobs };
  Stage stage = Stage::kCopy;
  Phase phase = Phase::kLinks;
  int64_t done_through = 0;  // the phase's rows handled, up to this position
  ChosenEnds ends;           // fixed by the start
  ArchiveReport report;      // the counts so far; horizon set by the last step
  // The last step deleted link rows, and counted itself in the file for the chunked
  // links_current rebuilds (integrity/current_links_sql.h).
  bool moved_links = false;
};

// The start of a session at `cutoff`, a canonical instant: the archive file's tables,
// then the choice (no write lock held). Returns the progress of a session at the start
// of its copy stage, with the blob scan's byte count reported. On failure the session's
// temp tables are dropped.
[[nodiscard]] Result<ArchiveProgress> start_archive_session(const sql::Connection& conn,
                                                            std::string_view cutoff);

// The session's next step (one transaction) after `progress`, within `budget`; the
// result's stage is kDone after the last one, whose report is the whole session's.
// `take_stamp` is asked once per delete step, inside its transaction (invariant 6).
// Requires: the start (and every step since) of this very session ran on `conn`, and
// nothing else used the session's temp tables. On failure the fresh copies are taken
// back (invariant 4) and the temp tables dropped.
[[nodiscard]] Result<ArchiveProgress> archive_session_step(const sql::Connection& conn,
                                                           std::string_view cutoff,
                                                           ArchiveProgress progress,
                                                           ArchiveStampSource take_stamp,
                                                           const ArchiveStepBudget& budget);

// How long the sender of a session's steps leaves the write lock free after a step that
// took `step` (from sending it to its reply), before it sends the next: two of the
// intervals at which a connection of the store waiting for the lock asks for it again
// (sql/connection_setup.h, invariant 1), so every writer a step made wait asks during the
// pause; a fifth of a shorter step (which made no writer wait long), so the pauses cost a
// session of full steps about 4%. The engine hands the lock to whoever asks first; without
// the pause the next step would ask at once, and a waiting writer only when its wait ends.
[[nodiscard]] std::chrono::steady_clock::duration archive_step_pause(
    std::chrono::steady_clock::duration step);

// Drops the temp tables of a session at a cutoff (ignoring failures).
void drop_archive_session_tables(const sql::Connection& conn);

// Test use only: every step then works through one slice of at most `rows` chosen rows,
// so a small store's session runs in several steps; 0 restores kArchiveStepBudget.
void TEST_limit_archive_steps(uint64_t rows);
// The budget the actor's steps run with (kArchiveStepBudget unless a test limited it).
[[nodiscard]] ArchiveStepBudget archive_step_budget();

// The temp tables of chosen rows that both session kinds use.
inline constexpr std::string_view kLinksLeavingTable = "archive_links";
inline constexpr std::string_view kConceptsLeavingTable = "archive_concepts";
inline constexpr std::string_view kLogLeavingTable = "archive_log";

// The concept row in cold.concepts (alias k) equals the hot row (table `concepts`).
inline constexpr std::string_view kColdConceptIsSameRow =
    "k.rowid_pk IS concepts.rowid_pk AND k.title = concepts.title AND k.content = "
    "concepts.content AND k.embedding_model IS concepts.embedding_model AND k.valid_from = "
    "concepts.valid_from AND k.valid_to = concepts.valid_to AND k.recorded_at = "
    "concepts.recorded_at AND k.retired = concepts.retired AND k.branch_id = concepts.branch_id "
    "AND k.extra = concepts.extra";

// The copies and deletes of the chosen link, concept and log rows, shared with the branch
// archive. Each copy returns the rows it inserted into the archive file.
[[nodiscard]] Result<uint64_t> copy_chosen_links(const sql::Connection& conn);
[[nodiscard]] Result<uint64_t> copy_chosen_concepts(const sql::Connection& conn);
[[nodiscard]] Result<uint64_t> copy_chosen_log(const sql::Connection& conn);

// The deletes of the chosen rows in their foreign-key order, with the links_current repair;
// returns the concepts deleted.
[[nodiscard]] Result<uint64_t> delete_chosen_rows(const sql::Connection& conn);

// Invariant (5): drops from the chosen rows those the archive file does not hold (a
// concept whose row there is not its hot row); returns how many it dropped. Requires:
// inside the delete transaction.
[[nodiscard]] Result<uint64_t> keep_copied_choices(const sql::Connection& conn);

// Invariant (4): removes from the archive file the rows the copy added (fresh) that the
// main file still holds, in a transaction of its own.
void undo_fresh_copies(const sql::Connection& conn);

}  // namespace korvane
