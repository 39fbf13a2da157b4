// Archive sessions beside another handle that commits between a session's two
// transactions (the fault seam's hook runs the other handle's work right before the
// session's second BEGIN, once its first has committed): a branch archive's instant lies
// past that commit, so the log's seq order and recorded order agree and a snapshot taken
// in between answers as a fold from the start does, at every instant, before and after
// the session; the branch's rows all leave, or the branch is refused as it now stands;
// an archive at a cutoff leaves hot what another writer took back. And a crash between
// the two files' commits of a branch archive answers as the committed archive does.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "database.h"
#include "sql/connection.h"
#include "sql/fault_injection.h"
#include "sql/statement.h"
#include "support/test_support.h"
#include "util/clock.h"

namespace korvane {
namespace {

using korvane::testing::at;
using korvane::testing::expect_ok;
using korvane::testing::kJan;
using korvane::testing::no_cadence;
using korvane::testing::TempDir;

constexpr std::string_view kSessionClock = "2024-02-01T00:00:00.000000Z";
constexpr std::string_view kRetiredTo = "2024-01-01T06:00:00.000000Z";

// Log rows with a larger seq_id and an earlier recorded_at than another row.
constexpr std::string_view kInversions =
    "SELECT COUNT(*) FROM transaction_log a JOIN transaction_log b ON b.seq_id > a.seq_id AND "
    "b.recorded_at < a.recorded_at";

// The first column of `query`'s rows on a reader of `db`, or of the archive file.
std::vector<std::string> hot_column(const Database& db, std::string_view query) {
  std::vector<std::string> out;
  EXPECT_TRUE(db.TEST_with_reader([&](const sql::Connection& conn) -> Status {
                  auto stmt = expect_ok(conn.prepare(query));
                  while (expect_ok(stmt.step()))
                    out.push_back(stmt.column_string(0));
                  return {};
                }).has_value());
  return out;
}

std::vector<std::string> cold_column(const Database& db, std::string_view query) {
  auto conn = expect_ok(
      sql::Connection::open(db.archive_path().string(), sql::Connection::Access::kReadOnly));
  auto stmt = expect_ok(conn.prepare(query));
  std::vector<std::string> out;
  while (expect_ok(stmt.step()))
    out.push_back(stmt.column_string(0));
  return out;
}

std::string hot_text(const Database& db, std::string_view query) {
  const auto rows = hot_column(db, query);
  return rows.empty() ? "" : rows.front();
}

// reconstruct(ts) as the ids of its concepts, with the snapshot directory and with it
// moved aside.
struct Answers {
  std::set<std::string> with, without;
};

std::set<std::string> ids_at(const Database& db, std::string_view ts) {
  std::set<std::string> ids;
  for (const auto& [id, node] : expect_ok(db.reconstruct(ts)).concepts)
    ids.insert(id);
  return ids;
}

Answers answers_at(const Database& db, std::string_view ts) {
  Answers out{.with = ids_at(db, ts)};
  const std::filesystem::path dir = db.snapshots_dir();
  std::filesystem::path aside = dir;
  aside += ".aside";
  std::filesystem::rename(dir, aside);
  out.without = ids_at(db, ts);
  std::filesystem::rename(aside, dir);
  return out;
}

size_t snapshot_count(const Database& db) {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(db.snapshots_dir())) {
    if (entry.path().string().ends_with(".snap.zst")) ++n;
  }
  return n;
}

ConceptUpsert on(std::string id, std::string branch) {
  ConceptUpsert c = testing::concept_named(std::move(id));
  c.branch = std::move(branch);
  return c;
}

// The handle that runs the sessions, on a clock at kSessionClock.
std::unique_ptr<Database> open_session_handle(const std::string& path) {
  return expect_ok(Database::open_with_clock(path, std::make_shared<FakeClock>(at(kSessionClock)),
                                             no_cadence()));
}

// The handle that writes between a session's transactions, on a clock ten seconds ahead
// of the session's, so its stamps lie past any the session's first transaction took.
std::unique_ptr<Database> open_other_handle(const std::string& path) {
  return expect_ok(Database::open_with_clock(
      path, std::make_shared<FakeClock>(testing::plus(at(kSessionClock), 10'000'000)),
      no_cadence()));
}

// The immediate transaction of an archive at a cutoff (of a small store, one transaction
// per stage) before which `between` runs: the first lays the archive file's tables, the
// second copies what the choice (a read, in between) chose, the third deletes.
constexpr uint64_t kBeforeTheCopy = 2;
constexpr uint64_t kBeforeTheDelete = 3;

// Runs `between` on the session's thread right before the next session's `nth` BEGIN
// IMMEDIATE on the file at `path` (for a branch archive, the second: its delete), once
// the transactions before have committed.
void between_transactions(const std::string& path, std::function<void()> between,
                          uint64_t nth = 2) {
  sql::TEST_arm_fault({.site = sql::FaultSite::Step,
                       .nth = nth,
                       .result_code = 0,
                       .path = path,
                       .sql_prefix = "BEGIN IMMEDIATE",
                       .hook = std::move(between)});
}

class BetweenTheTransactions : public ::testing::Test {
 protected:
  // `a_` runs the sessions, `b_` writes between their transactions.
  BetweenTheTransactions() {
    a_ = open_session_handle(path_);
    b_ = open_other_handle(path_);
  }
  ~BetweenTheTransactions() override {
    sql::TEST_disarm_faults();
    if (b_) {
      EXPECT_TRUE(Database::close(std::move(b_)).has_value());
    }
    if (a_) {
      EXPECT_TRUE(Database::close(std::move(a_)).has_value());
    }
  }

