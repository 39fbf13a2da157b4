// The frame around archive-family sessions on a real store: a final detach that fails
// (the session's report still arrives, one warning, and the attachment it leaves is
// cleared by the next job), a windowed archive that fails part-way (the windows before
// stand, nothing is lost or doubled, nothing after runs), and a rehydration with nothing
// to do still counting as a committed session for a chunked links_current rebuild.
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
#include "integrity/current_links_sql.h"
#include "integrity/shadow_rebuild.h"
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

// A rehydration that moves no link row (of nothing, or without an archive file) voids no
// shadow copy: a chunked rebuild whose copy it falls inside swaps all the same. (Archive
// sessions at a cutoff: AStepThatMovesLinkRowsInterruptsAChunkedRebuild.)
TEST(ArchiveJobsAndRebuild, OnlyASessionThatMovedLinkRowsInterruptsAChunkedRebuild) {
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
  const std::vector<Case> cases = {
      {"a rehydration of no ids", false, rehydrate({})},
      {"a rehydration without an archive file", false, rehydrate({"x"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    testing::ActorHarness harness(dir.file("ledger.db"));
    harness.seed_concepts({"a", "b"});
    const EdgeAssertion edge{.source_id = "a",
                             .target_id = "b",
                             .edge_type = "rel",
                             .valid_from = std::string(kJan),
                             .valid_to = "2024-06-01T00:00:00.000000Z"};
    ASSERT_OK(harness.assert_edge(edge));
    const std::string archive = dir.file("ledger_archive.db");

    auto started = harness.ask(commands::ShadowStart{});
    ASSERT_OK(started);
    auto built = harness.ask(commands::ShadowBuild{started->generation, std::nullopt});
    ASSERT_OK(built);
    ASSERT_OK(c.session(harness, archive));
    EXPECT_EQ(harness.metrics().committed_archive_sessions.load(), 1u);
    std::optional<std::string> cursor = built->next;
    while (cursor) {
      cursor = expect_ok(harness.ask(commands::ShadowBuild{started->generation, cursor})).next;
    }
    auto swapped = harness.ask(
        commands::ShadowSwap{started->generation, started->watermark, started->archive_sessions});
    if (c.moves_links) {
      ASSERT_FALSE(swapped.has_value());
      EXPECT_NE(swapped.error().as<errors::RebuildInterrupted>(), nullptr)
          << swapped.error().message();
    } else {
      ASSERT_TRUE(swapped.has_value()) << swapped.error().message();
      EXPECT_EQ(swapped->rows, 1u);
    }
  }
}

// A session at a cutoff counts each step that deleted link rows, in the actor's metrics
// and in the file, so a chunked rebuild whose copy such a step falls inside gives up; a
// session that moved no link row leaves the rebuild's copy true, and it swaps.
TEST(ArchiveJobsAndRebuild, AStepThatMovesLinkRowsInterruptsAChunkedRebuild) {
  for (const bool links_leave : {true, false}) {
    SCOPED_TRACE(links_leave ? "link rows leave" : "a concept's log row leaves");
    TempDir dir;
    testing::ActorHarness harness(dir.file("ledger.db"));
    harness.seed_concepts({"a", "b"});
    const std::string kept_to = links_leave ? std::string(kClosed) : std::string(kOpen);
    ASSERT_OK(harness.assert_edge(EdgeAssertion{.source_id = "a",
                                                .target_id = "b",
                                                .edge_type = "rel",
                                                .valid_from = std::string(kJan),
                                                .valid_to = kept_to}));
    ASSERT_OK(
        harness.upsert(ConceptUpsert{.id = "x", .title = "1", .valid_from = std::string(kJan)}));
    ASSERT_OK(
        harness.upsert(ConceptUpsert{.id = "x", .title = "2", .valid_from = std::string(kJan)}));

    auto started = harness.ask(commands::ShadowStart{});
    ASSERT_OK(started);
    std::optional<std::string> cursor;
    do {
      cursor = expect_ok(harness.ask(commands::ShadowBuild{started->generation, cursor})).next;
    } while (cursor);

    const std::string archive = dir.file("ledger_archive.db");
    auto session = harness.ask(commands::ArchiveStart{std::string(kOpen), archive});
    ASSERT_OK(session);
    ArchiveProgress progress = session->progress;
    while (progress.stage != ArchiveProgress::Stage::kDone) {
      progress = expect_ok(harness.ask(
          commands::ArchiveStep{session->session, std::string(kOpen), archive, progress}));
    }
    EXPECT_EQ(progress.report.links_archived, links_leave ? 1u : 0u);
    EXPECT_EQ(progress.report.log_entries_archived, 1u);
    EXPECT_EQ(harness.metrics().committed_archive_sessions.load(), links_leave ? 1u : 0u);
    EXPECT_EQ(expect_ok(archive_sessions_in_file(harness.ledger())), links_leave ? 1u : 0u);

    auto swapped = harness.ask(
        commands::ShadowSwap{started->generation, started->watermark, started->archive_sessions});
    if (links_leave) {
      ASSERT_FALSE(swapped.has_value());
      EXPECT_NE(swapped.error().as<errors::RebuildInterrupted>(), nullptr)
          << swapped.error().message();
    } else {
      ASSERT_OK(swapped);
      EXPECT_EQ(swapped->rows, 1u);
    }
  }
}

}  // namespace
}  // namespace korvane
