// The core handle: open (connection settings, paths, the future-stamp check, the clock
// seed), close (one stamp, the final snapshot after every write, with or without a
// cadence), release without close, the senders' validation before queueing, the
// temporal reads, and many threads writing and reading at once.
#include "database.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "sql/fault_injection.h"
#include "sql/shared_map_vfs.h"
#include "sql/statement.h"
#include "store/database_impl.h"
#include "support/ledger_rows.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "temporal/anchor.h"
#include "temporal/snapshot_dir.h"
#include "temporal/snapshot_format.h"
#include "util/timestamp.h"

namespace korvane {
namespace {

using korvane::testing::at;
using korvane::testing::concept_named;
using korvane::testing::expect_ok;
using korvane::testing::LogCapture;
using korvane::testing::no_cadence;
using korvane::testing::plus;
using korvane::testing::TempDir;

// Drives the core handle on real files in temporary directories, then checks the store, its log
// and the snapshot files. open_db switches the cadence off unless told otherwise, so no snapshot
// turns up in the middle of a test. Small helpers read one value by SQL, either on a given
// connection or, through read_int, on a reader of the handle. A FakeClock is injected where stamps
// must be exact. Handles are closed through Database::close unless the release itself is under
// test, because a handle merely released logs a warning and writes no final snapshot.
std::unique_ptr<Database> open_db(const std::string& path, const Tuning& tuning = no_cadence()) {
  return expect_ok(Database::open_tuned(path, tuning));
}

// The fixed start is part of what names the edge later: the retire tests pass the same instant, in
// the long or the short form.
EdgeAssertion edge(std::string source, std::string target, std::string type = "knows") {
  return EdgeAssertion{.source_id = std::move(source),
                       .target_id = std::move(target),
                       .edge_type = std::move(type),
                       .valid_from = "2024-01-01T00:00:00.000000Z"};
}

// One integer from `sql` on `conn`.
Result<int64_t> query_int(const sql::Connection& conn, std::string_view sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  // step() gives false when there is no row, and no column may be read then, so an empty result
  // becomes an error.
  if (!*row) return fail(sql::engine_other("no row"));
  return stmt->column_int64(0);
}

// Returns an owned string, because the statement the text comes from ends with this function.
Result<std::string> query_text(const sql::Connection& conn, std::string_view sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return fail(sql::engine_other("no row"));
  return stmt->column_string(0);
}

// The same integer through the handle's pooled reader.
int64_t read_int(const Database& db, std::string_view sql) {
  // Stays -1 when the read fails, a value COUNT(*) cannot give, so the caller's comparison fails
  // too. The failure is recorded without ending the calling thread.
  int64_t value = -1;
  auto done = db.TEST_with_reader([&](const sql::Connection& conn) -> Status {
    auto got = query_int(conn, sql);
    if (!got) return fail(std::move(got.error()));
    value = *got;
    return {};
  });
  EXPECT_TRUE(done.has_value()) << sql << ": " << (done ? "" : done.error().message());
  return value;
}

// Gives the canonical text, so the result can be stored as it is and compared with issued stamps
// as a string.
std::string now_plus_seconds(int64_t seconds) {
  return format_timestamp(Instant{wall_clock_now().micros + seconds * 1'000'000});
}

// A listing that fails counts as no files, so a test that needs a snapshot has to check that the
// list is not empty.
std::vector<temporal::SnapshotFile> snapshot_files(const std::filesystem::path& dir) {
  return temporal::list_snapshot_files(dir).value_or(std::vector<temporal::SnapshotFile>{});
}

// ---- open -----------------------------------------------------------------------

TEST(DatabaseOpen, WriterSettings) {
  TempDir dir;
  struct Row {
    const char* name;
    WalAutocheckpoint wal;
    std::optional<int> checkpoint_pages;  // the writer's own automatic checkpoint
  };
  // An empty setting means 1000 pages, kDisabled leaves the connection without a count, and kPages
  // passes its own number through.
  const Row rows[] = {
      {"default", {}, 1000},
      {"disabled", {WalAutocheckpoint::Mode::kDisabled, 0}, std::nullopt},
      {"pages", {WalAutocheckpoint::Mode::kPages, 250}, 250},
  };
  for (const Row& row : rows) {
    Tuning tuning;
    tuning.wal_autocheckpoint = row.wal;
    // SQLite reads a negative cache_size as KiB and a positive one as pages, so this asks for 4
    // MiB.
    tuning.writer_cache_size = -4096;
    // Opens the writer's connection directly rather than through a handle, so that its settings
    // can be queried on the connection itself.
    auto opened = expect_ok(detail::open_writer(dir.file(std::string(row.name) + ".db"), tuning));
    EXPECT_EQ(opened.stored_version, 0u) << row.name;  // a new file
    const sql::Connection& writer = opened.conn;
    // Settings such as synchronous, foreign_keys and cache_size belong to a connection and are not
    // kept in the file, so each open has to make them again. The journal mode, checked below, is
    // stored in the file once it is WAL.
    const std::pair<std::string_view, int64_t> expected[] = {
        {"PRAGMA wal_autocheckpoint", 0},  // the engine's own is never on
        {"PRAGMA synchronous", 1},         // NORMAL
        {"PRAGMA foreign_keys", 1},
        {"PRAGMA recursive_triggers", 0},
        {"PRAGMA analysis_limit", 400},
        {"PRAGMA cache_size", -4096},
        {"PRAGMA temp_store", 2},                 // MEMORY
        {"PRAGMA journal_size_limit", 64 << 20},  // the WAL's file cut back when it starts again
        {"PRAGMA query_only", 0},
    };
    for (const auto& [pragma, value] : expected) {
      EXPECT_EQ(expect_ok(query_int(writer, pragma)), value) << row.name << ": " << pragma;
    }
    EXPECT_EQ(writer.checkpoint_pages(), row.checkpoint_pages) << row.name;
    EXPECT_EQ(expect_ok(query_text(writer, "PRAGMA journal_mode")), "wal") << row.name;
    EXPECT_TRUE(testing::waits_out_a_brief_writer(writer, dir.file(std::string(row.name) + ".db")))
        << row.name;
  }
}

TEST(DatabaseOpen, ReadersAreConfiguredAlikeAndRefuseWrites) {
  TempDir dir;
  Tuning tuning = no_cadence();
  // An odd number that is not the engine's default, so finding it on a reader shows that the
  // tuning arrived there.
  tuning.reader_cache_size = 777;
  auto db = open_db(dir.file("kb.db"), tuning);
  EXPECT_EQ(db->schema_version(), 22u);
  // Several readers at once, so the pool has to open more than its first.
  std::vector<std::thread> threads;
  std::atomic<int> checked{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        ASSERT_OK(db->TEST_with_reader([&](const sql::Connection& conn) -> Status {
          const std::pair<std::string_view, int64_t> expected[] = {
              {"PRAGMA query_only", 1},       {"PRAGMA synchronous", 1},
              {"PRAGMA foreign_keys", 1},     {"PRAGMA recursive_triggers", 0},
              {"PRAGMA analysis_limit", 400}, {"PRAGMA cache_size", 777},
          };
          for (const auto& [pragma, value] : expected) {
            EXPECT_EQ(expect_ok(query_int(conn, pragma)), value) << pragma;
          }
          EXPECT_EQ(expect_ok(query_text(conn, "PRAGMA journal_mode")), "wal");
          // With query_only on, SQLite refuses statements that would change the database; the
          // reader must report that as an error and not drop the row silently.
          auto refused = conn.execute(
              "INSERT INTO kv_store (key, value, updated_at) VALUES "
              "('k', 'v', '2024-01-01T00:00:00.000000Z')");
          EXPECT_FALSE(refused.has_value());
          // The EXPECT above carries on after a failure, and error() may be read only on a result
          // that holds one.
          if (!refused) {
            EXPECT_EQ(refused.error().kind(), ErrorKind::Engine);
          }
          ++checked;
          return {};
        }));
      }
    });
  }
  // The threads use db by reference, so they must end before close takes the handle away.
  for (auto& thread : threads)
    thread.join();
  // 4 threads times 20 rounds. A failed ASSERT leaves only the lambda it stands in, so the count
  // shows that every round ran through to the end.
  EXPECT_EQ(checked.load(), 80);
  // A new file migrated from 0 writes no re-anchor snapshot.
  EXPECT_FALSE(std::filesystem::exists(db->snapshots_dir()));
  ASSERT_OK(Database::close(std::move(db)));
}

