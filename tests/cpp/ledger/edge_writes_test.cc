// Edge assertion and retirement: the overlap probe against recorded intervals, on the
// trunk and through a fork's ancestry; retirement as an appended copy, with the checks
// that keep it from overlapping later intervals; and what the actor caches between
// assertions.
#include "ledger/edge_writes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/actor_harness.h"
#include "support/ledger_rows.h"
#include "support/test_support.h"
#include "util/timestamp.h"
#include "writer/fork.h"
#include "writer/write_caches.h"

namespace korvane {
namespace {

using testing::ActorHarness;
using testing::harness_stamp;
using testing::kOpenEnd;
using testing::month;
using testing::StoredLink;

// The first of `month` 2024, canonical.
EdgeAssertion edge(std::string from, std::string to,
                   std::optional<std::string> branch = std::nullopt) {
  EdgeAssertion e;
  e.source_id = "a";
  e.target_id = "b";
  e.edge_type = "knows";
  e.valid_from = std::move(from);
  e.valid_to = std::move(to);
  e.branch = std::move(branch);
  return e;
}

// A recorded interval of a -> b (knows), written straight through the schema.
testing::LinkRow recorded(std::string from, std::string to, int64_t seed_stamp,
                          std::string branch = "main") {
  testing::LinkRow row;
  row.source_id = "a";
  row.target_id = "b";
  row.edge_type = "knows";
  row.valid_from = std::move(from);
  row.valid_to = std::move(to);
  row.recorded_at = testing::stamp(1000 + seed_stamp);
  row.branch_id = std::move(branch);
  return row;
}

std::vector<StoredLink> links_ab(const sql::Connection& conn) {
  return testing::stored_links(conn, "a", "b", "knows");
}

// The current belief of one interval on one branch: (valid_to, recorded_at).
std::optional<std::pair<std::string, std::string>> current(const sql::Connection& conn,
                                                           const std::string& from,
                                                           const std::string& branch) {
  auto stmt = testing::expect_ok(
      conn.prepare("SELECT valid_to, recorded_at FROM links_current WHERE source_id = 'a' AND "
                   "target_id = 'b' AND edge_type = 'knows' AND valid_from = ?1 AND "
                   "branch_id = ?2"));
  testing::expect_ok(stmt.bind_text(1, from));
  testing::expect_ok(stmt.bind_text(2, branch));
  if (!testing::expect_ok(stmt.step())) return std::nullopt;
  return std::pair{stmt.column_string(0), stmt.column_string(1)};
}

void expect_overlap(const Status& status, const std::string& row, const EdgeAssertion& asserted,
                    const std::string& existing_from, const std::string& existing_to) {
  ASSERT_FALSE(status.has_value()) << row;
  const auto* overlap = status.error().as<errors::OverlappingInterval>();
  ASSERT_NE(overlap, nullptr) << row << ": " << status.error().message();
  EXPECT_EQ(overlap->fields->source_id, asserted.source_id) << row;
  EXPECT_EQ(overlap->fields->valid_from, asserted.valid_from) << row;
  EXPECT_EQ(overlap->fields->valid_to, asserted.valid_to) << row;
  EXPECT_EQ(overlap->fields->existing_from, existing_from) << row;
  EXPECT_EQ(overlap->fields->existing_to, existing_to) << row;
  EXPECT_FALSE(overlap->fields->within_batch) << row;
}

// One interval recorded on the trunk of an unforked ledger, then one asserted.
TEST(AssertEdge, RecordedIntervalsRefuseOverlapsOnly) {
  struct Case {
    const char* name;
    std::string recorded_from, recorded_to;
    std::string asserted_from, asserted_to;
    ErrorKind expected;  // Engine stands for success here
  };
  const std::vector<Case> cases = {
      {"touching intervals", month(1), month(3), month(3), kOpenEnd, ErrorKind::Engine},
      {"overlapping the end", month(1), month(3), month(2), kOpenEnd,
       ErrorKind::OverlappingInterval},
      {"open against open", month(1), kOpenEnd, month(2), kOpenEnd, ErrorKind::SingleOpenViolation},
      {"closed inside open", month(1), kOpenEnd, month(2), month(3),
       ErrorKind::OverlappingInterval},
      {"inside a closed one", month(1), month(6), month(2), month(3),
       ErrorKind::OverlappingInterval},
      {"same start: a new version", month(1), month(3), month(1), kOpenEnd, ErrorKind::Engine},
      {"empty interval collides with nothing", month(1), month(6), month(3), month(3),
       ErrorKind::Engine},
      {"ending before the recorded start", month(3), month(6), month(1), month(3),
       ErrorKind::Engine},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    ActorHarness harness(dir.file("ledger.db"));
    harness.seed_concepts({"a", "b"});
    ASSERT_OK(testing::insert_link(harness.ledger(), recorded(c.recorded_from, c.recorded_to, 0)));
    const EdgeAssertion asserted = edge(c.asserted_from, c.asserted_to);
    const Status status = harness.assert_edge(asserted);
    if (c.expected == ErrorKind::Engine) {
      ASSERT_OK(status);
      const auto rows = links_ab(harness.ledger());
      ASSERT_EQ(rows.size(), 2u) << c.name;
      EXPECT_EQ(rows[1].valid_from, c.asserted_from) << c.name;
      EXPECT_EQ(rows[1].recorded_at, harness_stamp(0)) << c.name;
      EXPECT_EQ(current(harness.ledger(), c.asserted_from, "main")->first, c.asserted_to) << c.name;
      continue;
    }
    if (c.expected == ErrorKind::OverlappingInterval) {
      expect_overlap(status, c.name, asserted, c.recorded_from, c.recorded_to);
    } else {
      ASSERT_FALSE(status.has_value()) << c.name;
      EXPECT_EQ(status.error().kind(), c.expected) << c.name << ": " << status.error().message();
    }
    EXPECT_EQ(links_ab(harness.ledger()).size(), 1u) << c.name << ": nothing written";
  }
}

TEST(AssertEdge, UnknownBranchAndMissingEndpointsWriteNothing) {
  testing::TempDir dir;
  ActorHarness harness(dir.file("ledger.db"));
  harness.seed_concepts({"a", "b"});

  auto unknown = harness.assert_edge(edge(month(1), kOpenEnd, "nowhere"));
  ASSERT_FALSE(unknown.has_value());
  ASSERT_NE(unknown.error().as<errors::UnknownBranch>(), nullptr);
  EXPECT_EQ(harness.clock().peek(), harness_stamp(1));  // the turn still took its stamp

  for (auto [source, target, missing] : {std::tuple{"zz", "b", "zz"}, {"a", "yy", "yy"}}) {
    EdgeAssertion e = edge(month(1), kOpenEnd);
    e.source_id = source;
    e.target_id = target;
    auto refused = harness.assert_edge(e);
    ASSERT_FALSE(refused.has_value()) << missing;
    const auto* not_found = refused.error().as<errors::NotFound>();
    ASSERT_NE(not_found, nullptr) << refused.error().message();
    EXPECT_EQ(not_found->id, missing);
  }
  EXPECT_EQ(testing::count_rows(harness.ledger(), "SELECT COUNT(*) FROM links"), 0);
  EXPECT_EQ(testing::count_rows(harness.ledger(),
                                "SELECT COUNT(*) FROM transaction_log WHERE "
                                "table_name = 'links'"),
            0);
}

// A fork sees its ancestors' intervals as they stood at the fork instant, through one
// parent or two: an interval main records later is invisible to it, and a branch cut
// later sees that interval, from the very next write on.
TEST(AssertEdge, AForkIsCheckedThroughItsAncestryAsCut) {
  for (int depth : {1, 2}) {
    SCOPED_TRACE("b1 forked " + std::to_string(depth) + " level(s) below main");
    testing::TempDir dir;
    ActorHarness harness(dir.file("ledger.db"));
    harness.seed_concepts({"a", "b"});
    ASSERT_OK(testing::insert_link(harness.ledger(), recorded(month(1), month(3), 0)));
    ASSERT_OK(harness.fork_chain("b1", depth));
    ASSERT_OK(harness.assert_edge(edge(month(7), month(9))));  // main, after the cut

    // Inherited [Jan, Mar) refuses an overlap on the branch.
    const EdgeAssertion inherited_overlap = edge(month(2), month(4), "b1");
    expect_overlap(harness.assert_edge(inherited_overlap), "inherited", inherited_overlap, month(1),
                   month(3));
    // Main's [Jul, Sep) was recorded after the cut: the branch does not see it ...
    ASSERT_OK(harness.assert_edge(edge(month(8), month(10), "b1")));
    // ... but main does, now under the Trunk kind.
    const EdgeAssertion trunk_overlap = edge(month(8), month(10));
    expect_overlap(harness.assert_edge(trunk_overlap), "trunk", trunk_overlap, month(7), month(9));

    // b2, cut after main opened [Oct, open), inherits it along with the rest; the actor
    // resolves b2 on the write right after the fork.
    ASSERT_OK(harness.assert_edge(edge(month(10), kOpenEnd)));
    ASSERT_OK(harness.fork("b2"));
    ASSERT_OK(harness.assert_edge(edge(month(3), month(7), "b2")));
    const EdgeAssertion inherited_open = edge(month(11), month(12), "b2");
    expect_overlap(harness.assert_edge(inherited_open), "inherited open", inherited_open, month(10),
                   kOpenEnd);
  }
}

TEST(RetireEdge, AppendsAClosedCopyAndLeavesTheRetiredRow) {
  testing::TempDir dir;
  ActorHarness harness(dir.file("ledger.db"));
  harness.seed_concepts({"a", "b"});
  testing::LinkRow open = recorded(month(1), kOpenEnd, 0);
  open.weight = 0.1 + 0.2;
  open.properties = R"({"k":"v"})";
  ASSERT_OK(testing::insert_link(harness.ledger(), open));

  ASSERT_OK(harness.retire("a", "b", "knows", month(1), month(6)));
  auto rows = links_ab(harness.ledger());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].valid_to, kOpenEnd);  // untouched
  EXPECT_EQ(rows[1],
            (StoredLink{month(1), month(6), harness_stamp(0), "main", 0.1 + 0.2, R"({"k":"v"})"}));
  EXPECT_EQ(current(harness.ledger(), month(1), "main")->first, month(6));

