// The handle's links_current integrity operations: the audit on a pooled reader, and
// the two repairs, against drift made by an outside connection on the same file; a
// failed one-transaction repair that changes nothing; and chunked repairs from two
// threads while edges are written.
#include "integrity/current_rebuild.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "database.h"
#include "integrity/links_projection_sql.h"
#include "sql/fault_injection.h"
#include "sql/statement.h"
#include "support/actor_harness.h"
#include "support/test_support.h"

namespace korvane {
namespace {

using korvane::testing::kJan;
using korvane::testing::no_cadence;

using testing::count_rows;
using testing::expect_ok;
using testing::rows_as_text;

EdgeAssertion edge(std::string source, std::string target, double weight = 1.0) {
  return EdgeAssertion{.source_id = std::move(source),
                       .target_id = std::move(target),
                       .edge_type = "knows",
                       .valid_from = std::string(kJan),
                       .weight = weight};
}

std::vector<std::string> current_rows(const sql::Connection& conn) {
  return rows_as_text(
      conn,
      "SELECT source_id, target_id, valid_to, weight, recorded_at FROM links_current "
      "ORDER BY source_id, target_id, edge_type, valid_from, branch_id");
}

class CurrentRepair : public ::testing::Test {
 protected:
  ~CurrentRepair() override {
    sql::TEST_disarm_faults();
    if (auto closed = Database::close(std::move(db)); !closed) {
      ADD_FAILURE() << closed.error().message();
    }
  }

  // a -> b restated, a -> c, b -> c retired, c -> d: four current beliefs.
  void seed() {
    for (const char* id : {"a", "b", "c", "d"}) {
      ASSERT_OK(db->upsert_concept(
          ConceptUpsert{.id = id, .title = id, .valid_from = std::string(kJan)}));
    }
    ASSERT_OK(db->assert_edge(edge("a", "b")));
    ASSERT_OK(db->assert_edge(edge("a", "b", 2.0)));
    ASSERT_OK(db->assert_edge(edge("a", "c", 0.5)));
    ASSERT_OK(db->assert_edge(edge("b", "c")));
    ASSERT_OK(db->retire_edge("b", "c", "knows", std::string(kJan), "2024-06-01T00:00:00.000000Z"));
    ASSERT_OK(db->assert_edge(edge("c", "d")));
  }

  int64_t projection_rows() {
    return count_rows(outside, "SELECT COUNT(*) FROM (" +
                                   std::string(links_projection_sql(ProjectionFilter::All)) + ")");
  }

