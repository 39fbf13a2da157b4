// The deferred edge import against a real store: the mirror trigger away during the load
// and back after it however the load ended, the loaded edges re-derived, the precedence
// of the clean-up's failures over the load's, the whole load checked as one sequence
// before anything is queued, another handle's writes inside the window meeting the
// rules of a sound table, and the repair, by a writer or at open, of a window whose
// import died or gave up.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "database.h"
#include "schema/ddl.h"
#include "sql/connection.h"
#include "sql/connection_setup.h"
#include "sql/fault_injection.h"
#include "support/log_capture.h"
#include "support/older_files.h"
#include "support/test_support.h"

namespace korvane {
namespace {

using korvane::testing::kJan;
using korvane::testing::no_cadence;

using testing::expect_ok;
using testing::TempDir;

constexpr std::string_view kMirrorSql =
    "SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = 'trg_links_current_sync'";
constexpr std::string_view kRecordPresentSql =
    "SELECT COUNT(*) FROM sqlite_master WHERE name = 'korvane_deferred_import'";
constexpr std::string_view kShadowPresentSql =
    "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'links\\_current\\_shadow%' ESCAPE "
    "'\\'";
constexpr int kSeeded = 400;

EdgeAssertion edge(int i, std::string_view from = kJan, std::string_view to = kOpen) {
  return EdgeAssertion{.source_id = "s" + std::to_string(i % kSeeded),
                       .target_id = "s" + std::to_string((i / kSeeded + i + 1) % kSeeded),
                       .edge_type = "rel" + std::to_string(i / kSeeded),
                       .valid_from = std::string(from),
                       .valid_to = std::string(to)};
}

std::vector<EdgeAssertion> edges(int n, int offset = 0) {
  std::vector<EdgeAssertion> out;
  for (int i = 0; i < n; ++i)
    out.push_back(edge(offset + i));
  return out;
}

class BulkDeferred : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = expect_ok(Database::open_tuned(path_, no_cadence()));
    std::vector<ConceptUpsert> concepts;
    for (int i = 0; i < kSeeded; ++i) {
      concepts.push_back(ConceptUpsert{
          .id = "s" + std::to_string(i), .title = "t", .valid_from = std::string(kJan)});
    }
    ASSERT_TRUE(db_->write_concepts(std::move(concepts), {}));
    fresh_mirror_ = mirror();
    ASSERT_TRUE(fresh_mirror_.has_value());
  }
  void TearDown() override {
    sql::TEST_disarm_faults();
    if (db_) ASSERT_OK(Database::close(std::move(db_)));
  }

  int64_t count(std::string_view sql) {
    auto rows = expect_ok(db_->diagnostic_query(sql, {}));
    return rows.empty() ? -1 : std::get<int64_t>(rows[0].at(0));
  }
  // The stored text of the mirror trigger, none when it is away.
  std::optional<std::string> mirror() {
    auto rows = expect_ok(db_->diagnostic_query(kMirrorSql, {}));
    if (rows.empty()) return std::nullopt;
    return std::get<std::string>(rows[0].at(0));
  }
  uint64_t turns(CommandKind kind) { return db_->metrics().kinds[static_cast<size_t>(kind)].turns; }
  // What the call left: the trigger as a fresh file holds it, and links_current equal
  // to the projection of links.
  void expect_window_closed() {
    EXPECT_EQ(mirror(), fresh_mirror_);
    EXPECT_EQ(expect_ok(db_->audit_current()), 0u);
  }

  TempDir dir_;
  std::string path_ = dir_.file("d.db");
  std::unique_ptr<Database> db_;
  std::optional<std::string> fresh_mirror_;
};

BulkHooks on_progress(std::function<void(const ChunkProgress&, CancelFlag&)> body) {
  auto flag = std::make_shared<CancelFlag>();
  return BulkHooks{std::make_shared<const ProgressCallback>(
                       [body = std::move(body), flag](const ChunkProgress& p) { body(p, *flag); }),
                   flag};
}

