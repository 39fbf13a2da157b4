// The turn's stamp under the write lock: past every stamp another connection stored,
// also one committed just before the turn's BEGIN, read again only when another
// connection committed, refused outside the lock; and the actor's copy of the branches
// checked when another connection wrote, read again only as far as it changed.
#include "writer/stamped_transaction.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ledger/edge_writes.h"
#include "sql/fault_injection.h"
#include "sql/transaction.h"
#include "support/actor_harness.h"
#include "support/ledger_rows.h"
#include "support/test_support.h"
#include "util/clock.h"
#include "util/owner_lock.h"
#include "writer/write_caches.h"

namespace korvane {
namespace {

using testing::ActorHarness;
using testing::concept_named;
using testing::expect_ok;
using testing::harness_stamp;
using testing::month;

std::string stored_recorded_at(const sql::Connection& conn, const std::string& id) {
  auto stmt = expect_ok(conn.prepare("SELECT recorded_at FROM concepts WHERE id = ?1"));
  expect_ok(stmt.bind_text(1, id));
  if (!expect_ok(stmt.step())) return "";
  return stmt.column_string(0);
}

// The text in the first column of the first row `query` answers; empty without one.
std::string first_text(const sql::Connection& conn, const std::string& query) {
  auto stmt = expect_ok(conn.prepare(query));
  if (!expect_ok(stmt.step())) return "";
  return stmt.column_string(0);
}

// Another connection (another handle, another process) stored a stamp at or ahead of
// this actor's clock: the actor's next stamp lies just past it, whichever table holds
// it, so a concept written by both only ever moves forward (no RecordedAtRegression)
// and the log's seq_id order stays its recorded_at order.
TEST(StampedTransaction, ATurnStampsPastWhatAnotherConnectionStored) {
  struct Case {
    const char* name;
    int64_t ahead;  // of the actor's next stamp, in microseconds
    std::function<Status(const sql::Connection&, const std::string&)> store;
  };
  const std::vector<Case> cases = {
      {"a concept at the very next stamp", 0,
       [](const sql::Connection& conn, const std::string& at) {
         return testing::upsert_concept(conn, {.id = "c1", .title = "theirs", .recorded_at = at});
       }},
      {"a concept an hour ahead", 3'600'000'000,
       [](const sql::Connection& conn, const std::string& at) {
         return testing::upsert_concept(conn, {.id = "c1", .title = "theirs", .recorded_at = at});
       }},
      {"a link ahead", 5'000'000,
       [](const sql::Connection& conn, const std::string& at) {
         return testing::insert_link(conn, {.source_id = "s", .target_id = "t", .recorded_at = at});
       }},
      {"a fork ahead", 10'000'000,
       [](const sql::Connection& conn, const std::string& at) {
         return testing::fork_branch(conn, "theirs", "main", at);
       }},
  };
  testing::TempDir dir;
  int store = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ActorHarness harness(dir.file("ledger-" + std::to_string(store++) + ".db"));
    harness.seed_concepts({"s", "t"});
    ASSERT_OK(harness.upsert(concept_named("c0")));  // the actor has looked at the file
    const std::string theirs = harness_stamp(1 + c.ahead);
    ASSERT_OK(c.store(harness.ledger(), theirs));

    ASSERT_OK(harness.upsert(concept_named("c1")));
    EXPECT_EQ(stored_recorded_at(harness.ledger(), "c1"),
              format_timestamp(testing::plus(testing::at(theirs), 1)));
    EXPECT_EQ(testing::count_rows(harness.ledger(),
                                  "SELECT COUNT(*) FROM transaction_log a JOIN transaction_log b "
                                  "ON b.seq_id > a.seq_id AND b.recorded_at <= a.recorded_at"),
              0);
  }
}

// Another handle (or process) commits a later stamp in the instant before this turn
// takes the write lock: the fault seam runs that commit at the turn's first step that
// takes it, the one statement of an upsert (stamped inside it) or the BEGIN IMMEDIATE of
// a retirement. The turn's stamp must still follow it, so it is read under the lock; a
// stamp taken before would lie before the other row, and the log would go back in time.
TEST(StampedTransaction, ACommitJustBeforeTheTurnTakesTheLockIsStampedPast) {
  struct Case {
    const char* name;
    std::function<Status(const sql::Connection&, const std::string&)> store;
  };
  const std::vector<Case> cases = {
      {"a concept",
       [](const sql::Connection& conn, const std::string& at) {
         return testing::upsert_concept(conn, {.id = "c1", .title = "theirs", .recorded_at = at});
       }},
      {"a link",
       [](const sql::Connection& conn, const std::string& at) {
         return testing::insert_link(conn, {.source_id = "s", .target_id = "t", .recorded_at = at});
       }},
      {"a fork",
       [](const sql::Connection& conn, const std::string& at) {
         return testing::fork_branch(conn, "theirs", "main", at);
       }},
  };
  struct Turn {
    const char* name;
    const char* lock_step;  // the prefix of the step that takes the lock; none: the first write
    std::function<Status(ActorHarness&)> run;
    const char* stamp_sql;  // reads the turn's stamp back
  };
  const std::vector<Turn> turns = {
      {"an upsert, one statement", nullptr,
       [](ActorHarness& harness) { return harness.upsert(concept_named("c1")); },
       "SELECT recorded_at FROM concepts WHERE id = 'c1'"},
      {"a retirement, a stamped transaction", "BEGIN IMMEDIATE",
       [](ActorHarness& harness) {
         return harness.retire("s", "t", "knows", "2024-01-01T00:00:00.000000Z",
                               "2024-06-01T00:00:00.000000Z");
       },
       "SELECT MAX(recorded_at) FROM links WHERE edge_type = 'knows'"},
  };
  testing::TempDir dir;
  int store = 0;
  for (const Turn& turn : turns) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(turn.name) + ", " + c.name);
      const std::string path = dir.file("ledger-" + std::to_string(store++) + ".db");
      ActorHarness harness(path);
      harness.seed_concepts({"s", "t"});
      ASSERT_OK(harness.upsert(concept_named("c0")));  // the actor has looked at the file
      ASSERT_OK(harness.assert_edge(EdgeAssertion{.source_id = "s",
                                                  .target_id = "t",
                                                  .edge_type = "knows",
                                                  .valid_from = "2024-01-01T00:00:00.000000Z"}));
      const std::string theirs = harness_stamp(1'000'000);
      Status stored;
      sql::TEST_arm_fault(
          sql::FaultPlan{.site = sql::FaultSite::Step,
                         .path = path,
                         .writes_only = turn.lock_step == nullptr,
                         .sql_prefix = turn.lock_step ? turn.lock_step : "",
                         .hook = [&] { stored = c.store(harness.ledger(), theirs); }});
      ASSERT_OK(turn.run(harness));
      EXPECT_EQ(sql::TEST_pending_faults(), 0u) << "the hook did not run";
      sql::TEST_disarm_faults();
      ASSERT_OK(stored);