  // Re-opening with OPEN as the new end: the single-open rule ignores rows that start
  // at the new row's valid_from.
  ASSERT_OK(harness.retire("a", "b", "knows", month(1), kOpenEnd));
  EXPECT_EQ(current(harness.ledger(), month(1), "main")->first, kOpenEnd);

  // An interval the lineage does not show: wrong start, or an endpoint spelled otherwise.
  for (auto [source, from] : {std::pair{"a", month(2)}, {"A", month(1)}}) {
    auto missing = harness.retire(source, "b", "knows", from, month(6));
    ASSERT_FALSE(missing.has_value());
    const auto* not_found = missing.error().as<errors::NotFound>();
    ASSERT_NE(not_found, nullptr) << missing.error().message();
    EXPECT_EQ(not_found->id, std::string(source) + " -> b (knows) at " + from);
  }
  auto unknown = harness.retire("a", "b", "knows", month(1), month(6), "nowhere");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind(), ErrorKind::UnknownBranch);
  EXPECT_EQ(links_ab(harness.ledger()).size(), 3u);
}

TEST(RetireEdge, OnABranchWritesTheBranchsOwnRow) {
  for (int depth : {1, 2}) {
    SCOPED_TRACE("b1 forked " + std::to_string(depth) + " level(s) below main");
    testing::TempDir dir;
    ActorHarness harness(dir.file("ledger.db"));
    harness.seed_concepts({"a", "b"});
    ASSERT_OK(testing::insert_link(harness.ledger(), recorded(month(1), kOpenEnd, 0)));
    ASSERT_OK(harness.fork_chain("b1", depth));

    ASSERT_OK(harness.retire("a", "b", "knows", month(1), month(5), "b1"));
    EXPECT_EQ(current(harness.ledger(), month(1), "b1")->first, month(5));
    EXPECT_EQ(current(harness.ledger(), month(1), "main")->first, kOpenEnd);
    const auto rows = links_ab(harness.ledger());
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].branch_id, "b1");
  }
}

