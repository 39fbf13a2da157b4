// The snapshot directory: safe writes, retention, and the scans that skip bad files.
#include "temporal/snapshot_dir.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "support/log_capture.h"
#include "support/test_support.h"
#include "temporal/snapshot_format.h"
#include "util/log.h"
#include "util/quote.h"
#include "util/timestamp.h"

namespace korvane::temporal {
namespace {

namespace fs = std::filesystem;
using korvane::testing::TempDir;
using Bytes = std::vector<uint8_t>;

// Exercises the on-disk snapshot store against real temporary directories: states built by
// state_at are saved through save_snapshot or write_snapshot_and_prune, then read back, scanned or
// pruned, and the outcome is compared by file name, state, error or warning. Damaged and foreign
// files are forged by rewriting bytes with read_bytes and write_bytes. Checks that need dropped
// privileges or a file size limit run in a child process, since either would stay in force for
// later tests, and report through its exit code. Where warnings matter, a LogCapture collects
// them, and take() starts the next count from zero.
constexpr int64_t kDay = 86'400'000'000;
// These five share one fixed-width layout, so comparing them as text gives the same order as
// comparing them as times; the anchor cases below depend on that.
constexpr std::string_view kT05 = "2026-01-05T00:00:00.000000Z";
constexpr std::string_view kT10 = "2026-01-10T00:00:00.000000Z";
constexpr std::string_view kT15 = "2026-01-15T00:00:00.000000Z";
constexpr std::string_view kT20 = "2026-01-20T00:00:00.000000Z";
constexpr std::string_view kT25 = "2026-01-25T00:00:00.000000Z";

using korvane::testing::LogCapture;

// The concept key, id and anchor all carry the seq, so states of different seqs never compare
// equal: seq 42 yields concept "c42". The timestamp is taken as given, which lets tests save text
// that is no timestamp at all.
MaterializedState state_at(int64_t seq, std::string_view ts) {
  MaterializedState state;
  state.seq_anchor = seq;
  state.timestamp = std::string(ts);
  state.concepts["c" + std::to_string(seq)] =
      NodeAttributes{"c" + std::to_string(seq), "title", "content", std::nullopt, "{}"};
  state.edges = {EdgeBelief{"a", "b", "rel", "2020-01-01T00:00:00.000000Z",
                            "9999-12-31T23:59:59.999999Z", "main"}};
  return state;
}

// Day 0 is 1 January 2026, and the sum is done in microseconds. The product comes before the
// division by 24, so whole hours stay exact: day_stamp(3, 8) is 2026-01-04 at 08:00.
std::string day_stamp(int day, int hour = 0) {
  const Instant base = *parse_timestamp("2026-01-01T00:00:00.000000Z");
  return format_timestamp(Instant{base.micros + day * kDay + hour * kDay / 24});
}

// Saves without pruning, so a test can put more files in place than retention would keep. A failed
// save is recorded as a test failure and yields an empty path, so the caller carries on instead of
// dereferencing an error.
fs::path save_ok(const fs::path& dir, const MaterializedState& state) {
  auto saved = save_snapshot(dir, state);
  EXPECT_TRUE(saved.has_value()) << saved.error().message();
  return saved.value_or(fs::path{});
}

// A file that cannot be opened reads as an empty vector, so callers that index into the result
// rely on the save before it having succeeded.
Bytes read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
// Replaces the whole content, so a damaged copy never keeps a tail of the old file. The stream
// closes on return, which makes the bytes visible to the reader called next.
void write_bytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Returned as a set because directory iteration has no defined order. The iterator throws when the
// directory is missing or is a plain file, so callers check for that first.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.insert(entry.path().filename());
  return names;
}

std::string seq_name(int64_t seq) {
  return snapshot_file_name(seq);
}

// Runs `body` as uid 65534 in a child process (gtest death-test machinery), so that
// directory permissions bind even when the tests run as root. The child exits 0 when
// every check in `body` held.
void expect_as_unprivileged(const fs::path& owned_dir, const std::function<bool()>& body) {
  // Exit code 0 means the body held, 1 that it did not, and 2 that the switch of user failed;
  // anything but 0 fails the test in the parent. Leaving by _Exit runs no destructors, so the
  // child's copies of the parent's objects clean up nothing on disk.
  EXPECT_EXIT(
      {
        if (::geteuid() == 0) {
          // The order matters: changing the owner and the group both need root, so setuid comes
          // last. Making uid 65534 the owner is what makes the owner permission bits set by the
          // caller apply to the child.
          if (::chown(owned_dir.c_str(), 65534, 65534) != 0 || ::setgid(65534) != 0 ||
              ::setuid(65534) != 0) {
            std::_Exit(2);
          }
        }
        std::_Exit(body() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// In a child process: saves seq 42 with the process's file size capped at `limit`
// bytes, as on a full disk; true when the save failed with `reason`.
bool write_with_file_size_limit(const fs::path& dir, rlim_t limit, const std::string& reason) {
  ::signal(SIGXFSZ, SIG_IGN);
  // With SIGXFSZ ignored, a write beyond the cap fails with EFBIG, "File too large", instead of
  // killing the process. The cap covers each file the process writes, hence the child process.
  const rlimit cap{.rlim_cur = limit, .rlim_max = limit};
  if (::setrlimit(RLIMIT_FSIZE, &cap) != 0) return false;
  const auto saved = save_snapshot(dir, state_at(42, kT10));
  // The pointer refers into the error held by `saved`, so it is valid only while `saved` lives. A
  // save that succeeds gives null and makes the function return false.
  const auto* e = saved ? nullptr : saved.error().as<errors::SnapshotWriteFailed>();
  // The error names the final path, not the temporary file on which the write actually failed.
  return e != nullptr && e->reason == reason && e->path == (dir / seq_name(42)).string();
}

// Neither "store_snapshots" nor "nested" exists beforehand, so the save has to create the whole
// chain of directories.
TEST(SnapshotDirTest, SaveCreatesTheDirectoryAndReadsBack) {
  const TempDir tmp;
  const fs::path dir = tmp.path() / "store_snapshots" / "nested";
  const MaterializedState state = state_at(42, kT10);
  const fs::path path = save_ok(dir, state);
  // The seq is padded to 19 digits, the width of the largest int64_t, so names of non-negative
  // seqs sort in numeric order.
  EXPECT_EQ(path, dir / "0000000000000000042.snap.zst");
  // Comparing the complete set also shows that the temporary file is gone once the save returns.
  EXPECT_EQ(names_in(dir), std::set<std::string>{"0000000000000000042.snap.zst"});
  const auto read = read_snapshot(path);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(*read, state);
  const Bytes bytes = read_bytes(path);
  // Stops the test before the span below would reach past the end of a file that is too short.
  ASSERT_GE(bytes.size(), kSnapshotHeaderSize);
  const SnapshotHeader header =
      decode_snapshot_header(std::span<const uint8_t, kSnapshotHeaderSize>(bytes.data(), 38));
  EXPECT_EQ(header.instant, snapshot_header_instant(kT10));
  // The header takes 38 bytes and the payload is the rest of the file, so the declared length must
  // equal the file size less 38.
  EXPECT_EQ(header.payload_length, bytes.size() - 38);

  // A second write of the same anchor replaces the first.
  MaterializedState again = state_at(42, kT20);
  save_ok(dir, again);
  EXPECT_EQ(*read_snapshot(path), again);
  EXPECT_EQ(names_in(dir).size(), 1u);
}

// Matches the ".tmp" ending alone, so it also finds temporary files whose names carry no writer.
// The directory must exist, because names_in throws otherwise.
bool holds_temp_file(const fs::path& dir) {
  for (const std::string& name : names_in(dir)) {
    if (name.ends_with(".tmp")) return true;
  }
  return false;
}

// Each case breaks a different step of save_snapshot: creating the directory, or renaming the
// finished temporary file onto its final name.
TEST(SnapshotDirTest, FailedSavesLeaveNothingUnderAFinalName) {
  const TempDir tmp;
  struct Case {
    std::string name;
    std::function<fs::path(const fs::path&)> arrange;  // returns the directory to save into
    std::string reason;                                // exact, or a prefix ending in ": "
  };
  // A file cannot be renamed over a directory, so occupying the final name lets everything up to
  // the rename succeed. That is the point where a finished temporary file exists and has to be
  // cleaned up. The second case fails before any file is opened.
  const Case cases[] = {
      {"final name is a non-empty directory: rename fails, temp removed",
       [](const fs::path& base) {
         fs::create_directories(base / seq_name(7) / "occupied");
         return base;
       },
       "failed to publish snapshot: Is a directory"},
      {"directory path is a file",
       [](const fs::path& base) {
         fs::create_directories(base);
         write_bytes(base / "file", {1});
         return base / "file";
       },
       "failed to create snapshot directory: "},
  };
  int i = 0;
  for (const Case& c : cases) {
    // Each case works in its own numbered subdirectory, so what one arranges cannot affect the
    // next.
    const fs::path dir = c.arrange(tmp.path() / std::to_string(i++));
    const auto saved = save_snapshot(dir, state_at(7, kT10));
    ASSERT_FALSE(saved.has_value()) << c.name;
    const auto* e = saved.error().as<errors::SnapshotWriteFailed>();
    ASSERT_NE(e, nullptr) << c.name << ": " << saved.error().message();
    EXPECT_EQ(e->path, (dir / seq_name(7)).string()) << c.name;
    // A reason ending in ": " is compared as a prefix, which leaves the operating system's text
    // after it open; the others must match in full.
    if (c.reason.ends_with(": ")) {
      EXPECT_TRUE(e->reason.starts_with(c.reason)) << c.name << ": " << e->reason;
    } else {
      EXPECT_EQ(e->reason, c.reason) << c.name;
    }
    // In the second case `dir` is itself a file, and listing it would throw.
    if (fs::is_directory(dir)) {
      // Asks for a regular file rather than for existence, because in the first case a directory
      // rightly still holds that name.
      EXPECT_FALSE(fs::is_regular_file(dir / seq_name(7))) << c.name;
      EXPECT_FALSE(holds_temp_file(dir)) << c.name;
    }
  }
}

// A write cut short as on a full disk removes its own temporary file: no other
// writer may, while its process lives.
TEST(SnapshotDirTest, WriteCutShortLeavesNoTempFile) {
  const TempDir tmp;
  struct Case {
    std::string name;
    rlim_t file_size_limit;
    std::string reason;
  };
  // The header is 38 bytes long. A cap of 20 stops inside it; a cap of 60 lets it through and
  // leaves room for 22 payload bytes, so the failure moves to the payload write.
  const Case cases[] = {
      {"header", 20, "failed to write snapshot header: File too large"},
      {"payload", 60, "failed to write snapshot bytes: File too large"},
  };
  for (const Case& c : cases) {
    const fs::path dir = tmp.path() / c.name;
    fs::create_directories(dir);
    // The child process keeps the limit.
    EXPECT_EXIT(std::_Exit(write_with_file_size_limit(dir, c.file_size_limit, c.reason) ? 0 : 1),
                ::testing::ExitedWithCode(0), "")
        << c.name;
    // Checked from the parent after the child has exited: the failed save must have removed its
    // file itself, as no prune ran.
    EXPECT_TRUE(names_in(dir).empty()) << c.name;
    EXPECT_FALSE(load_anchor_snapshot(dir, kT25).has_value()) << c.name;
    // The parent was never capped, so the same save now succeeds, which shows that the failed
    // attempt left nothing in the way.
    save_ok(dir, state_at(42, kT10));
    EXPECT_EQ(names_in(dir), std::set<std::string>{seq_name(42)}) << c.name;
  }
}

// A temporary name has the form seq.snap.pid-nonce.tmp, and the prune reads the writer back out of
// it to decide whether the file may go.
TEST(SnapshotDirTest, TemporaryNamesCarryTheirWriter) {
  const SnapshotWriterTag writer{4242, 17};
  EXPECT_EQ(snapshot_temp_name(42, writer), "0000000000000000042.snap.4242-17.tmp");
  struct Case {
    const char* name;
    std::optional<std::pair<int64_t, uint64_t>> writer;
  };
  // Accepted are a leading directory and a nonce up to 2^64-1. Refused are a missing pid or nonce,
  // pid 0, a letter inside the nonce, and any ending other than ".tmp".
  const Case cases[] = {
      {"0000000000000000042.snap.4242-17.tmp", std::pair<int64_t, uint64_t>{4242, 17}},
      {"/some/dir/1.snap.1-18446744073709551615.tmp",
       std::pair<int64_t, uint64_t>{1, 18446744073709551615u}},
      {"0000000000000000042.snap.tmp", std::nullopt},
      {"scratch.tmp", std::nullopt},
      {"x.4242-.tmp", std::nullopt},
      {"x.-4242.tmp", std::nullopt},
      {"x.0-1.tmp", std::nullopt},
      {"x.12-3a.tmp", std::nullopt},
      {"x.12-3.zst", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_snapshot_temp_name(c.name);
    // Has to be an ASSERT: once both sides agree on having a value, dereferencing the expected
    // writer below is valid.
    ASSERT_EQ(parsed.has_value(), c.writer.has_value()) << c.name;
    if (parsed) {
      EXPECT_EQ(std::pair(parsed->pid, parsed->nonce), *c.writer) << c.name;
    }
  }
}

// The prune removes only temporary files that no live write can own.
TEST(SnapshotDirTest, PruneRemovesOnlyTempFilesNoLiveWriterOwns) {
  const TempDir tmp;
  const fs::path dir = tmp.path();
  const int64_t self = ::getpid();
  const int64_t other = self + 1;  // alive or not, only age decides for it
  struct Case {
    const char* label;
    std::string name;
    // How far in the past the file's modification time is set, which is what the prune takes as
    // its age.
    std::chrono::minutes age;
    bool removed;
  };
  // For this process the prune knows which writes are in flight, so an unknown nonce goes at once,
  // even at age 0. For another pid only age counts: 50 minutes is kept and 61 is removed, so the
  // bound lies between them. A name that gives no writer has nobody to protect it and goes at any
  // age.
  const Case cases[] = {
      {"this process, no such write in flight", snapshot_temp_name(5, {self, 1'000'000'000'000}),
       std::chrono::minutes(0), true},
      {"another process, fresh", snapshot_temp_name(5, {other, 1}), std::chrono::minutes(0), false},
      {"another process, just under the bound", snapshot_temp_name(6, {other, 2}),
       std::chrono::minutes(50), false},
      {"another process, past the bound", snapshot_temp_name(7, {other, 3}),
       std::chrono::minutes(61), true},
      {"a name without a writer", "0000000000000000008.snap.tmp", std::chrono::minutes(0), true},
  };
  for (const Case& c : cases) {
    write_bytes(dir / c.name, {'t'});
    // Set after the write, which would otherwise stamp the file with the current time.
    fs::last_write_time(dir / c.name, fs::file_time_type::clock::now() - c.age);
  }
  ASSERT_TRUE(prune_snapshots(dir).has_value());
  for (const Case& c : cases) {
    EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.label;
  }

  // A write of this process in flight keeps its file, however old, through any prune (a
  // save's own included); once it ends, the next prune takes the file.
  std::optional<SnapshotWriteInFlight> write(std::in_place);
  // The file is made by hand from the live tag. What protects it is the existence of the
  // SnapshotWriteInFlight object, not any save that is really running.
  const std::string live = snapshot_temp_name(9, write->tag());
  ASSERT_EQ(write->tag().pid, self);
  write_bytes(dir / live, {'t'});
  // Two hours is well past the age at which another process's file would be removed, so only the
  // in-flight check can save this one.
  fs::last_write_time(dir / live, fs::file_time_type::clock::now() - std::chrono::hours(2));
  ASSERT_TRUE(prune_snapshots(dir).has_value());
  ASSERT_TRUE(write_snapshot_and_prune(dir, state_at(10, kT10)).has_value());
  EXPECT_TRUE(fs::exists(dir / live));
  write.reset();
  ASSERT_TRUE(prune_snapshots(dir).has_value());
  EXPECT_FALSE(fs::exists(dir / live));
}

// Writers of one snapshot at once (handles closing together) each publish through a
// file of their own, and no prune of one removes another's.
TEST(SnapshotDirTest, ConcurrentWritersOfOneSnapshotAllSucceed) {
  const TempDir tmp;
  const fs::path dir = tmp.path() / "snapshots";
  constexpr int kWriters = 8;
  constexpr int kRounds = 20;
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        // round / 4 makes the seqs run from 40 to 44, four rounds each, so the eight threads keep
        // colliding on the same final name. Five distinct seqs also fit within the five highest
        // that retention keeps, so no prune removes a finished snapshot here.
        const auto written = write_snapshot_and_prune(dir, state_at(40 + round / 4, kT10));
        if (!written) {
          // Guards the vector only while the threads run; the check after the joins needs no lock.
          std::lock_guard hold(failures_mutex);
          failures.push_back(written.error().message());
        }
      }
    });
  }
  for (std::thread& writer : writers)
    writer.join();
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_FALSE(holds_temp_file(dir));
  // The last rounds, 16 to 19, write seq 44. Reading it back whole shows that overlapping renames
  // left one complete file.
  EXPECT_EQ(*read_snapshot(dir / seq_name(44)), state_at(44, kT10));
}

TEST(SnapshotDirTest, ReadOnlyDirectoryRefusesTheWriteAndAnUnlistableOneOnlyWarns) {
  const TempDir tmp;
  const fs::path read_only = tmp.path() / "read_only";
  fs::create_directories(read_only);
  // Without the write bit no file can be created inside, while the search bit still lets the child
  // check that the final name is absent.
  fs::permissions(read_only, fs::perms::owner_read | fs::perms::owner_exec);
  expect_as_unprivileged(read_only, [&] {
    const auto saved = save_snapshot(read_only, state_at(3, kT10));
    const auto* e = saved ? nullptr : saved.error().as<errors::SnapshotWriteFailed>();
    return e != nullptr && e->reason == "failed to create snapshot temp file: Permission denied" &&
           !fs::exists(read_only / seq_name(3));
  });

  // Write and search permission but no read: the save succeeds, the prune cannot list.
  const fs::path unlistable = tmp.path() / "unlistable";
  // Creating and renaming files needs only write and search permission, but listing needs read, so
  // saving and pruning come apart here.
  fs::create_directories(unlistable);
  fs::permissions(unlistable, fs::perms::owner_write | fs::perms::owner_exec);
  expect_as_unprivileged(unlistable, [&] {
    const auto pruned = prune_snapshots(unlistable);
    const auto* corrupt = pruned ? nullptr : pruned.error().as<errors::ReplayCorrupt>();
    // A listing failure belongs to no single snapshot, so the error carries seq 0.
    if (corrupt == nullptr || corrupt->seq != 0 ||
        corrupt->reason != "failed to read snapshot dir: Permission denied") {
      return false;
    }
    // Created after the direct prune above, so the single event counted below can only come from
    // write_snapshot_and_prune.
    LogCapture log;
    const auto written = write_snapshot_and_prune(unlistable, state_at(3, kT10));
    const auto events = log.take();
    const fs::path expected = unlistable / seq_name(3);
    // The write still reports success and returns its path. The snapshot is already in place when
    // the prune fails, so that failure is downgraded to one warning.
    return written.has_value() && *written == expected && fs::exists(expected) &&
           events.size() == 1 && events[0].level == LogLevel::kWarn &&
           events[0].target == "korvane::temporal::snapshot" &&
           events[0].message ==
               "snapshot " + quote_text(expected.string()) +
                   " was written but pruning its directory failed: replay corrupt at seq 0: "
                   "failed to read snapshot dir: Permission denied";
  });
}

TEST(SnapshotDirTest, AnchorIsTheNewestReadableSnapshotAtOrBeforeTheInstant) {
  const TempDir tmp;
  const fs::path dir = tmp.path();
  save_ok(dir, state_at(10, kT10));
  save_ok(dir, state_at(20, kT20));
  LogCapture log;
  struct Case {
    std::string_view ts;
    std::optional<int64_t> seq;
  };
  // The bound is inclusive: exactly kT20 finds seq 20, and one microsecond earlier falls back to
  // 10. "zzz" is no timestamp, but it sorts after any text starting with a digit and so finds the
  // newest.
  const Case cases[] = {{kT05, std::nullopt},
                        {kT10, 10},
                        {kT15, 10},
                        {kT20, 20},
                        {kT25, 20},
                        {"2026-01-20T00:00:00.000001Z", 20},
                        {"2026-01-19T23:59:59.999999Z", 10},
                        {"zzz", 20}};
  for (const Case& c : cases) {
    const auto anchor = load_anchor_snapshot(dir, c.ts);
    EXPECT_EQ(anchor ? std::optional(anchor->seq_anchor) : std::nullopt, c.seq) << c.ts;
    if (anchor) {
      EXPECT_EQ(*anchor, state_at(*c.seq, *c.seq == 10 ? kT10 : kT20)) << c.ts;
    }
  }
  // An instant that is not canonical is compared as bytes only: the file at half a
  // second past it is still "at or before" the shorter text.
  const MaterializedState half = state_at(30, "2026-01-22T00:00:00.500000Z");
  save_ok(dir, half);
  // The two texts first differ after the seconds, where '.' (0x2E) sorts before 'Z' (0x5A). The
  // stored time with the half second therefore counts as the smaller.
  EXPECT_EQ(load_anchor_snapshot(dir, "2026-01-22T00:00:00Z"), half);
  // Files that are merely too late are passed over silently; only unusable ones cause a warning.
  EXPECT_TRUE(log.take().empty());
}

TEST(SnapshotDirTest, LaterFilesAreSkippedByTheirHeaderWithoutBeingRead) {
  const TempDir tmp;
  const fs::path dir = tmp.path();
  save_ok(dir, state_at(10, kT10));
  const fs::path later = save_ok(dir, state_at(20, kT20));
  Bytes bytes = read_bytes(later);
  bytes[bytes.size() - 2] ^= 0x40;  // payload damaged, header intact
  write_bytes(later, bytes);
  // Instant 0 in the header (timestamp before 1970 would be earlier; an unparseable
  // one sorts after every canonical instant): read in full, then dropped.
  save_ok(dir, state_at(30, "unparseable"));

  LogCapture log;
  // Seq 20 is ruled out by the kT20 in its header. Seq 30 is dropped once its text is known, since
  // 'u' sorts after '2'. That leaves seq 10.
  auto anchor = load_anchor_snapshot(dir, kT15);
  ASSERT_TRUE(anchor.has_value());
  EXPECT_EQ(anchor->seq_anchor, 10);
  EXPECT_TRUE(log.take().empty()) << "the later, damaged file was read";

  // Once the instant reaches it, it is read, found damaged, and skipped with a warning.
  anchor = load_anchor_snapshot(dir, kT25);
  ASSERT_TRUE(anchor.has_value());
  EXPECT_EQ(anchor->seq_anchor, 10);
  const auto events = log.take();
  // One warning, for the damaged file: the readable seq 30 is again dropped without one.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].message.starts_with("skipping unreadable snapshot " +
                                            quote_text(later.string()) + ": snapshot " +
                                            later.string() + " is damaged: checksum mismatch"))
      << events[0].message;
}