  testing::TempDir dir;
  const std::string path = dir.file("ledger.db");
  std::unique_ptr<Database> db = expect_ok(Database::open_tuned(path, no_cadence()));
  // Another writer of the same file, as a foreign tool would be.
  const sql::Connection outside = testing::open_ledger(path);
};

TEST_F(CurrentRepair, AuditFindsNoDriftOnAnEmptyStoreNorAfterWrites) {
  EXPECT_EQ(expect_ok(db->audit_current()), 0u);
  seed();
  EXPECT_EQ(expect_ok(db->audit_current()), 0u);
  EXPECT_EQ(projection_rows(), 4);
}

TEST_F(CurrentRepair, DriftMadeOutsideIsFoundAndEitherRepairMendsIt) {
  seed();
  struct Drift {
    const char* name;
    const char* sql;
    uint64_t drift;
  };
  const Drift drifts[] = {
      {"a row deleted", "DELETE FROM links_current WHERE source_id = 'c'", 1},
      {"a weight changed",
       "UPDATE links_current SET weight = 9.0 WHERE target_id = 'c'"
       " AND source_id = 'a'",
       2},
      {"an unbacked row added",
       "INSERT INTO links_current VALUES ('d', 'a', 'knows', '2024-01-01T00:00:00.000000Z', "
       "'9999-12-31T23:59:59.999999Z', 1.0, '{}', '2024-01-01T00:00:00.000000Z', 'main')",
       1},
  };
  struct Repair {
    const char* name;
    std::function<Result<RebuildReport>(Database&)> run;
  };
  const Repair repairs[] = {
      {"rebuild_current", [](Database& d) { return d.rebuild_current(); }},
      {"rebuild_current_chunked", [](Database& d) { return d.rebuild_current_chunked(); }},
  };
  for (const Repair& repair : repairs) {
    for (const Drift& drift : drifts) {
      SCOPED_TRACE(std::string(repair.name) + ": " + drift.name);
      ASSERT_OK(outside.execute(drift.sql));
      auto found = db->audit_current();
      ASSERT_FALSE(found.has_value());
      const auto* current_drift = found.error().as<errors::CurrentDrift>();
      ASSERT_NE(current_drift, nullptr) << found.error().message();
      EXPECT_EQ(current_drift->n, drift.drift);

      const RebuildReport report = expect_ok(repair.run(*db));
      EXPECT_EQ(report, (RebuildReport{.rows_rebuilt = 4, .drift_after = 0}));
      EXPECT_EQ(static_cast<int64_t>(report.rows_rebuilt), projection_rows());
      EXPECT_EQ(expect_ok(db->audit_current()), 0u);
    }
  }
}

// links_current keeps its drifted content when the repair fails, whether the audit in
// its transaction still finds drift (a foreign trigger skews what the re-projection
// writes) or a statement fails after the table was emptied.
TEST_F(CurrentRepair, AFailedRebuildLeavesLinksCurrentAsItWas) {
  seed();
  ASSERT_OK(outside.execute("DELETE FROM links_current WHERE source_id = 'c'"));
  const auto before = current_rows(outside);
  struct Case {
    const char* name;
    std::function<void()> arm;
    std::function<void(const DbError&)> check;
  };
  const Case cases[] = {
      {"drift after the re-projection",
       [&] {
         ASSERT_OK(outside.execute(
             "CREATE TRIGGER test_skew AFTER INSERT ON links_current WHEN NEW.source_id = 'a' "
             "BEGIN UPDATE links_current SET weight = NEW.weight + 1 WHERE source_id = "
             "NEW.source_id AND target_id = NEW.target_id; END"));
       },
       [](const DbError& error) {
         const auto* failed = error.as<errors::RebuildFailed>();
         ASSERT_NE(failed, nullptr) << error.message();
         EXPECT_EQ(failed->n, 4u);  // both rows of a, each stale on both sides
       }},
      {"the re-projection fails after the delete",
       [&] {
         sql::TEST_arm_fault({sql::FaultSite::Step, 2, SQLITE_FULL, path, true});
       },
       [](const DbError& error) {
         EXPECT_EQ(error.kind(), ErrorKind::Engine) << error.message();
         EXPECT_EQ(sql::TEST_pending_faults(), 0u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arm();
    auto failed = db->rebuild_current();
    sql::TEST_disarm_faults();
    ASSERT_OK(outside.execute("DROP TRIGGER IF EXISTS test_skew"));
    ASSERT_FALSE(failed.has_value());
    c.check(failed.error());
    EXPECT_EQ(current_rows(outside), before);
  }
  EXPECT_EQ(expect_ok(db->rebuild_current()).rows_rebuilt, 4u);
}

// Two threads repair in chunks, again and again, while a third writes edges: each call
// swaps in its own complete copy (none is interrupted by the other), and the end state
// has no drift.
TEST_F(CurrentRepair, ChunkedRebuildsFromTwoThreadsWhileEdgesAreWritten) {
  constexpr int kSources = 600;
  std::vector<EdgeAssertion> edges;
  for (int i = 0; i < kSources; ++i) {
    const std::string id = "s" + std::to_string(1000 + i);
    ASSERT_OK(
        db->upsert_concept(ConceptUpsert{.id = id, .title = id, .valid_from = std::string(kJan)}));
    if (i > 0) edges.push_back(edge(id, "s1000"));
  }
  ASSERT_OK(db->write_bulk_atomic(std::move(edges)));

  std::atomic<int> rebuilders_left{2};
  std::atomic<int> written{0};
  std::thread writer([&] {
    for (int i = 1; rebuilders_left.load() > 0 || i < 20; ++i) {
      // New edges across the whole id range, and restatements of existing ones.
      const std::string source = "s" + std::to_string(1000 + (i * 37) % kSources);
      const std::string target = "s" + std::to_string(1000 + (i * 11) % kSources);
      if (source == target) continue;
      if (db->assert_edge(edge(source, target, 1.0 + i)).has_value()) written.fetch_add(1);
    }
  });
  std::vector<Status> outcomes(6);
  auto rebuild = [&](int first) {
    for (int i = first; i < first + 3; ++i) {
      auto report = db->rebuild_current_chunked();
      outcomes[i] = report ? Status{} : Status(fail(report.error()));
    }
    rebuilders_left.fetch_sub(1);
  };
  std::thread one(rebuild, 0);
  std::thread two(rebuild, 3);
  one.join();
  two.join();
  writer.join();

  for (const Status& outcome : outcomes)
    ASSERT_OK(outcome);
  EXPECT_GT(written.load(), 0);
  EXPECT_EQ(expect_ok(db->audit_current()), 0u);
  EXPECT_EQ(count_rows(outside, "SELECT COUNT(*) FROM links_current"), projection_rows());
}

}  // namespace
}  // namespace korvane