TEST_F(BulkDeferred, LoadsWithTheMirrorAwayThenRestoresItAndRederivesLinksCurrent) {
  ASSERT_TRUE(db_->bulk_import(edges(50), {}));  // already current before the load
  const uint64_t rebuilds = turns(CommandKind::CurrentRebuildFinish);
  std::vector<ChunkProgress> seen;
  auto hooks = on_progress([&](const ChunkProgress& p, CancelFlag&) {
    seen.push_back(p);
    // Inside the window: no trigger, and links_current still holds only the old rows.
    EXPECT_FALSE(mirror().has_value());
    EXPECT_EQ(count("SELECT COUNT(*) FROM links_current"), 50);
    EXPECT_EQ(count("SELECT COUNT(*) FROM links"), static_cast<int64_t>(50 + p.written));
  });
  auto loaded = db_->bulk_import_deferred(edges(1000, 50), hooks);
  ASSERT_TRUE(loaded) << loaded.error().error.message();
  EXPECT_EQ(*loaded, 1000u);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.front().rows, kChunkRowsEdges);
  EXPECT_EQ(seen.back().written, 1000u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM links_current"), 1050);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_log WHERE table_name = 'links'"), 1050);
  expect_window_closed();
  EXPECT_EQ(count(kRecordPresentSql), 0);                 // the record went with the closing
  EXPECT_EQ(turns(CommandKind::LinksCurrentMirror), 3u);  // drop, restore, settle
  // The closing re-derives the 1000 loaded edges in steps of a bounded size; no table
  // is rebuilt or swapped.
  EXPECT_EQ(turns(CommandKind::CurrentRebuildFinish), rebuilds);
  EXPECT_EQ(turns(CommandKind::CurrentRangeStep), 16u);

  // A restored mirror keeps the table in step again.
  ASSERT_OK(db_->assert_edge(edge(5000)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM links_current"), 1051);
}

TEST_F(BulkDeferred, RefusalsBeforeTheDropTouchNothing) {
  std::vector<EdgeAssertion> invalid = edges(200);
  invalid[150].valid_to = std::string(kJan);  // an empty interval
  // Far apart, so in different chunks: each chunk's own checks would pass them.
  std::vector<EdgeAssertion> overlapping = edges(200);
  overlapping[190] = edge(3, "2023-06-01T00:00:00.000000Z", "2024-06-01T00:00:00.000000Z");
  std::vector<EdgeAssertion> two_open = edges(200);
  two_open[190] = edge(3, "2025-01-01T00:00:00.000000Z");
  auto cancelled = std::make_shared<CancelFlag>();
  cancelled->raise();

  struct Case {
    const char* name;
    std::vector<EdgeAssertion> rows;
    std::optional<ErrorKind> error;  // none: succeeds with 0
  };
  const std::vector<Case> cases = {
      {"empty, even with a raised cancel flag", {}, std::nullopt},
      {"an invalid row", invalid, ErrorKind::InvalidTimestamp},
      {"intervals of one edge overlapping across chunks", overlapping,
       ErrorKind::OverlappingInterval},
      {"two open intervals of one edge across chunks", two_open, ErrorKind::SingleOpenViolation},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = db_->bulk_import_deferred(c.rows, BulkHooks{nullptr, cancelled});
    if (!c.error) {
      ASSERT_TRUE(outcome);
      EXPECT_EQ(*outcome, 0u);
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().error.kind(), *c.error) << outcome.error().error.message();
      EXPECT_EQ(outcome.error().written, 0u);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM links"), 0);
  }
  EXPECT_EQ(turns(CommandKind::LinksCurrentMirror), 0u);
  EXPECT_EQ(turns(CommandKind::CurrentRangeStep), 0u);
  expect_window_closed();
}

TEST_F(BulkDeferred, AStoppedLoadStillRestoresTheMirrorAndRebuilds) {
  struct Case {
    const char* name;
    std::vector<EdgeAssertion> rows;
    std::function<void(const ChunkProgress&, CancelFlag&)> progress;
    bool cancel_first;
    ErrorKind error;
    uint64_t written;
  };
  std::vector<EdgeAssertion> ghost = edges(300, 1000);
  ghost[95].target_id = "nobody";  // the second chunk fails on its foreign key
  const std::vector<Case> cases = {
      {"cancelled before the first chunk", edges(300), nullptr, true, ErrorKind::BulkCancelled, 0},
      {"a chunk failing part-way", ghost, nullptr, false, ErrorKind::NotFound, 90},
      {"cancelled by the progress callable", edges(300, 2000),
       [](const ChunkProgress&, CancelFlag& flag) { flag.raise(); }, false,
       ErrorKind::BulkCancelled, 90},
  };
  uint64_t mirror_turns = 0;
  int64_t links = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto hooks = on_progress(c.progress ? c.progress : [](const ChunkProgress&, CancelFlag&) {});
    if (c.cancel_first) hooks.cancel->raise();
    auto outcome = db_->bulk_import_deferred(c.rows, hooks);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().error.kind(), c.error) << outcome.error().error.message();
    EXPECT_EQ(outcome.error().written, c.written);
    links += static_cast<int64_t>(c.written);
    EXPECT_EQ(count("SELECT COUNT(*) FROM links"), links);
    EXPECT_EQ(count("SELECT COUNT(*) FROM links_current"), links);
    expect_window_closed();
    EXPECT_EQ(count(kRecordPresentSql), 0);
    EXPECT_EQ(turns(CommandKind::LinksCurrentMirror), mirror_turns += 3);
  }
}