      EXPECT_EQ(first_text(harness.ledger(), turn.stamp_sql),
                format_timestamp(testing::plus(testing::at(theirs), 1)));
      EXPECT_EQ(testing::count_rows(harness.ledger(),
                                    "SELECT COUNT(*) FROM transaction_log a JOIN transaction_log b "
                                    "ON b.seq_id > a.seq_id AND b.recorded_at <= a.recorded_at"),
                0);
    }
  }
}

// The write connection's own commits leave the file's data version as it was, so the
// stored stamps are read only at the first stamp and after another connection committed:
// a row this connection stores ahead of the clock outside a turn goes unseen until then.
TEST(StampedTransaction, TheStoredStampsAreReadAgainOnlyAfterAnotherConnectionCommitted) {
  testing::TempDir dir;
  const std::string path = dir.file("ledger.db");
  const sql::Connection writer = testing::open_ledger(path);
  const sql::Connection other = testing::open_ledger(path);
  ASSERT_OK(testing::upsert_concept(other, {.id = "old", .recorded_at = testing::stamp(7)}));
  auto clock = std::make_shared<FakeClock>(Instant{testing::kHarnessClockStart});
  WriteStamps stamps(clock);
  WriteCaches caches;
  const auto stamp_in_turn = [&]() {
    auto turn = expect_ok(sql::Transaction::begin(writer, sql::Transaction::Behavior::kImmediate));
    std::string stamp = expect_ok(stamps.issue(writer, caches));
    expect_ok(turn.commit());
    return stamp;
  };

  EXPECT_EQ(stamp_in_turn(), harness_stamp(0));
  const std::string ahead = harness_stamp(1'000'000);
  ASSERT_OK(testing::upsert_concept(writer, {.id = "mine", .recorded_at = ahead}));
  EXPECT_EQ(stamp_in_turn(), harness_stamp(1)) << "no other connection committed";

  ASSERT_OK(testing::upsert_concept(other, {.id = "theirs", .recorded_at = testing::stamp(9)}));
  EXPECT_EQ(stamp_in_turn(), harness_stamp(1'000'001));
  EXPECT_EQ(stamp_in_turn(), harness_stamp(1'000'002));
}

