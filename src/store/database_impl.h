// Database::Impl: the state of one open store, shared by the files that implement the
// handle's operations (database.cc: open, close and release; store/ops_ledger.cc: the
// senders; store/ops_temporal.cc: the temporal reads; store/ops_integrity.cc: the
// links_current audit and repairs; store/ops_maintenance.cc and store/diagnostics.cc:
// maintenance and diagnostics; store/ops_kv.cc and ops_blob.cc: the key-value store and
// the blobs; store/ops_bulk.cc: the bulk loads; store/ops_archive.cc: the archive jobs;
// store/paths.cc: the paths).
//
// Invariants:
//  (1) `commands` and `jobs` are the only senders of the actor's inbox outside the
//      actor; once both are gone (close, release, failed open) the actor drains what
//      is queued and leaves its loop.
//  (2) `cadence_stop` and `cadence` are both set or both empty (the cadence is off).
//  (3) `closed` is set only at the end of a successful close; the release reads it.
// Threading: the fields are set by open and read by any thread; only close and the
// release change them, when no other call is in flight.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "database.h"
#include "sql/connection.h"
#include "sql/vector/vector_cache.h"
#include "store/diagnostics.h"
#include "store/reader_pool.h"
#include "temporal/archive_probe.h"
#include "temporal/cadence.h"
#include "util/channel.h"
#include "writer/metrics.h"
#include "writer/write_actor.h"
#include "writer/write_message.h"

namespace korvane {

inline constexpr std::string_view kConnectionLogTarget = "korvane::connection";

struct Database::Impl {
  std::filesystem::path path;                // the real path (store/paths.h), fixed at open
  std::filesystem::path archive_path;        // derive_archive_path(path)
  std::filesystem::path snapshots_dir;       // derive_snapshots_dir(path)
  std::optional<int32_t> reader_cache_size;  // kept for read connections opened later
  std::unique_ptr<detail::ReaderPool> readers;
  // The reads that sweep many pages (blobs' bytes, walks, subgraph loads, edge reads
  // past a few rows), kept apart from the searches and point reads of `readers`, which
  // hold the vector cache; both pools read through the shared map of the file
  // (sql/connection_setup.h). Opened on the first such read.
  std::unique_ptr<detail::ReaderPool> mapped_readers;
  std::optional<WriteSender> commands;    // high priority; invariant (1)
  std::optional<WriteSender> jobs;        // low priority; invariant (1)
  std::shared_ptr<Clock> clock;           // shared with the actor
  std::shared_ptr<ActorMetrics> metrics;  // shared with the actor and the cadence
  uint64_t max_blob_bytes = kDefaultMaxBlobBytes;
  std::optional<ActorThread> actor;
  // The commands a caller runs on its own thread while the actor waits with nothing
  // queued (writer/write_actor.h, invariant 5); set with `actor`.
  std::optional<CallerTurns> caller_turns;
  std::shared_ptr<StopSignal> cadence_stop;        // invariant (2)
  std::optional<temporal::CadenceThread> cadence;  // invariant (2)
  // The bulk loads of the handle in flight (store/bulk_driver.h), which the cadence
  // follows (temporal/cadence.h, invariant 5).
  std::shared_ptr<std::atomic<uint32_t>> bulk_loads = std::make_shared<std::atomic<uint32_t>>(0);
  // True while the cadence's anchor holds its read, which a bulk load waits out before
  // its first chunk (temporal/cadence.h, invariant 5).
  std::shared_ptr<std::atomic<bool>> anchor_reading = std::make_shared<std::atomic<bool>>(false);
  uint32_t schema_version = 0;
  bool closed = false;  // invariant (3)
  // Held by rebuild_current_chunked across all its steps: two chunked rebuilds of one
  // handle run one after the other.
  std::mutex chunked_rebuild;
  // Held by each archive-family call (an archive session at a cutoff across all its
  // steps, a branch archive, a rehydration): a session's chosen rows live in the write
  // connection's temp tables between its steps, which the others use too.
  std::mutex archive_sessions;
  // The read-only connection of diagnostic_query (store/diagnostics.h); it has its own
  // lock and goes with the handle.
  detail::DiagnosticsSlot diagnostics;