TEST(DatabaseOpen, RefusesSettingsThatWouldSwitchAMechanismOff) {
  TempDir dir;
  struct Row {
    const char* name;
    Tuning tuning;
  };
  // Each Tuning breaks one rule and keeps its other values valid, so a refusal can be pinned on
  // that one setting.
  Tuning zero_entries, zero_poll, too_many_pages;
  zero_entries.snapshot_cadence = {SnapshotCadence::Mode::kEvery, 0, Duration::from_secs(1)};
  zero_poll.snapshot_cadence = {SnapshotCadence::Mode::kEvery, 10, Duration{}};
  // 2'147'483'648 is 2^31, one more than the largest 32-bit int, so the page count could not be
  // passed on as an int unchanged.
  too_many_pages.wal_autocheckpoint = {WalAutocheckpoint::Mode::kPages, 2'147'483'648u};
  const Row rows[] = {
      {"entries 0", zero_entries}, {"poll 0", zero_poll}, {"pages above int", too_many_pages}};
  for (const Row& row : rows) {
    const std::string path = dir.file(std::string(row.name) + ".db");
    auto db = Database::open_tuned(path, row.tuning);
    ASSERT_FALSE(db.has_value()) << row.name;
    EXPECT_EQ(db.error().kind(), ErrorKind::Engine) << row.name;
    // The settings are checked before anything touches the disk, so a refused open does not leave
    // an empty database behind.
    EXPECT_FALSE(std::filesystem::exists(path)) << row.name << ": refused before the file";
  }
}

TEST(DatabaseOpen, DerivedPaths) {
  struct Row {
    std::string db;
    std::string archive;
    std::string snapshots;
  };
  // The archive keeps the last extension and the snapshot directory drops it: foo.tar.gz has the
  // stem foo.tar. A name such as .db is all stem, so the archive gets .db added. An empty path, a
  // root, a ".." or a stem that is not UTF-8 falls back to archive.db and korvane_snapshots in the
  // same directory, while a bad extension is treated as missing. A trailing slash or "/." is
  // ignored.
  const Row rows[] = {
      {"foo.db", "foo_archive.db", "foo_snapshots"},
      {"foo", "foo_archive.db", "foo_snapshots"},
      {"foo.tar.gz", "foo.tar_archive.gz", "foo.tar_snapshots"},
      {".db", ".db_archive.db", ".db_snapshots"},
      {"foo.", "foo_archive.", "foo_snapshots"},
      {"", "archive.db", "korvane_snapshots"},
      {"/", "/archive.db", "/korvane_snapshots"},
      {"dir/..", "dir/../archive.db", "dir/../korvane_snapshots"},
      {"/data/kb/foo.db", "/data/kb/foo_archive.db", "/data/kb/foo_snapshots"},
      {"data/foo.db/", "data/foo_archive.db", "data/foo_snapshots"},
      {"data/foo.db/.", "data/foo_archive.db", "data/foo_snapshots"},
      {"d/\xff\xfe.db", "d/archive.db", "d/korvane_snapshots"},
      {"d/foo.\xff", "d/foo_archive.db", "d/foo_snapshots"},
      {"d/caf\xc3\xa9.db", "d/caf\xc3\xa9_archive.db", "d/caf\xc3\xa9_snapshots"},
  };
  for (const Row& row : rows) {
    // Compared as native strings, because comparing path objects goes element by element and would
    // let a doubled separator pass.
    EXPECT_EQ(derive_archive_path(row.db).native(), row.archive) << "db path " << row.db;
    EXPECT_EQ(derive_snapshots_dir(row.db).native(), row.snapshots) << "db path " << row.db;
  }
}

TEST(DatabaseOpen, FutureStampsPolicy) {
  TempDir dir;
  const std::string path = dir.file("kb.db");
  // Two days lie beyond the default tolerance of one day and within the three days of the third
  // row, so one stored stamp serves every policy.
  const std::string ahead = now_plus_seconds(2 * 86400);  // two days ahead of the wall clock
  {
    // The connection closes with this scope, before a handle opens the file.
    auto writer = korvane::testing::open_ledger(path);
    ASSERT_OK(
        korvane::testing::upsert_concept(writer, {.id = "a", .title = "t", .recorded_at = ahead}));
  }
  struct Row {
    const char* name;
    FutureStamps policy;
    bool opens;
  };
  const Row rows[] = {
      {"default: one day", {}, false},
      {"tolerance zero", {FutureStamps::Mode::kTolerance, Duration{}}, false},
      {"tolerance three days",
       {FutureStamps::Mode::kTolerance, Duration::from_secs(3 * 86400)},
       true},
      {"allow", {FutureStamps::Mode::kAllow, Duration{}}, true},
  };
  // The rows share one file. None of them writes a concept, so the stamp stored above stays the
  // newest for the next row.
  for (const Row& row : rows) {
    Tuning tuning = no_cadence();
    tuning.future_stamps = row.policy;
    auto db = Database::open_tuned(path, tuning);
    // ASSERT, because the lines below read either the error or the handle, and only the one that
    // is there may be read.
    ASSERT_EQ(db.has_value(), row.opens) << row.name;
    if (!row.opens) {
      ASSERT_EQ(db.error().kind(), ErrorKind::FutureRecordedAt) << row.name;
      EXPECT_EQ(db.error().as<errors::FutureRecordedAt>()->stamp, ahead) << row.name;
      continue;
    }
    // The clock starts past the stored stamp, even though it lies ahead of the wall.
    EXPECT_GT((*db)->clock().now(), ahead) << row.name;
    ASSERT_OK(Database::close(std::move(*db)));
  }
}

TEST(DatabaseOpen, ClockSeededPastEveryStoredStamp) {
  TempDir dir;
  // An empty store starts at the wall clock.
  {
    // Read before the open, so a clock seeded from the wall cannot issue anything earlier.
    const std::string before = format_timestamp(wall_clock_now());
    auto db = open_db(dir.file("empty.db"));
    EXPECT_GE(db->clock().now(), before);
    ASSERT_OK(Database::close(std::move(db)));
  }
  // A stored stamp ahead of the wall clock (within tolerance): the first write lands
  // after it, and so does an injected clock that starts in the past.
  const std::string path = dir.file("kb.db");
  // One hour is inside the default tolerance of a day, so the opens below succeed without a
  // special policy.
  const std::string ahead = now_plus_seconds(3600);
  {
    auto writer = korvane::testing::open_ledger(path);
    ASSERT_OK(
        korvane::testing::upsert_concept(writer, {.id = "a", .title = "t", .recorded_at = ahead}));
  }
  {
    auto db = open_db(path);
    ASSERT_OK(db->upsert_concept(concept_named("b")));
    ASSERT_OK(db->TEST_with_reader([&](const sql::Connection& conn) -> Status {
      // Reads the stamp back from the row, which shows that the write itself used the seeded
      // clock.
      EXPECT_GT(expect_ok(query_text(conn, "SELECT recorded_at FROM concepts WHERE id = 'b'")),
                ahead);
      return {};
    }));
    ASSERT_OK(Database::close(std::move(db)));
  }
  // Left alone, this clock would stamp years before the stored row. The test keeps its own pointer
  // to it, so it can see that opening raised its floor.
  auto fake = std::make_shared<FakeClock>(Instant{1577836800000000});  // 2020-01-01
  auto db = expect_ok(Database::open_with_clock(path, fake, no_cadence()));
  EXPECT_GT(fake->peek(), ahead);
  // Concept a is already stored with the stamp ahead of the wall clock, so this upsert changes an
  // existing row and needs a later stamp than that one.
  ASSERT_OK(db->upsert_concept(concept_named("a")));  // an update: must pass the guard
  ASSERT_OK(Database::close(std::move(db)));
}

// A clock that starts again must stamp past the newest snapshot as well as past the
// stored stamps: a write at or before the snapshot's instant would be one the snapshot
// claims to cover without holding it, and the chain check would report it.
TEST(DatabaseOpen, ARestartedClockStampsPastTheNewestSnapshot) {
  TempDir dir;
  const std::string path = dir.file("kb.db");
  const Instant start{1704067200000000};  // 2024-01-01, every session's clock restarts here
  // The newest instant any snapshot claims so far, empty until the first session has closed.
  // Canonical stamps sort as text, so std::max picks the latest.
  std::string snapshot_stamp;
  for (const char* id : {"a", "b", "c"}) {
    SCOPED_TRACE(id);
    // A new clock for each session, set back to the same start. Without a floor from the file, the
    // second session would issue the first one's stamps again.
    auto fake = std::make_shared<FakeClock>(start);
    auto db = expect_ok(Database::open_with_clock(path, fake, no_cadence()));
    if (!snapshot_stamp.empty()) {
      EXPECT_GT(fake->peek(), snapshot_stamp);
    }
    ASSERT_OK(db->upsert_concept(concept_named(id)));
    // The first session has no snapshot to check yet, so a missing result is accepted inside the
    // loop. After the loop, with three sessions closed, a result is required.
    if (auto check = expect_ok(db->verify_last_link())) {
      EXPECT_FALSE(check->diverged()) << check->timestamp;
    }
    ASSERT_OK(Database::close(std::move(db)));
    const auto files = snapshot_files(derive_snapshots_dir(path));
    ASSERT_FALSE(files.empty());
    for (const auto& file : files) {
      const std::string instant = expect_ok(temporal::read_snapshot(file.path)).timestamp;
      snapshot_stamp = std::max(snapshot_stamp, instant);
    }
  }
  auto db =
      expect_ok(Database::open_with_clock(path, std::make_shared<FakeClock>(start), no_cadence()));
  auto check = expect_ok(db->verify_last_link());
  ASSERT_TRUE(check.has_value());
  EXPECT_FALSE(check->diverged()) << check->timestamp;
  ASSERT_OK(Database::close(std::move(db)));
}

// A snapshot claiming an instant past every stored stamp, as an older build's final
// snapshot stamped when taken is, planted in place of the newest one: its cut is no cut
// of this file's log (its anchor row was recorded before it), so a clock restarted behind
// it does not move, whole or damaged, and open reads no more than its header (a damaged
// body would warn when read). It is skipped with one warning, however often it is met.
TEST(DatabaseOpen, ASnapshotPastEveryStoredStampIsNoCutOfTheLogAndHoldsNoClock) {
  const Instant start{1704067200000000};                   // 2024-01-01
  const std::string late = "2024-01-01T01:00:00.000000Z";  // past every stored stamp
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged" : "whole");
    TempDir dir;
    const std::string path = dir.file("kb.db");
    // With the restarted clocks, a is recorded at start as log row 1 and b at start + 1
    // microsecond as log row 2. The warning text expected below quotes that second row.
    for (const char* id : {"a", "b"}) {  // two snapshots, at the stamps of a and b
      auto db = expect_ok(
          Database::open_with_clock(path, std::make_shared<FakeClock>(start), no_cadence()));
      ASSERT_OK(db->upsert_concept(concept_named(id)));
      ASSERT_OK(Database::close(std::move(db)));
    }
    const std::filesystem::path snapshots = derive_snapshots_dir(path);
    {
      auto conn = korvane::testing::open_ledger(path);
      // The planted snapshot is anchored at the same log row as the newest real one, and the file
      // name comes from that row, so it replaces that file. This is why the directory still holds
      // two files afterwards.
      const auto planted =
          expect_ok(temporal::anchor_snapshot(conn, late, std::nullopt, snapshots));
      if (damaged) {
        std::string bytes;
        {
          // Read in a scope of its own, so the input is closed before the same file is truncated
          // and written again.
          std::ifstream in(planted, std::ios::binary);
          bytes.assign(std::istreambuf_iterator<char>(in), {});
        }
        // XOR with 0xFF flips every bit of the last byte, so the body is certain to differ while
        // the header stays as it was.
        bytes.back() = static_cast<char>(bytes.back() ^ 0xFF);
        // The temporary stream is flushed and closed at the end of this statement, so the damaged
        // file is complete before a handle opens it.
        std::ofstream(planted, std::ios::binary | std::ios::trunc) << bytes;
      }
    }
    ASSERT_EQ(snapshot_files(snapshots).size(), 2u);
    // One capture spans both opens; a warning repeated by the second open would make the count
    // below 2.
    LogCapture log;
    for (int open = 0; open < 2; ++open) {
      auto fake = std::make_shared<FakeClock>(start);
      auto db = expect_ok(Database::open_with_clock(path, fake, no_cadence()));
      // The first open finds stamps up to start + 1, so the clock stands at start + 2. Concept c
      // takes that stamp, and the second open therefore stands at start + 3. Had the planted
      // instant counted, both would lie past one o'clock.
      EXPECT_EQ(fake->peek(), format_timestamp(plus(start, 2 + open)));
      ASSERT_OK(db->upsert_concept(concept_named(open == 0 ? "c" : "d")));
      EXPECT_FALSE(expect_ok(db->verify_snapshot_chain(late)).diverged());
      ASSERT_OK(Database::close(std::move(db)));
    }
    const auto warned = log.matching(LogLevel::kWarn, "");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].message.find("it describes another history than this store's log (the "
                                     "log's row at seq_id 2 was recorded at " +
                                     format_timestamp(plus(start, 1)) +
                                     ", not at the snapshot's instant " + late + ")"),
              std::string::npos)
        << warned[0].message;
  }
}

