// Database: the core handle of one open store. Open builds it (connections, schema,
// clock, write actor, snapshot cadence); every operation of the store is a method; close
// ends it in a fixed order and writes the final snapshot.
//
// Invariants:
//  (1) Every write goes through the write actor: a method validates on the calling
//      thread, queues one message and waits for its one reply. Nothing invalid is
//      queued.
//  (2) Reads never touch the write connection: each runs inside one read transaction
//      on a query-only connection checked out of the handle's reader pool, so reads of
//      one handle do not serialise behind each other.
//  (3) No thread is ever destroyed joinable: a handle released without close detaches
//      the actor after its senders are gone (it drains and exits) and stops the cadence.
// Threading: thread-safe. Any number of threads may call methods at once; the caller
// guarantees that no call is in flight when close runs (the Python layer does).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "branch_records.h"
#include "error.h"
#include "metrics_snapshot.h"
#include "options.h"
#include "records.h"
#include "temporal/materialized_state.h"
#include "util/clock.h"
#include "util/duration.h"

namespace korvane {

namespace sql {
class Connection;
}

// "{stem}_archive.{ext}" and "{stem}_snapshots" beside the database file.
std::filesystem::path derive_archive_path(const std::filesystem::path& db_path);
std::filesystem::path derive_snapshots_dir(const std::filesystem::path& db_path);

// The estimated hold of an atomic batch of n edges: n * (7400 + 7240 * floor(log2 n))
// nanoseconds, saturating.
Duration bulk_hold_estimate(uint64_t n);

class Database {
 public:
  // Failure: Engine (the file, a pragma, a path that cannot name the store's file: empty,
  // ":memory:" or a directory, or a setting that would silently switch a mechanism off:
  // a cadence of zero entries or a zero poll, more than 2147483647 auto-checkpoint
  // pages), Migration, ArchiveSessionLeaked, FutureRecordedAt. A file refused for what
  // it holds (another program's, a newer or unknown version, a damaged schema of ours)
  // is left byte for byte as it was: it is read before anything switches it to WAL.
  [[nodiscard]] static Result<std::unique_ptr<Database>> open_tuned(
      const std::filesystem::path& path, const Tuning& tuning);
  // The same with an injected clock (tests); the clock's floor is raised past the
  // newest stored stamp.
  [[nodiscard]] static Result<std::unique_ptr<Database>> open_with_clock(
      const std::filesystem::path& path, std::shared_ptr<Clock> clock, const Tuning& tuning);
  [[nodiscard]] static Result<std::unique_ptr<Database>> open(const std::filesystem::path& path);

  // Stops the cadence, optimizes (failure only logged), shuts the actor down, joins it
  // and writes the final snapshot. The handle is gone either way.
  // Failure: WriterStopped, or the final snapshot's error.
  [[nodiscard]] static Status close(std::unique_ptr<Database> db);

  ~Database();  // without close: one warning, then invariant (3)
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::filesystem::path& path() const;
  const std::filesystem::path& archive_path() const;
  const std::filesystem::path& snapshots_dir() const;
  uint32_t schema_version() const;
  uint64_t max_blob_bytes() const;
  Clock& clock() const;
  MetricsSnapshot metrics() const;

  // ---- ledger writes (each: validation errors before queueing, WriterUnavailable,
  // WriterDroppedResponder, or the actor's reply). Validation (store/validation.h) refuses an
  // instant before year 1 and an empty edge interval with InvalidTimestamp, and an edge
  // weight or properties the schema would reject with Engine; a retirement to the open
  // end is InvalidTimestamp too. ----
  [[nodiscard]] Status upsert_concept(ConceptUpsert upsert);
  [[nodiscard]] Status assert_edge(EdgeAssertion edge);
  [[nodiscard]] Status retire_edge(std::string source_id, std::string target_id,
                                   std::string edge_type, std::string valid_from,
                                   std::string valid_to);
  [[nodiscard]] Status retire_edge_on(std::string source_id, std::string target_id,
                                      std::string edge_type, std::string valid_from,
                                      std::string valid_to, std::string branch);
  [[nodiscard]] Result<uint64_t> write_bulk_atomic(std::vector<EdgeAssertion> edges);

  // ---- maintenance jobs (low priority) ----
  [[nodiscard]] Status rebuild_fts();
  [[nodiscard]] Status analyze();
  [[nodiscard]] Status optimize();

  // ---- temporal reads ----
  // Failure: InvalidTimestamp, then what temporal::reconstruct reports.
  [[nodiscard]] Result<MaterializedState> reconstruct(std::string_view ts) const;
  // Failure: InvalidTimestamp (`ts` is canonicalised like reconstruct's), then what
  // either reconstruction reports.
  [[nodiscard]] Result<ChainCheck> verify_snapshot_chain(std::string_view ts) const;
  [[nodiscard]] Result<std::optional<ChainCheck>> verify_last_link() const;

  // ---- branches: the listing, ancestry and diff are reads (invariant 2) that load the
  // branch rows afresh; fork is a write (high priority, stamped by the actor). A branch
  // name an argument must hold obeys the branch-name rule (store/validation.h); one
  // that does not is InvalidBranchId before anything is read or queued. ----
  // Every branch record: the trunk first, then by created_at, ties by name.
  // Failure: Engine.
  [[nodiscard]] Result<std::vector<Branch>> branches() const;
  // The lineage `branch` reads through, nearest first: itself (dist 0, no cutoff), then
  // each ancestor with the earliest fork instant on the path down from it. `branch` is
  // any text, not checked by the name rule. Failure: UnknownBranch, Engine.
  [[nodiscard]] Result<std::vector<AncestryEntry>> ancestry(std::string_view branch) const;
  // What lineage `a` believes about edges and `b` does not: each row visible on `a`
  // whose key (source, target, edge type, valid_from) `b` lacks or shows with another
  // valid_to or weight, in key order; as current belief, so a retirement counts.
  // Properties are not compared. Failure: InvalidBranchId (`a`, then `b`),
  // UnknownBranch (`a` first), Engine.
  [[nodiscard]] Result<std::vector<Divergence>> diff(std::string_view a, std::string_view b) const;
  // Cuts `name` from `parent` at the actor's next stamp S and returns it (forked_at =
  // created_at = S). Writes one row of `branches`, nothing else, whatever the ledger's
  // size. Failure: InvalidBranchId (`name`, then `parent`), BranchExists (also when the
  // parent is unknown), UnknownBranch (the parent), ForkPrecedesParent (S before the
  // parent's own fork instant), Engine, WriterUnavailable, WriterDroppedResponder.
  [[nodiscard]] Result<Branch> fork(std::string name,
                                    std::string parent = std::string(kMainBranch));

  // Test hook: runs `body` on a checked-out reader inside its read transaction, as
  // every read of the handle runs. Failure: Engine, or what `body` returned.
  [[nodiscard]] Status TEST_with_reader(
      const std::function<Status(const sql::Connection&)>& body) const;

  struct Impl;  // database_impl.h; shared by the operation files

 private:
  explicit Database(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane
