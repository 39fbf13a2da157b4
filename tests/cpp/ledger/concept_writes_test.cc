// Concept upserts through the write actor: branch refusal, the in-place rewrite and
// its column rules, and the schema's refusals mapped to their errors.
#include "ledger/concept_writes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sql/statement.h"
#include "support/actor_harness.h"
#include "support/ledger_rows.h"
#include "support/test_support.h"

namespace korvane {
namespace {

using testing::ActorHarness;
using testing::harness_stamp;

// One row of concepts as read back. The fields stand in the order of the SELECT in read_concept,
// which fills them by position. embedding_model is optional because the column can be NULL.
struct StoredConcept {
  int64_t rowid_pk = 0;
  std::string title;
  std::optional<std::string> embedding_model;
  std::string recorded_at;
  int64_t retired = 0;
  std::string branch_id;
  std::string extra;
};

// Returns nullopt when no row has the id; a failed prepare, bind or step goes through expect_ok
// instead.
std::optional<StoredConcept> read_concept(const sql::Connection& conn, const std::string& id) {
  auto stmt = testing::expect_ok(conn.prepare(
      "SELECT rowid_pk, title, embedding_model, recorded_at, retired, branch_id, extra "
      "FROM concepts WHERE id = ?1"));
  testing::expect_ok(stmt.bind_text(1, id));
  if (!testing::expect_ok(stmt.step())) return std::nullopt;
  // Each index must match both the SELECT list and the field order. Swapping two text columns
  // would still compile and silently mix up their values.
  return StoredConcept{stmt.column_int64(0),  stmt.column_string(1), stmt.column_optional_string(2),
                       stmt.column_string(3), stmt.column_int64(4),  stmt.column_string(5),
                       stmt.column_string(6)};
}

// Fills in the id, title and start alone. An unset branch means main, and an unset extra leaves
// the stored one untouched.
ConceptUpsert concept_named(std::string id) {
  ConceptUpsert upsert;
  upsert.id = std::move(id);
  upsert.title = "title";
  upsert.valid_from = "2024-01-01T00:00:00.000000Z";
  return upsert;
}

// Successive upserts of one id rewrite its one row in place, each with its own stamp:
// extra is replaced only when given, embedding_model always follows the upsert.
TEST(ConceptUpsert, LaterUpsertsRewriteTheRowInPlace) {
  testing::TempDir dir;
  ActorHarness harness(dir.file("ledger.db"));
  struct Step {
    const char* name;
    std::optional<std::string> extra;
    std::optional<std::string> model;
    bool retired;
    std::string expected_extra;
    std::optional<std::string> expected_model;
  };
  // The first insert without extra stores "{}". The last step passes neither extra nor model: the
  // JSON from step three stays, but the model goes from "m2" to NULL.
  const std::vector<Step> steps = {
      {"first, without extra", std::nullopt, "m1", false, "{}", "m1"},
      {"without extra keeps it", std::nullopt, "m1", false, "{}", "m1"},
      {"with extra replaces it", R"({"a":1})", "m2", true, R"({"a":1})", "m2"},
      {"without extra again keeps it", std::nullopt, std::nullopt, false, R"({"a":1})",
       std::nullopt},
  };
  // Empty on the first pass, so the row id comparison starts with the second upsert.
  std::optional<int64_t> rowid;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    ConceptUpsert upsert = concept_named("c1");
    // The step name doubles as the title, which makes each rewrite visible. The phrase "again
    // keeps" occurs in the last title only, and the full-text query at the end relies on that.
    upsert.title = step.name;
    upsert.extra = step.extra;
    upsert.embedding_model = step.model;
    upsert.retired = step.retired;
    ASSERT_OK(harness.upsert(upsert));
    auto stored = read_concept(harness.ledger(), "c1");
    ASSERT_TRUE(stored) << step.name;
    EXPECT_EQ(stored->title, step.name);
    EXPECT_EQ(stored->extra, step.expected_extra) << step.name;
    EXPECT_EQ(stored->embedding_model, step.expected_model) << step.name;
    // The flag is stored as 0 or 1. It goes up in step three and back down in step four, so it
    // follows the upsert in both directions.
    EXPECT_EQ(stored->retired, step.retired ? 1 : 0) << step.name;
    EXPECT_EQ(stored->branch_id, "main") << step.name;
    // Nothing before the loop takes a stamp, so the upsert at index i gets stamp i.
    EXPECT_EQ(stored->recorded_at, harness_stamp(static_cast<int64_t>(i))) << step.name;
    // The same row every time: an update, never a delete and re-insert.
    if (rowid) {
      EXPECT_EQ(stored->rowid_pk, *rowid) << step.name;
    }
    rowid = stored->rowid_pk;
  }
  // Four upserts leave four log rows, and the next check finds three of them marked 'U': the first
  // upsert inserted, the others updated.
  EXPECT_EQ(testing::count_rows(harness.ledger(),
                                "SELECT COUNT(*) FROM transaction_log WHERE entity_id = 'c1'"),
            4);
  EXPECT_EQ(testing::count_rows(harness.ledger(),
                                "SELECT COUNT(*) FROM transaction_log WHERE entity_id = 'c1' "
                                "AND operation = 'U'"),
            3);
  // The full-text index follows the rewrite.
  EXPECT_EQ(testing::count_rows(harness.ledger(),
                                "SELECT COUNT(*) FROM concepts_fts WHERE "
                                "concepts_fts MATCH '\"again keeps\"'"),
            1);
}

// The branch is refused after the turn has taken its stamp, so the clock moves although the ledger
// does not.
TEST(ConceptUpsert, UnknownBranchWritesNothingButTakesAStamp) {
  testing::TempDir dir;
  ActorHarness harness(dir.file("ledger.db"));
  ConceptUpsert upsert = concept_named("c1");
  upsert.branch = "Main";  // names compare byte for byte
  auto refused = harness.upsert(upsert);
  ASSERT_FALSE(refused.has_value());
  // as<> gives null for an error of another type, so the pointer is asserted before its fields are
  // read.
  const auto* unknown = refused.error().as<errors::UnknownBranch>();
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(unknown->branch, "Main");
  EXPECT_EQ(testing::count_rows(harness.ledger(), "SELECT COUNT(*) FROM concepts"), 0);
  // The refused upsert used stamp 0, which leaves stamp 1 as the next one.
  EXPECT_EQ(harness.clock().peek(), harness_stamp(1));
}

// A concept written with an explicit branch is stored under that branch, and restating it there is
// allowed.
TEST(ConceptUpsert, AForkedBranchHoldsItsOwnConcepts) {
  testing::TempDir dir;
  ActorHarness harness(dir.file("ledger.db"));
  ASSERT_OK(harness.fork("b"));  // stamp 0
  ConceptUpsert upsert = concept_named("on-b");
  upsert.branch = "b";
  ASSERT_OK(harness.upsert(upsert));
  ASSERT_OK(harness.upsert(upsert));  // restated on its own lineage: an update
  auto stored = read_concept(harness.ledger(), "on-b");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->branch_id, "b");
  // The fork took stamp 0, the insert 1 and the restatement 2, so the row carries the stamp of its
  // last write.
  EXPECT_EQ(stored->recorded_at, harness_stamp(2));
}

// A concept id belongs to the branch that holds it: an upsert from another branch is refused and
// does not make a second copy.
TEST(ConceptUpsert, RestatingOnAnotherLineageIsCrossLineage) {
  testing::TempDir dir;
  ActorHarness harness(dir.file("ledger.db"));
  ASSERT_OK(harness.fork("b"));
  // Seeded without a branch, so main holds it.
  harness.seed_concepts({"shared"});
  const auto before = read_concept(harness.ledger(), "shared");

  ConceptUpsert upsert = concept_named("shared");
  upsert.branch = "b";
  // The title differs from the stored one, so a write that slipped through would be seen in the
  // comparison below.
  upsert.title = "changed";
  auto refused = harness.upsert(upsert);
  ASSERT_FALSE(refused.has_value());
  const auto* cross = refused.error().as<errors::CrossLineage>();
  ASSERT_NE(cross, nullptr) << refused.error().message();
  // The error names the concept, the branch that holds it and the branch that tried to write it.
  EXPECT_EQ(cross->id, "shared");
  EXPECT_EQ(cross->held_by, "main");
  EXPECT_EQ(cross->attempted, "b");
  const auto after = read_concept(harness.ledger(), "shared");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->title, before->title);
  // An unchanged stamp shows that the refusal did not even touch the row.
  EXPECT_EQ(after->recorded_at, before->recorded_at);
}

}  // namespace
}  // namespace korvane