// Arms `times` failures of the next statements whose text begins with `prefix`.
void arm_failures(const std::string& path, std::string_view prefix, uint64_t times) {
  for (uint64_t nth = 1; nth <= times; ++nth) {
    sql::TEST_arm_fault(
        {sql::FaultSite::Step, nth, SQLITE_IOERR_WRITE, path, true, std::string(prefix)});
  }
}

constexpr std::string_view kRestoreSql = "CREATE TRIGGER IF NOT EXISTS trg_links_current_sync";
constexpr std::string_view kEdgeClearSql = "DELETE FROM links_current WHERE source_id";

TEST_F(BulkDeferred, AFailedRestoreOutranksAFailedClosingWhichOutranksTheLoadAndAWriterRepairs) {
  // Armed after the last chunk's progress call. A closing step is tried three times
  // before the import gives its window to the repair.
  struct Case {
    const char* name;
    bool restore_fails;
    uint64_t closing_failures;
    bool cancel;  // the load itself stops too (after its first chunk)
    bool record_left;
  };
  const std::vector<Case> cases = {
      {"the restore fails after a full load", true, 0, false, false},
      {"the restore fails after a cancelled load", true, 0, true, false},
      {"a closing step fails once and is tried again", false, 1, false, false},
      {"the closing fails after a full load", false, 3, false, true},
      {"the closing fails after a cancelled load", false, 3, true, true},
  };
  int offset = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto hooks = on_progress([&](const ChunkProgress& p, CancelFlag& flag) {
      if (c.cancel || p.written == p.total) {
        if (c.restore_fails) arm_failures(path_, kRestoreSql, 1);
        arm_failures(path_, kEdgeClearSql, c.closing_failures);
      }
      if (c.cancel) flag.raise();
    });
    auto outcome = db_->bulk_import_deferred(edges(150, offset += 1000), hooks);
    EXPECT_EQ(sql::TEST_pending_faults(), 0u);
    if (!c.restore_fails && c.closing_failures < 3 && !c.cancel) {
      ASSERT_TRUE(outcome) << outcome.error().error.message();
      expect_window_closed();
      continue;
    }
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().error.kind(),
              c.restore_fails || c.closing_failures ? ErrorKind::Engine : ErrorKind::BulkCancelled)
        << outcome.error().error.message();
    EXPECT_EQ(outcome.error().written, c.cancel ? 90u : 150u);
    // A failed restore leaves the trigger away, the loaded edges re-derived and the
    // record settled; a closing that failed leaves the record naming no owner.
    EXPECT_EQ(mirror().has_value(), !c.restore_fails);
    EXPECT_EQ(count(kRecordPresentSql) == 0
                  ? 0
                  : count("SELECT COUNT(*) FROM korvane_deferred_import WHERE owner IS NULL"),
              c.record_left ? 1 : 0);
    if (c.record_left) {
      EXPECT_EQ(db_->audit_current().error().kind(), ErrorKind::CurrentDrift);
    }
    // The next write of any handle finds a window whose owner is gone and repairs it:
    // no open is needed.
    testing::LogCapture logs;
    ASSERT_OK(db_->assert_edge(edge(900 + offset)));
    EXPECT_EQ(logs.matching(LogLevel::kWarn, "a writer found that").size(), 1u);
    expect_window_closed();
    EXPECT_EQ(count(kRecordPresentSql), 0);
  }
}