TEST(SnapshotDirTest, UnusableFilesAreSkippedWithTheirWarnings) {
  const TempDir tmp;
  const fs::path dir = tmp.path();
  save_ok(dir, state_at(10, kT10));
  // seq 20: truncated by one byte.
  const fs::path damaged = save_ok(dir, state_at(20, kT10));
  Bytes bytes = read_bytes(damaged);
  // Taken before the byte is removed, so it equals the length the untouched header still declares.
  const uint64_t declared = bytes.size() - 38;
  bytes.pop_back();
  write_bytes(damaged, bytes);
  // seq 30: another format version.
  const fs::path foreign = save_ok(dir, state_at(30, kT10));
  bytes = read_bytes(foreign);
  // Byte 4 is the low byte of the format version. The checksum is left stale on purpose: the
  // version is judged first, so the warning names the version and not a mismatch.
  bytes[4] = 4;
  write_bytes(foreign, bytes);
  // seq 40: not a snapshot at all.
  const fs::path text = dir / seq_name(40);
  // Five bytes are fewer than a header needs.
  write_bytes(text, Bytes{'h', 'e', 'l', 'l', 'o'});
  // seq 50: gone when read, as a file another handle pruned after the scan listed it;
  // no warning for that.
  fs::create_symlink(dir / "pruned-meanwhile", dir / seq_name(50));

  LogCapture log;
  const auto anchor = load_anchor_snapshot(dir, kT25);
  ASSERT_TRUE(anchor.has_value());
  EXPECT_EQ(anchor->seq_anchor, 10);
  const auto events = log.take();
  // Listed in the order of the scan, from the highest seq down: 40, 30, 20. The dangling link at
  // 50 adds nothing, and seq 10 ends the search.
  const std::string expected[] = {
      "skipping snapshot " + quote_text(text.string()) +
          ": not a korvane snapshot, or written before the versioned container existed (0.5.4 "
          "and earlier)",
      "skipping snapshot " + quote_text(foreign.string()) +
          ": snapshot is format v4/schema v22; this build reads format v5/schema v22",
      "skipping unreadable snapshot " + quote_text(damaged.string()) + ": snapshot " +
          damaged.string() + " is damaged: the header declares " + std::to_string(declared) +
          " payload bytes and the file carries " + std::to_string(declared - 1) +
          ": truncated, or something was appended",
  };
  ASSERT_EQ(events.size(), std::size(expected));
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].level, LogLevel::kWarn);
    EXPECT_EQ(events[i].target, "korvane::temporal::reconstruct");
    EXPECT_EQ(events[i].message, expected[i]);
  }

  // The link check skips the same files with its own wording.
  save_ok(dir, state_at(5, kT05));
  const auto pair = load_last_two_snapshots(dir);
  ASSERT_TRUE(pair.has_value());
  // The pair is ordered older first, although the scan runs from the newest down.
  EXPECT_EQ(pair->first.seq_anchor, 5);
  EXPECT_EQ(pair->second.seq_anchor, 10);
  const auto link_events = log.take();
  ASSERT_EQ(link_events.size(), 3u);
  EXPECT_EQ(link_events[0].message,
            "skipping snapshot " + quote_text(text.string()) + " for the link check: snapshot " +
                text.string() +
                " is not readable by this build: not a korvane snapshot, or written before the "
                "versioned container existed (0.5.4 and earlier)");
}