  // The snapshots vector_top_k scans (sql/vector/vector_cache.h), shared by the readers and the
  // diagnostic connection; the writer and connections on other files go without. Its
  // memory goes when the handle and its last connection are gone.
  std::shared_ptr<sql::VectorCache> vectors;

  // The archive file's read-only connection for blob reads that miss the main file
  // (store/ops_blob.cc): empty at open, filled by the first cold read that opens the
  // file, emptied when a statement on it fails. The mutex admits one cold read at a
  // time, held from before the open (or the reuse) until after the read.
  std::mutex cold_blob_mutex;
  std::optional<sql::Connection> cold_blob;  // GUARDED_BY(cold_blob_mutex)

  // The archive file's reader that a whole edge read at a recorded instant asks about
  // the links an archive moved whole (temporal/archive_probe.h), kept between reads.
  temporal::ArchiveProbeSlot archive_probe;

  // Sends `message` on its queue and waits for its one reply; a command other than
  // shutdown runs on the calling thread instead when the actor waits with nothing queued.
  // Failure: WriterUnavailable (the actor is gone), WriterDroppedResponder (queued but
  // dropped unanswered), or the actor's reply.
  template <WriteMessageType M>
  [[nodiscard]] typename M::Reply request(M message) const;

  // The archive path when the file is present (non-empty), else none.
  std::optional<std::filesystem::path> present_archive() const;
};

namespace detail {

struct OpenedWriter {
  sql::Connection conn;
  uint32_t stored_version;  // as schema::inspect_stored_schema read it
};

// Open steps 2 to 4: the write connection; the file's stored version and objects,
// read before any setting changes the file, so a file this build refuses is left byte
// for byte as it was (no switch to WAL, no -wal or -shm beside it); then the ledger's
// settings, the writer's own temp_store, and the WAL auto-checkpoint pragma when the
// tuning asks for one; last, on a file at the current version, the links_current
// mirror trigger restored with links_current re-derived if a deferred import died
// without it (logged as a warning). Failure: Engine, Migration, ArchiveSessionLeaked.
[[nodiscard]] Result<OpenedWriter> open_writer(const std::string& file, const Tuning& tuning);

// An archive session killed while the archive file was committing leaves its rollback
// journal beside it, and the read-only connections that read the archive file (blob
// reads, cold folds) cannot roll it back. Open settles it with one read on a writable
// connection, which rolls back a journal no live connection holds a lock for. A live
// session's journal makes that read busy at once (no busy timeout): it is the session's
// own, and only a debug event says so; any other failure is a warning, and the next
// archive session settles the journal anyway.
void settle_archive_journal(const std::filesystem::path& archive_path);

}  // namespace detail

template <WriteMessageType M>
typename M::Reply Database::Impl::request(M message) const {
  const std::optional<WriteSender>& sender = M::kPriority == Priority::kHigh ? commands : jobs;
  auto [responder, slot] = make_reply_channel<typename M::Reply>();
  if (!sender) return fail(errors::WriterUnavailable{});
  MessagePtr envelope = make_envelope(std::move(message), std::move(responder));
  constexpr bool kCallerMayRun =
      M::kPriority == Priority::kHigh && M::kKind != CommandKind::Shutdown;
  const bool ran = kCallerMayRun && caller_turns && caller_turns->try_run(envelope);
  if (!ran && !send_envelope(sender->inbox(), M::kPriority, std::move(envelope))) {
    return fail(errors::WriterUnavailable{});
  }
  auto reply = slot.wait();
  if (!reply) return fail(errors::WriterDroppedResponder{});
  return std::move(*reply);
}

}  // namespace korvane