TEST(DatabaseOpen, FailsCleanlyOnAFileItCannotUse) {
  TempDir dir;
  // The missing parent directories are not created; the open fails with an engine error.
  auto missing_dir = Database::open_tuned(dir.file("no/such/dir/kb.db"), no_cadence());
  ASSERT_FALSE(missing_dir.has_value());
  EXPECT_EQ(missing_dir.error().kind(), ErrorKind::Engine);

  const std::string newer = dir.file("newer.db");
  {
    // A proper ledger except for its version number, which is raised far above the 22 of this
    // schema, so the refusal can come only from the version.
    auto conn = korvane::testing::open_ledger(newer);
    ASSERT_OK(conn.execute("PRAGMA user_version = 99"));
  }
  auto refused = Database::open_tuned(newer, Tuning{});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Migration);

  // Paths the engine would turn into a private database per connection or read as a
  // URI, and a directory.
  const std::pair<std::string, std::string> unusable[] = {
      {"", "cannot open a database at an empty path"},
      {":memory:", "cannot open a database at \":memory:\""},
      {"file::memory:", "cannot open a database at \"file::memory:\": the engine would give"},
      {"file:kb.db", "cannot open a database at \"file:kb.db\": the engine would read"},
      {dir.path().string(), "cannot open a database at \"" + dir.path().string() + "\""},
  };
  for (const auto& [path, text] : unusable) {
    auto result = Database::open_tuned(path, no_cadence());
    ASSERT_FALSE(result.has_value()) << path;
    EXPECT_EQ(result.error().kind(), ErrorKind::Engine) << path;
    EXPECT_TRUE(result.error().message().starts_with("engine: " + text))
        << result.error().message();
  }
}

