// Keyword search over a real store against the engine's own ordered join (the ranked
// statement): a long tie behind a few better matches, settled by the id index or by
// looking its members up, with retired and out-of-interval members, at several depths;
// and the look-up lists cut into slices (at a few rows through the tests' seam, so a
// small store crosses the cut), each row's rank following it across them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database.h"
#include "search/keyword_sql.h"
#include "search/searches.h"
#include "sql/connection.h"
#include "sql/statement.h"
#include "support/test_support.h"
#include "util/enum_index.h"

namespace korvane::search {
namespace {

using testing::expect_ok;
using testing::TempDir;

constexpr std::string_view kJan = "2024-01-01T00:00:00.000000Z";
constexpr std::string_view kFeb = "2024-02-01T00:00:00.000000Z";
constexpr std::string_view kMar = "2024-03-01T00:00:00.000000Z";

// The ranked statement's answer: every live match ordered by rank, then id.
Result<std::vector<RankedConcept>> ordered_join(const sql::Connection& conn,
                                                std::string_view expression, uint64_t top_k,
                                                std::optional<std::string_view> at) {
  auto lease = conn.cached(keyword_search_sql(at.has_value(), false));
  if (!lease) return fail(std::move(lease.error()));
  sql::Statement& stmt = **lease;
  if (auto b = stmt.bind_text(index_of(KeywordSearchParam::query), expression); !b) {
    return fail(std::move(b.error()));
  }
  if (auto b = stmt.bind_int64(index_of(KeywordSearchParam::limit), static_cast<int64_t>(top_k));
      !b) {
    return fail(std::move(b.error()));
  }
  if (at) {
    if (auto b = stmt.bind_text(index_of(KeywordSearchParam::as_of_valid), *at); !b) {
      return fail(std::move(b.error()));
    }
  }
  std::vector<RankedConcept> rows;
  for (;;) {
    auto has_row = stmt.step();
    if (!has_row) return fail(std::move(has_row.error()));
    if (!*has_row) break;
    rows.push_back({stmt.column_string(index_of(KeywordSearchColumn::concept_id)),
                    stmt.column_double(index_of(KeywordSearchColumn::rank))});
  }
  return rows;
}

TEST(KeywordSearch, EqualsTheEnginesOrderedJoin) {
  TempDir dir;
  Tuning tuning;
  tuning.snapshot_cadence.mode = SnapshotCadence::Mode::kOff;
  std::unique_ptr<Database> db = expect_ok(Database::open_tuned(dir.file("k.db"), tuning));
  std::vector<ConceptUpsert> concepts;
  for (int i = 0; i < 1200; ++i) {
    concepts.push_back(ConceptUpsert{.id = "m" + std::to_string(10000 + i),
                                     .title = "filler",
                                     .content = "pad",
                                     .valid_from = std::string(kJan)});
  }
  // 300 tied matches whose ids sort after every filler and apart from insertion order,
  // a third retired, a few valid only in February; five better matches before them.
  for (int i = 0; i < 300; ++i) {
    const std::string id = "z" + std::to_string(1000 + i * 7 % 300);
    ConceptUpsert row{.id = id,
                      .title = id,
                      .content = "tied words here",
                      .valid_from = std::string(kJan),
                      .retired = i % 3 == 0};
    if (i % 11 == 4) {
      row.valid_from = std::string(kFeb);
      row.valid_to = std::string(kMar);
    }
    concepts.push_back(std::move(row));
  }
  for (int i = 0; i < 5; ++i) {
    const std::string id = "b" + std::to_string(i);
    concepts.push_back(ConceptUpsert{
        .id = id, .title = id, .content = "tied tied here", .valid_from = std::string(kJan)});
  }
  ASSERT_TRUE(db->write_concepts(std::move(concepts), {}));

  const std::optional<std::string_view> instants[] = {std::nullopt, "2024-01-15T00:00:00.000000Z",
                                                      kFeb};
  for (const uint64_t top_k : {1u, 3u, 10u, 50u, 250u}) {
    for (const auto& at : instants) {
      const std::string name =
          "top_k " + std::to_string(top_k) + " at " + std::string(at.value_or("none"));
      const Status ran = db->TEST_with_reader([&](const sql::Connection& conn) -> Status {
        const KeywordQuery query{"\"tied\"", top_k, at, std::nullopt};
        auto got = keyword_search(conn, query);
        if (!got) return fail(std::move(got.error()));
        auto want = ordered_join(conn, "\"tied\"", top_k, at);
        if (!want) return fail(std::move(want.error()));
        EXPECT_EQ(*got, *want) << name;
        EXPECT_FALSE(want->empty()) << name;
        auto sliced = TEST_keyword_search_sliced(conn, query, 7);
        if (!sliced) return fail(std::move(sliced.error()));
        EXPECT_EQ(*sliced, *want) << name << " in slices of 7";
        return {};
      });
      EXPECT_TRUE(ran) << name << ": " << ran.error().message();
    }
  }
  ASSERT_OK(Database::close(std::move(db)));
}

// A deep search looks its kept matches up in one list, handed to the engine in slices:
// 44 ranks of 10 concepts each (every tie too short for a scan), ids sorting apart from
// insertion order, some retired, cut at sizes that fall inside ties and between them.
TEST(KeywordSearch, LookUpsCutIntoSlicesAnswerAsOneList) {
  TempDir dir;
  Tuning tuning;
  tuning.snapshot_cadence.mode = SnapshotCadence::Mode::kOff;
  std::unique_ptr<Database> db = expect_ok(Database::open_tuned(dir.file("k.db"), tuning));
  constexpr int kRanks = 44;
  constexpr int kConcepts = 10 * kRanks;
  std::vector<ConceptUpsert> concepts;
  uint64_t live = 0;
  for (int i = 0; i < kConcepts; ++i) {
    const std::string id = "k" + std::to_string(1000 + i * 37 % kConcepts);
    live += i % 7 == 3 ? 0 : 1;
    const int hits = 1 + i % kRanks;
    std::string content;
    for (int w = 0; w < kRanks; ++w)
      content += w < hits ? "kappa " : "pad ";
    concepts.push_back(ConceptUpsert{.id = id,
                                     .title = id,
                                     .content = content,
                                     .valid_from = std::string(kJan),
                                     .retired = i % 7 == 3});
  }
  ASSERT_TRUE(db->write_concepts(std::move(concepts), {}));

  for (const uint64_t top_k : {10u, 300u, 500u}) {
    for (const size_t slice :
         {size_t{1}, size_t{7}, size_t{10}, size_t{64}, kKeywordMostPerLookup}) {
      const std::string name =
          "top_k " + std::to_string(top_k) + ", slices of " + std::to_string(slice);
      const Status ran = db->TEST_with_reader([&](const sql::Connection& conn) -> Status {
        auto got = TEST_keyword_search_sliced(
            conn, KeywordQuery{"\"kappa\"", top_k, std::nullopt, std::nullopt}, slice);
        if (!got) return fail(std::move(got.error()));
        auto want = ordered_join(conn, "\"kappa\"", top_k, std::nullopt);
        if (!want) return fail(std::move(want.error()));
        EXPECT_EQ(*got, *want) << name;
        EXPECT_EQ(want->size(), std::min(top_k, live)) << name;
        return {};
      });
      EXPECT_TRUE(ran) << name << ": " << ran.error().message();
    }
  }
  ASSERT_OK(Database::close(std::move(db)));
}

}  // namespace
}  // namespace korvane::search
