// The snapshot cadence loop: wait, idle test, head query, due test, anchor, link check.
#include "temporal/cadence.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "sql/transaction.h"
#include "temporal/anchor.h"
#include "temporal/log_sql.h"
#include "temporal/reconstruct.h"
#include "temporal/snapshot_dir.h"
#include "temporal/snapshot_format.h"
#include "util/channel.h"
#include "util/log.h"
#include "util/quote.h"

namespace korvane::temporal {
namespace {

// `body(conn)` inside one read transaction, so the probe and the fold of one
// reconstruction see one snapshot of the file.
template <class Body>
auto in_read_transaction(const sql::Connection& conn, Body&& body) -> decltype(body(conn)) {
  auto transaction = sql::Transaction::begin(conn, sql::Transaction::Behavior::kDeferred);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  auto result = body(conn);
  if (!result) return result;
  if (auto ended = transaction->commit(); !ended) return std::unexpected(std::move(ended.error()));
  return result;
}

// `read(conn, archive)` in one read transaction, `archive` naming the archive file when it
// is present. The first archive session of any process creates that file, possibly after
// this look and before the transaction finds the rows it moved gone from the log; a read
// that failed without the file is made once more when the file has appeared since.
template <class Read>
auto with_archive_if_present(const sql::Connection& conn, const std::filesystem::path& archive_path,
                             Read&& read) {
  std::optional<std::filesystem::path> archive;
  if (archive_file_present(archive_path)) archive = archive_path;
  auto once = [&] {
    return in_read_transaction(conn, [&](const sql::Connection& c) { return read(c, archive); });
  };
  auto result = once();
  if (!result && !archive && archive_file_present(archive_path)) {
    archive = archive_path;
    result = once();
  }
  return result;
}

void append_quoted_list(std::string& out, const std::vector<std::string>& items) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    append_quoted(out, items[i]);
  }
  out += ']';
}

std::string divergence_message(const ChainCheck& check) {
  std::string message = "snapshot cadence: the newest chain link DIVERGED at " + check.timestamp +
                        ": " + std::to_string(check.composed_concepts) + " concepts against " +
                        std::to_string(check.folded_concepts) + ", " +
                        std::to_string(check.composed_edges) + " edges against " +
                        std::to_string(check.folded_edges) + "; disagreements ";
  append_quoted_list(message, check.concept_disagreements);
  message += ' ';
  append_quoted_list(message, check.edge_disagreements);
  message +=
      ". The snapshots are a cache and can be deleted; the ledger is not implicated. Run "
      "Database::verify_snapshot_chain to find how far back it goes.";
  return message;
}

void warn(std::string_view prefix, const DbError& error) {
  log_warn(kSnapshotLogTarget, std::string(prefix) + error.message());
}

}  // namespace

CadenceStart cadence_start(const std::filesystem::path& snapshots_dir,
                           const std::atomic<uint64_t>& successful_turns) {
  // Names only: no file is read.
  return CadenceStart{newest_snapshot_seq(snapshots_dir),
                      successful_turns.load(std::memory_order_acquire)};
}

namespace {

// Invariant (5): the flag raised while an anchor reads; the loads waiting on it go on
// once it is lowered, however the read ended.
class AnchorRead {
 public:
  explicit AnchorRead(std::atomic<bool>& flag) : flag_(flag) {
    flag_.store(true, std::memory_order_seq_cst);
  }
  ~AnchorRead() { end(); }
  AnchorRead(const AnchorRead&) = delete;
  AnchorRead& operator=(const AnchorRead&) = delete;

  void end() {
    if (!flag_.exchange(false, std::memory_order_seq_cst)) return;
    flag_.notify_all();
  }

 private:
  std::atomic<bool>& flag_;
};

// The link check after an anchor: another read of the file, which waits, as the anchor's
// does, for no bulk load of the handle to be in flight (invariant 5). False when one was.
bool check_link(const sql::Connection& conn, const std::filesystem::path& archive_path,
                const std::filesystem::path& snapshots_dir, const CadenceCounters& counters) {
  AnchorRead reading(*counters.anchor_reading);
  if (counters.bulk_loads->load(std::memory_order_seq_cst) > 0) return false;
  auto check = with_archive_if_present(
      conn, archive_path,
      [&](const sql::Connection& c, const std::optional<std::filesystem::path>& archive) {
        return check_newest_link(c, archive, snapshots_dir);
      });
  reading.end();
  if (!check) {
    warn("snapshot cadence: the link check did not run: ", check.error());
  } else if (*check && (*check)->diverged()) {
    log_warn(kSnapshotLogTarget, divergence_message(**check));
  }
  return true;
}

}  // namespace