// The stored version and the objects are read before the switch to WAL, so a file
// that open refuses keeps every byte (the journal-mode bytes of the header included)
// and gets no -wal or -shm beside it.
TEST(DatabaseOpen, ARefusedFileIsLeftByteForByte) {
  // Three grounds for refusal with the same error kind: a file at version 0 that already holds a
  // table and so is not new, a version above this schema's 22, and a bare version 5.
  const std::pair<const char*, const char*> files[] = {
      {"foreign", "CREATE TABLE theirs (x); INSERT INTO theirs VALUES (1);"},
      {"newer", "CREATE TABLE theirs (x); PRAGMA user_version = 24;"},
      {"no rung", "PRAGMA user_version = 5;"},
  };
  for (const auto& [name, setup] : files) {
    TempDir dir;
    const std::string path = dir.file("theirs.db");
    {
      // The connection is closed at the end of this scope, so the bytes read next are those of a
      // file at rest.
      auto conn = expect_ok(sql::Connection::open(path, sql::Connection::Access::kReadWriteCreate));
      ASSERT_OK(conn.execute(setup));
    }
    // Opens the file afresh on each call and reads all of it in binary, so the two results can be
    // compared byte for byte.
    auto bytes = [&] {
      std::ifstream in(path, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string before = bytes();
    auto refused = Database::open_tuned(path, Tuning{});
    ASSERT_FALSE(refused.has_value()) << name;
    EXPECT_EQ(refused.error().kind(), ErrorKind::Migration) << name;
    EXPECT_EQ(bytes(), before) << name;
    // Exactly one entry, the database itself: a -wal, a -shm, a journal or a snapshot directory
    // left behind would raise the count.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << name;
  }
}

// ---- close and release ----------------------------------------------------------

static_assert(!std::is_copy_constructible_v<Database> && !std::is_move_constructible_v<Database>,
              "close consumes the one owner, so it cannot run twice on one handle");

TEST(DatabaseClose, FinalSnapshotFollowsEveryWriteWithOrWithoutCadence) {
  for (const bool cadence : {false, true}) {
    SCOPED_TRACE(cadence ? "cadence on" : "cadence off");
    TempDir dir;
    auto fake = std::make_shared<FakeClock>(Instant{1704067200000000});  // 2024-01-01
    Tuning tuning = cadence ? Tuning{} : no_cadence();
    auto db = expect_ok(Database::open_with_clock(dir.file("kb.db"), fake, tuning));
    const auto snapshots = db->snapshots_dir();
    for (int i = 0; i < 5; ++i)
      ASSERT_OK(db->upsert_concept(concept_named("c" + std::to_string(i))));
    // peek() names the stamp the next write will take. The five concepts used start + 0 to start +
    // 4, so the edge below gets start + 5, and that is the instant the snapshot must carry.
    const std::string last_write = fake->peek();
    ASSERT_OK(db->assert_edge(edge("c0", "c1")));
    ASSERT_OK(db->fork("b"));  // a newer stamp that no log row carries
    // The snapshot is at the log's newest stamp, which no later commit of any handle can
    // stamp at or before, so it is a cut of the log; close takes no stamp of its own.
    const std::string after_writes = fake->peek();
    // Started before the close and checked after the second one, so a warning from either close,
    // or from the open between them, fails the test.
    LogCapture capture;
    ASSERT_OK(Database::close(std::move(db)));
    EXPECT_EQ(fake->peek(), after_writes);
    const auto files = snapshot_files(snapshots);
    // One file in both runs: five concepts, an edge and a fork are too few to make the default
    // cadence write an anchor of its own.
    ASSERT_EQ(files.size(), 1u);
    auto state = expect_ok(temporal::read_snapshot(files[0].path));
    EXPECT_EQ(state.timestamp, last_write);
    EXPECT_EQ(state.concepts.size(), 5u);
    EXPECT_EQ(state.edges.size(), 1u);
    // Five concept rows and one link row in the log; the fork added none.
    EXPECT_EQ(state.seq_anchor, 6);
    // The next handle anchors on it: nothing is skipped.
    auto again = expect_ok(Database::open_with_clock(dir.file("kb.db"), fake, no_cadence()));
    EXPECT_FALSE(expect_ok(again->verify_snapshot_chain(after_writes)).diverged());
    ASSERT_OK(Database::close(std::move(again)));
    EXPECT_TRUE(capture.matching(LogLevel::kWarn, "").empty());
  }
}

TEST(DatabaseClose, TheFinalSnapshotsReadEndsBeforeItsFileIsWritten) {
  // The read holds the WAL back, from every writer of the file, for as long as it lasts;
  // compressing and writing the snapshot needs none of it.
  TempDir dir;
  const std::string path = dir.file("kb.db");
  auto db = open_db(path);
  const auto snapshots = db->snapshots_dir();
  for (int i = 0; i < 3; ++i)
    ASSERT_OK(db->upsert_concept(concept_named("c" + std::to_string(i))));
  // The snapshot files found at every transaction's end on the file, the last being
  // the final snapshot's read; the plan arms itself again each time it fires.
  std::mutex mutex;
  // One entry for each transaction end: how many snapshot files existed at that moment.
  std::vector<size_t> found;
  // A std::function, because the hook has to call the same callable again and a lambda cannot name
  // itself. A plan fires once, so without arming it again only the first transaction would be
  // seen.
  std::function<void()> arm = [&] {
    sql::TEST_arm_fault(sql::FaultPlan{.site = sql::FaultSite::Commit, .path = path, .hook = [&] {
                                         {
                                           // The hook runs on whichever thread ends the
                                           // transaction, so the vector is guarded. The lock is
                                           // released before the plan is armed again.
                                           std::lock_guard lock(mutex);
                                           found.push_back(snapshot_files(snapshots).size());
                                         }
                                         arm();
                                       }});
  };
  arm();
  ASSERT_OK(Database::close(std::move(db)));
  // The plan armed last still refers to locals of this test, so it has to be dropped before they
  // go out of scope.
  sql::TEST_disarm_faults();
  // back() on an empty vector is undefined, so at least one transaction end must have been seen
  // first.
  ASSERT_FALSE(found.empty());
  // No file at the last transaction end and one file after the close: the writing came after the
  // read had finished.
  EXPECT_EQ(found.back(), 0u) << "the snapshot was written before its read ended";
  EXPECT_EQ(snapshot_files(snapshots).size(), 1u);
}

TEST(DatabaseClose, ReleaseWithoutCloseWarnsOnceAndWritesNothing) {
  TempDir dir;
  const std::string path = dir.file("kb.db");
  std::filesystem::path snapshots;
  {
    LogCapture capture;
    Tuning tuning;  // with a cadence that polls but never anchors, and must end by itself
    // One write never comes near 1'000'000 entries, so no anchor is due, while a poll every
    // millisecond keeps the cadence at work when the handle is released.
    tuning.snapshot_cadence = {SnapshotCadence::Mode::kEvery, 1'000'000, Duration::from_millis(1)};
    auto db = open_db(path, tuning);
    // The path is copied now, since the handle cannot be asked once it has been reset.
    snapshots = db->snapshots_dir();
    ASSERT_OK(db->upsert_concept(concept_named("kept")));
    // Destroys the handle without close, which is the case under test.
    db.reset();
    const auto warnings = capture.matching(LogLevel::kWarn, "");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].target, "korvane::connection");
    EXPECT_EQ(warnings[0].message,
              "Database dropped without close(): the final snapshot was not written, so the next "
              "reconstruct folds from an older anchor, and the write actor's exit status was not "
              "checked. Prefer close().await.");
  }
  // No snapshot; what the actor acknowledged stays; the store opens again while the
  // released threads may still be finishing.
  EXPECT_FALSE(std::filesystem::exists(snapshots));
  // Opened straight away on the same path, without waiting for anything of the old handle.
  auto db = open_db(path);
  EXPECT_EQ(read_int(*db, "SELECT COUNT(*) FROM concepts WHERE id = 'kept'"), 1);
  ASSERT_OK(Database::close(std::move(db)));
}

