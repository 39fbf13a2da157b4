// The snapshot directory: writing one file safely, pruning old files, and the scans
// that reconstructions, the cadence and the chain checks run over it.
//
// Invariants:
//  (1) A file appears under a final name only by rename, after its bytes were synced
//      (data and metadata), so a scan sees a whole file or none.
//  (2) Snapshots are a cache: a scan skips any unreadable file (with a warning) and
//      never fails; only save_snapshot and prune_snapshots report errors. A listed file
//      that is gone when the scan reads it was pruned by another handle meanwhile: it is
//      skipped without a warning.
//  (3) Retention keeps the 5 highest sequence numbers plus, for each of the 30 newest
//      UTC days that any header carries, that day's highest sequence number.
//  (4) A write's temporary file is its own: its name carries the writer (process id and
//      a nonce unique within the process, counted from a random start), so writes of
//      several handles and processes, of other pid namespaces too, do not share one. A
//      prune removes only temporary files no live write can own: this process's that
//      no write of it has in flight, other processes' once older than
//      kStaleSnapshotTempAge, and ".tmp" names that carry no writer.
//  (5) A scan uses a snapshot only as its caller's admission says (anchor_guard.h,
//      log_cut.h), asked of the cut a file's name and header claim before its payload is
//      read, then of the state read. Every claimed cut a scan meets is asked, a file's
//      that claims an instant past the scan's bound too (marked so), so a claim the log
//      refutes is warned about on either side of the bound. A file of another history is skipped
//      with a warning once per file and cut in the life of the process, however many
//      scans meet it.
// Threading: synchronous file-system code, no locks; any thread. Several operations
// may run on one directory at once (a prune can remove a file a scan listed; the scan
// then skips it, invariant 2). Nothing here touches the database.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "error.h"
#include "temporal/materialized_state.h"
#include "util/function_ref.h"

namespace korvane::temporal {

inline constexpr size_t kSnapshotsKeptByRank = 5;
inline constexpr int64_t kSnapshotDaysKept = 30;
inline constexpr int64_t kMicrosPerDay = 86'400'000'000;
// Past this age another process's temporary snapshot file is taken for a dead
// write's: a live write renames its file seconds after its last byte.
inline constexpr std::chrono::hours kStaleSnapshotTempAge{1};

inline constexpr std::string_view kReconstructLogTarget = "korvane::temporal::reconstruct";
inline constexpr std::string_view kSnapshotLogTarget = "korvane::temporal::snapshot";

// One directory entry whose name parse_snapshot_file_name accepts.
struct SnapshotFile {
  int64_t seq = 0;
  std::filesystem::path path;
};

// One snapshot file as the prune sees it. `day` is the header instant divided by
// kMicrosPerDay, present only when the first 38 bytes could be read, begin with
// "KORV", carry format version 5 and an instant other than 0.
struct RetentionRecord {
  std::filesystem::path path;
  int64_t seq = 0;
  std::optional<int64_t> day;
};

// The writer a temporary snapshot file's name carries (invariant (4)).
struct SnapshotWriterTag {
  int64_t pid = 0;
  uint64_t nonce = 0;
};

// A write of this process in flight (invariant (4)): registered from construction to
// destruction, under a nonce no other write of the process holds meanwhile. save_snapshot
// holds one from before it makes its temporary file until after the rename or the
// removal; a prune leaves this process's temporary files whose writes are in flight.
class SnapshotWriteInFlight {
 public:
  SnapshotWriteInFlight();
  ~SnapshotWriteInFlight();
  SnapshotWriteInFlight(const SnapshotWriteInFlight&) = delete;
  SnapshotWriteInFlight& operator=(const SnapshotWriteInFlight&) = delete;
  SnapshotWriterTag tag() const;  // this process and the nonce