// A retirement is a new interval too: stretching one over a later interval of the same
// edge is refused like an overlapping assertion, and reopening one while another is
// open is the single-open refusal, not a bare engine error. Nothing is written.
TEST(RetireEdge, ANewEndThatOverlapsOrReopensIsRefused) {
  struct Case {
    const char* name;
    std::optional<std::string> branch;
    std::string new_end;
    ErrorKind expected;
    int depth = 1;  // levels below main the branch is forked
  };
  const std::vector<Case> cases = {
      {"stretched over the later interval", std::nullopt, month(5), ErrorKind::OverlappingInterval},
      {"stretched on a fork", "b1", month(5), ErrorKind::OverlappingInterval},
      {"stretched on a fork of a fork", "g1", month(5), ErrorKind::OverlappingInterval, 2},
      {"reopened while the later one is open", std::nullopt, kOpenEnd,
       ErrorKind::SingleOpenViolation},
      {"shortened", std::nullopt, month(2), ErrorKind::Engine},
      {"up to the later start", std::nullopt, month(3), ErrorKind::Engine},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    ActorHarness harness(dir.file("ledger.db"));
    harness.seed_concepts({"a", "b"});
    ASSERT_OK(testing::insert_link(harness.ledger(), recorded(month(1), month(3), 0)));
    ASSERT_OK(testing::insert_link(harness.ledger(), recorded(month(3), kOpenEnd, 1)));
    if (c.branch) ASSERT_OK(harness.fork_chain(*c.branch, c.depth));
    const Status status = harness.retire("a", "b", "knows", month(1), c.new_end, c.branch);
    if (c.expected == ErrorKind::Engine) {
      ASSERT_OK(status);
      EXPECT_EQ(links_ab(harness.ledger()).size(), 3u) << c.name;
      continue;
    }
    if (c.expected == ErrorKind::OverlappingInterval) {
      expect_overlap(status, c.name, edge(month(1), c.new_end), month(3), kOpenEnd);
    } else {
      ASSERT_FALSE(status.has_value()) << c.name;
      EXPECT_EQ(status.error().kind(), c.expected) << c.name << ": " << status.error().message();
      if (const auto* single = status.error().as<errors::SingleOpenViolation>()) {
        EXPECT_EQ(single->source_id, "a");
        EXPECT_EQ(single->edge_type, "knows");
      }
    }
    EXPECT_EQ(links_ab(harness.ledger()).size(), 2u) << c.name << ": nothing written";
    EXPECT_EQ(testing::count_rows(harness.ledger(),
                                  "SELECT COUNT(*) FROM transaction_log WHERE "
                                  "table_name = 'links'"),
              2)
        << c.name;
  }
}