TEST(DatabaseClose, FailedFinalSnapshotIsTheResultAndTheHandleIsReleasedUnclosed) {
  TempDir dir;
  auto db = open_db(dir.file("kb.db"));
  ASSERT_OK(db->upsert_concept(concept_named("a")));
  // A plain file under the directory's name keeps the directory from being made, so the final
  // snapshot has nowhere to go.
  std::ofstream(db->snapshots_dir()) << "a file where the directory should be";
  LogCapture capture;
  // close takes the handle over even when it fails, so the caller cannot try again on it. What
  // remains is the error, and the warning that a handle released unclosed gives.
  auto closed = Database::close(std::move(db));
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().kind(), ErrorKind::SnapshotWriteFailed);
  const auto warnings = capture.matching(LogLevel::kWarn, "");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].message.starts_with("Database dropped without close()"));
  // The actor was shut down and joined: the file is free and holds the write.
  auto reopened = open_db(dir.file("kb.db"));
  EXPECT_EQ(read_int(*reopened, "SELECT COUNT(*) FROM concepts"), 1);
  // Clears the blocking file so that this close can create the directory and succeed.
  std::filesystem::remove(reopened->snapshots_dir());
  ASSERT_OK(Database::close(std::move(reopened)));
}

// ---- the senders ------------------------------------------------------------------

