// Reconstruction at a transaction-time instant: equal to a fold from the start of the
// log whatever the snapshot directory holds, across the archive path, and with the
// probe's three answers.
#include "temporal/reconstruct.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "sql/connection_setup.h"
#include "sql/statement.h"
#include "support/actor_harness.h"
#include "support/ledger_rows.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "temporal/anchor.h"
#include "temporal/snapshot_dir.h"
#include "temporal/snapshot_format.h"
#include "util/log.h"
#include "util/timestamp.h"

namespace korvane::temporal {
namespace {

using korvane::testing::ConceptRow;
using korvane::testing::expect_ok;
using korvane::testing::LinkRow;
using korvane::testing::stamp;
using korvane::testing::TempDir;

// A ledger written through the schema: `steps` writes, each at stamp(step * 10),
// mixing concept upserts, retirements, link assertions and closings on main.
void write_history(const sql::Connection& conn, int steps, uint32_t seed = 7) {
  std::mt19937 rng(seed);
  std::map<std::string, LinkRow> open_links;  // at most one open interval per edge
  for (int step = 1; step <= steps; ++step) {
    const std::string at = stamp(step * 10);
    const int choice = static_cast<int>(rng() % 10);
    if (choice < 5 || step < 10) {
      ConceptRow row{.id = "c" + std::to_string(rng() % 40),
                     .title = "t" + std::to_string(step),
                     .recorded_at = at};
      row.extra = "{\"step\":" + std::to_string(step) + ",\"a\":[1,2]}";
      row.retired = choice == 4 ? 1 : 0;
      ASSERT_OK(korvane::testing::upsert_concept(conn, row));
      continue;
    }
    LinkRow link{.source_id = "c" + std::to_string(rng() % 9),
                 .target_id = "c" + std::to_string(rng() % 9),
                 .edge_type = "T",
                 .valid_from = stamp(step),
                 .recorded_at = at};
    const std::string key = link.source_id + "|" + link.target_id;
    if (auto open = open_links.find(key); open != open_links.end()) {
      ASSERT_OK(korvane::testing::close_link(conn, open->second, stamp(step * 10 + 5), at));
      open_links.erase(open);
    } else {
      ASSERT_OK(korvane::testing::insert_link(conn, link));
      open_links.emplace(key, link);
    }
  }
}

MaterializedState full_fold(const sql::Connection& conn, std::string_view ts) {
  return expect_ok(reconstruct(conn, ts, std::nullopt, std::nullopt));
}

using korvane::testing::LogCapture;

class Reconstruct : public ::testing::Test {
 protected:
  void SetUp() override {
    // Concepts c0..c39 exist before any link names them (foreign keys).
    for (int i = 0; i < 40; ++i) {
      ASSERT_OK(korvane::testing::upsert_concept(conn_, ConceptRow{.id = "c" + std::to_string(i),
                                                                   .title = "seed",
                                                                   .recorded_at = stamp(i - 100)}));
    }
  }
  TempDir dir_;
  sql::Connection conn_ = korvane::testing::open_ledger(dir_.file("kb.db"));
  std::filesystem::path snapshots_ = dir_.path() / "kb_snapshots";
};

TEST_F(Reconstruct, EmptyStoreAndInstantsBeforeTheFirstWritePredateHistory) {
  TempDir dir;
  sql::Connection empty = korvane::testing::open_ledger(dir.file("empty.db"));
  const std::string ts = "2030-01-01T00:00:00.000000Z";
  MaterializedState state = full_fold(empty, ts);
  EXPECT_TRUE(state.predates_recorded_history);
  EXPECT_EQ(state.timestamp, ts);
  EXPECT_TRUE(state.concepts.empty());

  // A snapshot at or before the instant (the final snapshot of an empty store) is not
  // used for an instant before the first write.
  const std::string before = "2023-06-01T00:00:00.000000Z";
  ASSERT_OK(save_snapshot(snapshots_, MaterializedState::empty("2023-01-01T00:00:00.000000Z")));
  MaterializedState early = expect_ok(reconstruct(conn_, before, std::nullopt, snapshots_));
  EXPECT_TRUE(early.predates_recorded_history);
  EXPECT_EQ(early.timestamp, before);
}

// The property the whole design rests on: with or without snapshots, damaged or
// foreign files among them, the answer is the fold from the start of the log.
TEST_F(Reconstruct, EqualsAFullFoldWhateverTheSnapshotDirectoryHolds) {
  write_history(conn_, 400);
  // Anchors every 100 steps, then a damaged newest file and a foreign one.
  for (int step : {100, 200, 300}) {
    ASSERT_OK(anchor_snapshot(conn_, stamp(step * 10), std::nullopt, snapshots_));
  }
  {
    std::ofstream damaged(snapshots_ / "9000000000000000000.snap.zst", std::ios::binary);
    damaged << "KORV but nothing after it that makes sense, and far too short to be real";
    std::ofstream foreign(snapshots_ / "8000000000000000000.snap.zst", std::ios::binary);
    foreign << "PK\x03\x04 a zip file, not ours";
  }
  LogCapture capture;
  for (int step : {5, 99, 100, 101, 250, 399, 400, 1000}) {
    const std::string ts = stamp(step * 10);
    MaterializedState with = expect_ok(reconstruct(conn_, ts, std::nullopt, snapshots_));
    MaterializedState without = full_fold(conn_, ts);
    // The anchors differ legitimately; everything else must not.
    with.seq_anchor = without.seq_anchor = 0;
    EXPECT_EQ(with, without) << "at step " << step;
  }
  EXPECT_FALSE(capture.events().empty());  // the two bad files were skipped with warnings
}

// Superseded log rows recorded before `cutoff`, copied into an archive file and removed
// from the hot log as an archive session does: the newest row of every entity stays hot,
// and the cold file's log keeps each row's seq_id.
void archive_log_rows(const sql::Connection& conn, const std::string& archive,
                      const std::string& cutoff, bool with_branch_id) {
  const std::string superseded =
      " WHERE recorded_at < '" + cutoff +
      "' AND EXISTS (SELECT 1 FROM main.transaction_log newer WHERE newer.entity_id = "
      "transaction_log.entity_id AND newer.branch_id = transaction_log.branch_id AND "
      "newer.seq_id > transaction_log.seq_id)";
  ASSERT_OK(conn.execute("ATTACH DATABASE '" + archive + "' AS cold"));
  ASSERT_OK(conn.execute(
      std::string("CREATE TABLE IF NOT EXISTS cold.transaction_log (seq_id INTEGER PRIMARY KEY, "
                  "table_name TEXT, entity_id TEXT, operation TEXT, payload TEXT, recorded_at "
                  "TEXT") +
      (with_branch_id ? ", branch_id TEXT)" : ")")));
  if (with_branch_id) {  // an archive of branches records the branch archives it took
    ASSERT_OK(conn.execute(
        "CREATE TABLE IF NOT EXISTS cold.branches (branch_id TEXT NOT NULL, parent_id TEXT, "
        "forked_at TEXT, created_at TEXT NOT NULL, archived_at TEXT NOT NULL, PRIMARY KEY "
        "(branch_id, created_at))"));
  }
  ASSERT_OK(conn.execute("BEGIN IMMEDIATE"));
  ASSERT_OK(conn.execute("CREATE TABLE korvane_archive_session (x)"));
  ASSERT_OK(conn.execute(
      std::string("INSERT INTO cold.transaction_log SELECT seq_id, table_name, entity_id, "
                  "operation, payload, recorded_at") +
      (with_branch_id ? ", branch_id" : "") + " FROM main.transaction_log" + superseded));
  ASSERT_OK(conn.execute("DELETE FROM main.transaction_log" + superseded));
  ASSERT_OK(conn.execute("DROP TABLE korvane_archive_session"));
  ASSERT_OK(conn.execute("COMMIT"));
  ASSERT_OK(conn.execute("DETACH DATABASE cold"));
}

std::vector<std::string> attached_databases(const sql::Connection& conn) {
  auto stmt = expect_ok(conn.prepare("PRAGMA database_list"));
  std::vector<std::string> names;
  while (expect_ok(stmt.step()))
    names.push_back(stmt.column_string(1));
  return names;
}

TEST_F(Reconstruct, FoldsThroughTheArchiveWhenRowsWereArchivedOut) {
  write_history(conn_, 300);
  const std::vector<int> instants = {5, 50, 150, 299, 300};
  std::vector<MaterializedState> before;
  for (int step : instants)
    before.push_back(full_fold(conn_, stamp(step * 10)));

  const std::filesystem::path archive = dir_.path() / "kb_archive.db";
  archive_log_rows(conn_, archive.string(), stamp(2000), /*with_branch_id=*/true);
  ASSERT_OK(anchor_snapshot(conn_, stamp(2000), archive, snapshots_));

  sql::Connection reader = expect_ok(sql::open_ledger_reader(dir_.file("kb.db"), std::nullopt));
  for (size_t i = 0; i < instants.size(); ++i) {
    for (bool snapshots : {false, true}) {
      SCOPED_TRACE("step " + std::to_string(instants[i]) + (snapshots ? " with" : " without") +
                   " snapshots");
      MaterializedState state =
          expect_ok(reconstruct(reader, stamp(instants[i] * 10), archive,
                                snapshots ? std::optional(snapshots_) : std::nullopt));
      state.seq_anchor = 0;
      MaterializedState expected = before[i];
      expected.seq_anchor = 0;
      EXPECT_EQ(state, expected);
    }
  }
  EXPECT_EQ(attached_databases(reader), std::vector<std::string>{"main"});

  // Reachability without the archive: any instant at or after the hot head only.
  EXPECT_FALSE(expect_ok(recorded_instant_reachable(reader, stamp(500))));
  EXPECT_TRUE(expect_ok(recorded_instant_reachable(reader, stamp(3000))));

  // Without an archive path, and with the file gone, the failures name the horizon.
  auto no_path = reconstruct(reader, stamp(500), std::nullopt, std::nullopt);
  ASSERT_FALSE(no_path.has_value());
  const auto* corrupt = no_path.error().as<errors::ReplayCorrupt>();
  ASSERT_NE(corrupt, nullptr);
  EXPECT_EQ(corrupt->seq, 0);
  const std::string horizon = hot_log_horizon(reader);
  EXPECT_NE(horizon.find(" log rows have been archived out of this database; the hot log now "
                         "begins at seq_id "),
            std::string::npos)
      << horizon;
  EXPECT_EQ(corrupt->reason, "state at " + stamp(500) +
                                 " predates the hot log and no archive path was given; " + horizon);

  std::filesystem::remove(archive);
  { std::ofstream empty(archive); }  // a zero-length file counts as missing
  auto missing = reconstruct(reader, stamp(500), archive, snapshots_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().as<errors::ReplayCorrupt>()->reason,
            "archive database file \"" + archive.string() + "\" does not exist; " + horizon);
}

TEST_F(Reconstruct, AnArchiveWithoutBranchIdFoldsItsRowsAsMain) {
  write_history(conn_, 120);
  MaterializedState expected = full_fold(conn_, stamp(600));
  const std::filesystem::path archive = dir_.path() / "kb_archive.db";
  archive_log_rows(conn_, archive.string(), stamp(800), /*with_branch_id=*/false);
  MaterializedState state = expect_ok(reconstruct(conn_, stamp(600), archive, std::nullopt));
  state.seq_anchor = expected.seq_anchor = 0;
  EXPECT_EQ(state, expected);
}

// The probe cannot tell once an archive file exists, so both logs are folded; an empty
// fold then still says whether anything was recorded by the instant, in either log, as
// the probe said before the archive existed.
TEST_F(Reconstruct, APresentArchiveStillTellsAnInstantBeforeRecordedHistory) {
  write_history(conn_, 50);
  const std::string long_ago = "2001-01-01T00:00:00.000000Z";
  EXPECT_TRUE(expect_ok(reconstruct(conn_, long_ago, std::nullopt, std::nullopt))
                  .predates_recorded_history);
  const std::filesystem::path archive = dir_.path() / "kb_archive.db";
  archive_log_rows(conn_, archive.string(), stamp(400), true);
  EXPECT_EQ(expect_ok(recorded_history_gate(conn_, long_ago)), RecordedHistory::kCannotTell);
  MaterializedState state = expect_ok(reconstruct(conn_, long_ago, archive, std::nullopt));
  EXPECT_TRUE(state.predates_recorded_history);
  EXPECT_TRUE(state.concepts.empty());
  // The first row is archived: from its instant on the ledger has a history.
  EXPECT_FALSE(
      expect_ok(reconstruct(conn_, stamp(10), archive, std::nullopt)).predates_recorded_history);
}

// A reader answers from its own view of the file: a snapshot that another connection
// wrote, after the view began, at an instant past the view's newest stamp holds commits
// the view lacks, so it anchors no fold of the view and is not the link it checks.
TEST_F(Reconstruct, AReaderAnswersFromItsViewWhateverSnapshotsLaterCommitsLeft) {
  write_history(conn_, 20);
  ASSERT_OK(anchor_snapshot(conn_, stamp(100), std::nullopt, snapshots_));
  sql::Connection reader = expect_ok(sql::open_ledger_reader(dir_.file("kb.db"), std::nullopt));
  ASSERT_OK(reader.execute("BEGIN"));
  const MaterializedState seen = full_fold(reader, stamp(300));

  ASSERT_OK(korvane::testing::upsert_concept(
      conn_, ConceptRow{.id = "late", .title = "t", .recorded_at = stamp(300)}));
  ASSERT_OK(anchor_snapshot(conn_, stamp(300), std::nullopt, snapshots_));

  MaterializedState with = expect_ok(reconstruct(reader, stamp(300), std::nullopt, snapshots_));
  EXPECT_FALSE(with.concepts.contains("late"));
  MaterializedState without = seen;
  with.seq_anchor = without.seq_anchor = 0;
  EXPECT_EQ(with, without);
  const auto link = expect_ok(check_newest_link(reader, std::nullopt, snapshots_));
  EXPECT_TRUE(!link || !link->diverged());
  ASSERT_OK(reader.execute("COMMIT"));
  const auto later = expect_ok(check_newest_link(reader, std::nullopt, snapshots_));
  ASSERT_TRUE(later.has_value());
  EXPECT_FALSE(later->diverged());
  EXPECT_EQ(later->timestamp, stamp(300));
}

// A snapshot anchors a fold only as a cut of this file's log: the row at its anchor
// carries its instant and the next row lies after it, sought in the archive's log once
// an archive session moved it. Each file planted holds the true state at its cut plus one
// concept more, so an answer holding that concept was anchored on it; a file of another
// history is skipped with one warning however often it is met.
TEST_F(Reconstruct, ASnapshotAnchorsOnlyACutOfThisLog) {
  write_history(conn_, 300);
  for (const char* id : {"twin1", "twin2"}) {  // one write of two rows
    ASSERT_OK(korvane::testing::upsert_concept(
        conn_, ConceptRow{.id = id, .title = "t", .recorded_at = stamp(3100)}));
  }
  const int64_t twin2 = testing::count_rows(conn_, "SELECT MAX(seq_id) FROM transaction_log");
  // A row the archive below moves (superseded, recorded before its cutoff) whose
  // successor was recorded after it.
  const int64_t moved = testing::count_rows(
      conn_, "SELECT MAX(t.seq_id) FROM transaction_log t WHERE t.recorded_at < '" + stamp(2000) +
                 "' AND EXISTS (SELECT 1 FROM transaction_log n WHERE n.entity_id = t.entity_id "
                 "AND n.seq_id > t.seq_id) AND (SELECT recorded_at FROM transaction_log n WHERE "
                 "n.seq_id > t.seq_id ORDER BY n.seq_id LIMIT 1) > t.recorded_at");
  std::string moved_at;
  {
    auto stmt = expect_ok(conn_.prepare("SELECT recorded_at FROM transaction_log WHERE seq_id = " +
                                        std::to_string(moved)));
    ASSERT_TRUE(expect_ok(stmt.step()));
    moved_at = stmt.column_string(0);
  }
  const std::string after_moved =
      format_timestamp(korvane::testing::plus(korvane::testing::at(moved_at), 1));
  const std::map<std::string, MaterializedState> truth = {
      {moved_at, full_fold(conn_, moved_at)},
      {after_moved, full_fold(conn_, after_moved)},
      {stamp(3100), full_fold(conn_, stamp(3100))}};
  const std::string ts = stamp(3200);
  MaterializedState expected = full_fold(conn_, ts);
  expected.seq_anchor = 0;
  const std::filesystem::path archive = dir_.path() / "kb_archive.db";
  archive_log_rows(conn_, archive.string(), stamp(2000), /*with_branch_id=*/true);
  ASSERT_EQ(testing::count_rows(conn_, "SELECT COUNT(*) FROM transaction_log WHERE seq_id = " +
                                           std::to_string(moved)),
            0);

  const struct {
    const char* name;
    int64_t seq;
    std::string instant;
    bool with_archive;
    bool used;
    bool warned;
  } cases[] = {
      {"a cut of the hot log", twin2, stamp(3100), true, true, false},
      {"a cut whose anchor row the archive file holds", moved, moved_at, true, true, false},
      {"the same without the archive file: passed over", moved, moved_at, false, false, false},
      {"an instant a microsecond after its anchor row's", moved, after_moved, true, false, true},
      {"anchored inside one write: the next row is not after it", twin2 - 1, stamp(3100), true,
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(snapshots_);
    MaterializedState planted = truth.at(c.instant);
    planted.seq_anchor = c.seq;
    planted.concepts.emplace("planted", NodeAttributes{.id = "planted", .title = "p"});
    ASSERT_OK(save_snapshot(snapshots_, planted));
    LogCapture capture;
    for (int ask = 0; ask < 2; ++ask) {
      MaterializedState state = expect_ok(reconstruct(
          conn_, ts, c.with_archive ? std::optional(archive) : std::nullopt, snapshots_));
      EXPECT_EQ(state.concepts.erase("planted"), c.used ? 1u : 0u);
      state.seq_anchor = 0;
      EXPECT_EQ(state, expected);
    }
    const auto warned = capture.matching(LogLevel::kWarn, "");
    ASSERT_EQ(warned.size(), c.warned ? 1u : 0u);
    if (c.warned) {
      EXPECT_EQ(warned[0].target, "korvane::temporal::snapshot");
      EXPECT_NE(warned[0].message.find("it describes another history than this store's log"),
                std::string::npos)
          << warned[0].message;
    }
  }
}

TEST_F(Reconstruct, TheChainChecksAgreeOnASoundChainAndCatchABrokenLink) {
  write_history(conn_, 200);
  EXPECT_FALSE(expect_ok(check_newest_link(conn_, std::nullopt, snapshots_)).has_value());
  ASSERT_OK(anchor_snapshot(conn_, stamp(1000), std::nullopt, snapshots_));
  EXPECT_FALSE(expect_ok(check_newest_link(conn_, std::nullopt, snapshots_)).has_value());
  auto newest_path = expect_ok(anchor_snapshot(conn_, stamp(2000), std::nullopt, snapshots_));

  auto link = expect_ok(check_newest_link(conn_, std::nullopt, snapshots_));
  ASSERT_TRUE(link.has_value());
  EXPECT_FALSE(link->diverged());
  ChainCheck chain = expect_ok(verify_snapshot_chain(conn_, stamp(1500), std::nullopt, snapshots_));
  EXPECT_FALSE(chain.diverged());
  EXPECT_EQ(chain.composed_concepts, chain.folded_concepts);

  // Doctor the newest snapshot: a concept lost and an edge end moved.
  MaterializedState doctored = expect_ok(read_snapshot(newest_path));
  ASSERT_FALSE(doctored.concepts.empty());
  ASSERT_FALSE(doctored.edges.empty());
  doctored.concepts.erase(doctored.concepts.begin());
  doctored.edges.front().valid_to = "2999-01-01T00:00:00.000000Z";
  ASSERT_OK(save_snapshot(snapshots_, doctored));
  link = expect_ok(check_newest_link(conn_, std::nullopt, snapshots_));
  ASSERT_TRUE(link.has_value());
  EXPECT_TRUE(link->diverged());
  EXPECT_EQ(link->concept_disagreements.size(), 1u);
  EXPECT_EQ(link->edge_disagreements.size(), 2u);
  chain = expect_ok(verify_snapshot_chain(conn_, stamp(2000), std::nullopt, snapshots_));
  EXPECT_TRUE(chain.diverged());
}

}  // namespace
}  // namespace korvane::temporal
