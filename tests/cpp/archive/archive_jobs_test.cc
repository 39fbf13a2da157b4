// The frame around archive-family sessions on a real store: a final detach that fails
// (the session's report still arrives, one warning, and the attachment it leaves is
// cleared by the next job), a windowed archive that fails part-way (the windows before
// stand, nothing is lost or doubled, nothing after runs), and every kind of session
// between the steps of a chunked links_current rebuild leaving its result exact.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "archive/archive_jobs.h"
#include "archive/archive_sql.h"
#include "database.h"
#include "integrity/audit.h"
#include "integrity/chunked_rebuild.h"
#include "sql/connection.h"
#include "sql/engine_error.h"
#include "sql/fault_injection.h"
#include "sql/statement.h"
#include "support/actor_harness.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "util/clock.h"

namespace korvane {
namespace {

using korvane::testing::at;
using korvane::testing::expect_ok;
using korvane::testing::kJan;
using korvane::testing::no_cadence;
using korvane::testing::TempDir;

constexpr std::string_view kStart = "2024-02-01T00:00:00.000000Z";
constexpr std::string_view kClosed = "2024-01-01T06:00:00.000000Z";

std::set<std::string> column(const sql::Connection& conn, const std::string& query) {
  auto stmt = expect_ok(conn.prepare(query));
  std::set<std::string> out;
  while (expect_ok(stmt.step()))
    out.insert(stmt.column_string(0));
  return out;
}

std::set<std::string> hot(const Database& db, const std::string& query) {
  std::set<std::string> out;
  EXPECT_TRUE(db.TEST_with_reader([&](const sql::Connection& conn) -> Status {
                  out = column(conn, query);
                  return {};
                }).has_value());
  return out;
}

std::set<std::string> cold(const Database& db, const std::string& query) {
  if (!std::filesystem::exists(db.archive_path())) return {};
  auto conn = expect_ok(
      sql::Connection::open(db.archive_path().string(), sql::Connection::Access::kReadOnly));
  return column(conn, query);
}

class ArchiveJobs : public ::testing::Test {
 protected:
  ~ArchiveJobs() override { sql::TEST_disarm_faults(); }

  // A store on a clock that stands still unless the test moves it.
  std::unique_ptr<Database> open() {
    clock_ = std::make_shared<FakeClock>(at(kStart));
    return expect_ok(Database::open_with_clock(path_, clock_, no_cadence()));
  }

  TempDir dir_;
  std::string path_ = dir_.file("store.db");
  std::shared_ptr<FakeClock> clock_;
};

// The forced failure stands in for the engine's refusal to detach a file a statement
// still reads: the DETACH does not run, so `cold` really stays attached to the writer.
TEST_F(ArchiveJobs, AFailedDetachIsOneWarningAndTheNextJobClearsTheAttachment) {
  auto db = open();
  ASSERT_OK(db->upsert_concept({.id = "r", .title = "t", .valid_from = std::string(kJan)}));
  ASSERT_OK(db->upsert_concept({.id = "r",
                                .title = "t",
                                .valid_from = std::string(kJan),
                                .valid_to = std::string(kClosed),
                                .retired = true}));
  testing::LogCapture log;
  // The first DETACH of the job clears a leftover attachment; the second ends it.
  sql::TEST_arm_fault(
      {sql::FaultSite::Step, 2, SQLITE_LOCKED, path_, false, std::string(kDetachColdSql)});
  auto report = db->archive("2025-01-01T00:00:00Z");
  ASSERT_OK(report);
  EXPECT_EQ(sql::TEST_pending_faults(), 0u) << "the final detach was never reached";
  EXPECT_EQ(report->concepts_archived, 1u);
  EXPECT_EQ(report->log_entries_archived, 1u);

  auto warnings = log.matching(LogLevel::kWarn, "");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].target, kArchiveLogTarget);
  EXPECT_TRUE(warnings[0].message.starts_with("archive: failed to DETACH cold database: "))
      << warnings[0].message;
  EXPECT_NE(warnings[0].message.find(sqlite3_errstr(SQLITE_LOCKED)), std::string::npos)
      << warnings[0].message;
  // The session's commit stands: the concept is in the archive file only.
  EXPECT_TRUE(hot(*db, "SELECT id FROM concepts").empty());
  EXPECT_EQ(cold(*db, "SELECT id FROM concepts"), std::set<std::string>{"r"});

  // Had the leftover not been detached first, this attach would be refused.
  auto back = db->rehydrate({"r"});
  ASSERT_OK(back);
  EXPECT_EQ(back->concepts_rehydrated, 1u);
  EXPECT_EQ(hot(*db, "SELECT id FROM concepts"), std::set<std::string>{"r"});
  EXPECT_EQ(log.matching(LogLevel::kWarn, "").size(), 1u);
  ASSERT_OK(Database::close(std::move(db)));
}