TEST(DatabaseWrites, InvalidInputQueuesNothing) {
  TempDir dir;
  auto db = open_db(dir.file("kb.db"));
  struct Row {
    const char* name;
    // Every call is brought to a plain Status, so the bulk rows, which return a count, need a
    // small conversion.
    std::function<Status()> call;
    ErrorKind kind;
  };
  // Two valid edges come before the bad one, so a check that looked only at the first row would
  // let the batch through.
  std::vector<EdgeAssertion> third_bad{edge("a", "b"), edge("b", "c"), edge("", "c")};
  const Row rows[] = {
      {"concept id with |", [&] { return db->upsert_concept(concept_named("a|b")); },
       ErrorKind::InvalidId},
      {"concept extra not an object",
       [&] {
         auto upsert = concept_named("a");
         // Valid JSON of the wrong type: an array where an object is required.
         upsert.extra = "[1]";
         return db->upsert_concept(upsert);
       },
       ErrorKind::InvalidExtra},
      {"concept valid_from malformed",
       [&] {
         auto upsert = concept_named("a");
         upsert.valid_from = "yesterday";
         return db->upsert_concept(upsert);
       },
       ErrorKind::InvalidTimestamp},
      {"edge type", [&] { return db->assert_edge(edge("a", "b", "Bad Type")); },
       ErrorKind::InvalidEdgeType},
      {"edge endpoint", [&] { return db->assert_edge(edge("a", "")); }, ErrorKind::InvalidId},
      {"retire edge type",
       [&] {
         return db->retire_edge("a", "b", "no spaces", "2024-01-01T00:00:00Z",
                                "2024-02-01T00:00:00Z");
       },
       ErrorKind::InvalidEdgeType},
      {"retire valid_to malformed",
       [&] { return db->retire_edge("a", "b", "knows", "2024-01-01T00:00:00Z", "soon"); },
       ErrorKind::InvalidTimestamp},
      {"retire valid_to not a date",
       [&] {
         // The right shape with impossible fields, so a check of the pattern alone would accept
         // it.
         return db->retire_edge("a", "b", "knows", "2024-01-01T00:00:00Z",
                                "2024-13-45T99:99:99.000000Z");
       },
       ErrorKind::InvalidTimestamp},
      {"retire end before start",
       [&] {
         return db->retire_edge_on("a", "b", "knows", "2024-03-01T00:00:00Z",
                                   "2024-02-01T00:00:00Z", "main");
       },
       ErrorKind::InvalidTimestamp},
      {"bulk third row",
       [&]() -> Status {
         auto written = db->write_bulk_atomic(third_bad);
         if (!written) return fail(std::move(written.error()));
         return {};
       },
       ErrorKind::InvalidId},
      {"edge properties a string",
       [&] {
         auto e = edge("a", "b");
         // A JSON string, well-formed but not an object.
         e.properties = "\"s\"";
         return db->assert_edge(e);
       },
       ErrorKind::Engine},
      {"edge weight NaN",
       [&] {
         auto e = edge("a", "b");
         // SQLite stores a NaN as NULL, so once it was bound the value would be lost without an
         // error.
         e.weight = std::nan("");
         return db->assert_edge(e);
       },
       ErrorKind::Engine},
      {"edge interval [OPEN, OPEN)",
       [&] {
         auto e = edge("a", "b");
         // With the start at the open end and the end left at its default, the interval contains
         // no instant.
         e.valid_from = std::string(kOpen);
         return db->assert_edge(e);
       },
       ErrorKind::InvalidTimestamp},
      {"edge before year 1",
       [&] {
         auto e = edge("a", "b");
         // Year 0 parses as a timestamp, so this refusal comes from a separate lower limit on
         // valid times.
         e.valid_from = "0000-06-01T00:00:00Z";
         return db->assert_edge(e);
       },
       ErrorKind::InvalidTimestamp},
      {"concept before year 1",
       [&] {
         auto upsert = concept_named("a");
         upsert.valid_from = "0000-06-01T00:00:00Z";
         return db->upsert_concept(upsert);
       },
       ErrorKind::InvalidTimestamp},
      {"retire to the open end",
       [&] {
         // An end at the open end would leave the edge open, so it is no retirement.
         return db->retire_edge("a", "b", "knows", "2024-01-01T00:00:00Z", std::string(kOpen));
       },
       ErrorKind::InvalidTimestamp},
      {"retire before year 1",
       [&] {
         return db->retire_edge("a", "b", "knows", "0000-01-01T00:00:00Z", "2024-01-01T00:00:00Z");
       },
       ErrorKind::InvalidTimestamp},
      {"bulk empty interval",
       [&]() -> Status {
         auto empty = edge("a", "c");
         // Intervals include their start and exclude their end, so equal ends hold nothing. The
         // valid edge ahead of this one in the batch must not be written either.
         empty.valid_to = empty.valid_from;
         auto written = db->write_bulk_atomic({edge("a", "b"), empty});
         if (!written) return fail(std::move(written.error()));
         return {};
       },
       ErrorKind::InvalidTimestamp},
      {"bulk properties too deep",
       [&]() -> Status {
         auto deep = edge("a", "c");
         // Well-formed JSON with 1000 arrays inside an object, 1001 levels in all, which is past
         // the 1000 that SQLite's JSON parser accepts.
         deep.properties = "{\"k\":" + std::string(1000, '[') + std::string(1000, ']') + "}";
         auto written = db->write_bulk_atomic({edge("a", "b"), deep});
         if (!written) return fail(std::move(written.error()));
         return {};
       },
       ErrorKind::Engine},
  };
  // The store is empty throughout, so none of the concepts named in the table exist. The expected
  // kinds therefore also show that the input is judged before the store is asked.
  for (const Row& row : rows) {
    auto done = row.call();
    ASSERT_FALSE(done.has_value()) << row.name;
    EXPECT_EQ(done.error().kind(), row.kind) << row.name << ": " << done.error().message();
  }
  // turns counts the actor's work over the whole table, so a single call that got past validation
  // would show here.
  EXPECT_EQ(db->metrics().turns, 0u) << "an invalid call reached the actor";
  ASSERT_OK(Database::close(std::move(db)));
}

