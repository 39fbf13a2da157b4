// The archive session at a cutoff (archive_session.h).
#include "archive/archive_session.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "archive/archive_jobs.h"
#include "archive/archive_record.h"
#include "archive/archive_sql.h"
#include "archive/blob_sweep.h"
#include "archive/cold_schema.h"
#include "archive/session_sql.h"
#include "integrity/current_links_sql.h"
#include "ledger/write_error.h"
#include "sql/connection.h"
#include "sql/connection_setup.h"
#include "sql/engine_error.h"
#include "sql/statement.h"
#include "sql/transaction.h"
#include "util/log.h"
#include "util/quote.h"

namespace korvane {
namespace {

// Spliced into both sides of an IN, where columns pair up by position; one shared text keeps the
// two orders equal.
constexpr std::string_view kLinkKey =
    "source_id, target_id, edge_type, valid_from, recorded_at, branch_id";

// Invariant (4): a chosen row that is no longer hot was moved by another session since
// this one copied it, and its copy in the archive file is that session's now.
constexpr std::string_view kForgetMovedSinceCopy[] = {
    "UPDATE temp.archive_links SET fresh = 0 WHERE fresh AND NOT EXISTS (SELECT 1 FROM main.links "
    "l WHERE l.source_id = archive_links.source_id AND l.target_id = archive_links.target_id AND "
    "l.edge_type = archive_links.edge_type AND l.valid_from = archive_links.valid_from AND "
    "l.recorded_at = archive_links.recorded_at AND l.branch_id = archive_links.branch_id)",
    "UPDATE temp.archive_concepts SET fresh = 0 WHERE fresh AND NOT EXISTS (SELECT 1 FROM "
    "main.concepts c WHERE c.id = archive_concepts.id)",
    "UPDATE temp.archive_log SET fresh = 0 WHERE fresh AND NOT EXISTS (SELECT 1 FROM "
    "main.transaction_log t WHERE t.seq_id = archive_log.seq_id)",
    "UPDATE temp.archive_blobs SET fresh = 0 WHERE fresh AND NOT EXISTS (SELECT 1 FROM "
    "main.blobs b WHERE b.sha256 = archive_blobs.sha256)",
};

// A NULL horizon says the hot log was empty. Each row here also counts as one session in the count
// that archive_record.cc records.
constexpr std::string_view kInsertHorizon =
    "INSERT INTO cold.archive_horizon (archived_at, cutoff, horizon) VALUES (?1, ?2, ?3)";

// A blob is up to 8 MiB (the default cap, DEFAULT_MAX_BLOB_BYTES), so a slice of blobs
// copies at most about 64 MiB before the step looks at its budget again.
constexpr uint64_t kBlobsPerSlice = 8;

using Stage = ArchiveProgress::Stage;
using Phase = ArchiveProgress::Phase;
using StepClock = std::chrono::steady_clock;

using Slice = SliceBounds;

// run_session_sql for a slice's delete from a guarded table, its failure classified as
// exec_guarded_delete's.
Result<uint64_t> delete_slice(const sql::Connection& conn, SessionSql which,
                              std::string_view cutoff, Slice slice, std::string_view table) {
  auto count = run_session_sql(conn, which, cutoff, slice);
  if (!count) {
    return fail(enrich_write_error(DeleteWriteContext{table}, std::move(count.error()), conn));
  }
  return count;
}

// The last position among the phase's chosen rows, read once when the session starts. An end of 0
// lets work_through pass the phase without running a slice, because done_through starts each phase
// at 0.
int64_t end_of_phase(const ArchiveProgress& progress) {
  switch (progress.phase) {
    case Phase::kLinks:
      return progress.ends.links;
    case Phase::kConcepts:
      return progress.ends.concepts;
    case Phase::kLog:
      return progress.ends.log;
    case Phase::kBlobs:
      return progress.ends.blobs;
  }
  return 0;
}

// The stage's last phase.
Phase last_phase(Stage stage) {
  // Blobs are copied slice by slice but have no delete phase: finish_session sweeps them after the
  // last log slice, so the delete stage ends with the log.
  return stage == Stage::kCopy ? Phase::kBlobs : Phase::kLog;
}

// Both tests are needed: reaching the end of the links finishes that phase, not the stage.
bool stage_done(const ArchiveProgress& progress) {
  return progress.phase == last_phase(progress.stage) &&
         progress.done_through >= end_of_phase(progress);
}

// Works through slices from where `progress` stands until the stage is done, or until
// the budget's time has passed (always one slice at least); `run` handles one slice of
// the current phase and returns the position it handled through (it may extend the
// slice, never shorten it).
template <class RunSlice>
Status work_through(ArchiveProgress& progress, const ArchiveStepBudget& budget,
                    StepClock::time_point started, RunSlice run) {
  bool sliced = false;
  for (;;) {
    const int64_t end = end_of_phase(progress);
    // Finished and empty phases are passed before the budget is looked at. A step whose last slice
    // ends the last phase with rows therefore also reaches the end of the stage, and stage_done
    // sees it in the same step.
    if (progress.done_through >= end) {
      if (progress.phase == last_phase(progress.stage)) return {};
      // Relies on the enum's values following each other in working order: links, concepts, log,
      // blobs.
      progress.phase = static_cast<Phase>(static_cast<uint8_t>(progress.phase) + 1);
      progress.done_through = 0;
      continue;
    }
    // Time is checked between slices only, so a long slice can overrun the budget. The `sliced`
    // test guarantees progress: with a budget of zero a step still does exactly one slice, if any
    // is left.
    if (sliced && StepClock::now() - started >= budget.work) return {};
    sliced = true;
    // A slice_rows of 0 would give a slice that ends before it begins, and the position would not
    // move; 1 is the least that advances.
    uint64_t rows = std::max<uint64_t>(budget.slice_rows, 1);
    if (progress.phase == Phase::kBlobs) rows = std::min(rows, kBlobsPerSlice);
    // Positions start at 1 and both bounds are included. With done_through at 200, 100 rows a
    // slice and an end of 250, the slice is 201 to 250.
    const Slice slice{progress.done_through + 1,
                      std::min(end, progress.done_through + static_cast<int64_t>(rows))};
    auto through = run(slice);
    if (!through) return fail(std::move(through.error()));
    // The returned position may lie past slice.last, so it is stored as given and the next slice
    // starts after it; using slice.last here would visit the extended rows twice.
    progress.done_through = *through;
  }
}

Status choose_rows(const sql::Connection& conn, std::string_view cutoff) {
  // The links' table is created by a statement of its own, so it must exist before the first
  // choice writes into it.
  if (auto made = conn.execute(session_sql(SessionSql::kCreateChosenLinks)); !made) return made;
  for (SessionSql which :
       {SessionSql::kChooseLinks, SessionSql::kChooseConcepts, SessionSql::kChooseLog}) {
    if (auto chosen = exec_counted(conn, session_sql(which), cutoff); !chosen) {
      return fail(std::move(chosen.error()));
    }
  }
  return {};
}

// The live branches whose fork kept a row recorded before `cutoff` from moving: a fork
// between a superseded row and the next version of its entity, which the branch still
// reads as of its fork. Oldest fork first; the scan stops once every fork is found.
Result<std::vector<std::string>> branches_holding_rows(const sql::Connection& conn,
                                                       std::string_view cutoff) {
  auto forks = live_forks(conn);
  if (!forks) return fail(std::move(forks.error()));
  std::vector<std::string> names;
  // Besides saving the scan, this guards the forks->back() below, which has no meaning on an empty
  // list.
  if (forks->empty()) return names;
  std::vector<bool> held(forks->size(), false);
  size_t unfound = forks->size();
  // forks->back() is the newest fork. For a row recorded after it lower_bound finds nothing, so
  // such a row could not name a branch.
  auto scanned = for_each_held_log_row(
      conn, cutoff, forks->back().forked_at,
      [&](std::string_view recorded_at, std::string_view next_at) {
        // Canonical instants order as texts; the forks come sorted by instant.
        auto fork = std::lower_bound(
            forks->begin(), forks->end(), recorded_at,
            [](const LiveFork& f, std::string_view at) { return f.forked_at < at; });
        // A fork holds the row when recorded_at <= fork < next_at. For a row recorded at 10:00 and
        // superseded at 12:00, forks at 10:00 and 11:59 hold it, while a fork at 12:00 already
        // reads the next version.
        for (; fork != forks->end() && fork->forked_at < next_at; ++fork) {
          const auto at = static_cast<size_t>(fork - forks->begin());
          // Many rows can be held by the same fork; counting it once lets `unfound` reach zero
          // exactly when every fork has been found.
          if (!held[at]) {
            held[at] = true;
            --unfound;
          }
        }
        return unfound > 0;
      });
  if (!scanned) return fail(std::move(scanned.error()));
  // Going by index keeps the order of the forks, oldest first. The names are moved out, so `forks`
  // must not be read after this loop.
  for (size_t i = 0; i < held.size(); ++i) {
    if (held[i]) names.push_back(std::move((*forks)[i].branch_id));
  }
  return names;
}

// Says which branches kept rows from moving: the report counts only what moved.
void log_branches_holding_rows(std::string_view cutoff, const std::vector<std::string>& names) {
  if (names.empty()) return;
  std::string message = "archive: rows recorded before " + std::string(cutoff) +
                        " stay in the store while the branches forked after them live, since "
                        "those still read them as of their fork: ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) message.append(", ");
    append_quoted(message, names[i]);
  }
  message.append(" (archive_branch moves a branch, and then what it held can move)");
  log_info(kArchiveLogTarget, message);
}

// Works in two transactions. The first, IMMEDIATE, lays and upgrades the archive tables and checks
// and writes the record; the second chooses the rows and measures them. Once the first has
// committed, a later failure leaves its work in place, and start_archive_session drops whatever
// temp tables the second left.
Result<ArchiveProgress> start_session(const sql::Connection& conn, std::string_view cutoff) {
  auto left_whole = links_left_whole_before_begin(conn);
  if (!left_whole) return fail(std::move(left_whole.error()));
  {
    auto txn = sql::Transaction::begin(conn, sql::Transaction::Behavior::kImmediate);
    if (!txn) return fail(std::move(txn.error()));
    // The value inside says whether this session began the file; record_session_start needs it to
    // decide whether the older-copy check applies.
    auto made = create_cold_tables(conn, *left_whole);
    if (!made) return fail(std::move(made.error()));
    if (auto upgraded = ensure_cold_schema(conn); !upgraded) {
      return fail(std::move(upgraded.error()));
    }
    // Comes after the tables are laid and upgraded, because it counts rows in cold.archive_horizon
    // and cold.branches. A refusal returns before the commit.
    if (auto recorded = record_session_start(conn, *made); !recorded) {
      return fail(std::move(recorded.error()));
    }
    if (auto mended = mend_branch_archive_instants(conn); !mended) {
      return fail(std::move(mended.error()));
    }
    if (auto committed = txn->commit(); !committed) return fail(std::move(committed.error()));
  }
  // The choice writes temp tables only: the main file is read, its write lock not taken.
  auto txn = sql::Transaction::begin(conn, sql::Transaction::Behavior::kDeferred);
  if (!txn) return fail(std::move(txn.error()));
  drop_archive_session_tables(conn);  // a failed step's, should its drop have failed
  // Every choice and the scan of the forks read inside this one transaction, so they agree on one
  // state of the main file. Writes that land between later steps are the reason the delete stage
  // checks its rows again.
  if (auto chosen = choose_rows(conn, cutoff); !chosen) return fail(std::move(chosen.error()));
  auto holding = branches_holding_rows(conn, cutoff);
  if (!holding) return fail(std::move(holding.error()));
  ArchiveProgress progress;
  auto scanned = plan_blob_sweep(conn, cutoff);
  if (!scanned) return fail(std::move(scanned.error()));
  progress.report.blob_scan_bytes = *scanned;
  // Read only after plan_blob_sweep, since the ends cover the blobs too, and choose_rows handles
  // links, concepts and log rows only.
  auto ends = read_chosen_ends(conn);
  if (!ends) return fail(std::move(ends.error()));
  progress.ends = *ends;
  if (auto committed = txn->commit(); !committed) return fail(std::move(committed.error()));
  // Logged after the commit, so a start that fails does not report rows as held.
  log_branches_holding_rows(cutoff, *holding);
  return progress;
}

// One slice of the copy stage; returns its last position.
Result<int64_t> copy_slice(const sql::Connection& conn, std::string_view cutoff, Phase phase,
                           Slice slice, ArchiveReport& report) {
  // Blobs have a copy routine of their own and add nothing to the report here; finish_session sets
  // their counts from the sweep.
  if (phase == Phase::kBlobs) {
    if (auto copied = copy_leaving_blobs(conn, slice.first, slice.last); !copied) {
      return fail(std::move(copied.error()));
    }
    return slice.last;
  }
  static constexpr std::pair<SessionSql, SessionSql> kByPhase[] = {
      {SessionSql::kFreshLinks, SessionSql::kCopyLinks},
      {SessionSql::kFreshConcepts, SessionSql::kCopyConcepts},
      {SessionSql::kFreshLog, SessionSql::kCopyLog}};
  // The phase's number is the index, so links, concepts and log must be 0, 1 and 2. Blobs returned
  // above and cannot index past the table.
  const auto [fresh, copy] = kByPhase[static_cast<size_t>(phase)];
  // Marked before the copy, while rows the archive file already held can still be told from those
  // this slice is about to write. undo_fresh_copies deletes by these marks.
  if (auto noted = run_session_sql(conn, fresh, cutoff, slice); !noted) {
    return fail(std::move(noted.error()));
  }
  auto copied = run_session_sql(conn, copy, cutoff, slice);
  if (!copied) return fail(std::move(copied.error()));
  // Links and log rows are counted as they are written to the archive file. Concepts are counted
  // in the delete stage instead, because their figure is what left the main file.
  if (phase == Phase::kLinks) report.links_archived += *copied;
  if (phase == Phase::kLog) report.log_entries_archived += *copied;
  return slice.last;
}

// Runs each of `statements` on the slice.
Status run_each(const sql::Connection& conn, std::initializer_list<SessionSql> statements,
                std::string_view cutoff, Slice slice) {
  for (SessionSql which : statements) {
    if (auto done = run_session_sql(conn, which, cutoff, slice); !done) {
      return fail(std::move(done.error()));
    }
  }
  return {};
}

// One slice of link rows leaves: checked again (invariant 5), deleted, and their keys'
// links_current rows re-derived. Returns the rows deleted.
Result<uint64_t> delete_links(const sql::Connection& conn, std::string_view cutoff, Slice slice) {
  // Other writers may have run since the copy was committed, so the slice's choice is narrowed
  // first and the delete comes second. In the other order a row without its copy could leave the
  // main file.
  if (auto kept = run_each(conn, {SessionSql::kRecheckLinks, SessionSql::kUncopiedLinksInSlice},
                           cutoff, slice);
      !kept) {
    return fail(std::move(kept.error()));
  }
  auto deleted = delete_slice(conn, SessionSql::kDeleteLinks, cutoff, slice, "links");
  if (!deleted) return fail(std::move(deleted.error()));
  // When no row left, no key's links_current row can have changed, and the re-derivation is
  // skipped.
  if (*deleted == 0) return deleted;
  // links_current follows links on insert only: the keys that lost rows are re-derived.
  if (auto dropped = conn.execute(kDropArchivedKeysSql); !dropped) {
    return fail(std::move(dropped.error()));
  }
  if (auto keyed = run_session_sql(conn, SessionSql::kKeysOfLinks, cutoff, slice); !keyed) {
    return fail(std::move(keyed.error()));
  }
  if (auto repaired = reproject_archived_keys(conn); !repaired) {
    return fail(std::move(repaired.error()));
  }
  return deleted;
}

// One slice of concepts leaves, with their annotations and embeddings (invariant 3);
// returns the concepts deleted.
Result<uint64_t> delete_concepts(const sql::Connection& conn, std::string_view cutoff,
                                 Slice slice) {
  // Must run before the loop over the dependents: a concept that drops out of the choice here has
  // to keep its annotations and embeddings as well as its own row.
  if (auto kept = run_each(conn,
                           {SessionSql::kTakenBackConcepts, SessionSql::kForgetConcepts,
                            SessionSql::kUncopiedConceptsInSlice},
                           cutoff, slice);
      !kept) {
    return fail(std::move(kept.error()));
  }
  // The tables are looked up through the connection, not listed here, and their rows go before the
  // concepts they name, within the same transaction.
  auto dependents = concept_dependent_tables(conn);
  if (!dependents) return fail(std::move(dependents.error()));
  for (const std::string& table : *dependents) {
    auto stmt = conn.prepare(dependents_in_slice_sql(table));
    if (!stmt) return fail(std::move(stmt.error()));
    // The slice's bounds are parameters 2 and 3. After a failed bind the chain skips what is left
    // and returns that first error.
    Status done = stmt->bind_int64(2, slice.first);
    if (done) done = stmt->bind_int64(3, slice.last);
    if (done) done = stmt->run();
    if (!done) return fail(std::move(done.error()));
  }
  return delete_slice(conn, SessionSql::kDeleteConcepts, cutoff, slice, "concepts");
}

// One slice of the delete stage; returns its last position, which for link rows is
// moved on to the last row of the slice's last edge key (invariant 7).
Result<int64_t> delete_slice_of(const sql::Connection& conn, std::string_view cutoff,
                                ArchiveProgress& progress, Slice slice, uint64_t& links_deleted) {
  switch (progress.phase) {
    case Phase::kLinks: {
      auto next = next_key_position(conn, slice.last);
      if (!next) return fail(std::move(next.error()));
      // If the slice was to end at 100 and the key at position 100 runs on to 103, the next key
      // starts at 104 and the slice ends at 103. With no further key it ends with the links. So
      // all of a key's chosen rows leave in one transaction.
      slice.last = *next ? **next - 1 : progress.ends.links;
      auto deleted = delete_links(conn, cutoff, slice);
      if (!deleted) return fail(std::move(deleted.error()));
      links_deleted += *deleted;
      return slice.last;
    }
    case Phase::kConcepts: {
      auto deleted = delete_concepts(conn, cutoff, slice);
      if (!deleted) return fail(std::move(deleted.error()));
      progress.report.concepts_archived += *deleted;
      return slice.last;
    }
    case Phase::kLog: {
      // Same order as for links: rows whose copy is not in the archive file leave the choice
      // before the delete.
      if (auto kept = run_session_sql(conn, SessionSql::kUncopiedLogInSlice, cutoff, slice);
          !kept) {
        return fail(std::move(kept.error()));
      }
      auto deleted = delete_slice(conn, SessionSql::kDeleteLog, cutoff, slice, "transaction_log");
      // The number deleted is not added to the report, which counted the log rows when they were
      // copied.
      if (!deleted) return fail(std::move(deleted.error()));
      return slice.last;
    }
    case Phase::kBlobs:
      break;
  }
  // Not reached through work_through, since the delete stage's last phase is the log; a `progress`
  // that names blobs here gets an error, not a silent pass.
  return fail(sql::engine_other("archive session: no delete phase for blobs"));
}

Status insert_horizon(const sql::Connection& conn, std::string_view stamp, std::string_view cutoff,
                      std::optional<int64_t> horizon) {
  auto stmt = conn.prepare(kInsertHorizon);
  if (!stmt) return fail(std::move(stmt.error()));
  Status bound = stmt->bind_text(1, stamp);
  if (bound) bound = stmt->bind_text(2, cutoff);
  // An empty hot log has no lowest seq_id, so the column is bound to NULL and not to 0, which
  // would read as a position.
  if (bound) bound = horizon ? stmt->bind_int64(3, *horizon) : stmt->bind_null(3);
  if (!bound) return bound;
  return stmt->run();
}

// The blobs and the horizon, in the step that deleted the last slice.
Status finish_session(const sql::Connection& conn, std::string_view cutoff, std::string_view stamp,
                      ArchiveReport& report) {
  auto blobs = apply_blob_sweep(conn, cutoff, stamp);
  if (!blobs) return fail(std::move(blobs.error()));
  report.blobs_archived = blobs->archived;
  report.blobs_restored = blobs->restored;
  // Read after the last log slice has gone, in the same transaction. If the hot log held 1 to 40
  // and 1 to 30 moved except 12, the horizon is 12, not 31.
  auto horizon = read_horizon(conn);
  if (!horizon) return fail(std::move(horizon.error()));
  report.horizon = *horizon;
  return insert_horizon(conn, stamp, cutoff, *horizon);
}

// The slices of one step commit together. `progress` moves on as they run, before the commit, so
// after a failure it is ahead of the files; run_step then returns the error and the caller gets no
// progress.
Status copy_step(const sql::Connection& conn, std::string_view cutoff, ArchiveProgress& progress,
                 const ArchiveStepBudget& budget) {
  auto txn = sql::Transaction::begin(conn, sql::Transaction::Behavior::kImmediate);
  if (!txn) return fail(std::move(txn.error()));
  // The clock starts once the write lock is held, so time spent waiting for it does not use up the
  // budget.
  const StepClock::time_point started = StepClock::now();
  if (auto copied = work_through(progress, budget, started,
                                 [&](Slice slice) {
                                   // The phase is read on each call, because work_through can move
                                   // to the next one within a step.
                                   return copy_slice(conn, cutoff, progress.phase, slice,
                                                     progress.report);
                                 });
      !copied) {
    return copied;
  }
  return txn->commit();
}

Status delete_step(const sql::Connection& conn, std::string_view cutoff, ArchiveProgress& progress,
                   ArchiveStampSource take_stamp, const ArchiveStepBudget& budget) {
  auto txn = sql::Transaction::begin(conn, sql::Transaction::Behavior::kImmediate);
  if (!txn) return fail(std::move(txn.error()));
  const StepClock::time_point started = StepClock::now();
  // Taken in every delete step, used by the last (invariant 6).
  auto stamp = take_stamp();
  if (!stamp) return fail(std::move(stamp.error()));
  // The marker stands from before the first delete until after finish_session, and is dropped
  // before the commit, so no committed state contains it.
  if (auto marked = conn.execute(kCreateMarkerSql); !marked) return marked;
  uint64_t links_deleted = 0;
  if (auto deleted = work_through(progress, budget, started,
                                  [&](Slice slice) {
                                    return delete_slice_of(conn, cutoff, progress, slice,
                                                           links_deleted);
                                  });
      !deleted) {
    return deleted;
  }
  // Counted in the file by the re-derivation of the keys that lost rows.
  progress.moved_links = links_deleted > 0;
  // Judged after work_through, which passes empty phases, so a session with no rows left to delete
  // still writes its horizon and finishes.
  const bool last = stage_done(progress);
  if (last) {
    if (auto finished = finish_session(conn, cutoff, *stamp, progress.report); !finished) {
      return finished;
    }
  }
  if (auto unmarked = conn.execute(kDropMarkerSql); !unmarked) return unmarked;
  if (auto committed = txn->commit(); !committed) return committed;
  // Set only after the commit has succeeded, since archive_session_step takes it as the sign to
  // drop the temp tables and record the file.
  if (last) progress.stage = Stage::kDone;
  return {};
}

Result<ArchiveProgress> run_step(const sql::Connection& conn, std::string_view cutoff,
                                 ArchiveProgress progress, ArchiveStampSource take_stamp,
                                 const ArchiveStepBudget& budget) {
  progress.moved_links = false;
  // The change of stage waits for the next step. The copies are therefore committed in an earlier
  // transaction than any delete, and a crash between the two leaves the rows in both files, not in
  // neither.
  if (progress.stage == Stage::kCopy && stage_done(progress)) {
    progress.stage = Stage::kDelete;
    progress.phase = Phase::kLinks;
    progress.done_through = 0;
  }
  switch (progress.stage) {
    case Stage::kCopy:
      if (auto copied = copy_step(conn, cutoff, progress, budget); !copied) {
        return fail(std::move(copied.error()));
      }
      return progress;
    case Stage::kDelete:
      if (auto deleted = delete_step(conn, cutoff, progress, take_stamp, budget); !deleted) {
        return fail(std::move(deleted.error()));
      }
      return progress;
    case Stage::kDone:
      break;
  }
  return fail(sql::engine_other("archive session: a step after the session's last"));
}

// Zero means no limit is set, and archive_step_budget then returns the normal budget.
std::atomic<uint64_t> test_step_rows{0};

}  // namespace