TEST_F(BulkDeferred, AnotherHandlesWritesInsideTheWindowMeetTheRulesOfASoundTable) {
  auto other = expect_ok(Database::open_tuned(path_, no_cadence()));
  const EdgeAssertion loaded = edge(7);  // loaded by the first chunk
  const std::string later = "2025-01-01T00:00:00.000000Z";
  const std::string retire_at = "2024-06-01T00:00:00.000000Z";
  struct Case {
    const char* name;
    std::function<Status()> write;
    std::optional<ErrorKind> refused;
  };
  const std::vector<Case> cases = {
      {"a second open interval of a loaded edge",
       [&] { return other->assert_edge(edge(7, later)); }, ErrorKind::SingleOpenViolation},
      {"an interval overlapping a loaded one",
       [&] { return other->assert_edge(edge(7, "2023-01-01T00:00:00.000000Z", later)); },
       ErrorKind::OverlappingInterval},
      {"a batch holding such an interval",
       [&] {
         auto written = other->write_bulk_atomic({edge(5000), edge(7, later)});
         return written ? Status() : fail(std::move(written.error()));
       },
       ErrorKind::SingleOpenViolation},
      {"the retirement of a loaded edge",
       [&] {
         return other->retire_edge(loaded.source_id, loaded.target_id, loaded.edge_type,
                                   loaded.valid_from, retire_at);
       },
       std::nullopt},
      {"a new edge, current at once", [&] { return other->assert_edge(edge(6000)); }, std::nullopt},
  };
  bool checked = false;
  auto hooks = on_progress([&](const ChunkProgress&, CancelFlag&) {
    if (checked) return;
    checked = true;
    ASSERT_FALSE(mirror().has_value());  // inside the window
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Status written = c.write();
      if (c.refused) {
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().kind(), *c.refused) << written.error().message();
      } else {
        EXPECT_TRUE(written) << written.error().message();
      }
    }
    // What the other handle wrote is in its reads at once, the edge it retired with its
    // new end.
    EXPECT_EQ(count("SELECT COUNT(*) FROM links_current WHERE edge_type = 'rel15'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM links_current WHERE source_id = 's7' AND valid_to = '" +
                    retire_at + "'"),
              1);
  });
  auto outcome = db_->bulk_import_deferred(edges(300), hooks);
  ASSERT_TRUE(outcome) << outcome.error().error.message();
  EXPECT_TRUE(checked);
  expect_window_closed();
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM links_current WHERE valid_to = '9999-12-31T23:59:59.999999Z' "
            "GROUP BY source_id, target_id, edge_type ORDER BY 1 DESC LIMIT 1"),
      1);  // no edge holds two open intervals
  ASSERT_OK(Database::close(std::move(other)));
}

// ---- open after an import that died inside its window ----

std::string bytes_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(BulkDeferred, OpenRestoresAMissingMirrorOnlyOnAFileOtherwiseSound) {
  ASSERT_TRUE(db_->bulk_import(edges(300), {}));
  ASSERT_OK(Database::close(std::move(db_)));
  // What a process killed inside the window leaves: no trigger, and links that
  // links_current lacks.
  auto by_hand = [&](const std::string& path, const std::string& script) {
    auto conn = expect_ok(sql::open_connection(path, sql::Connection::Access::kReadWriteCreate));
    ASSERT_OK(conn.execute_script(script));
    ASSERT_OK(conn.close());
  };
  by_hand(path_,
          "DROP TRIGGER trg_links_current_sync; DELETE FROM links_current WHERE rowid % 3 = 0;");

  // Refused for something else as well: left byte for byte, the mirror not restored.
  const std::pair<const char*, const char*> refused[] = {
      {"another trigger missing too", "DROP TRIGGER trg_links_single_open;"},
      {"a newer version", "PRAGMA user_version = 24;"},
  };
  for (const auto& [name, damage] : refused) {
    SCOPED_TRACE(name);
    TempDir dir;
    const std::string copy = dir.file("copy.db");
    std::filesystem::copy_file(path_, copy);
    by_hand(copy, damage);
    const std::string before = bytes_of(copy);
    auto opened = Database::open_tuned(copy, no_cadence());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), ErrorKind::Migration);
    EXPECT_EQ(bytes_of(copy), before);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  }

  // A file a release stamped 23 for indexes alone is repaired the same, and set back.
  {
    TempDir dir;
    const std::string copy = dir.file("copy.db");
    std::filesystem::copy_file(path_, copy);
    ASSERT_OK(testing::ship_typed_walk_release(testing::open_raw(copy)));
    testing::LogCapture logs;
    auto opened = expect_ok(Database::open_tuned(copy, no_cadence()));
    EXPECT_EQ(opened->schema_version(), 22u);
    EXPECT_EQ(logs.matching(LogLevel::kWarn, "the links_current mirror trigger").size(), 1u);
    EXPECT_EQ(expect_ok(opened->audit_current()), 0u);
    ASSERT_OK(Database::close(std::move(opened)));
  }

  testing::LogCapture logs;
  db_ = expect_ok(Database::open_tuned(path_, no_cadence()));
  const auto warned = logs.matching(LogLevel::kWarn, "the links_current mirror trigger");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].target, "korvane::connection");
  EXPECT_NE(warned[0].message.find("(300 rows)"), std::string::npos) << warned[0].message;
  expect_window_closed();
  EXPECT_EQ(count("SELECT COUNT(*) FROM links_current"), 300);

  // Opening a sound file again repairs and warns nothing.
  ASSERT_OK(Database::close(std::move(db_)));
  db_ = expect_ok(Database::open_tuned(path_, no_cadence()));
  EXPECT_EQ(logs.matching(LogLevel::kWarn, "the links_current mirror trigger").size(), 1u);
}