TEST(DatabaseWrites, RetireRefusesAnEndAtOrBeforeTheStart) {
  TempDir dir;
  auto db = open_db(dir.file("kb.db"));
  ASSERT_OK(db->upsert_concept(concept_named("a")));
  ASSERT_OK(db->upsert_concept(concept_named("b")));
  ASSERT_OK(db->assert_edge(edge("a", "b")));
  // The two sides of the boundary: an end equal to the start, and one a single microsecond before
  // it.
  for (const char* end : {"2024-01-01T00:00:00Z", "2023-12-31T23:59:59.999999Z"}) {
    auto refused = db->retire_edge("a", "b", "knows", "2024-01-01T00:00:00.000000Z", end);
    ASSERT_FALSE(refused.has_value()) << end;
    const auto* error = refused.error().as<errors::InvalidTimestamp>();
    ASSERT_NE(error, nullptr) << end;
    // The error hands back the end exactly as the caller wrote it; the first value keeps its short
    // form without a fraction.
    EXPECT_EQ(error->value, end);
    EXPECT_EQ(error->reason, "valid_to must lie after valid_from 2024-01-01T00:00:00.000000Z");
  }
  // The start is given in the short form and the edge was stored with the long one, so the match
  // depends on both being brought to the same form.
  ASSERT_OK(db->retire_edge("a", "b", "knows", "2024-01-01T00:00:00Z", "2024-06-01T00:00:00Z"));
  // Retiring adds a closed copy and keeps the original row, so one edge has two rows in links.
  EXPECT_EQ(read_int(*db, "SELECT COUNT(*) FROM links"), 2);
  ASSERT_OK(Database::close(std::move(db)));
}

TEST(DatabaseWrites, BulkAtomicWarnsBeforeValidation) {
  TempDir dir;
  auto db = open_db(dir.file("kb.db"));
  struct Row {
    size_t rows;
    const char* shown;  // null: no warning
    uint64_t estimated_hold_ms;
  };
  // 2873 rows is the first size whose estimate passes 250 ms. The cost per row is not constant:
  // 250.06592 ms over 2873 rows is 87.04 microseconds each, and 1.0152 s over 10000 is 101.52, so
  // the last row is not the second one scaled up. The field carries whole milliseconds, so 1015.2
  // becomes 1015.
  const Row rows[] = {{2872, nullptr, 0}, {2873, "250.06592ms", 250}, {10000, "1.0152s", 1015}};
  for (const Row& row : rows) {
    // Every row invalid: the call never reaches the actor, yet the warning is logged.
    std::vector<EdgeAssertion> edges(row.rows, edge("", "b"));
    // A capture for each row, so the warning of one size is not counted for the next.
    LogCapture capture;
    auto refused = db->write_bulk_atomic(std::move(edges));
    ASSERT_FALSE(refused.has_value());
    const auto warnings = capture.matching(LogLevel::kWarn, "");
    if (row.shown == nullptr) {
      EXPECT_TRUE(warnings.empty()) << row.rows;
      continue;
    }
    ASSERT_EQ(warnings.size(), 1u) << row.rows;
    EXPECT_EQ(warnings[0].target, "korvane::connection");
    EXPECT_EQ(warnings[0].message,
              std::string("write_bulk_atomic will hold the write actor for roughly ") + row.shown +
                  " — it is atomic by contract (D-014) and cannot be chunked. Every other writer "
                  "waits that long. Use bulk_import if the batch does not need to be "
                  "all-or-nothing.");
    using Field = std::pair<std::string, decltype(LogField::value)>;
    // Compared as a whole list, so the names, the values and their order are all fixed.
    EXPECT_EQ(warnings[0].fields,
              (std::vector<Field>{{"rows", uint64_t{row.rows}},
                                  {"estimated_hold_ms", row.estimated_hold_ms}}));
  }
  ASSERT_OK(Database::close(std::move(db)));
}

TEST(DatabaseWrites, MaintenanceJobsRunOnTheLowQueue) {
  TempDir dir;
  auto db = open_db(dir.file("kb.db"));
  ASSERT_OK(db->analyze());
  ASSERT_OK(db->optimize());
  // Run twice so that its count differs from the others; turns booked under the wrong kind would
  // then show.
  ASSERT_OK(db->optimize());
  ASSERT_OK(db->rebuild_fts());
  // Read after the calls have returned, when each job must already be counted as one turn of its
  // own kind.
  const auto metrics = db->metrics();
  EXPECT_EQ(metrics.kinds[static_cast<size_t>(CommandKind::Analyze)].turns, 1u);
  EXPECT_EQ(metrics.kinds[static_cast<size_t>(CommandKind::Optimize)].turns, 2u);
  EXPECT_EQ(metrics.kinds[static_cast<size_t>(CommandKind::RebuildFts)].turns, 1u);
  ASSERT_OK(Database::close(std::move(db)));
}

// ---- reads ------------------------------------------------------------------------

TEST(DatabaseReads, ReconstructAndChainChecks) {
  TempDir dir;
  auto db = open_db(dir.file("kb.db"));
  auto bad = db->reconstruct("not a time");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidTimestamp);
  // The chain check parses its instant as well, and reports a bad one with the same kind as
  // reconstruct.
  EXPECT_EQ(db->verify_snapshot_chain("later").error().kind(), ErrorKind::InvalidTimestamp);

  ASSERT_OK(db->upsert_concept(concept_named("a")));
  ASSERT_OK(db->upsert_concept(concept_named("b")));
  ASSERT_OK(db->assert_edge(edge("a", "b")));
  // Taken from the handle's clock after the three writes, so it is later than all their stamps and
  // the reconstruction must include them.
  const std::string now = db->clock().now();
  auto state = expect_ok(db->reconstruct(now));
  EXPECT_EQ(state.concepts.size(), 2u);
  EXPECT_EQ(state.edges.size(), 1u);
  auto past = expect_ok(db->reconstruct("2000-01-01T00:00:00Z"));  // the 20-character form
  // An instant before the first log row is a valid question: the answer comes back flagged, not as
  // an error.
  EXPECT_TRUE(past.predates_recorded_history);

  // The cadence is off and nothing has been closed, so there is no snapshot and no link to check.
  EXPECT_FALSE(expect_ok(db->verify_last_link()).has_value());
  auto check = expect_ok(db->verify_snapshot_chain(now));
  EXPECT_FALSE(check.diverged());
  // With no snapshot to start from, the fold covers the whole log, and so both concepts.
  EXPECT_EQ(check.folded_concepts, 2u);
  ASSERT_OK(Database::close(std::move(db)));
}

// ---- concurrency ------------------------------------------------------------------