// Copies the whole choice at once, without slices. OR IGNORE lets a repeated copy pass over rows
// already present, but it also passes over a row that clashes with a different one, so
// keep_copied_choices has to check before anything is deleted.
Result<uint64_t> copy_chosen_links(const sql::Connection& conn) {
  return exec_counted(
      conn,
      "INSERT OR IGNORE INTO cold.links (source_id, target_id, edge_type, valid_from, "
      "recorded_at, valid_to, weight, properties, branch_id) SELECT source_id, target_id, "
      "edge_type, valid_from, recorded_at, valid_to, weight, properties, branch_id FROM links "
      "WHERE (" +
          std::string(kLinkKey) + ") IN (SELECT " + std::string(kLinkKey) +
          " FROM temp.archive_links)");
}

// OR IGNORE applies to any unique column, so a concept can be skipped while the archive file holds
// another row under its id. Its presence by id alone does not prove that it was copied.
Result<uint64_t> copy_chosen_concepts(const sql::Connection& conn) {
  return exec_counted(
      conn,
      "INSERT OR IGNORE INTO cold.concepts (rowid_pk, id, title, content, embedding_model, "
      "valid_from, valid_to, recorded_at, retired, branch_id, extra) SELECT rowid_pk, id, title, "
      "content, embedding_model, valid_from, valid_to, recorded_at, retired, branch_id, extra "
      "FROM concepts WHERE id IN (SELECT id FROM temp.archive_concepts)");
}