TEST_F(BulkDeferred, OpenRepairsAnImportThatEndedAnywhereInItsWindow) {
  // Each case stops the import's clean-up at one point, as a process killed there would
  // leave the file (the handle then closes without touching the tables again), and the
  // next open must find every loaded link current. The failing statements are aimed by
  // their text, each failing as often as given.
  struct Stop {
    std::string_view sql_prefix;
    uint64_t times;
  };
  struct Case {
    const char* name;
    std::vector<Stop> stops;
    bool trigger_away;  // what the file holds before the open
    bool owned;         // the record still names the import's (now closed) handle
  };
  const std::vector<Case> cases = {
      {"before the restore, its window handed to the repair",
       {{kRestoreSql, 1}, {kEdgeClearSql, 3}},
       true,
       false},
      {"after the restore, its window handed to the repair", {{kEdgeClearSql, 3}}, false, false},
      {"after the restore, the hand-over failing too",
       {{kEdgeClearSql, 3}, {"UPDATE korvane_deferred_import", 1}},
       false,
       true},
  };
  int offset = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!db_) db_ = expect_ok(Database::open_tuned(path_, no_cadence()));
    ASSERT_TRUE(db_->bulk_import(edges(100, offset += 10000), {}));
    for (const Stop& stop : c.stops)
      arm_failures(path_, stop.sql_prefix, stop.times);
    auto outcome = db_->bulk_import_deferred(edges(1000, offset += 10000), {});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().written, 1000u);
    EXPECT_EQ(sql::TEST_pending_faults(), 0u);
    EXPECT_EQ(mirror().has_value(), !c.trigger_away);
    EXPECT_EQ(count(kShadowPresentSql), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM korvane_deferred_import WHERE owner IS NULL"),
              c.owned ? 0 : 1);
    EXPECT_EQ(db_->audit_current().error().kind(), ErrorKind::CurrentDrift);
    ASSERT_OK(Database::close(std::move(db_)));

    testing::LogCapture logs;
    db_ = expect_ok(Database::open_tuned(path_, no_cadence()));
    const auto warned = logs.matching(LogLevel::kWarn, "a deferred import did not finish");
    ASSERT_EQ(warned.size(), 1u);
    const int64_t links = count("SELECT COUNT(*) FROM links");
    EXPECT_NE(warned[0].message.find("(" + std::to_string(links) + " rows)"), std::string::npos)
        << warned[0].message;
    expect_window_closed();
    EXPECT_EQ(count("SELECT COUNT(*) FROM links_current"), links);
    EXPECT_EQ(count(kRecordPresentSql), 0);
  }
}