TEST(SnapshotDirTest, LastTwoCountsOneSeqOnce) {
  const TempDir tmp;
  const fs::path dir = tmp.path();
  const fs::path padded = save_ok(dir, state_at(42, kT20));
  // Both names parse to seq 42. Without counting a seq once, the snapshot would be paired with its
  // own copy.
  fs::copy_file(padded, dir / "42.snap.zst");
  EXPECT_FALSE(load_last_two_snapshots(dir).has_value());
  save_ok(dir, state_at(10, kT10));
  const auto pair = load_last_two_snapshots(dir);
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->first, state_at(10, kT10));
  EXPECT_EQ(pair->second, state_at(42, kT20));
}

TEST(SnapshotDirTest, NewestSeqReadsNamesOnly) {
  const TempDir tmp;
  const fs::path dir = tmp.path();
  // An empty directory gives 0, the same answer as a missing one.
  EXPECT_EQ(newest_snapshot_seq(dir), 0);
  write_bytes(dir / "17.snap.zst", {'x'});  // content never read
  write_bytes(dir / seq_name(5), {'x'});
  write_bytes(dir / "99.snap.tmp", {'x'});
  write_bytes(dir / "notes.zst", {'x'});
  // The comparison is numeric and so independent of padding. 99 does not count, because its name
  // ends in ".tmp", nor does the name without a seq.
  EXPECT_EQ(newest_snapshot_seq(dir), 17);
  const auto files = list_snapshot_files(dir);
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(files->size(), 2u);
}

