// The branch operations of the handle on a real store: the listing, the ancestry and
// the diff of a fork tree three levels deep (main -> A -> C) with writes on every level
// before and after the forks; the names they refuse, in order; concurrent forks of one
// name; and a fork refused while the parent's cut lies ahead of the clock.
#include "branch/lineage_reads.h"

#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "database.h"
#include "sql/connection.h"
#include "support/test_support.h"
#include "util/clock.h"

namespace korvane {
namespace {

using korvane::testing::no_cadence;

using testing::at;
using testing::expect_ok;
using testing::kOpenEnd;
using testing::month;
using testing::TempDir;

// A store closed at the end of the test, stamped by a test clock from `start`.
struct Store {
  explicit Store(const std::string& path, std::string_view start = "2030-01-01T00:00:00.000000Z")
      : clock(std::make_shared<FakeClock>(at(start))),
        db(expect_ok(Database::open_with_clock(path, clock, no_cadence()))) {}
  ~Store() { EXPECT_TRUE(Database::close(std::move(db)).has_value()); }

  std::shared_ptr<FakeClock> clock;
  std::unique_ptr<Database> db;
};

EdgeAssertion knows(std::string source, std::string target, int from, double weight = 1.0,
                    std::optional<std::string> branch = std::nullopt) {
  EdgeAssertion e;
  e.source_id = std::move(source);
  e.target_id = std::move(target);
  e.edge_type = "knows";
  e.valid_from = month(from);
  e.weight = weight;
  e.branch = std::move(branch);
  return e;
}

// "a>b 01..06 w1 @A": source, target, the months of the interval, weight, writer.
std::string render(const Divergence& d) {
  std::string weight = std::to_string(d.weight);
  weight.erase(weight.find_last_not_of('0') + 1);
  if (weight.back() == '.') weight.pop_back();
  return d.source_id + ">" + d.target_id + " " + d.valid_from.substr(5, 2) + ".." +
         (d.valid_to == kOpenEnd ? "open" : d.valid_to.substr(5, 2)) + " w" + weight + " @" +
         d.branch_id;
}

std::vector<std::string> diff_of(const Database& db, std::string_view a, std::string_view b) {
  std::vector<std::string> rows;
  for (const Divergence& d : expect_ok(db.diff(a, b)))
    rows.push_back(render(d));
  return rows;
}

TEST(BranchReads, AStoreThatNeverForkedHasOneLineage) {
  TempDir dir;
  Store store(dir.file("kb.db"));
  const auto branches = expect_ok(store.db->branches());
  ASSERT_EQ(branches.size(), 1u);
  EXPECT_EQ(branches[0].branch_id, "main");
  EXPECT_FALSE(branches[0].parent_id || branches[0].forked_at);
  EXPECT_EQ(expect_ok(store.db->ancestry("main")),
            (std::vector<AncestryEntry>{{"main", 0, std::nullopt}}));
  // The diff answers without a query: the branch rows are the only statement it runs.
  ASSERT_OK(store.db->TEST_with_reader([](const sql::Connection& conn) -> Status {
    const uint64_t prepared = conn.statement_cache_stats().prepares;
    auto rows = read_lineage_diff(conn, "main", "main");
    if (!rows) return fail(std::move(rows.error()));
    EXPECT_TRUE(rows->empty());
    EXPECT_LE(conn.statement_cache_stats().prepares - prepared, 1u);
    return {};
  }));
}

// main -> A -> C, and S from main. Main's edges before the first fork; A shadow-retires
// one and main retires another after the fork; A adds edges before and after C's fork;
// S is cut after main's retirement; C restates an inherited interval with another
// weight and adds one of its own; main adds one last.
class ForkTree : public ::testing::Test {
 protected:
  void SetUp() override {
    Database& db = *store_.db;
    for (const char* id : {"a", "b", "c", "d"}) {
      ConceptUpsert upsert;
      upsert.id = id;
      upsert.title = id;
      upsert.valid_from = month(1);
      ASSERT_OK(db.upsert_concept(upsert));
    }
    ASSERT_OK(db.assert_edge(knows("a", "b", 1)));
    ASSERT_OK(db.assert_edge(knows("a", "c", 1)));
    EdgeAssertion bc = knows("b", "c", 1);
    bc.valid_to = month(3);
    ASSERT_OK(db.assert_edge(bc));
    a_ = expect_ok(db.fork("A"));

    ASSERT_OK(db.retire_edge_on("a", "b", "knows", month(1), month(6), "A"));
    ASSERT_OK(db.retire_edge("a", "c", "knows", month(1), month(5)));  // main, after the fork
    ASSERT_OK(db.assert_edge(knows("c", "d", 2, 2.0, "A")));
    c_ = expect_ok(db.fork("C", "A"));
    s_ = expect_ok(db.fork("S"));  // a sibling of A that sees main's retirement

    ASSERT_OK(db.assert_edge(knows("b", "d", 1, 1.0, "A")));  // after C's fork
    EdgeAssertion restated = knows("b", "c", 1, 3.0, "C");
    restated.valid_to = month(3);
    ASSERT_OK(db.assert_edge(restated));
    ASSERT_OK(db.assert_edge(knows("b", "c", 3, 0.5, "C")));
    ASSERT_OK(db.assert_edge(knows("a", "d", 1)));  // main, after both forks
  }

