// The chunk jobs of the bulk loads on a real actor: one transaction and one stamp per
// chunk, the hold the reply carries, and a failed chunk leaving nothing of itself.
#include "ledger/bulk_chunks.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/actor_harness.h"
#include "support/test_support.h"
#include "writer/metrics.h"

namespace korvane {
namespace {

using testing::ActorHarness;
using testing::count_rows;
using testing::harness_stamp;

constexpr const char* kJan = "2024-01-01T00:00:00.000000Z";

// The optional branch stays unset unless a case passes one, as the unknown-branch case below does.
ConceptUpsert concept_row(std::string id, std::optional<std::string> branch = std::nullopt) {
  ConceptUpsert upsert;
  upsert.id = std::move(id);
  upsert.title = "title";
  upsert.valid_from = kJan;
  upsert.branch = std::move(branch);
  return upsert;
}

// valid_to keeps its default. Rows built here share edge type and start, so they are told apart by
// their endpoints.
EdgeAssertion edge_row(std::string source, std::string target) {
  EdgeAssertion edge;
  edge.source_id = std::move(source);
  edge.target_id = std::move(target);
  edge.edge_type = "knows";
  edge.valid_from = kJan;
  return edge;
}

int64_t count(const ActorHarness& harness, const std::string& query) {
  return count_rows(harness.ledger(), query);
}

// The distinct stamps of the rows that `query` stamps, in order.
std::vector<std::string> stamps(const ActorHarness& harness, const std::string& query) {
  // Reads column 0 of each row until step reports no more; one test also uses it to read a plain
  // value column.
  std::vector<std::string> out;
  auto stmt = testing::expect_ok(harness.ledger().prepare(query));
  while (testing::expect_ok(stmt.step()))
    out.push_back(stmt.column_string(0));
  return out;
}

// Sends concept, edge and annotation chunks in turn to one ledger, and checks the reply, the
// stored stamps and the metrics against each other.
TEST(BulkChunks, EachChunkIsOneStampAndCarriesTheMeasuredHold) {
  testing::TempDir dir;
  ActorHarness harness(dir.file("ledger.db"));
  // These three serve as edge endpoints and annotated concepts. None matches LIKE 'c_' below,
  // because the underscore needs one character after the c.
  harness.seed_concepts({"a", "b", "c"});

  // Two concept chunks: each takes its own stamp for all its rows.
  uint64_t held_micros = 0;
  // The chunks differ in size, 3 and 2, so that their stamp groups can be recognised by row count.
  for (const std::vector<std::string>& ids :
       std::vector<std::vector<std::string>>{{"c1", "c2", "c3"}, {"c4", "c5"}}) {
    std::vector<ConceptUpsert> rows;
    for (const std::string& id : ids)
      rows.push_back(concept_row(id));
    auto reply = harness.ask(commands::WriteConceptsChunk{std::move(rows)});
    ASSERT_OK(reply);
    EXPECT_EQ(reply->rows, ids.size());
    EXPECT_GT(reply->held, Duration{});
    // The nanoseconds are cut to whole microseconds for each chunk before adding. Two holds of 1.6
    // µs give 1 + 1 = 2, whereas cutting the sum would give 3, and the comparison with the metrics
    // total is exact.
    held_micros += reply->held.secs * 1'000'000 + reply->held.nanos / 1000;
  }
  // Two groups prove one stamp per chunk. A stamp shared by both chunks would form one group of 5
  // and a stamp per row would form groups of 1; HAVING drops either.
  EXPECT_EQ(stamps(harness,
                   "SELECT recorded_at FROM concepts WHERE id LIKE 'c_' GROUP BY recorded_at "
                   "HAVING COUNT(*) IN (2, 3) ORDER BY MIN(rowid)")
                .size(),
            2u);
  // The reply's hold is the one the metrics recorded for the turn.
  const auto& kind = harness.metrics().kinds[static_cast<size_t>(CommandKind::WriteConceptsChunk)];
  // Counted under this command's own kind, so the two chunks are the two turns.
  EXPECT_EQ(kind.turns.load(), 2u);
  EXPECT_EQ(kind.total_micros.load(), held_micros);

  auto edges = harness.ask(commands::BulkImportChunk{{edge_row("a", "b"), edge_row("b", "c")}});
  ASSERT_OK(edges);
  EXPECT_EQ(edges->rows, 2u);
  EXPECT_EQ(stamps(harness, "SELECT DISTINCT recorded_at FROM links").size(), 1u);

  // A pair written twice keeps the later value; every row carries the chunk's stamp.
  auto notes = harness.ask(
      commands::WriteAnalyticsChunk{{{"a", "rank", "1"}, {"b", "rank", "2"}, {"a", "rank", "3"}}});
  ASSERT_OK(notes);
  // The reply counts the rows sent, 3, while the table holds 2, because the repeated pair ("a",
  // "rank") ends up as one row.
  EXPECT_EQ(notes->rows, 3u);
  EXPECT_EQ(count(harness, "SELECT COUNT(*) FROM analytics_annotations"), 2);
  EXPECT_EQ(stamps(harness, "SELECT value FROM analytics_annotations WHERE concept_id = 'a'"),
            std::vector<std::string>{"3"});
  EXPECT_EQ(stamps(harness, "SELECT DISTINCT computed_at FROM analytics_annotations").size(), 1u);
  // Annotations are written without adding rows to transaction_log.
  EXPECT_EQ(
      count(harness,
            "SELECT COUNT(*) FROM transaction_log WHERE table_name = 'analytics_annotations'"),
      0);
}

// Every multi-row case starts with a row that would be accepted alone, so a chunk that kept its
// earlier rows would show up in the final counts.
TEST(BulkChunks, AFailedChunkLeavesNothingOfItself) {
  testing::TempDir dir;
  ActorHarness harness(dir.file("ledger.db"));
  harness.seed_concepts({"a", "b"});
  // The fork must exist before "theirs" is seeded on it. That concept then belongs to side, and
  // restating it without a branch crosses lineages.
  ASSERT_OK(harness.fork("side"));
  harness.seed_concepts({"theirs"}, "side");
  // Taken after the seeding, so it already includes a, b and theirs.
  const int64_t concepts_before = count(harness, "SELECT COUNT(*) FROM concepts");

  // The commands have different types but the same reply type, so each case wraps its own in a
  // function that runs when the loop calls it.
  struct Case {
    const char* name;
    std::function<Result<ChunkOutcome>()> send;
    ErrorKind error;
  };
  const std::vector<Case> cases = {
      {"a concept of another lineage",
       [&] {
         return harness.ask(
             commands::WriteConceptsChunk{{concept_row("mine"), concept_row("theirs")}});
       },
       ErrorKind::CrossLineage},
      {"an unknown branch, refused before the transaction",
       [&] {
         return harness.ask(
             commands::WriteConceptsChunk{{concept_row("mine"), concept_row("x", "nowhere")}});
       },
       ErrorKind::UnknownBranch},
      {"an annotation of a missing concept",
       [&] {
         return harness.ask(
             commands::WriteAnalyticsChunk{{{"a", "rank", "1"}, {"missing", "rank", "2"}}});
       },
       ErrorKind::NotFound},
      {"an edge to a missing concept",
       [&] {
         return harness.ask(commands::BulkImportChunk{{edge_row("a", "b"), edge_row("a", "zz")}});
       },
       ErrorKind::NotFound},
  };
  // The cases share one ledger and run in order; the counts after the loop cover them together.
  for (const Case& c : cases) {
    auto reply = c.send();
    ASSERT_FALSE(reply.has_value()) << c.name;
    EXPECT_EQ(reply.error().kind(), c.error) << c.name << ": " << reply.error().message();
  }
  // Sent alone, the bad row must produce a message that names the missing concept id.
  auto missing = harness.ask(commands::WriteAnalyticsChunk{{{"missing", "rank", "2"}}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), DbError(errors::NotFound{"missing"}).message());
  EXPECT_EQ(count(harness, "SELECT COUNT(*) FROM concepts"), concepts_before);
  // Nothing in this test writes a link or an annotation successfully, so these two counts are
  // compared with zero instead of a baseline.
  EXPECT_EQ(count(harness, "SELECT COUNT(*) FROM links"), 0);
  EXPECT_EQ(count(harness, "SELECT COUNT(*) FROM analytics_annotations"), 0);
}

}  // namespace
}  // namespace korvane
