// Classification of trigger refusals and the enrichment of failed writes, against the
// real schema: each refusal comes back as the variant the caller should see.
#include "ledger/write_error.h"

#include <gtest/gtest.h>

#include "sql/connection.h"
#include "sql/engine_error.h"
#include "support/test_support.h"

namespace korvane {
namespace {

using korvane::testing::TempDir;

// Equal to the recorded_at that SetUp writes as a literal for both concepts; the regression test
// compares the stored value with this constant, so the two must change together.
constexpr std::string_view kT1 = "2024-01-01T00:00:00.000000Z";
// Later than kT1. link_insert stamps every link with it as recorded_at, and the single-open test
// also uses it as a second valid_from.
constexpr std::string_view kT2 = "2024-02-01T00:00:00.000000Z";

EngineError statement_error(int code, std::string message) {
  return {EngineError::Origin::kStatement, code, std::move(message)};
}

// The error of a statement that must fail, as the engine reported it.
DbError failure_of(const sql::Connection& conn, std::string_view statement) {
  auto result = conn.execute(statement);
  EXPECT_FALSE(result.has_value()) << statement;
  // After an unexpected success there is no error to move out, so a default Engine error stands
  // in; the expectation above has already failed the test.
  if (result) return errors::Engine{};
  // Refusals must come from the engine itself: an error of another kind would pass through
  // enrichment unmapped and say nothing about it.
  EXPECT_NE(sql::engine_error_of(result.error()), nullptr) << result.error().message();
  return std::move(result.error());
}

int code_of(const DbError& error) {
  const EngineError* engine = sql::engine_error_of(error);
  // -1 stands for "no engine error inside", so a comparison with a constraint code fails cleanly
  // instead of dereferencing null.
  return engine ? engine->code : -1;
}

TEST(WriteError, ClassifierTakesTheFirstTextInTableOrderAndOnlyTriggerCodes) {
  const std::string open = "korvane: edge already has an open interval; retire it first";
  const std::string blob = "korvane: a blob is its content address; only put_at may change";
  struct Case {
    EngineError error;
    TriggerRaise expected;
  };
  // 1811 is SQLite's extended code for a trigger's RAISE, 787 the one for a foreign key. In the
  // second case the blob text comes first in the message, yet the open-interval text wins, so
  // position in the message does not decide. The last case has origin kOther and code 0 and is
  // still recognised by its text, even behind a prefix.
  const Case cases[] = {
      {statement_error(1811, open), TriggerRaise::EdgeAlreadyOpen},
      {statement_error(1811, blob + " / " + open), TriggerRaise::EdgeAlreadyOpen},
      {statement_error(1811, "korvane: branch records are append-only"),
       TriggerRaise::BranchRecordsAppendOnly},
      {statement_error(1811, "something else"), TriggerRaise::None},
      {statement_error(787, open), TriggerRaise::None},  // not a trigger's RAISE
      {{EngineError::Origin::kOther, 0, "wrapped: " + blob}, TriggerRaise::BlobImmutable},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_trigger_raise(c.error), c.expected) << c.error.message;
  }
}

class WriteErrorOnLedger : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = korvane::testing::open_ledger(dir_.file("kb.db"));
    // Neither concept names a branch, so both land on 'main', which the cross-lineage test relies
    // on; 'alt' is a child of 'main'. A failed ASSERT here keeps the test body from running.
    ASSERT_OK(conn_.execute_script(
        "INSERT INTO concepts (id, title, valid_from, recorded_at) VALUES "
        "('a', 'A', '2024-01-01T00:00:00.000000Z', '2024-01-01T00:00:00.000000Z'),"
        "('b', 'B', '2024-01-01T00:00:00.000000Z', '2024-01-01T00:00:00.000000Z');"
        "INSERT INTO branches VALUES ('alt', 'main', '2024-01-15T00:00:00.000000Z', "
        "'2024-01-15T00:00:00.000000Z');"));
  }
  // Declared before conn_, so it is destroyed after it: the connection is gone before the
  // directory that holds its file.
  TempDir dir_;
  sql::Connection conn_;
};

