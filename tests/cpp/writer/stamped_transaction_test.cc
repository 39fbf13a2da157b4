// The turn's stamp under the write lock: past every stamp another connection stored,
// read again only when another connection committed, refused outside the lock; and the
// actor's copy of the branches forgotten when another connection wrote.
#include "writer/stamped_transaction.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sql/transaction.h"
#include "support/actor_harness.h"
#include "support/ledger_rows.h"
#include "support/test_support.h"
#include "util/clock.h"
#include "writer/write_caches.h"

namespace korvane {
namespace {

using testing::ActorHarness;
using testing::concept_named;
using testing::expect_ok;
using testing::harness_stamp;

std::string stored_recorded_at(const sql::Connection& conn, const std::string& id) {
  auto stmt = expect_ok(conn.prepare("SELECT recorded_at FROM concepts WHERE id = ?1"));
  expect_ok(stmt.bind_text(1, id));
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

}  // namespace
}  // namespace korvane
