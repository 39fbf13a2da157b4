// Database: open in its fixed order, close in its fixed order, and the release of a
// handle that was never closed.
#include "database.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

#include "embedding/vector_counter_upgrade.h"
#include "integrity/links_mirror.h"
#include "rungs/ladder.h"
#include "schema/migrations.h"
#include "schema/speed_indexes.h"
#include "sql/checkpoint_follow_up.h"
#include "sql/connection_setup.h"
#include "sql/engine_error.h"
#include "store/clock_seed.h"
#include "store/database_impl.h"
#include "store/paths.h"
#include "temporal/log_sql.h"
#include "temporal/reconstruct.h"
#include "temporal/snapshot_dir.h"
#include "util/clock.h"
#include "util/log.h"
#include "util/owner_lock.h"
#include "util/quote.h"
#include "util/thread_census.h"
#include "util/timestamp.h"

namespace korvane {
namespace {

// Spills of the statement journal then stay in memory: with the schema's triggers a
// link or concept write otherwise writes a journal file per statement. Only the
// writer gets it; readers keep the engine's default for their large sorts.
constexpr std::string_view kWriterTempStore = "PRAGMA temp_store = MEMORY";

// The tuning's "disabled": the writer checkpoints only when asked (checkpoint()).
constexpr std::string_view kNoAutocheckpoint = "PRAGMA wal_autocheckpoint = 0";

// The engine cuts the WAL's file back to this size at the writer's first commit after the
// WAL started again; without it the file keeps the largest size any burst gave it.
constexpr std::string_view kWalSizeLimit = "PRAGMA journal_size_limit = 67108864";
static_assert(sql::kWalKeptBytes == 67108864);

// Above this a poll interval is as good as never; it also keeps the timer's deadline
// (now + poll on the steady clock) far from overflow.
constexpr uint64_t kLongestPollSecs = 10ull * 365 * 24 * 3600;

std::chrono::nanoseconds poll_interval(Duration poll) {
  if (poll.secs >= kLongestPollSecs) return std::chrono::seconds(kLongestPollSecs);
  return std::chrono::seconds(poll.secs) + std::chrono::nanoseconds(poll.nanos);
}

// Step 1 of open: the effective settings, or a refusal of values that would silently
// switch a mechanism off (a poll of zero would spin, entries of zero would anchor on
// every write, more pages than the engine's int would disable checkpoints).
struct Settings {
  uint64_t max_blob_bytes;
  std::optional<temporal::CadenceSettings> cadence;  // none: off
};

Result<Settings> normalise(const Tuning& tuning) {
  Settings settings{tuning.max_blob_bytes.value_or(kDefaultMaxBlobBytes), std::nullopt};
  switch (tuning.snapshot_cadence.mode) {
    case SnapshotCadence::Mode::kDefault:
      settings.cadence = temporal::CadenceSettings{kDefaultSnapshotEveryEntries,
                                                   poll_interval(kDefaultSnapshotPoll)};
      break;
    case SnapshotCadence::Mode::kOff:
      break;
    case SnapshotCadence::Mode::kEvery:
      if (tuning.snapshot_cadence.entries == 0) {
        return fail(sql::engine_other("snapshot_every_entries must be positive"));
      }
      if (tuning.snapshot_cadence.poll == Duration{}) {
        return fail(sql::engine_other("snapshot_poll_seconds must be positive"));
      }
      settings.cadence = temporal::CadenceSettings{tuning.snapshot_cadence.entries,
                                                   poll_interval(tuning.snapshot_cadence.poll)};
      break;
  }
  if (tuning.wal_autocheckpoint.mode == WalAutocheckpoint::Mode::kPages &&
      tuning.wal_autocheckpoint.pages >
          static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
    return fail(sql::engine_other("wal_autocheckpoint must be at most 2147483647 pages, got " +
                                  std::to_string(tuning.wal_autocheckpoint.pages)));
  }
  return settings;
}

// The engine gives the empty path and ":memory:" a private database per connection, so
// the writer and the readers would each see their own (the first read failed with "no
// such table"); a directory cannot be a file at all. The engine's build reads a name
// that begins with "file:" as a URI, while the archive file and the snapshot directory
// would be named from its text, so such a name is refused too; one that asks for
// memory gets the in-memory refusal.
constexpr std::string_view kUriScheme = "file:";

bool names_memory(std::string_view text) {
  if (text == ":memory:") return true;
  if (!text.starts_with(kUriScheme)) return false;
  const std::string_view rest = text.substr(kUriScheme.size());
  const std::string_view file = rest.substr(0, rest.find_first_of("?#"));
  return file == ":memory:" || rest.find("mode=memory") != std::string_view::npos;
}

Status check_store_path(const std::filesystem::path& path) {
  const std::string text = path.string();
  if (text.empty()) {
    return fail(sql::engine_other(
        "cannot open a database at an empty path: the engine would give each connection a "
        "private temporary database of its own. Name a file."));
  }
  if (names_memory(text)) {
    return fail(sql::engine_other("cannot open a database at " + quote_text(text) +
                                  ": the engine would give each connection a private in-memory "
                                  "database of its own. Name a file (" +
                                  quote_text("./" + text) + " for a file of that name)."));
  }
  if (text.starts_with(kUriScheme)) {
    return fail(sql::engine_other(
        "cannot open a database at " + quote_text(text) +
        ": the engine would read a path beginning with \"file:\" as a URI, while the archive "
        "file and the snapshot directory are named from the path. Name the file by its path (" +
        quote_text("./" + text) + " for a file of that name)."));
  }
  std::error_code ignored;
  if (std::filesystem::is_directory(path, ignored)) {
    return fail(sql::engine_other("cannot open a database at " + quote_text(text) +
                                  ": it is a directory. Name a file inside it."));
  }
  return {};
}

// The store's real path, resolved once (store/paths.h): every later connection, the
// archive file and the snapshot directory derive from it, so a later change of the
// current directory moves none of them, and a symbolic link to the file opens the
// store its target holds. A path that resolves to a directory ("x/.." where x does not
// exist) is refused like a directory named as it stands.
Result<std::filesystem::path> resolved_store_path(const std::filesystem::path& path) {
  auto real = real_store_path(path);
  if (!real) return fail(std::move(real.error()));
  std::error_code ignored;
  if (std::filesystem::is_directory(*real, ignored)) {
    return fail(sql::engine_other("cannot open a database at " + quote_text(path.string()) +
                                  ": it names the directory " + quote_text(real->string()) +
                                  ". Name a file inside it."));
  }
  return real;
}

// The engine cannot make a file in a directory that is missing, and says only "unable
// to open database file" without naming either; `real` is the store's real path.
Status check_store_directory(const std::filesystem::path& path, const std::filesystem::path& real) {
  const std::filesystem::path directory = real.parent_path();
  std::error_code ignored;
  if (std::filesystem::is_directory(directory, ignored)) return {};
  const bool exists = std::filesystem::exists(directory, ignored);
  return fail(sql::engine_other("cannot open a database at " + quote_text(path.string()) +
                                ": its directory " + quote_text(directory.string()) +
                                (exists ? " is not a directory" : " does not exist") +
                                (exists ? "." : ". Create it first.")));
}

// The engine names a file's write-ahead log and the shared memory that holds its locks
// after the name it was opened by, so a file with a second name (a hard link) gets a log
// and locks per name: processes writing through two names neither wait for nor see each
// other, and their checkpoints copy pages over each other's, which corrupted the file and
// lost acknowledged writes. Such a file is refused before anything touches it. A symbolic
// link is no second name: its real path is (resolved_store_path). The archive file and
// the snapshots are reached by the one name derived from the real path, so their links
// do not matter.
Status check_single_name(const std::filesystem::path& opened, const std::filesystem::path& real) {
  struct stat entry {};
  if (::stat(real.c_str(), &entry) != 0 || !S_ISREG(entry.st_mode) || entry.st_nlink <= 1) {
    return {};
  }
  return fail(sql::engine_other(
      "cannot open a database at " + quote_text(opened.string()) + ": the file " +
      quote_text(real.string()) + " has " + std::to_string(entry.st_nlink) +
      " names (hard links). The engine keeps a write-ahead log per name, so processes writing "
      "through two names would corrupt it. Remove the other names so that one is left, or "
      "copy the store instead of linking it (see \"Copying a live store\" in the guide); "
      "nothing was changed."));
}

// The writer's automatic checkpoint threshold in frames; none when the tuning turns it
// off (a page count of 0 is the engine's own way of saying so).
std::optional<int> autocheckpoint_pages(const WalAutocheckpoint& setting) {
  switch (setting.mode) {
    case WalAutocheckpoint::Mode::kDefault:
      return sql::kEngineAutocheckpointPages;
    case WalAutocheckpoint::Mode::kDisabled:
      return std::nullopt;
    case WalAutocheckpoint::Mode::kPages:
      if (setting.pages == 0) return std::nullopt;
      return static_cast<int>(std::min<uint32_t>(setting.pages, std::numeric_limits<int>::max()));
  }
  return std::nullopt;
}

// Undoes a failed open once the actor runs: its senders go, so it leaves its loop at
// once (nothing can have been queued), and its thread is joined rather than left
// running (invariant 3 of database.h).
void abandon(Database::Impl& impl) {
  impl.commands.reset();
  impl.jobs.reset();
  if (impl.actor) (void)impl.actor->join();
  impl.actor.reset();
}

constexpr std::string_view kSpeedIndexesNotLaid =
    "the indexes laid for speed (idx_lc_typed_walk, idx_txlog_link_walk) are missing and "
    "could not be laid; walks under edge types read every link of the nodes they reach "
    "until an open lays them: ";

constexpr std::string_view kDropWarning =
    "Database dropped without close(): the final snapshot was not written, so the next "
    "reconstruct folds from an older anchor, and the write actor's exit status was not checked. "
    "Prefer close().await.";

std::string shadows_note(const MirrorRepair& repair) {
  return "dropped " + std::to_string(repair.shadows_dropped) +
         " links_current shadow table(s) left by chunked rebuilds of handles that are gone";
}

// A snapshot written now, at the newest stamp of the log as one read transaction sees it.
// Every later commit stamps past the newest stamp the file holds
// (writer/stamped_transaction.h), so none can change what the snapshot describes; an
// instant of this handle's clock could lie ahead of another process's next stamp, and
// that snapshot would then claim an instant whose rows were not all written yet. The
// log's newest stamp rather than a later fork's: a fork adds nothing to the state, and at
// the instant of a log row the snapshot is a cut of this file's log, the one kind a
// reconstruction anchors on (temporal/log_cut.h). None when the log is empty: there is
// nothing to describe.
//
// The read ends with the reconstruction, before the file is compressed and written, as
// the cadence's does: while it lasts the engine copies nothing of the WAL back, and every
// other writer of the file, in this process or another, grows the WAL meanwhile.
Result<std::optional<std::filesystem::path>> anchor_at_newest_stamp(const Database::Impl& impl) {
  auto state = impl.readers->read(
      [&](const sql::Connection& conn) -> Result<std::optional<MaterializedState>> {
        auto newest = temporal::recorded_at_extreme(conn, temporal::LogEnd::Newest);
        if (!newest) return fail(std::move(newest.error()));
        if (!*newest) return std::nullopt;
        auto instant = canonicalize_timestamp(**newest);
        if (!instant) {
          log_warn(kConnectionLogTarget, "no snapshot written: the newest stored stamp " +
                                             quote_text(**newest) +
                                             " does not parse: " + instant.error().message());
          return std::nullopt;
        }
        auto rebuilt =
            temporal::reconstruct(conn, *instant, impl.present_archive(), impl.snapshots_dir);
        if (!rebuilt) return fail(std::move(rebuilt.error()));
        return std::optional<MaterializedState>(std::move(*rebuilt));
      });
  if (!state) return fail(std::move(state.error()));
  if (!*state) return std::optional<std::filesystem::path>();
  auto written = temporal::write_snapshot_and_prune(impl.snapshots_dir, std::move(**state));
  if (!written) return fail(std::move(written.error()));
  return std::optional<std::filesystem::path>(std::move(*written));
}

}  // namespace

Result<detail::OpenedWriter> detail::open_writer(const std::string& file, const Tuning& tuning) {
  // Through the shared file layer (sql/shared_map_vfs.h), without the engine's map
  // (mmap_size stays 0): another connection's commit empties this connection's page
  // cache, and the pages its next write touches, in the file and in the WAL, are then
  // copied out of the process's maps instead of read with a system call each. The
  // engine's own map would be dropped by that same commit, and in a write transaction
  // it serves only the pages read without being written.
  auto writer = sql::open_connection(file, sql::Connection::Access::kReadWriteCreate, {},
                                     sql::Connection::FileLayer::kSharedMap);
  if (!writer) return fail(std::move(writer.error()));
  // Only the busy timeout before the inspection: it changes nothing in the file, and
  // reading waits out another process's lock instead of failing.
  if (auto done = sql::configure_connection(*writer, std::nullopt); !done) {
    return fail(std::move(done.error()));
  }
  auto stored =
      schema::inspect_stored_schema(*writer, rungs::ladder(), schema::MirrorTrigger::kMayBeAbsent);
  if (!stored) return fail(std::move(stored.error()));
  if (auto done = sql::configure_ledger_connection(*writer, tuning.writer_cache_size); !done) {
    return fail(std::move(done.error()));
  }
  if (auto done = writer->execute(kWriterTempStore); !done) return fail(std::move(done.error()));
  if (auto done = writer->execute(kWalSizeLimit); !done) return fail(std::move(done.error()));
  // WAL auto-checkpoint, on the writer only: ours, whose copier copies what a commit
  // leaves (sql/checkpoint_follow_up.h), or none at all.
  if (std::optional<int> pages = autocheckpoint_pages(tuning.wal_autocheckpoint)) {
    writer->follow_checkpoints(*pages);
  } else if (auto done = writer->execute(kNoAutocheckpoint); !done) {
    return fail(std::move(done.error()));
  }
  // Only now, the file known to be ours and sound but perhaps for the mirror trigger,
  // and switched to WAL: the work of owners that are gone (a deferred import that did
  // not finish, the shadow table of an earlier release's rebuild) is repaired; a live
  // owner's is left alone.
  if (schema::holds_current_schema(*stored)) {
    auto repaired = repair_abandoned_work(*writer, owners_file_of(writer->main_file_path()));
    if (!repaired) return fail(std::move(repaired.error()));
    if (*repaired && (*repaired)->rederived) {
      log_warn(kConnectionLogTarget, describe_repair(**repaired));
    } else if (*repaired) {
      log_info(kConnectionLogTarget, shadows_note(**repaired));
    }
  }
  return OpenedWriter{std::move(*writer), *stored};
}

Database::Database(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Database>> Database::open(const std::filesystem::path& path) {
  return open_tuned(path, Tuning{});
}

Result<std::unique_ptr<Database>> Database::open_tuned(const std::filesystem::path& path,
                                                       const Tuning& tuning) {
  return open_with_clock(path, nullptr, tuning);
}

Result<std::unique_ptr<Database>> Database::open_with_clock(const std::filesystem::path& path,
                                                            std::shared_ptr<Clock> clock,
                                                            const Tuning& tuning) {
  const ThreadCensus::Entry counted;  // invariant (4), a failed open's clean-up included
  // 1. Settings, and a path that can name the store's file.
  auto settings = normalise(tuning);
  if (!settings) return fail(std::move(settings.error()));
  if (auto usable = check_store_path(path); !usable) return fail(std::move(usable.error()));
  auto real = resolved_store_path(path);
  if (!real) return fail(std::move(real.error()));
  if (auto usable = check_store_directory(path, *real); !usable) {
    return fail(std::move(usable.error()));
  }
  if (auto single = check_single_name(path, *real); !single) return fail(std::move(single.error()));
  auto impl = std::make_unique<Impl>();
  impl->path = std::move(*real);
  impl->archive_path = derive_archive_path(impl->path);
  impl->snapshots_dir = derive_snapshots_dir(impl->path);
  impl->reader_cache_size = tuning.reader_cache_size;
  impl->max_blob_bytes = settings->max_blob_bytes;
  const std::string file = impl->path.string();
  // From here an engine failure ("file is not a database", a lock held past the busy
  // timeout) is one of opening this file, and says which.
  const auto refused = [&file](DbError error) {
    return fail(sql::opening_failure(std::move(error), file));
  };

  // 2-4. The write connection (creating the file), after the file was inspected.
  auto opened = detail::open_writer(file, tuning);
  if (!opened) return refused(std::move(opened.error()));

  // 5. The readers: the pool opens its first connection now, so a file that cannot be
  // read fails the open rather than the first read.
  impl->vectors = std::make_shared<sql::VectorCache>();
  impl->diagnostics.vectors = impl->vectors;
  impl->readers = std::make_unique<detail::ReaderPool>(file, tuning.reader_cache_size,
                                                       detail::ReaderPool::default_capacity(),
                                                       impl->vectors, sql::ReaderMap::kWholeFile);
  if (auto first = impl->readers->checkout(); !first) return refused(std::move(first.error()));
  impl->mapped_readers = std::make_unique<detail::ReaderPool>(
      file, tuning.reader_cache_size, detail::ReaderPool::default_capacity(), nullptr,
      sql::ReaderMap::kWholeFile);

  // 6. Schema.
  auto migrated = schema::migrate_from(opened->conn, opened->stored_version, rungs::ladder(),
                                       schema::MirrorTrigger::kMayBeAbsent);
  if (!migrated) return refused(std::move(migrated.error()));
  impl->schema_version = migrated->to;
  // The indexes laid for speed, where they are missing. Laying them can fail only as
  // any write can (the file full, a lock held past the busy timeout) and refuses no
  // open: the next open lays them.
  if (auto laid = schema::lay_speed_indexes(opened->conn); !laid) {
    log_warn(kConnectionLogTarget, std::string(kSpeedIndexesNotLaid) + laid.error().message());
  }

  // 7. The inbox and its two senders.
  auto inbox = std::make_shared<WriteInbox>(kHighQueueCapacity, kLowQueueCapacity);
  impl->commands.emplace(inbox, Priority::kHigh);
  impl->jobs.emplace(inbox, Priority::kLow);

  // 8-9. The clock, seeded past every stored stamp and the instant of every snapshot of
  // this file's history: the stored stamps first, since only snapshot claims past them
  // are weighed (store/clock_seed.h).
  auto seeded =
      impl->readers->read([&](const sql::Connection& conn) -> Result<std::shared_ptr<Clock>> {
        auto stored = newest_recorded_at(conn, tuning.future_stamps);
        if (!stored) return fail(std::move(stored.error()));
        std::shared_ptr<Clock> seed = clock;
        if (!seed) {
          seed = std::make_shared<SystemClock>(stored->value_or(wall_clock_now()));
        } else if (*stored) {
          seed->raise_floor(**stored);
        }
        if (const auto snapshot =
                newest_snapshot_floor(conn, impl->snapshots_dir, impl->present_archive(), *stored,
                                      tuning.future_stamps)) {
          seed->raise_floor(*snapshot);
        }
        return seed;
      });
  if (!seeded) return refused(std::move(seeded.error()));
  impl->clock = std::move(*seeded);

  // Embedding tables laid before the change log get the triggers that keep it, now that
  // nothing refuses the open any more (a refused open leaves the file as it was). Only
  // speed rides on it: a failure leaves the triggers as they were and the open goes on.
  if (schema::holds_current_schema(opened->stored_version)) {
    if (auto upgraded = upgrade_vector_counters(opened->conn); !upgraded) {
      log_warn(kConnectionLogTarget, "the vector counters' triggers were left as they were: " +
                                         upgraded.error().message());
    }
  }

  // 10-11. Metrics, then the actor.
  impl->metrics = std::make_shared<ActorMetrics>();
  WriteActor writer(std::move(opened->conn), impl->clock, inbox, impl->metrics);
  impl->caller_turns.emplace(writer.caller_turns());
  impl->actor.emplace(ActorThread::spawn(std::move(writer)));
  inbox.reset();

  // 12. The archive file's journal.
  detail::settle_archive_journal(impl->archive_path);

  // 13. The cadence, on a connection of its own.
  if (settings->cadence) {
    auto conn = sql::open_ledger_reader(file, tuning.reader_cache_size);
    if (!conn) {
      abandon(*impl);
      return refused(std::move(conn.error()));
    }
    impl->cadence_stop = std::make_shared<StopSignal>();
    auto cadence = temporal::CadenceThread::spawn(
        std::move(*conn), impl->snapshots_dir, impl->archive_path, *settings->cadence,
        impl->cadence_stop,
        temporal::CadenceCounters{successful_turns_of(impl->metrics), impl->bulk_loads,
                                  impl->anchor_reading});
    if (!cadence) {
      abandon(*impl);
      return refused(std::move(cadence.error()));
    }
    impl->cadence.emplace(std::move(*cadence));
  }

  // 14. The handle.
  std::unique_ptr<Database> db(new Database(std::move(impl)));
  Impl& built = *db->impl_;

  // 15. Re-anchor after a schema move of an existing file up the ladder (a set-back
  // changed indexes alone); a failure is only logged.
  if (built.cadence && migrated->from != 0 && migrated->from < migrated->to) {
    auto written = anchor_at_newest_stamp(built);
    const std::string moved =
        "schema moved v" + std::to_string(migrated->from) + " -> v" + std::to_string(migrated->to);
    if (written && *written) {
      log_info(kConnectionLogTarget,
               moved + "; re-anchored snapshots at " + quote_text((*written)->string()));
    } else if (written) {
      log_info(kConnectionLogTarget, moved + "; nothing recorded yet, no snapshot written");
    } else {
      log_warn(kConnectionLogTarget,
               moved + " but the re-anchor failed: " + written.error().message() +
                   ". Reconstruction stays correct and folds from genesis until the cadence "
                   "writes one.");
    }
  }

  // 16.
  return db;
}

Status Database::close(std::unique_ptr<Database> db) {
  if (!db) return {};
  const ThreadCensus::Entry counted;  // invariant (4)
  Status closed = db->close_steps();
  db.reset();  // while counted: the connections close here
  return closed;
}

Status Database::close_steps() {
  Impl& impl = *impl_;

  // 1. Stop the cadence and wait for it; an abnormal end of it is ignored.
  if (impl.cadence_stop) {
    impl.cadence_stop->raise();
    impl.cadence_stop.reset();
  }
  if (impl.cadence) {
    (void)impl.cadence->join();
    impl.cadence.reset();
  }

  // 2. Statistics for the next process.
  if (auto optimized = optimize(); !optimized) {
    log_warn(kConnectionLogTarget,
             "PRAGMA optimize failed during close(): " + optimized.error().message() +
                 ". Statistics may be stale for the next process; call analyze() to rebuild "
                 "them. Nothing else is affected.");
  }

  // 3. Shutdown; a failed send or a lost reply changes nothing here.
  (void)impl.request(commands::Shutdown{});

  // 4. Join the actor. Its senders go first, so the loop ends even if the shutdown
  // was lost. A failure releases the handle without `closed`: the drop warning.
  impl.commands.reset();
  impl.jobs.reset();
  impl.caller_turns.reset();
  if (impl.actor) {
    auto joined = impl.actor->join();
    impl.actor.reset();
    if (!joined) return fail(std::move(joined.error()));
  }

  // 5-6. The final snapshot, at the newest stamp the file holds.
  auto written = anchor_at_newest_stamp(impl);
  if (!written) return fail(std::move(written.error()));

  // 7.
  impl.closed = true;
  return {};
}

Database::~Database() {
  if (!impl_) return;
  const ThreadCensus::Entry counted;  // invariant (4)
  Impl& impl = *impl_;
  if (!impl.closed) log_warn(kConnectionLogTarget, kDropWarning);
  // Releasing stops nothing explicitly: with its senders gone the actor handles what is
  // queued and leaves its loop; the cadence ends at its next wait. Neither is awaited.
  impl.commands.reset();
  impl.jobs.reset();
  impl.caller_turns.reset();
  if (impl.actor) impl.actor->detach();
  if (impl.cadence_stop) impl.cadence_stop->raise();
  if (impl.cadence) impl.cadence->detach();
  impl_.reset();  // while counted: the connections close here
}

const std::filesystem::path& Database::path() const {
  return impl_->path;
}
const std::filesystem::path& Database::archive_path() const {
  return impl_->archive_path;
}
const std::filesystem::path& Database::snapshots_dir() const {
  return impl_->snapshots_dir;
}
uint32_t Database::schema_version() const {
  return impl_->schema_version;
}
uint64_t Database::max_blob_bytes() const {
  return impl_->max_blob_bytes;
}
Clock& Database::clock() const {
  return *impl_->clock;
}
MetricsSnapshot Database::metrics() const {
  return impl_->metrics->snapshot();
}

}  // namespace korvane