// The seq_id is copied as it stands, so a log row keeps its place in the order and can be matched
// between the two files.
Result<uint64_t> copy_chosen_log(const sql::Connection& conn) {
  return exec_counted(
      conn,
      "INSERT OR IGNORE INTO cold.transaction_log (seq_id, table_name, entity_id, operation, "
      "payload, recorded_at, branch_id) SELECT seq_id, table_name, entity_id, operation, "
      "payload, recorded_at, branch_id FROM transaction_log WHERE seq_id IN (SELECT seq_id "
      "FROM temp.archive_log)");
}

// Goes by the temp tables alone and does not look for the copies, so the choice must already be
// narrowed by keep_copied_choices. It also makes no marker, unlike delete_step, and begins no
// transaction of its own.
Result<uint64_t> delete_chosen_rows(const sql::Connection& conn) {
  // Links before the concepts they name (foreign keys).
  auto links =
      exec_guarded_delete(conn,
                          "DELETE FROM links WHERE (" + std::string(kLinkKey) + ") IN (SELECT " +
                              std::string(kLinkKey) + " FROM temp.archive_links)",
                          std::nullopt, "links");
  if (!links) return fail(std::move(links.error()));
  if (*links > 0) {
    // links_current follows links on insert only: the keys that lost rows are re-derived.
    if (auto keyed = create_archived_keys(conn, kLinksLeavingTable); !keyed) {
      return fail(std::move(keyed.error()));
    }
    if (auto repaired = reproject_archived_keys(conn); !repaired) {
      return fail(std::move(repaired.error()));
    }
  }
  auto dependents = concept_dependent_tables(conn);
  if (!dependents) return fail(std::move(dependents.error()));
  for (const std::string& table : *dependents) {
    const std::string text =
        "DELETE FROM \"" + table + "\" WHERE concept_id IN (SELECT id FROM temp.archive_concepts)";
    if (auto done = conn.execute(text); !done) return fail(std::move(done.error()));
  }
  auto concepts = exec_guarded_delete(
      conn, "DELETE FROM concepts WHERE id IN (SELECT id FROM temp.archive_concepts)", std::nullopt,
      "concepts");
  if (!concepts) return fail(std::move(concepts.error()));
  auto log = exec_guarded_delete(
      conn, "DELETE FROM transaction_log WHERE seq_id IN (SELECT seq_id FROM temp.archive_log)",
      std::nullopt, "transaction_log");
  if (!log) return fail(std::move(log.error()));
  // Only the concepts are counted for the caller; links and log rows have their figures from the
  // copy.
  return *concepts;
}