// The values are spliced in unescaped, so they must hold no single quote. The edge type is fixed
// to 'T', which the edge contexts below repeat, and valid_to is not set, so the interval stays
// open.
std::string link_insert(std::string_view source, std::string_view target,
                        std::string_view branch = "main", std::string_view from = kT1) {
  return "INSERT INTO links (source_id, target_id, edge_type, valid_from, recorded_at, "
         "branch_id) VALUES ('" +
         std::string(source) + "', '" + std::string(target) + "', 'T', '" + std::string(from) +
         "', '" + std::string(kT2) + "', '" + std::string(branch) + "')";
}

TEST_F(WriteErrorOnLedger, MissingEndpointsNameTheRightConcept) {
  struct Case {
    const char* name;
    std::string source, target, branch;
    std::string expected_id;
  };
  // The source is looked at first: with both ends missing, ghost1 is named and not ghost2. With
  // only the branch missing both ends exist, and the result is still NotFound, carrying the source
  // id "a".
  const Case cases[] = {
      {"target missing", "a", "ghost", "main", "ghost"},
      {"source missing", "ghost", "b", "main", "ghost"},
      {"both missing", "ghost1", "ghost2", "main", "ghost1"},
      {"branch missing", "a", "b", "nowhere", "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DbError error = failure_of(conn_, link_insert(c.source, c.target, c.branch));
    // SQLite's foreign key failure does not say which reference was broken, so the missing end has
    // to be found through the context and the connection.
    EXPECT_EQ(code_of(error), kSqliteConstraintForeignKey);
    DbError mapped = enrich_write_error(EdgeWriteContext{c.source, c.target, "T"}, error, conn_);
    // Fatal on purpose: as<>() gives null for another kind, and the next line dereferences it.
    ASSERT_EQ(mapped.kind(), ErrorKind::NotFound) << mapped.message();
    EXPECT_EQ(mapped.as<errors::NotFound>()->id, c.expected_id);
  }
}

TEST_F(WriteErrorOnLedger, SecondOpenIntervalIsASingleOpenViolation) {
  ASSERT_OK(conn_.execute(link_insert("a", "b")));
  // Same ends, type and branch but a later valid_from: a second interval while the first is still
  // open, not a repeat of the same row.
  DbError error = failure_of(conn_, link_insert("a", "b", "main", kT2));
  DbError mapped = enrich_write_error(EdgeWriteContext{"a", "b", "T"}, error, conn_);
  ASSERT_EQ(mapped.kind(), ErrorKind::SingleOpenViolation);
  EXPECT_EQ(mapped.as<errors::SingleOpenViolation>()->target_id, "b");
  // The same raise with a concept context is not mapped.
  DbError wrong = enrich_write_error(ConceptWriteContext{"a", kT2, "main"}, error, conn_);
  ASSERT_EQ(wrong.kind(), ErrorKind::Engine);
  // The original trigger code survives, so the caller still sees what the engine reported.
  EXPECT_EQ(wrong.as<errors::Engine>()->error.code, kSqliteConstraintTrigger);
}

TEST_F(WriteErrorOnLedger, ConceptRefusalsProbeForTheStoredFacts) {
  DbError regression = failure_of(conn_,
                                  "UPDATE concepts SET title = 'x', recorded_at = "
                                  "'2023-01-01T00:00:00.000000Z' WHERE id = 'a'");
  // `got` repeats the recorded_at given in the context, while `had` is looked up by the context's
  // id: the refused UPDATE left row 'a' at kT1.
  DbError mapped = enrich_write_error(
      ConceptWriteContext{"a", "2023-01-01T00:00:00.000000Z", "main"}, regression, conn_);
  ASSERT_EQ(mapped.kind(), ErrorKind::RecordedAtRegression);
  EXPECT_EQ(mapped.as<errors::RecordedAtRegression>()->got, "2023-01-01T00:00:00.000000Z");
  EXPECT_EQ(mapped.as<errors::RecordedAtRegression>()->had, kT1);
  // The same error with an id that has no row: the kind still follows from the trigger's text, and
  // only the stored value comes back empty.
  DbError vanished =
      enrich_write_error(ConceptWriteContext{"gone", kT2, "main"}, regression, conn_);
  EXPECT_EQ(vanished.as<errors::RecordedAtRegression>()->had, "");

  DbError cross =
      failure_of(conn_,
                 "INSERT INTO concepts (id, title, valid_from, recorded_at, branch_id) VALUES "
                 "('a', 'A', '2024-01-01T00:00:00.000000Z', '2024-03-01T00:00:00.000000Z', 'alt')");
  // `attempted` is the context's branch; `held_by` comes from the stored row of 'a', which SetUp
  // put on 'main'.
  DbError lineage = enrich_write_error(ConceptWriteContext{"a", kT2, "alt"}, cross, conn_);
  ASSERT_EQ(lineage.kind(), ErrorKind::CrossLineage);
  const auto* fields = lineage.as<errors::CrossLineage>();
  EXPECT_EQ(fields->id, "a");
  EXPECT_EQ(fields->held_by, "main");
  EXPECT_EQ(fields->attempted, "alt");
  DbError unknown = enrich_write_error(ConceptWriteContext{"gone", kT2, "alt"}, cross, conn_);
  // With no row to tell the holder, "?" takes its place and the refusal keeps its kind.
  EXPECT_EQ(unknown.as<errors::CrossLineage>()->held_by, "?");
}

TEST_F(WriteErrorOnLedger, DeletesAndAnnotations) {
  DbError deletion = failure_of(conn_, "DELETE FROM concepts WHERE id = 'a'");
  // The table name in the result is the one this context carries.
  DbError guarded = enrich_write_error(DeleteWriteContext{"concepts"}, deletion, conn_);
  ASSERT_EQ(guarded.kind(), ErrorKind::ArchiveViolation);
  EXPECT_EQ(guarded.as<errors::ArchiveViolation>()->table, "concepts");

  DbError annotation = failure_of(conn_,
                                  "INSERT INTO analytics_annotations VALUES ('ghost', 'rank', '1', "
                                  "'2024-01-01T00:00:00.000000Z')");
  // The annotation refers to a concept that does not exist; the id reported is the context's.
  DbError missing = enrich_write_error(AnnotationWriteContext{"ghost"}, annotation, conn_);
  ASSERT_EQ(missing.kind(), ErrorKind::NotFound);
  EXPECT_EQ(missing.as<errors::NotFound>()->id, "ghost");

  // Recognised but never mapped: reaches the caller as Engine with the trigger text.
  DbError frozen = failure_of(conn_, "UPDATE branches SET created_at = created_at");
  DbError engine = enrich_write_error(DeleteWriteContext{"branches"}, frozen, conn_);
  ASSERT_EQ(engine.kind(), ErrorKind::Engine);
  EXPECT_NE(engine.as<errors::Engine>()->error.message.find("append-only"), std::string::npos);
}

// Errors of other kinds (a refusal of ours, a writer that is gone) are not the engine's
// to classify: they come back exactly as they went in, whatever the context.
TEST_F(WriteErrorOnLedger, OtherKindsPassThroughUnchanged) {
  const DbError cases[] = {
      errors::NotFound{"ghost"},
      errors::UnknownBranch{"nowhere"},
      errors::WriterStopped{"gone"},
  };
  for (const DbError& error : cases) {
    // The edge context names the missing 'ghost' on purpose: with a foreign key failure it would
    // yield NotFound, so an UnknownBranch or WriterStopped that came back as NotFound would show
    // here.
    for (const WriteContext& context : {WriteContext{EdgeWriteContext{"a", "ghost", "T"}},
                                        WriteContext{ConceptWriteContext{"a", kT2, "main"}}}) {
      DbError mapped = enrich_write_error(context, error, conn_);
      EXPECT_EQ(mapped.kind(), error.kind()) << error.message();
      // The kind alone would not reveal an error rebuilt with other fields, so the text is
      // compared too.
      EXPECT_EQ(mapped.message(), error.message());
    }
  }
}

}  // namespace
}  // namespace korvane