TEST(StampedTransaction, NoStampOutsideTheWriteLock) {
  testing::TempDir dir;
  const sql::Connection writer = testing::open_ledger(dir.file("ledger.db"));
  auto clock = std::make_shared<FakeClock>(Instant{testing::kHarnessClockStart});
  WriteStamps stamps(clock);
  WriteCaches caches;

  auto bare = stamps.issue(writer, caches);
  ASSERT_FALSE(bare.has_value());
  EXPECT_EQ(bare.error().kind(), ErrorKind::Engine);
  {
    auto read = expect_ok(sql::Transaction::begin(writer, sql::Transaction::Behavior::kDeferred));
    ASSERT_OK(writer.execute("SELECT COUNT(*) FROM concepts"));
    auto reading = stamps.issue(writer, caches);
    ASSERT_FALSE(reading.has_value()) << "a read transaction holds no write lock";
  }
  EXPECT_EQ(clock->peek(), harness_stamp(0)) << "a refused stamp consumes none";
}

// A one-statement turn whose statement strayed from its stamp (evaluated it twice, or
// changed no row) fails as it is: running the turn again in a transaction would hide the
// fault behind the plain statement. The engine's refusal of the statement is still read
// again by the whole turn.
TEST(StampedTransaction, AOneStatementTurnThatStrayedFromItsStampFailsAsItIs) {
  testing::TempDir dir;
  const sql::Connection writer = testing::open_ledger(dir.file("ledger.db"));
  ASSERT_OK(writer.execute("CREATE TABLE t (k INTEGER PRIMARY KEY, stamp TEXT NOT NULL)"));
  ASSERT_OK(writer.execute("INSERT INTO t VALUES (1, 'first')"));
  auto clock = std::make_shared<FakeClock>(Instant{testing::kHarnessClockStart});
  WriteStamps stamps(clock);
  WriteCaches caches;
  OwnerLock owner(dir.file("ledger.db-owners"));
  TurnContext context{writer, caches, stamps, owner};
  const struct {
    const char* name;
    const char* text;
    bool runs_whole_turn;
  } cases[] = {
      {"evaluated twice",
       "INSERT INTO t (stamp) VALUES (korvane_turn_stamp() || korvane_turn_stamp())", false},
      {"no row changed", "INSERT OR IGNORE INTO t VALUES (1, korvane_turn_stamp())", false},
      {"refused by the engine", "INSERT INTO t VALUES (1, korvane_turn_stamp())", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool whole_turn = false;
    const Status turn = run_one_statement(
        context, [] { return Result<bool>(true); },
        [&](const sql::TurnStampSource& source) -> Status {
          auto stmt = writer.prepare(c.text);
          if (!stmt) return fail(std::move(stmt.error()));
          auto stepped = writer.step_stamped(*stmt, source);
          if (!stepped) return fail(std::move(stepped.error()));
          return {};
        },
        [&]() -> Status {
          whole_turn = true;
          return {};
        });
    EXPECT_EQ(whole_turn, c.runs_whole_turn);
    if (!c.runs_whole_turn) {
      ASSERT_FALSE(turn.has_value());
      EXPECT_EQ(turn.error().kind(), ErrorKind::Engine);
      EXPECT_NE(turn.error().message().find("korvane_turn_stamp"), std::string::npos)
          << turn.error().message();
    }
  }
}

// A branch another connection forked (or archived) after the actor read `branches`:
// the next write sees it, instead of refusing it from a stale copy.
TEST(StampedTransaction, ABranchAnotherConnectionForkedIsSeenByTheNextWrite) {
  testing::TempDir dir;
  ActorHarness harness(dir.file("ledger.db"));
  harness.seed_concepts({"a", "b"});
  EdgeAssertion edge{.source_id = "a",
                     .target_id = "b",
                     .edge_type = "rel",
                     .valid_from = std::string(testing::kJan)};
  ASSERT_OK(harness.assert_edge(edge));  // reads and keeps the branch rows
  ASSERT_OK(testing::fork_branch(harness.ledger(), "theirs", "main", harness_stamp(5)));

  edge.branch = "theirs";
  edge.valid_from = std::string(testing::kMar);
  ASSERT_OK(harness.assert_edge(edge));
}

// What another connection commits between two turns decides how much of the actor's
// copy of `branches` the next turn reads: nothing beside a commit that touched no branch
// (the overlap probe kept too), the rows added past the copy's newest after a fork, the
// whole table after a branch archive (the schema cookie moved) and at every turn while a
// branch row may be deleted without moving it (the table the delete trigger asks for
// left in place). A branch another connection archived is refused, never written to.
TEST(StampedTransaction, TheBranchCopyReadsOnlyWhatAnotherConnectionChanged) {
  testing::TempDir dir;
  const std::string path = dir.file("ledger.db");
  const sql::Connection writer = testing::open_ledger(path);
  const sql::Connection other = testing::open_ledger(path);
  int64_t next = 1;
  for (const char* id : {"a", "b"}) {
    ASSERT_OK(testing::upsert_concept(other, {.id = id, .recorded_at = testing::stamp(next++)}));
  }
  // b2 is the newest row, b1 and b4 lie below it and never hold a row.
  for (const char* name : {"b1", "b4", "b2"}) {
    ASSERT_OK(testing::fork_branch(other, name, "main", testing::stamp(next++)));
  }
  const auto fork = [&](const char* name) {
    return testing::fork_branch(other, name, "main", testing::stamp(next++));
  };
  const auto archive = [&](const char* name) -> Status {
    if (auto begun = other.execute("BEGIN IMMEDIATE"); !begun) return begun;
    Status done = other.execute("CREATE TABLE korvane_archive_session (x)");
    if (done)
      done = other.execute("DELETE FROM branches WHERE branch_id = '" + std::string(name) + "'");
    if (done) done = other.execute("DROP TABLE korvane_archive_session");
    if (!done) {
      (void)other.execute("ROLLBACK");
      return done;
    }
    return other.execute("COMMIT");
  };

  auto clock = std::make_shared<FakeClock>(Instant{testing::kHarnessClockStart});
  WriteStamps stamps(clock);
  WriteCaches caches;
  int from = 1;
  const auto assert_on = [&](const char* branch) -> Status {
    auto turn = sql::Transaction::begin(writer, sql::Transaction::Behavior::kImmediate);
    if (!turn) return fail(std::move(turn.error()));
    auto stamp = stamps.issue(writer, caches);
    if (!stamp) return fail(std::move(stamp.error()));
    EdgeAssertion edge{.source_id = "a",
                       .target_id = "b",
                       .edge_type = "rel",
                       .valid_from = month(from),
                       .valid_to = month(from + 1),
                       .branch = std::string(branch)};
    ++from;
    if (auto written = handle_assert_edge(caches, writer, edge, *stamp); !written) return written;
    return turn->commit();
  };

  struct Step {
    const char* name;
    std::function<Status()> other_writes;
    const char* branch;  // the next turn writes on it
    bool unknown;        // ... and is refused with UnknownBranch
    uint64_t whole_reads, appends, probe_builds;
  };
  const std::vector<Step> steps = {
      {"the first turn", [] { return Status(); }, "b2", false, 1, 0, 1},
      {"a concept",
       [&] {
         return testing::upsert_concept(other, {.id = "x", .recorded_at = testing::stamp(next++)});
       },
       "b2", false, 1, 0, 1},
      {"a fork", [&] { return fork("b3"); }, "b3", false, 1, 1, 2},
      {"a branch archive", [&] { return archive("b1"); }, "b1", true, 2, 1, 2},
      {"deletes opened", [&] { return other.execute("CREATE TABLE korvane_archive_session (x)"); },
       "b2", false, 3, 1, 3},
      {"a delete that moves no cookie",
       [&] { return other.execute("DELETE FROM branches WHERE branch_id = 'b4'"); }, "b4", true, 4,
       1, 3},
      {"deletes closed", [&] { return other.execute("DROP TABLE korvane_archive_session"); }, "b2",
       false, 5, 1, 4},
      {"a concept again",
       [&] {
         return testing::upsert_concept(other, {.id = "y", .recorded_at = testing::stamp(next++)});
       },
       "b2", false, 5, 1, 4},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_OK(step.other_writes());
    const Status written = assert_on(step.branch);
    if (step.unknown) {
      ASSERT_FALSE(written.has_value());
      EXPECT_NE(written.error().as<errors::UnknownBranch>(), nullptr) << written.error().message();
    } else {
      ASSERT_OK(written);
    }
    EXPECT_EQ(caches.branch_reads, step.whole_reads);
    EXPECT_EQ(caches.branch_appends, step.appends);
    EXPECT_EQ(caches.probe_builds, step.probe_builds);
  }
}

}  // namespace
}  // namespace korvane