// Takes every row without a matching copy out of the choice and returns how many it dropped; 0
// means all that was chosen can leave.
Result<uint64_t> keep_copied_choices(const sql::Connection& conn) {
  uint64_t dropped = 0;
  // The head ends inside an open parenthesis, which the condition and the closing one complete.
  // Concepts are compared as rows because an ignored insert may have left an earlier version under
  // the same id.
  const std::string concepts =
      std::string(kUncopiedConceptsHead) + std::string(kColdConceptIsSameRow) + ")";
  for (std::string_view text : {kUncopiedLinks, std::string_view(concepts), kUncopiedLog}) {
    auto count = exec_counted(conn, text);
    if (!count) return fail(std::move(count.error()));
    dropped += *count;
  }
  return dropped;
}

void undo_fresh_copies(const sql::Connection& conn) {
  auto txn = sql::Transaction::begin(conn, sql::Transaction::Behavior::kImmediate);
  // This is best effort: without the transaction the copies stay in the archive file, and the
  // caller still reports the step's own error.
  if (!txn) return;
  const std::string links = "DELETE FROM cold.links WHERE (" + std::string(kLinkKey) +
                            ") IN (SELECT " + std::string(kLinkKey) +
                            " FROM temp.archive_links WHERE fresh)";
  // A table the session never chose rows into (a branch archive has no blob table)
  // makes its statements fail; the others still run.
  for (std::string_view text : kForgetMovedSinceCopy) {
    (void)conn.execute(text);
  }
  // Must follow the updates above. A row no longer in the main file, whether an earlier step of
  // this session or another session moved it, has its only copy in the archive file, and deleting
  // by a stale `fresh` mark would lose it.
  for (std::string_view text :
       {std::string_view(links),
        std::string_view("DELETE FROM cold.concepts WHERE id IN (SELECT id FROM "
                         "temp.archive_concepts WHERE fresh)"),
        std::string_view("DELETE FROM cold.transaction_log WHERE seq_id IN (SELECT seq_id FROM "
                         "temp.archive_log WHERE fresh)"),
        std::string_view("DELETE FROM cold.blobs WHERE sha256 IN (SELECT sha256 FROM "
                         "temp.archive_blobs WHERE fresh)")}) {
    (void)conn.execute(text);
  }
  (void)txn->commit();
}