 private:
  uint64_t nonce_;
};

// "<19-digit seq>.snap.<pid>-<nonce>.tmp".
std::string snapshot_temp_name(int64_t seq, const SnapshotWriterTag& writer);
// The writer of a temporary name of that form; none for any other name.
std::optional<SnapshotWriterTag> parse_snapshot_temp_name(const std::filesystem::path& path);

// Paths as native strings, for the keep set.
using SnapshotPathSet = std::unordered_set<std::string>;

// Writes `state` as <dir>/<snapshot_file_name(seq_anchor)>: creates `dir` and its
// parents, encodes, compresses, writes header and payload to this write's own
// temporary file (invariant (4)), syncs it, renames it into place (replacing a file of
// that name). Returns the final path. Failure: SnapshotWriteFailed with the final
// path's display text and "{step}: {cause}"; a temporary file it made is removed.
[[nodiscard]] Result<std::filesystem::path> save_snapshot(const std::filesystem::path& dir,
                                                          const MaterializedState& state);

// Removes the ".tmp" files no live write can own (invariant 4) and the snapshot files
// retention does not keep (invariant 3); warns about (and keeps) ".zst" files whose names do not
// parse and about expired files it could not remove. Returns the number of snapshot files removed;
// 0 when `dir` does not exist. Failure: ReplayCorrupt(0, "failed to read snapshot dir: {}") when
// the directory exists but cannot be listed.
[[nodiscard]] Result<uint64_t> prune_snapshots(const std::filesystem::path& dir);

// save_snapshot, then prune_snapshots. A prune failure after a successful save is
// only a warning: the new file and the ledger are safe. Returns the saved path or the
// save's error.
[[nodiscard]] Result<std::filesystem::path> write_snapshot_and_prune(
    const std::filesystem::path& dir, MaterializedState state);

// What a snapshot stands for: the log entry it accounts for and the instant it
// describes, as its name and header claim them or as its state holds them.
struct SnapshotCut {
  int64_t seq_anchor = 0;
  std::string_view instant;  // canonical timestamp text
  // The claim lies past the instant the scan is bounded by: the file serves no fold of
  // this scan, and is judged only by what the hot log holds at its anchor (log_cut.h).
  bool beyond_bound = false;
};

// What the caller makes of a snapshot (invariant 5).
enum class Admission : uint8_t {
  kAdmitted,
  kPassedOver,    // not for this fold, or not to be judged by the caller's view: silently
  kOtherHistory,  // describes another history than the file's log: skipped with a warning
};
struct AdmissionVerdict {
  Admission admission = Admission::kAdmitted;
  std::string reason;  // kOtherHistory: why, for the warning
};

// Asked of a snapshot for a fold at `at`: first of the cut its name and header claim,
// before its payload is read (`state` null), then of the state read from it.
using SnapshotAdmission = FunctionRef<AdmissionVerdict(
    const SnapshotCut& cut, const MaterializedState* state, std::string_view at)>;

// The state of the newest readable snapshot (highest seq first, listing order among
// equal seqs) whose timestamp is byte-wise at or before `ts` and that `admit` admits at
// `ts`, or none. Files whose claimed cut `admit` refuses, or whose header (its claim
// judged) shows them later than `ts`, are passed over unread; every other candidate is
// read in full.
// Incompatible, damaged and other histories' files are skipped with warnings. Never
// fails.
std::optional<MaterializedState> load_anchor_snapshot(const std::filesystem::path& dir,
                                                      std::string_view ts, SnapshotAdmission admit);
std::optional<MaterializedState> load_anchor_snapshot(const std::filesystem::path& dir,
                                                      std::string_view ts);

// The newest readable snapshot at an instant up to `through` that `admit` admits at its
// own instant, and the newest readable one before it with another seq_anchor that
// `admit` admits at the newer one's instant, as (older, newer), or none when there is no
// such pair. Unreadable files and other histories' are skipped with a warning.
std::optional<std::pair<MaterializedState, MaterializedState>> load_last_two_snapshots(
    const std::filesystem::path& dir, std::string_view through, SnapshotAdmission admit);
std::optional<std::pair<MaterializedState, MaterializedState>> load_last_two_snapshots(
    const std::filesystem::path& dir);

// The highest seq among the snapshot names in `dir` (names only, no file is read); 0
// when the directory cannot be listed or no name parses.
int64_t newest_snapshot_seq(const std::filesystem::path& dir);

// What newest_snapshot_floor_instant found in `dir`.
struct SnapshotFloorInstant {
  // The newest instant (microseconds since 1970) an admitted snapshot stands for.
  std::optional<uint64_t> instant;
  // The largest header instant among the files of `dir` this build writes, whatever
  // they claim; none when no file carries one.
  std::optional<uint64_t> newest_claim;
};

// The newest instant in (`above`, `at_most`] that a snapshot of `dir` stands for, as a
// floor for a clock: the claims of the files' names and headers, newest first, until
// `admit` admits one at its own instant. No payload is read. None (in both fields when
// `dir` cannot be listed) when no file qualifies; never fails (another history's file is
// skipped with a warning).
SnapshotFloorInstant newest_snapshot_floor_instant(const std::filesystem::path& dir, uint64_t above,
                                                   uint64_t at_most, SnapshotAdmission admit);

// Every snapshot file of `dir`, in listing order; entries that cannot be read and
// names that do not parse are skipped. None when `dir` cannot be listed.
std::optional<std::vector<SnapshotFile>> list_snapshot_files(const std::filesystem::path& dir);

// The paths of the 5 highest records and of each kept day's winner. Requires:
// `sorted` is ordered by seq ascending (listing order among equal seqs).
SnapshotPathSet retention_keep_set(const std::vector<RetentionRecord>& sorted);

// The paths of the records not in `keep`, in record order.
std::vector<std::filesystem::path> expired_snapshot_paths(
    const std::vector<RetentionRecord>& records, const SnapshotPathSet& keep);

}  // namespace korvane::temporal