void run_snapshot_cadence(const sql::Connection& conn, const std::filesystem::path& snapshots_dir,
                          const std::filesystem::path& archive_path,
                          const CadenceSettings& settings, StopSignal& stop,
                          const CadenceCounters& counters, CadenceStart start) {
  int64_t last_anchor = start.last_anchor;
  uint64_t seen_turns = start.seen_turns;
  const auto every = static_cast<int64_t>(
      std::min<uint64_t>(settings.every_entries, std::numeric_limits<int64_t>::max()));

  bool link_check_due = false;  // invariant (5): a load came before it
  for (;;) {
    if (stop.wait_for(settings.poll)) return;  // invariant (4)
    // Invariant (5): before the turns are taken as seen, so the load's own are looked at
    // once it ended.
    if (counters.bulk_loads->load(std::memory_order_acquire) > 0) continue;
    if (link_check_due) link_check_due = !check_link(conn, archive_path, snapshots_dir, counters);

    // Invariant (2). seen_turns moves before anything can fail, so a look that stops
    // early is taken up again only after another successful write.
    const uint64_t turns = counters.successful_turns->load(std::memory_order_acquire);
    if (turns == seen_turns) continue;
    seen_turns = turns;

    auto head = read_log_head(conn);
    if (!head) {
      warn("snapshot cadence: could not read the log head: ", head.error());
      continue;
    }
    if (!*head) continue;
    const LogHead& at = **head;
    // Signed and saturating: a file named above the head (placed by hand) postpones.
    int64_t distance = 0;
    if (__builtin_sub_overflow(at.seq_id, last_anchor, &distance)) {
      distance = last_anchor < 0 ? std::numeric_limits<int64_t>::max()
                                 : std::numeric_limits<int64_t>::min();
    }
    if (distance < every) continue;

    // Invariant (5): the read ends with the reconstruction, before the file is written,
    // and none starts once a load came meanwhile.
    AnchorRead reading(*counters.anchor_reading);
    if (counters.bulk_loads->load(std::memory_order_seq_cst) > 0) continue;
    auto state = with_archive_if_present(
        conn, archive_path,
        [&](const sql::Connection& c, const std::optional<std::filesystem::path>& archive) {
          return reconstruct(c, at.recorded_at, archive, snapshots_dir);
        });
    reading.end();
    if (!state) {
      warn("snapshot cadence: failed to write an anchor: ", state.error());
      continue;
    }
    auto written = write_snapshot_and_prune(snapshots_dir, std::move(*state));
    if (!written) {
      warn("snapshot cadence: failed to write an anchor: ", written.error());
      continue;
    }
    last_anchor = parse_snapshot_file_name(*written).value_or(at.seq_id);
    log(LogLevel::kDebug, kSnapshotLogTarget,
        "snapshot cadence: anchored at seq " + std::to_string(last_anchor) + " (" +
            quote_text(written->string()) + ")");

    link_check_due = !check_link(conn, archive_path, snapshots_dir, counters);
  }
}

Result<CadenceThread> CadenceThread::spawn(
    sql::Connection conn, std::filesystem::path snapshots_dir, std::filesystem::path archive_path,
    CadenceSettings settings, std::shared_ptr<StopSignal> stop, CadenceCounters counters) {
  const CadenceStart start = cadence_start(snapshots_dir, *counters.successful_turns);
  auto thread = BackgroundThread::spawn(
      "korvane-cadence", [conn = std::move(conn), snapshots_dir = std::move(snapshots_dir),
                          archive_path = std::move(archive_path), settings, stop = std::move(stop),
                          counters = std::move(counters), start]() {
        run_snapshot_cadence(conn, snapshots_dir, archive_path, settings, *stop, counters, start);
      });
  if (!thread) {
    return fail(
        sql::engine_other("the snapshot cadence thread could not start: " + thread.error()));
  }
  return CadenceThread(std::move(*thread));
}

}  // namespace korvane::temporal