TEST(DatabaseConcurrency, ManyWritersAndReadersLoseNothing) {
  TempDir dir;
  auto db = open_db(dir.file("kb.db"));
  constexpr int kWriters = 8;
  constexpr int kPerWriter = 100;
  std::atomic<bool> writing{true};
  std::vector<std::thread> readers;
  std::atomic<int> reads{0};
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      // Kept separately by each reader. Concepts are only added in this test, so a later read by
      // the same thread must never give a smaller count.
      int64_t last = 0;
      // The readers start before the writers and run until the flag falls, so reads and writes
      // overlap.
      while (writing.load()) {
        const int64_t count = read_int(*db, "SELECT COUNT(*) FROM concepts");
        EXPECT_GE(count, last) << "a reader saw the store go back";
        last = count;
        ++reads;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // w is captured by value, since the loop changes it while the threads run.
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        // Writer and index together make each id unique, so every call inserts a concept and none
        // updates one; the exact totals below depend on that.
        ASSERT_OK(
            db->upsert_concept(concept_named("w" + std::to_string(w) + "-" + std::to_string(i))));
      }
    });
  }
  for (auto& writer : writers)
    writer.join();
  // Cleared only once the writers are done, and before the readers are joined; joined first, they
  // would loop for ever.
  writing = false;
  for (auto& reader : readers)
    reader.join();
  // Guards against a run in which no reader got a turn and the check inside the loop never ran.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(read_int(*db, "SELECT COUNT(*) FROM concepts"), kWriters * kPerWriter);
  // One log row for each insert, 8 * 100 = 800, and below it one turn for each call: nothing is
  // lost and nothing is counted twice.
  EXPECT_EQ(read_int(*db, "SELECT COUNT(*) FROM transaction_log"), kWriters * kPerWriter);
  EXPECT_EQ(db->metrics().kinds[static_cast<size_t>(CommandKind::UpsertConcept)].turns,
            static_cast<uint64_t>(kWriters * kPerWriter));
  ASSERT_OK(Database::close(std::move(db)));
}

// Two handles of one file taking turns: each write follows the other handle's commit,
// which empties the write connection's page cache, and the pages it reads again (the
// branches it checks, the log, the indexes, in the file and in the WAL) are copies out
// of the process's maps, never reads of the file.
TEST(DatabaseConcurrency, HandlesTakingTurnsReadEachOthersPagesOutOfTheMaps) {
  TempDir dir;
  const std::string path = dir.file("kb.db");
  // The first open creates the file and the second finds it ready; the initializers in the braces
  // run in order.
  std::unique_ptr<Database> handles[2] = {open_db(path), open_db(path)};
  for (int i = 0; i < 30; ++i) {
    ASSERT_OK(handles[i % 2]->fork("b" + std::to_string(i)));
  }
  // The two endpoints that every edge below needs, written once before the counting starts.
  ASSERT_OK(handles[0]->upsert_concept(concept_named("a")));
  ASSERT_OK(handles[1]->upsert_concept(concept_named("b")));
  // The counters are not reset, so the test works with the difference between two readings. The
  // opens and the forks above fall outside it.
  const sql::ReadCounts before = sql::TEST_read_counts();
  constexpr int kTurns = 40;
  for (int turn = 0; turn < kTurns; ++turn) {
    // Strict alternation: each turn of one handle comes right after commits of the other.
    Database& db = *handles[turn % 2];
    ASSERT_OK(db.upsert_concept(concept_named("c" + std::to_string(turn))));
    ASSERT_OK(db.assert_edge(edge("a", "b", "t" + std::to_string(turn))));
  }
  // The engine reads a page of each tree a turn writes, at the least, after every commit
  // of the other handle.
  const sql::ReadCounts after = sql::TEST_read_counts();
  // 40 turns with two writes each, at 8 pages a write, make 640. This is a lower bound and not an
  // exact count.
  EXPECT_GE(after.mapped - before.mapped, uint64_t{kTurns} * 2 * 8);
  // Must not move at all; a single page fetched from the file and not from a map would fail the
  // test.
  EXPECT_EQ(after.passed_through, before.passed_through);
  for (const auto& db : handles) {
    // The 40 concepts of the turns plus a and b, seen alike through both handles.
    EXPECT_EQ(read_int(*db, "SELECT COUNT(*) FROM concepts"), kTurns + 2);
    // Each turn used its own edge type, t0 to t39, so no edge replaced another.
    EXPECT_EQ(read_int(*db, "SELECT COUNT(*) FROM links_current"), kTurns);
  }
  for (auto& db : handles) {
    ASSERT_OK(Database::close(std::move(db)));
  }
}

TEST(DatabaseConcurrency, ReadersNeverSeeAHalfAppliedBatch) {
  TempDir dir;
  auto db = open_db(dir.file("kb.db"));
  constexpr int kBatch = 50;
  constexpr int kBatches = 30;
  // Runs to kBatch inclusive, giving n0 to n50: edge i leads from node i to node i + 1, so the
  // last of 50 edges needs the 51st node.
  for (int i = 0; i <= kBatch; ++i)
    ASSERT_OK(db->upsert_concept(concept_named("n" + std::to_string(i))));
  std::atomic<bool> writing{true};
  std::atomic<int> torn{0};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (writing.load()) {
        // Links and their log rows, read in one transaction: both whole batches.
        ASSERT_OK(db->TEST_with_reader([&](const sql::Connection& conn) -> Status {
          const int64_t links = expect_ok(query_int(conn, "SELECT COUNT(*) FROM links"));
          const int64_t logged = expect_ok(
              query_int(conn, "SELECT COUNT(*) FROM transaction_log WHERE table_name = 'links'"));
          // A count that is no multiple of 50, say 70, would mean part of a batch was visible; a
          // log count that differs from the links would mean the two tables were out of step.
          // Either is only counted here and judged after the threads have ended.
          if (links % kBatch != 0 || logged != links) ++torn;
          return {};
        }));
        ++reads;
      }
    });
  }
  for (int b = 0; b < kBatches; ++b) {
    std::vector<EdgeAssertion> batch;
    for (int i = 0; i < kBatch; ++i) {
      // The batch number goes into the edge type, so each of the 30 batches adds 50 new edges
      // between the same nodes.
      batch.push_back(
          edge("n" + std::to_string(i), "n" + std::to_string(i + 1), "t" + std::to_string(b)));
    }
    // The call returns how many edges were written, which for an atomic batch must be all of them.
    ASSERT_EQ(expect_ok(db->write_bulk_atomic(std::move(batch))), static_cast<uint64_t>(kBatch));
  }
  // The last batch is in, so the readers may stop; they have to be joined before their counters
  // are final and before close takes the handle.
  writing = false;
  for (auto& reader : readers)
    reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  // 50 * 30 = 1500 links, so keeping batches whole did not come at the price of losing one.
  EXPECT_EQ(read_int(*db, "SELECT COUNT(*) FROM links"), kBatch * kBatches);
  ASSERT_OK(Database::close(std::move(db)));
}

}  // namespace
}  // namespace korvane