TEST(SnapshotDirTest, MissingDirectory) {
  const TempDir tmp;
  const fs::path dir = tmp.path() / "never_created";
  // Listing treats a missing directory as an error, while pruning below treats it as nothing to do
  // and reports 0 removed.
  EXPECT_FALSE(list_snapshot_files(dir).has_value());
  EXPECT_FALSE(load_anchor_snapshot(dir, kT25).has_value());
  EXPECT_FALSE(load_last_two_snapshots(dir).has_value());
  EXPECT_EQ(newest_snapshot_seq(dir), 0);
  const auto pruned = prune_snapshots(dir);
  ASSERT_TRUE(pruned.has_value());
  EXPECT_EQ(*pruned, 0u);
  // None of the calls so far may create the directory as a side effect; only a write does.
  EXPECT_FALSE(fs::exists(dir));
  const auto written = write_snapshot_and_prune(dir, state_at(1, kT10));
  ASSERT_TRUE(written.has_value()) << written.error().message();
  EXPECT_TRUE(fs::is_regular_file(*written));
}

// Two rules add up: the five highest seqs stay, and so does the highest seq of each day in the 30
// days ending at the newest snapshot's day. A file goes only when neither rule holds it.
TEST(SnapshotDirTest, Retention) {
  const TempDir tmp;
  struct Case {
    std::string name;
    std::vector<std::pair<int64_t, std::string>> snapshots;  // seq, timestamp
    std::set<int64_t> kept;
  };
  std::vector<Case> cases;
  {
    Case same_day{"8 on one day keep the 5 highest", {}, {4, 5, 6, 7, 8}};
    for (int64_t seq = 1; seq <= 8; ++seq)
      same_day.snapshots.push_back({seq, day_stamp(3, seq)});
    cases.push_back(same_day);
  }
  {
    Case forty{"40 days keep the newest 30", {}, {}};
    for (int day = 0; day < 40; ++day) {
      forty.snapshots.push_back({day + 1, day_stamp(day)});
      // Days 10 to 39 are the last 30, so seqs 11 to 40 stay.
      if (day >= 10) forty.kept.insert(day + 1);
    }
    cases.push_back(forty);
  }
  {
    // Three dated days with low seqs, then seven instant-0 files: those are kept only
    // when among the 5 highest; every dated day keeps its winner.
    Case undated{"instant 0 only by rank", {}, {1, 3, 4, 6, 7, 8, 9, 10}};
    undated.snapshots = {
        {1, day_stamp(0)}, {2, day_stamp(1, 1)}, {3, day_stamp(1, 2)}, {4, day_stamp(2)}};
    // Both odd and even seqs end up with header instant 0, once through a time before 1970 and
    // once through text that does not parse. Ranks 6 to 10 stay, 5 goes, and 2 loses its day to 3.
    for (int64_t seq = 5; seq <= 10; ++seq) {
      undated.snapshots.push_back(
          {seq, seq % 2 ? "1969-12-31T00:00:00.000000Z" : "not a timestamp"});
    }
    cases.push_back(undated);
  }
  {
    // Days are counted back from the newest snapshot's day (103), not from today:
    // day 74 is the oldest kept; a day's winner is its highest seq.
    Case gap{"window from the newest day", {}, {3, 4, 7, 8, 9, 10, 11}};
    // The window runs from day 74 to day 103, so seqs 1 and 5 fall out. Seqs 2 and 6 lose their
    // days to 3 and 7, while 9 and 10 share a day with 11 and stay by rank alone.
    gap.snapshots = {{1, day_stamp(0)},       {2, day_stamp(100)},    {3, day_stamp(100, 5)},
                     {4, day_stamp(74)},      {5, day_stamp(73)},     {6, day_stamp(101)},
                     {7, day_stamp(101, 1)},  {8, day_stamp(102)},    {9, day_stamp(103)},
                     {10, day_stamp(103, 1)}, {11, day_stamp(103, 2)}};
    cases.push_back(gap);
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const fs::path dir = tmp.path() / std::to_string(i);
    for (const auto& [seq, ts] : c.snapshots)
      save_ok(dir, state_at(seq, ts));
    const auto pruned = prune_snapshots(dir);
    ASSERT_TRUE(pruned.has_value()) << c.name;
    // The prune returns how many snapshots it removed: 3, 10, 2 and 4 for the four cases.
    EXPECT_EQ(*pruned, c.snapshots.size() - c.kept.size()) << c.name;
    std::set<int64_t> kept;
    const auto files = list_snapshot_files(dir);
    ASSERT_TRUE(files.has_value()) << c.name;
    for (const auto& file : *files)
      kept.insert(file.seq);
    EXPECT_EQ(kept, c.kept) << c.name;
  }
}