Result<ArchiveProgress> start_archive_session(const sql::Connection& conn,
                                              std::string_view cutoff) {
  auto started = start_session(conn, cutoff);
  // No copy has been made at this point, so the temp tables are all there is to clear.
  if (!started) drop_archive_session_tables(conn);
  return started;
}

Result<ArchiveProgress> archive_session_step(const sql::Connection& conn, std::string_view cutoff,
                                             ArchiveProgress progress,
                                             ArchiveStampSource take_stamp,
                                             const ArchiveStepBudget& budget) {
  auto stepped = run_step(conn, cutoff, std::move(progress), take_stamp, budget);
  if (!stepped) {
    undo_fresh_copies(conn);  // invariant (4)
    // The undo reads the `fresh` marks, so the tables can be dropped only after it. run_step has
    // returned by then, and its transaction has ended before the undo begins another.
    drop_archive_session_tables(conn);
  } else if (stepped->stage == Stage::kDone) {
    drop_archive_session_tables(conn);
    // The session stands; a record left behind its file only misses an older copy.
    if (auto recorded = record_archive_file_alone(conn); !recorded) {
      log_warn(kArchiveLogTarget, "archive: the session's record in the database file failed: " +
                                      recorded.error().message());
    }
  }
  return stepped;
}

void drop_archive_session_tables(const sql::Connection& conn) {
  drop_temp_tables(conn, {kLinksLeavingTable, kConceptsLeavingTable, kLogLeavingTable,
                          kBlobsLeavingTable, kBlobsReturningTable});
}

std::chrono::steady_clock::duration archive_step_pause(std::chrono::steady_clock::duration step) {
  const std::chrono::steady_clock::duration longest =
      2 * std::chrono::milliseconds(sql::kLockPollMillis);
  // A fifth of the step's own time, so a 50 ms step asks for a 10 ms pause, but no more than two
  // lock polls however long the step ran.
  return std::min(step / 5, longest);
}

void TEST_limit_archive_steps(uint64_t rows) {
  test_step_rows.store(rows);
}

ArchiveStepBudget archive_step_budget() {
  const uint64_t rows = test_step_rows.load();
  if (rows == 0) return kArchiveStepBudget;
  // With no time allowed, work_through stops after one slice, so a limit of 2 gives steps of two
  // positions. A slice of link deletes can still grow to the end of its key.
  return ArchiveStepBudget{StepClock::duration::zero(), rows};
}

}  // namespace korvane