// The caches, driven on the test's thread as the actor drives them.
class EdgeCaches : public ::testing::Test {
 protected:
  EdgeCaches() : conn_(testing::open_ledger(dir_.file("ledger.db"))) {
    for (const char* id : {"a", "b"}) {
      testing::ConceptRow row;
      row.id = id;
      row.title = id;
      row.recorded_at = testing::stamp(next_++);
      testing::expect_ok(testing::upsert_concept(conn_, row));
    }
  }
  Status assert_on(std::optional<std::string> branch, int from_month) {
    return handle_assert_edge(caches_, conn_,
                              edge(month(from_month), month(from_month + 1), branch),
                              testing::stamp(next_++));
  }

  testing::TempDir dir_;
  sql::Connection conn_;
  WriteCaches caches_;
  int64_t next_ = 1;
};

// The probe is built once per (branch, kind) the actor writes on in turn; its statement
// and the insert's are prepared once per text on the connection. Main's Trunk probe and
// b1's Branch probe have texts of their own; going back to main rebuilds the probe but
// finds its statement cached.
TEST_F(EdgeCaches, TheProbeIsBuiltPerBranchAndItsStatementPreparedOncePerText) {
  ASSERT_OK(handle_fork(caches_, conn_, "b1", "main", testing::stamp(100)));
  struct Step {
    std::optional<std::string> branch;
    uint64_t builds_after;
    uint64_t prepares_after;  // statements prepared: the branches read, probes, the insert
  };
  const std::vector<Step> steps = {
      {std::nullopt, 1, 3},  // main's probe, the branches read, the insert
      {std::nullopt, 1, 3}, {"b1", 2, 4}, {std::nullopt, 3, 4}, {std::nullopt, 3, 4},
  };
  const uint64_t prepared_before = conn_.statement_cache_stats().prepares;
  int from = 1;
  for (const Step& step : steps) {
    ASSERT_OK(assert_on(step.branch, from++));
    const std::string after = "after " + step.branch.value_or("main");
    EXPECT_EQ(caches_.probe_builds, step.builds_after) << after;
    EXPECT_EQ(conn_.statement_cache_stats().prepares - prepared_before, step.prepares_after)
        << after;
  }
  EXPECT_EQ(caches_.branch_reads, 1u);

  // Released after an archive job; the next assertion builds and prepares again.
  caches_.forget_statements(conn_);
  EXPECT_EQ(conn_.statement_cache_stats().size, 0u);
  ASSERT_OK(assert_on(std::nullopt, from++));
  EXPECT_EQ(caches_.probe_builds, 4u);
  EXPECT_EQ(conn_.statement_cache_stats().prepares - prepared_before, 6u);
  EXPECT_EQ(caches_.branch_reads, 1u);
}

// The first fork moves the trunk from Unforked to Trunk: the fork's turn marks the
// actor's branch rows unchecked, so the next trunk assertion reads the row added and
// builds a probe of the new kind, and the new branch is known at once.
TEST_F(EdgeCaches, AForkChangesTheTrunksKindAndSoItsProbe) {
  ASSERT_OK(assert_on(std::nullopt, 1));
  ASSERT_EQ(caches_.overlap_probe->kind, LineageKind::Unforked);
  ASSERT_OK(handle_fork(caches_, conn_, "b1", "main", testing::stamp(100)));
  next_ = 200;

  ASSERT_OK(assert_on(std::nullopt, 3));
  EXPECT_EQ(caches_.overlap_probe->kind, LineageKind::Trunk);
  EXPECT_EQ(caches_.probe_builds, 2u);
  EXPECT_EQ(caches_.branch_reads, 1u);
  EXPECT_EQ(caches_.branch_appends, 1u);
  ASSERT_OK(assert_on("b1", 4));
  EXPECT_EQ(caches_.overlap_probe->kind, LineageKind::Branch);
}

}  // namespace
}  // namespace korvane
