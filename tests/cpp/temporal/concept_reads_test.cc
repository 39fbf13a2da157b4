// As-of concept reads: the visibility of a logged payload, and the two hydrations on a
// real store across more than one batch of ids, at instants before and after updates.
#include "temporal/concept_reads.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "database.h"
#include "support/test_support.h"
#include "temporal/concept_read_sql.h"
#include "util/clock.h"

namespace korvane::temporal {
namespace {

using testing::at;
using testing::expect_ok;
using testing::month;
using testing::TempDir;

// The arguments are the first parameter number and the count, so (2, 3) numbers 2, 3 and 4. A
// count of 0 gives an empty text.
TEST(ConceptReads, PlaceholderList) {
  EXPECT_EQ(placeholder_list(2, 3), "?2, ?3, ?4");
  EXPECT_EQ(placeholder_list(1, 1), "?1");
  EXPECT_EQ(placeholder_list(1, 0), "");
}

TEST(ConceptReads, PayloadVisibility) {
  const std::string feb = month(2);
  struct Case {
    std::string payload;
    std::optional<std::string> valid;
    bool visible;
  };
  // Only a nonzero integer in `retired` hides a concept: 1 and -2 do, while true, 1.0 and "1" do
  // not. 9223372036854775808 is one past the int64 maximum and does not count either. Without a
  // valid instant the interval is ignored, so a March start passes there but fails when February
  // is asked about.
  const Case cases[] = {
      {R"({"v":3,"title":"t"})", std::nullopt, true},
      {R"({"retired":1})", std::nullopt, false},
      {R"({"retired":-2})", std::nullopt, false},
      {R"({"retired":0})", std::nullopt, true},
      {R"({"retired":true})", std::nullopt, true},
      {R"({"retired":1.0})", std::nullopt, true},
      {R"({"retired":"1"})", std::nullopt, true},
      {R"({"retired":9223372036854775808})", std::nullopt, true},
      {R"({"v":-4,"valid_from":")" + month(3) + R"("})", std::nullopt, true},
      {R"({"valid_from":")" + month(3) + R"("})", feb, false},
      {R"({"valid_from":")" + feb + R"("})", feb, true},  // a start at the instant holds it
      {R"({"valid_from":")" + month(1) + R"(","valid_to":")" + feb + R"("})", feb, false},
      {R"({"valid_from":")" + month(1) + R"(","valid_to":")" + month(3) + R"("})", feb, true},
      {R"({"valid_from":5,"valid_to":null})", feb, true},  // non-strings bound nothing
      {R"({"v":4.5})", feb, true},
      {R"([1,2])", feb, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(expect_ok(concept_payload_visible({7, c.payload}, c.valid)), c.visible) << c.payload;
  }
  // A whole version above 3 is refused, and `got` is capped at 255: 300 and a number too large for
  // 64 bits both report 255. The fraction 4.5 and the negative version in the table above pass.
  // The first pair spells out its types so that the braced ones take the same.
  for (auto [payload, got] : {std::pair{std::string(R"({"v":4})"), 4},
                              {R"({"v":300})", 255},
                              {R"({"v":99999999999999999999})", 255}}) {
    auto refused = concept_payload_visible({7, payload}, std::nullopt);
    ASSERT_FALSE(refused.has_value()) << payload;
    const auto* error = refused.error().as<errors::PayloadVersion>();
    ASSERT_NE(error, nullptr) << refused.error().message();
    EXPECT_EQ(error->got, got);
    EXPECT_EQ(error->max, 3);
  }
  // A payload that does not parse is an error, not a hidden concept, and the error carries the seq
  // handed in with it.
  auto corrupt = concept_payload_visible({7, "{"}, std::nullopt);
  ASSERT_FALSE(corrupt.has_value());
  ASSERT_NE(corrupt.error().as<errors::ReplayCorrupt>(), nullptr);
  EXPECT_EQ(corrupt.error().as<errors::ReplayCorrupt>()->seq, 7);
}

TEST(ConceptReads, HydrationsAcrossBatchesAndInstants) {
  TempDir dir;
  Tuning tuning;
  tuning.snapshot_cadence.mode = SnapshotCadence::Mode::kOff;
  auto clock = std::make_shared<FakeClock>(at("2030-01-01T00:00:00.000000Z"));
  auto db = expect_ok(Database::open_with_clock(dir.file("kb.db"), clock, tuning));

  // 450 ids, so both reads need two statements: c0..c449, valid from January; the
  // even ones end in March. c1 is retired later, c2 retitled later.
  std::vector<std::string> ids;
  for (int i = 0; i < 450; ++i) {
    ConceptUpsert row;
    row.id = "c" + std::to_string(i);
    row.title = "first";
    row.valid_from = month(1);
    if (i % 2 == 0) row.valid_to = month(3);
    ASSERT_OK(db->upsert_concept(row));
    ids.push_back(row.id);
  }
  ids.push_back("c5");                               // a repetition
  ids.push_back("missing");                          // no row anywhere
  const std::string before_updates = clock->peek();  // the next write is stamped later
  clock->advance(Duration::from_millis(1000));
  ConceptUpsert retired{.id = "c1", .title = "first", .valid_from = month(1), .retired = true};
  ASSERT_OK(db->upsert_concept(retired));
  ConceptUpsert retitled{
      .id = "c2", .title = "second", .valid_from = month(1), .valid_to = month(3)};
  ASSERT_OK(db->upsert_concept(retitled));

  ASSERT_OK(db->TEST_with_reader([&](const sql::Connection& conn) -> Status {
    // 452 ids go in. The repeated c5 makes one map entry and "missing" makes none, which leaves
    // 450 before c1 is taken off.
    const ConceptMap all = expect_ok(hydrate_concepts_valid(conn, ids, std::nullopt));
    EXPECT_EQ(all.size(), 449u);  // all but the retired c1
    EXPECT_FALSE(all.contains("c1"));
    EXPECT_EQ(all.at("c2").title, "second");
    EXPECT_EQ(all.at("c449").extra, "{}");

    // The 225 even ids ended in March, which leaves the 225 odd ones less c1.
    const ConceptMap april = expect_ok(hydrate_concepts_valid(conn, ids, month(4)));
    EXPECT_EQ(april.size(), 224u);  // the odd ones but c1
    EXPECT_TRUE(april.contains("c449"));
    EXPECT_FALSE(april.contains("c448"));
    const ConceptMap at_end = expect_ok(hydrate_concepts_valid(conn, ids, month(3)));
    EXPECT_EQ(at_end.size(), 224u);  // an interval ending at the instant excludes it
    // An empty id list selects nothing, rather than lifting the filter on ids.
    EXPECT_TRUE(expect_ok(hydrate_concepts_valid(conn, {}, month(3))).empty());

    // Picks each id's newest log row recorded by the instant. Retired or ended concepts are not
    // dropped here, so a caller must still put each payload through concept_payload_visible.
    const LoggedConceptMap then = expect_ok(hydrate_concepts_recorded(conn, ids, before_updates));
    EXPECT_EQ(then.size(), 450u);
    EXPECT_TRUE(expect_ok(concept_payload_visible(then.at("c1"), month(2))));
    EXPECT_NE(then.at("c2").payload.find("\"first\""), std::string::npos);

    // The updates were logged as new rows beside the old ones, so the later instant finds c2 under
    // a higher seq_id.
    const LoggedConceptMap now = expect_ok(hydrate_concepts_recorded(conn, ids, clock->peek()));
    EXPECT_FALSE(expect_ok(concept_payload_visible(now.at("c1"), month(2))));  // present, hidden
    EXPECT_NE(now.at("c2").payload.find("\"second\""), std::string::npos);
    EXPECT_GT(now.at("c2").seq_id, then.at("c2").seq_id);
    // The retitling kept the March end, so c2 is hidden at that instant without being retired.
    EXPECT_FALSE(expect_ok(concept_payload_visible(now.at("c2"), month(3))));

    // Recorded time decides here, not validity: the clock started in 2030, so nothing was logged
    // by 2020.
    EXPECT_TRUE(
        expect_ok(hydrate_concepts_recorded(conn, ids, "2020-01-01T00:00:00.000000Z")).empty());
    return {};
  }));
  // Closes the store before `dir`, declared first and so destroyed last, removes its files.
  ASSERT_TRUE(Database::close(std::move(db)).has_value());
}

}  // namespace
}  // namespace korvane::temporal