  TempDir dir_;
  Store store_{dir_.file("kb.db")};
  Branch a_, c_, s_;
};

TEST_F(ForkTree, ListingAndAncestryFollowTheForks) {
  const Database& db = *store_.db;
  EXPECT_EQ(a_.forked_at, a_.created_at);
  const auto branches = expect_ok(db.branches());
  ASSERT_EQ(branches.size(), 4u);
  EXPECT_EQ(branches[0].branch_id, "main");
  EXPECT_EQ(branches[1], a_);
  EXPECT_EQ(branches[2], c_);
  EXPECT_EQ(branches[3], s_);

  struct Case {
    std::string branch;
    std::vector<AncestryEntry> expected;
  };
  const std::vector<Case> cases = {
      {"main", {{"main", 0, std::nullopt}}},
      {"A", {{"A", 0, std::nullopt}, {"main", 1, a_.forked_at}}},
      // main is cut at the earlier of the two forks on the way down.
      {"C", {{"C", 0, std::nullopt}, {"A", 1, c_.forked_at}, {"main", 2, a_.forked_at}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(expect_ok(db.ancestry(c.branch)), c.expected) << c.branch;
}

TEST_F(ForkTree, DiffReportsEachSidesRowAtEveryKey) {
  struct Case {
    const char* a;
    const char* b;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      // A's own retirement differs in valid_to only; main's later retirement is not
      // seen by A, which keeps main's pre-fork row, written by main.
      {"A",
       "main",
       {"a>b 01..06 w1 @A", "a>c 01..open w1 @main", "b>d 01..open w1 @A", "c>d 02..open w2 @A"}},
      {"main", "A", {"a>b 01..open w1 @main", "a>c 01..05 w1 @main", "a>d 01..open w1 @main"}},
      {"C", "A", {"b>c 01..03 w3 @C", "b>c 03..open w0.5 @C"}},
      {"A", "C", {"b>c 01..03 w1 @main", "b>d 01..open w1 @A"}},
      // Rows written by C's ancestors, neither of them the other side.
      {"C",
       "main",
       {"a>b 01..06 w1 @A", "a>c 01..open w1 @main", "b>c 01..03 w3 @C", "b>c 03..open w0.5 @C",
        "c>d 02..open w2 @A"}},
      // Siblings read main at two cutoffs: only what main changed between them, and
      // what each wrote itself, differs.
      {"A",
       "S",
       {"a>b 01..06 w1 @A", "a>c 01..open w1 @main", "b>d 01..open w1 @A", "c>d 02..open w2 @A"}},
      {"S", "A", {"a>b 01..open w1 @main", "a>c 01..05 w1 @main"}},
      {"main", "main", {}},
      {"A", "A", {}},
      {"C", "C", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(diff_of(*store_.db, c.a, c.b), c.expected) << c.a << " against " << c.b;
}

TEST_F(ForkTree, NamesAreRefusedInOrder) {
  struct Case {
    const char* name;
    std::string a, b;
    ErrorKind expected;
    std::string named;
  };
  const std::vector<Case> cases = {
      {"both unknown: the first", "nope", "gone", ErrorKind::UnknownBranch, "nope"},
      {"the second unknown", "A", "gone", ErrorKind::UnknownBranch, "gone"},
      {"a malformed second beats an unknown first", "nope", " A", ErrorKind::InvalidBranchId, " A"},
      {"an empty first", "", "A", ErrorKind::InvalidBranchId, ""},
  };
  for (const Case& c : cases) {
    auto refused = store_.db->diff(c.a, c.b);
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_EQ(refused.error().kind(), c.expected) << c.name << ": " << refused.error().message();
    const auto* unknown = refused.error().as<errors::UnknownBranch>();
    const auto* invalid = refused.error().as<errors::InvalidBranchId>();
    EXPECT_EQ(unknown ? unknown->branch : invalid->branch, c.named) << c.name;
  }
  // The ancestry takes any text: what is not registered is unknown, malformed or not.
  for (const std::string& name : {std::string(), std::string(" A"), std::string("a")}) {
    auto refused = store_.db->ancestry(name);
    ASSERT_FALSE(refused.has_value()) << name;
    EXPECT_EQ(refused.error().message(), "branch " + name + " is not registered");
  }
  // The fork's names are checked, the new one first, before anything is queued.
  for (auto [name, parent, invalid] : {std::tuple{"", " main", ""}, {"x", "main ", "main "}}) {
    auto refused = store_.db->fork(name, parent);
    ASSERT_FALSE(refused.has_value()) << name;
    const auto* error = refused.error().as<errors::InvalidBranchId>();
    ASSERT_NE(error, nullptr) << refused.error().message();
    EXPECT_EQ(error->branch, invalid);
  }
  EXPECT_EQ(expect_ok(store_.db->branches()).size(), 4u);
}

// The probe and the insert share one actor turn: of the threads that fork one name,
// exactly one succeeds and the others find the name taken.
TEST(BranchWrites, ConcurrentForksOfOneNameSucceedOnce) {
  TempDir dir;
  Store store(dir.file("kb.db"));
  constexpr int kThreads = 4;
  for (int round = 0; round < 10; ++round) {
    const std::string name = "race" + std::to_string(round);
    std::latch start(kThreads);
    std::vector<Result<Branch>> results(kThreads, fail(errors::WriterUnavailable{}));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        results[t] = store.db->fork(name);
      });
    }
    for (std::thread& thread : threads)
      thread.join();
    int succeeded = 0;
    for (const Result<Branch>& result : results) {
      if (result) {
        ++succeeded;
        continue;
      }
      const auto* exists = result.error().as<errors::BranchExists>();
      ASSERT_NE(exists, nullptr) << result.error().message();
      EXPECT_EQ(exists->branch, name);
    }
    EXPECT_EQ(succeeded, 1) << name;
  }
  EXPECT_EQ(expect_ok(store.db->branches()).size(), 11u);
}

// A parent cut by a handle whose clock runs ahead: the other handle's fork from it is
// stamped past the cut, since every stamp is taken past the newest stored one, forks
// included, whatever the handle's own clock says.
TEST(BranchWrites, AForkByAHandleWhoseClockIsBehindIsStampedPastTheParentsCut) {
  TempDir dir;
  Store behind(dir.file("kb.db"), "2024-01-01T00:00:00.000000Z");
  Store ahead(dir.file("kb.db"), "2030-01-01T00:00:00.000000Z");
  const Branch parent = expect_ok(ahead.db->fork("ahead"));

  const Branch child = expect_ok(behind.db->fork("behind", "ahead"));
  EXPECT_GT(*child.forked_at, *parent.forked_at);
  EXPECT_EQ(expect_ok(behind.db->ancestry("behind")).back(),
            (AncestryEntry{"main", 2, parent.forked_at}));
  EXPECT_GT(behind.clock->peek(), *child.forked_at);
}

}  // namespace
}  // namespace korvane