TEST(SnapshotDirTest, PruneHandlesForeignEntries) {
  const TempDir tmp;
  const fs::path dir = tmp.path();
  // Six snapshots of one day: with the directory at seq 1 there are seven candidates, of which 3
  // to 7 stay by rank, so 1 and 2 are due for removal.
  for (int64_t seq = 2; seq <= 7; ++seq)
    save_ok(dir, state_at(seq, day_stamp(0, seq)));
  write_bytes(dir / "notes.zst", {'n'});
  write_bytes(dir / "scratch.tmp", {'s'});
  write_bytes(dir / "README.txt", {'r'});
  write_bytes(dir / "noextension", {'r'});
  // An expired "snapshot" that cannot be removed: a directory under a snapshot name.
  fs::create_directories(dir / seq_name(1) / "inside");

  LogCapture log;
  const auto pruned = prune_snapshots(dir);
  ASSERT_TRUE(pruned.has_value());
  EXPECT_EQ(*pruned, 1u);  // seq 2 (seq 1 failed)
  const std::set<std::string> expected_names = {"notes.zst", "README.txt", "noextension",
                                                seq_name(1), seq_name(3),  seq_name(4),
                                                seq_name(5), seq_name(6),  seq_name(7)};
  // scratch.tmp is gone, since no writer can be read from its name; files with other endings stay
  // without a warning.
  EXPECT_EQ(names_in(dir), expected_names);
  const auto events = log.take();
  std::set<std::string> messages;
  for (const auto& e : events) {
    EXPECT_EQ(e.target, "korvane::temporal::snapshot");
    EXPECT_EQ(e.level, LogLevel::kWarn);
    // Collected into a set, so the check does not depend on the order in which the prune reports.
    messages.insert(e.message);
  }
  const std::set<std::string> expected = {
      "snapshot cleanup: unparseable filename " + quote_text((dir / "notes.zst").string()) +
          ", skipping",
      "failed to remove expired snapshot " + quote_text((dir / seq_name(1)).string()) +
          ": Is a directory",
  };
  EXPECT_EQ(messages, expected);

  // notes.zst is warned about again on every prune and never removed.
  ASSERT_TRUE(prune_snapshots(dir).has_value());
  EXPECT_TRUE(fs::exists(dir / "notes.zst"));
  // Both warnings come back, the second because the directory under seq 1 is still expired and
  // still cannot be removed.
  EXPECT_EQ(log.take().size(), 2u);
}

}  // namespace
}  // namespace korvane::temporal