// A release before owners recorded its imports without one, and built its copy in one
// shadow table of a fixed name: what such a release's killed import left is repaired at
// open. A record table of that shape laid beside a running store (that release's import
// in its window) gains the owner column at the next import, whose first chunk finds the
// ownerless row, which no live owner claims, and repairs it.
TEST_F(BulkDeferred, OpenRepairsWhatAnImportOfAReleaseBeforeOwnersLeft) {
  ASSERT_TRUE(db_->bulk_import(edges(300), {}));
  ASSERT_OK(Database::close(std::move(db_)));
  constexpr std::string_view kLeftByAnOlderRelease =
      "CREATE TABLE korvane_deferred_import (import_id INTEGER PRIMARY KEY);"
      "INSERT INTO korvane_deferred_import DEFAULT VALUES;"
      "DROP TRIGGER trg_links_current_sync;";
  {
    auto conn = expect_ok(sql::open_connection(path_, sql::Connection::Access::kReadWriteCreate));
    ASSERT_OK(conn.execute_script(kLeftByAnOlderRelease));
    ASSERT_OK(conn.execute(
        "CREATE TABLE links_current_shadow AS SELECT * FROM links_current WHERE rowid % 2 = 0"));
    ASSERT_OK(conn.execute("DELETE FROM links_current WHERE rowid % 3 = 0"));
    ASSERT_OK(conn.close());
  }
  testing::LogCapture logs;
  db_ = expect_ok(Database::open_tuned(path_, no_cadence()));
  const auto warned = logs.matching(LogLevel::kWarn, "a deferred import did not finish");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].message.find("dropped 1 left-over shadow table(s)"), std::string::npos)
      << warned[0].message;
  expect_window_closed();
  EXPECT_EQ(count("SELECT COUNT(*) FROM links_current"), 300);
  EXPECT_EQ(count(kShadowPresentSql), 0);
  EXPECT_EQ(count(kRecordPresentSql), 0);

  {
    auto conn = expect_ok(sql::open_connection(path_, sql::Connection::Access::kReadWriteCreate));
    ASSERT_OK(
        conn.execute_script("CREATE TABLE korvane_deferred_import (import_id INTEGER PRIMARY KEY);"
                            "INSERT INTO korvane_deferred_import DEFAULT VALUES;"));
    ASSERT_OK(conn.close());
  }
  auto loaded = db_->bulk_import_deferred(edges(200, 1000), {});
  ASSERT_TRUE(loaded) << loaded.error().error.message();
  EXPECT_EQ(
      logs.matching(LogLevel::kWarn, "a writer found that a deferred import did not finish").size(),
      1u);
  expect_window_closed();
  EXPECT_EQ(count(kRecordPresentSql), 0);
  ASSERT_OK(Database::close(std::move(db_)));
  db_ = expect_ok(Database::open_tuned(path_, no_cadence()));
  EXPECT_EQ(logs.matching(LogLevel::kWarn, "a deferred import did not finish").size(), 1u);
  expect_window_closed();
}

TEST_F(BulkDeferred, ARecordLeftAfterTheClosingCostsOnlyAReDerivation) {
  // The settle is the one step after the closing: failing it fails nothing the caller
  // asked for, and the next open re-derives a table that was already right.
  sql::TEST_arm_fault({sql::FaultSite::Step, 1, SQLITE_IOERR_WRITE, path_, true,
                       "DELETE FROM korvane_deferred_import"});
  testing::LogCapture logs;
  auto loaded = db_->bulk_import_deferred(edges(200), {});
  ASSERT_TRUE(loaded) << loaded.error().error.message();
  EXPECT_EQ(*loaded, 200u);
  EXPECT_EQ(logs.matching(LogLevel::kWarn, "a deferred import could not clear").size(), 1u);
  expect_window_closed();
  EXPECT_EQ(count(kRecordPresentSql), 1);
  ASSERT_OK(Database::close(std::move(db_)));
  db_ = expect_ok(Database::open_tuned(path_, no_cadence()));
  EXPECT_EQ(logs.matching(LogLevel::kWarn, "a deferred import did not finish").size(), 1u);
  expect_window_closed();
  EXPECT_EQ(count(kRecordPresentSql), 0);
}

// The owners file removed, and another handle's open (which repairs the work of owners
// it finds gone), between two steps of a chunked rebuild: the rebuild leaves nothing in
// the file for either to take, and ends exact.
TEST_F(BulkDeferred, AnOpenBetweenTheStepsOfARebuildChangesNothingOfIt) {
  ASSERT_TRUE(db_->bulk_import(edges(1000), {}));
  {
    auto conn = expect_ok(sql::open_connection(path_, sql::Connection::Access::kReadWriteCreate));
    ASSERT_OK(conn.execute("DELETE FROM links_current WHERE rowid % 7 = 0"));
    ASSERT_OK(conn.close());
  }
  const std::string owners = path_ + "-owners";
  sql::FaultPlan plan{sql::FaultSite::Step, 2, 0, path_, false, "BEGIN IMMEDIATE"};
  plan.hook = [&] {
    std::filesystem::remove(owners);
    auto other = Database::open_tuned(path_, no_cadence());
    ASSERT_TRUE(other);
    ASSERT_OK(Database::close(std::move(*other)));
  };
  sql::TEST_arm_fault(std::move(plan));
  auto rebuilt = db_->rebuild_current_chunked();
  EXPECT_EQ(sql::TEST_pending_faults(), 0u);
  ASSERT_TRUE(rebuilt) << rebuilt.error().message();
  EXPECT_EQ(rebuilt->rows_rebuilt, 1000u);
  ASSERT_OK(db_->audit_current());
  expect_window_closed();
}

}  // namespace
}  // namespace korvane