  TempDir dir_;
  std::string path_ = dir_.file("store.db");
  std::unique_ptr<Database> a_, b_;
};

TEST_F(BetweenTheTransactions, ACommitInBetweenComesBeforeTheBranchArchive) {
  ASSERT_OK(a_->upsert_concept(testing::concept_named("m")));
  ASSERT_OK(a_->fork("side"));
  ASSERT_OK(a_->upsert_concept(on("s", "side")));

  std::string written;  // the other handle's stamp
  Answers before;       // at that stamp, while the branch is registered
  between_transactions(path_, [&] {
    ASSERT_OK(b_->upsert_concept(testing::concept_named("w")));
    written = hot_text(*b_, "SELECT recorded_at FROM concepts WHERE id = 'w'");
    // The other handle's close writes a snapshot at its stamp, holding the branch.
    ASSERT_OK(Database::close(std::move(b_)));
    before = answers_at(*a_, written);
  });
  ASSERT_OK(a_->archive_branch("side"));
  ASSERT_EQ(sql::TEST_pending_faults(), 0u) << "the other handle never wrote";
  ASSERT_EQ(snapshot_count(*a_), 1u);

  EXPECT_EQ(hot_text(*a_, kInversions), "0");
  const std::string archived =
      hot_text(*a_, "SELECT recorded_at FROM transaction_log WHERE table_name = 'branches'");
  EXPECT_GT(archived, written);
  EXPECT_EQ(cold_column(*a_, "SELECT archived_at FROM branches"),
            std::vector<std::string>{archived});

  EXPECT_TRUE(before.with.contains("s"));
  EXPECT_EQ(before.with, before.without);
  const Answers after = answers_at(*a_, written);
  EXPECT_EQ(after.with, before.with) << "an instant before the archive answers as it did";
  EXPECT_EQ(after.without, before.with);
  const Answers archived_then = answers_at(*a_, archived);
  EXPECT_FALSE(archived_then.with.contains("s"));
  EXPECT_EQ(archived_then.with, archived_then.without);
}

// What another handle does to the branch between the transactions decides the session:
// a write is archived with the rest (the session copies again), a fork of it or another
// lineage's edge to its concept refuses it as it now stands, and nothing of the session
// is left in either file.
TEST_F(BetweenTheTransactions, TheBranchIsArchivedAsItStandsUnderTheSecondLock) {
  struct Case {
    const char* name;
    std::function<Status(Database&)> between;
    std::optional<ErrorKind> refused;
  };
  const Case cases[] = {
      {"a write to the branch", [](Database& b) { return b.upsert_concept(on("s2", "side")); },
       std::nullopt},
      {"a fork of the branch",
       [](Database& b) -> Status {
         if (auto forked = b.fork("child", "side"); !forked) return fail(std::move(forked.error()));
         return {};
       },
       ErrorKind::BranchNotArchivable},
      {"another lineage's edge to the branch's concept",
       [](Database& b) {
         return b.assert_edge(EdgeAssertion{.source_id = "m",
                                            .target_id = "s",
                                            .edge_type = "rel",
                                            .valid_from = std::string(kJan)});
       },
       ErrorKind::BranchNotArchivable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("store.db");
    auto a = open_session_handle(path);
    auto b = open_other_handle(path);
    ASSERT_OK(a->upsert_concept(testing::concept_named("m")));
    ASSERT_OK(a->fork("side"));
    ASSERT_OK(a->upsert_concept(on("s", "side")));
    between_transactions(path, [&] { ASSERT_OK(c.between(*b)); });
    auto report = a->archive_branch("side");
    ASSERT_EQ(sql::TEST_pending_faults(), 0u);
    const auto cold_ids = [&] { return cold_column(*a, "SELECT id FROM concepts ORDER BY id"); };
    if (c.refused) {
      ASSERT_FALSE(report.has_value());
      EXPECT_EQ(report.error().kind(), *c.refused) << report.error().message();
      EXPECT_EQ(hot_text(*a, "SELECT COUNT(*) FROM branches WHERE branch_id = 'side'"), "1");
      EXPECT_EQ(hot_text(*a, "SELECT COUNT(*) FROM concepts WHERE id = 's'"), "1");
      EXPECT_EQ(cold_ids(), std::vector<std::string>{});
      EXPECT_EQ(cold_column(*a, "SELECT branch_id FROM branches"), std::vector<std::string>{});
    } else {
      ASSERT_OK(report);
      EXPECT_EQ(hot_text(*a, "SELECT COUNT(*) FROM transaction_log WHERE branch_id = 'side'"), "0");
      EXPECT_EQ(cold_ids(), (std::vector<std::string>{"s", "s2"}));
      const std::string written =
          cold_column(*a, "SELECT recorded_at FROM concepts WHERE id = 's2'").front();
      EXPECT_TRUE(ids_at(*a, written).contains("s2"));
      EXPECT_EQ(hot_text(*a, kInversions), "0");
    }
    sql::TEST_disarm_faults();
    ASSERT_OK(Database::close(std::move(b)));
    ASSERT_OK(Database::close(std::move(a)));
  }
}

// A retired concept that another handle takes back between the transactions of an
// archive at a cutoff (writes it again, or links it) stays hot as it now is, and the
// archive file keeps no copy of it.
TEST_F(BetweenTheTransactions, AConceptTakenBackInBetweenStaysHot) {
  struct Case {
    const char* name;
    std::function<Status(Database&)> between;
    std::string hot;  // title:retired
    bool live;        // in reconstruct at the open end
  };
  const Case cases[] = {
      {"written again",
       [](Database& b) {
         ConceptUpsert again = testing::concept_named("r");
         again.title = "back";
         return b.upsert_concept(again);
       },
       "back:0", true},
      {"linked",
       [](Database& b) {
         return b.assert_edge(EdgeAssertion{.source_id = "m",
                                            .target_id = "r",
                                            .edge_type = "rel",
                                            .valid_from = std::string(kJan)});
       },
       "t:1", false},
  };
  for (const Case& c : cases) {
    // Before the copy, another writer can change what the choice chose: the copy then
    // takes the row as it is, which the delete checks again.
    for (const uint64_t gap : {kBeforeTheCopy, kBeforeTheDelete}) {
      SCOPED_TRACE(std::string(c.name) +
                   (gap == kBeforeTheCopy ? " before the copy" : " before the delete"));
      TempDir dir;
      const std::string path = dir.file("store.db");
      auto a = open_session_handle(path);
      auto b = open_other_handle(path);
      ASSERT_OK(a->upsert_concept(testing::concept_named("m")));
      ConceptUpsert retired = testing::concept_named("r");
      retired.valid_to = std::string(kRetiredTo);
      retired.retired = true;
      ASSERT_OK(a->upsert_concept(retired));
      between_transactions(
          path, [&] { ASSERT_OK(c.between(*b)); }, gap);
      auto report = a->archive(kOpen);
      ASSERT_OK(report);
      ASSERT_EQ(sql::TEST_pending_faults(), 0u);
      EXPECT_EQ(report->concepts_archived, 0u);
      EXPECT_EQ(hot_text(*a, "SELECT title || ':' || retired FROM concepts WHERE id = 'r'"), c.hot);
      EXPECT_EQ(cold_column(*a, "SELECT id FROM concepts"), std::vector<std::string>{});
      EXPECT_EQ(ids_at(*a, kOpen).contains("r"), c.live);
      ASSERT_OK(Database::close(std::move(b)));
      ASSERT_OK(Database::close(std::move(a)));
    }
  }
}

// A session whose delete fails takes back the copies it added, but not the copy of a row
// that another session moved out of the main file meanwhile: that copy is the row's one
// place now.
TEST_F(BetweenTheTransactions, AFailedSessionKeepsTheCopiesAnotherSessionMovedSince) {
  ASSERT_OK(a_->upsert_concept(testing::concept_named("x")));
  const std::string first = hot_text(*a_, "SELECT recorded_at FROM concepts WHERE id = 'x'");
  ConceptUpsert again = testing::concept_named("x");
  again.title = "again";
  ASSERT_OK(a_->upsert_concept(again));
  const std::string moved =
      hot_text(*a_, "SELECT seq_id FROM transaction_log WHERE recorded_at = '" + first + "'");
  between_transactions(
      path_,
      [&] {
        auto theirs = b_->archive(kOpen);
        ASSERT_OK(theirs);
        ASSERT_EQ(theirs->log_entries_archived, 0u) << "the copy was this session's";
        ASSERT_EQ(hot_text(*b_, "SELECT COUNT(*) FROM transaction_log WHERE seq_id = " + moved),
                  "0");
        sql::TEST_arm_fault({.site = sql::FaultSite::Commit,
                             .nth = 1,
                             .result_code = 10,  // SQLITE_IOERR
                             .path = path_,
                             .writes_only = true});
      },
      kBeforeTheDelete);
  ASSERT_FALSE(a_->archive(kOpen).has_value());
  ASSERT_EQ(sql::TEST_pending_faults(), 0u);
  EXPECT_EQ(cold_column(*a_, "SELECT seq_id FROM transaction_log"),
            std::vector<std::string>{moved});
  EXPECT_EQ(expect_ok(a_->reconstruct(first)).concepts.at("x").title, "t");
}

// The delete of a branch archive commits the main file, then the archive file; a crash
// between the two leaves the archive's record at the copy's stamp, here an instant
// before a snapshot that holds the branch. Readers take the instant from the event row,
// so answers stay those of the committed archive, and the next session mends the record.
TEST_F(BetweenTheTransactions, ARecordLeftAtTheCopysStampAnswersAsTheEventSays) {
  ASSERT_OK(a_->fork("side"));
  ASSERT_OK(a_->upsert_concept(on("s", "side")));
  const std::string copied = hot_text(*a_, "SELECT recorded_at FROM concepts WHERE id = 's'");
  ASSERT_OK(b_->upsert_concept(testing::concept_named("w")));
  const std::string written = hot_text(*b_, "SELECT recorded_at FROM concepts WHERE id = 'w'");
  ASSERT_OK(Database::close(std::move(b_)));  // a snapshot at `written`, holding the branch
  ASSERT_OK(a_->archive_branch("side"));
  const std::string archived =
      hot_text(*a_, "SELECT recorded_at FROM transaction_log WHERE table_name = 'branches'");
  ASSERT_GT(archived, written);
  const Answers committed[] = {answers_at(*a_, written), answers_at(*a_, archived)};
  {
    auto cold = expect_ok(sql::Connection::open(a_->archive_path().string(),
                                                sql::Connection::Access::kReadWriteCreate));
    auto stmt = expect_ok(cold.prepare("UPDATE branches SET archived_at = ?1"));
    ASSERT_OK(stmt.bind_text(1, copied));
    ASSERT_OK(stmt.run());
  }
  for (const Answers& then : committed) {
    EXPECT_EQ(then.with, then.without);
  }
  EXPECT_EQ(answers_at(*a_, written).with, committed[0].with);
  EXPECT_EQ(answers_at(*a_, written).without, committed[0].without);
  EXPECT_TRUE(committed[0].with.contains("s"));
  EXPECT_FALSE(committed[1].with.contains("s"));
  EXPECT_FALSE(expect_ok(a_->verify_snapshot_chain(written)).diverged());

  ASSERT_OK(a_->archive(kJan));
  EXPECT_EQ(cold_column(*a_, "SELECT archived_at FROM branches"),
            std::vector<std::string>{archived});
}

}  // namespace
}  // namespace korvane