// Five hourly windows over a concept rewritten every hour (log rows 1 to 6), so each
// window has one superseded log row of its own to move; the third fails at its last
// write.
TEST_F(ArchiveJobs, AWindowedArchiveThatFailsInTheThirdOfFiveWindows) {
  auto db = open();
  for (int hour = 0; hour <= 5; ++hour) {
    ASSERT_OK(db->upsert_concept(
        {.id = "x", .title = "v" + std::to_string(hour), .valid_from = std::string(kJan)}));
    clock_->advance(Duration::from_secs(3600));
  }
  const std::string all_log = "SELECT seq_id FROM transaction_log";
  const std::set<std::string> log_before = hot(*db, all_log);
  ASSERT_EQ(log_before.size(), 6u);

  sql::TEST_arm_fault({sql::FaultSite::Step, 3, SQLITE_IOERR_WRITE, path_, false,
                       "INSERT INTO cold.archive_horizon"});
  auto failed = db->archive_windowed("2024-02-01T05:00:00Z", Duration::from_secs(3600));
  ASSERT_FALSE(failed.has_value());
  const EngineError* engine = sql::engine_error_of(failed.error());
  ASSERT_NE(engine, nullptr) << failed.error().message();
  EXPECT_EQ(engine->code, SQLITE_IOERR_WRITE);
  EXPECT_EQ(sql::TEST_pending_faults(), 0u);

  // Windows one and two committed; three was undone in both files; four and five never
  // ran (no horizon row of theirs); rows 3 to 6 are hot and in no other file.
  EXPECT_EQ(cold(*db, "SELECT cutoff FROM archive_horizon"),
            (std::set<std::string>{"2024-02-01T01:00:00.000000Z", "2024-02-01T02:00:00.000000Z"}));
  const std::set<std::string> log_cold = cold(*db, all_log);
  const std::set<std::string> log_hot = hot(*db, all_log);
  EXPECT_EQ(log_cold, (std::set<std::string>{"1", "2"}));
  std::set<std::string> together = log_hot;
  together.insert(log_cold.begin(), log_cold.end());
  EXPECT_EQ(together, log_before);
  EXPECT_EQ(together.size(), log_hot.size() + log_cold.size()) << "a row stands in both files";

  // The same call again finishes the span; nothing is doubled.
  auto again = db->archive_windowed("2024-02-01T05:00:00Z", Duration::from_secs(3600));
  ASSERT_OK(again);
  EXPECT_EQ(again->size(), 3u);  // from the oldest row left hot, 02:00
  EXPECT_EQ(hot(*db, all_log), std::set<std::string>{"6"});
  EXPECT_EQ(cold(*db, all_log).size(), 5u);
  EXPECT_EQ(cold(*db, "SELECT cutoff FROM archive_horizon").size(), 5u);
  ASSERT_OK(Database::close(std::move(db)));
}

// An archive-family session between the steps of a chunked rebuild, whether it moves
// link rows (in ranges the rebuild has passed and ranges still to come) or none: the
// rebuild goes on and ends exact, drift ahead of it repaired. A session re-derives the
// keys it moves itself, so nothing of the rebuild's is voided.
TEST(ArchiveJobsAndRebuild, ASessionBetweenTheStepsLeavesTheRebuildExact) {
  struct Case {
    const char* name;
    bool moves_links;
    std::function<Status(testing::ActorHarness&, const std::string&)> session;
  };
  auto rehydrate = [](std::vector<std::string> ids) {
    return [ids](testing::ActorHarness& harness, const std::string& archive) -> Status {
      auto report = harness.ask(commands::Rehydrate{ids, archive});
      if (!report) return fail(std::move(report.error()));
      return {};
    };
  };
  // An archive at a cutoff, all of its steps run between two steps of the rebuild.
  auto archive_at = [](std::string cutoff) {
    return [cutoff](testing::ActorHarness& harness, const std::string& archive) -> Status {
      auto session = harness.ask(commands::ArchiveStart{cutoff, archive});
      if (!session) return fail(std::move(session.error()));
      ArchiveProgress progress = session->progress;
      while (progress.stage != ArchiveProgress::Stage::kDone) {
        auto step =
            harness.ask(commands::ArchiveStep{session->session, cutoff, archive, progress});
        if (!step) return fail(std::move(step.error()));
        progress = std::move(*step);
      }
      return {};
    };
  };
  const std::vector<Case> cases = {
      {"a rehydration of no ids", false, rehydrate({})},
      {"a rehydration without an archive file", false, rehydrate({"x"})},
      {"an archive with nothing old", false, archive_at("2000-01-01T00:00:00.000000Z")},
      {"an archive that moves the retired links", true, archive_at("2999-01-01T00:00:00.000000Z")},
  };
  constexpr int kSources = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    testing::ActorHarness harness(dir.file("ledger.db"));
    std::vector<std::string> ids = {"t"};
    std::vector<EdgeAssertion> edges;
    for (int i = 0; i < kSources; ++i) {
      ids.push_back("s" + std::to_string(1000 + i));
      // Every other edge retired, for the archive to move.
      edges.push_back({.source_id = ids.back(),
                       .target_id = "t",
                       .edge_type = "rel",
                       .valid_from = std::string(kJan),
                       .valid_to = i % 2 ? std::string(kOpen) : std::string(kClosed)});
    }
    harness.seed_concepts(ids);
    ASSERT_OK(harness.bulk(edges));
    ASSERT_OK(harness.ledger().execute("DELETE FROM links_current WHERE source_id = 's1281'"));
    const std::string archive = dir.file("ledger_archive.db");

    auto first = harness.ask(commands::RederiveRange{});
    ASSERT_OK(first);
    ASSERT_TRUE(first->next);
    ASSERT_OK(c.session(harness, archive));
    std::optional<IntervalKey> cursor = first->next;
    while (cursor)
      cursor = expect_ok(harness.ask(commands::RederiveRange{cursor})).next;
    auto rows = harness.ask(commands::FinishRebuild{});
    ASSERT_OK(rows);
    EXPECT_EQ(*rows, c.moves_links ? kSources / 2u : kSources);
    ASSERT_OK(audit_current(harness.ledger()));
  }
}

}  // namespace
}  // namespace korvane
