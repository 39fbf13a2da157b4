// Acceptance rules for ids, edge types, branch names, extra documents, index paths and
// the normalisation of incoming records.
#include "store/validation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "schema/runtime_ddl.h"
#include "vector/embedding_blob.h"

namespace korvane {
namespace {

// Only an empty id and one holding '|' are refused here. A lone space and an embedded NUL both
// pass, so the rule is no check for printable text.
TEST(Validation, Identifiers) {
  EXPECT_TRUE(validate_id(" ").has_value());
  // The explicit length 3 keeps the NUL and the 'b'. Built from the bare literal, the string would
  // stop at the NUL and test only "a".
  EXPECT_TRUE(validate_id(std::string("a\0b", 3)).has_value());

  auto empty = validate_id("");
  ASSERT_FALSE(empty.has_value());
  // as<>() gives a pointer into the error held by the result, null when the error is of another
  // type. The result must therefore outlive e.
  const auto* e = empty.error().as<errors::InvalidId>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->id, "");
  EXPECT_EQ(e->reason, "identifier is empty");

  auto barred = validate_id("a|b");
  ASSERT_FALSE(barred.has_value());
  // From here e points into the error of barred and no longer into that of empty.
  e = barred.error().as<errors::InvalidId>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->id, "a|b");
  EXPECT_EQ(e->reason,
            "identifier contains the reserved character '|'; ['|'] delimits the "
            "transaction-log entity key, so an id carrying one is ambiguous");
}

// Letters may be all upper or all lower case, but not mixed: WORKS_FOR and works_for pass,
// WorksFor does not. Length is tested on both sides of the limit, with 64 accepted and 65 refused.
TEST(Validation, EdgeTypes) {
  struct Case {
    std::string type;
    bool ok;
  };
  const Case cases[] = {
      {"WORKS_FOR", true},  {"works_for", true}, {"part-of.x", true},
      {"a:b", true},        {"123", true},       {std::string(64, 'x'), true},
      {"WorksFor", false},  {"", false},         {std::string(65, 'x'), false},
      {"works for", false}, {"é", false},        {"a/b", false},
  };
  for (const Case& c : cases) {
    auto result = validate_edge_type(c.type);
    EXPECT_EQ(result.has_value(), c.ok) << c.type;
    if (!result) {
      ASSERT_NE(result.error().as<errors::InvalidEdgeType>(), nullptr);
      // The error carries the type exactly as it was passed, even when it is empty or 65
      // characters long.
      EXPECT_EQ(result.error().as<errors::InvalidEdgeType>()->edge_type, c.type);
    }
  }
}

// The cap on a branch name counts bytes, with 128 accepted and 129 refused. White space is allowed
// inside a name but not at either end, and control characters are refused anywhere.
TEST(Validation, BranchNames) {
  // Written as escaped bytes, so the length does not depend on the encoding of the source file.
  // Sixty-four copies make 192 bytes, over the cap, although a count of characters would let them
  // pass.
  const std::string three_byte = "\xe6\x97\xa5";  // one character, three bytes
  std::string sixty_four_wide;
  for (int i = 0; i < 64; ++i)
    sixty_four_wide += three_byte;
  struct Case {
    std::string name;
    bool ok;
  };
  // The non-ASCII rows hold the UTF-8 bytes of their code points, so a check that looked at single
  // ASCII bytes would miss them.
  const Case cases[] = {
      {"main", true},
      {"turn/17/alt/3", true},
      {"a b.c-D", true},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {sixty_four_wide, false},  // 64 characters but 192 bytes
      {"", false},
      {"trailing ", false},
      {" leading", false},
      {"tab\tinside", false},
      {"nel\xc2\x85", false},  // U+0085 is both a control and white space
      {"c1\xc2\x90x", false},  // U+0090
      {"del\x7fx", false},
      {"nbsp\xc2\xa0", false},             // trailing U+00A0 white space
      {"\xe3\x80\x80ideographic", false},  // leading U+3000 white space
  };
  for (const Case& c : cases) {
    auto parsed = BranchId::parse(c.name);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.name;
    if (parsed) {
      // An accepted name is kept byte for byte: nothing is trimmed or folded, so "a b.c-D" keeps
      // its space and its capital.
      EXPECT_EQ(parsed->str(), c.name);
    } else {
      ASSERT_NE(parsed.error().as<errors::InvalidBranchId>(), nullptr);
      EXPECT_EQ(parsed.error().as<errors::InvalidBranchId>()->branch, c.name);
    }
  }
}

TEST(Validation, ExtraDocuments) {
  // A 65536-byte object passes; one byte more is refused before any parsing.
  std::string exact = "{\"k\":\"" + std::string(kMaxExtraBytes - 8, 'x') + "\"}";
  // Guards the arithmetic above: the opening {"k":" takes 6 bytes and the closing "} takes 2, so
  // 65528 letters bring the total to exactly 65536.
  ASSERT_EQ(exact.size(), kMaxExtraBytes);
  EXPECT_TRUE(validate_extra("c1", exact).has_value());
  // This text is too long and is not JSON either. Getting the size as the reason shows that the
  // length is looked at first.
  std::string over = std::string(kMaxExtraBytes + 1, '[');
  auto too_big = validate_extra("c1", over);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().as<errors::InvalidExtra>()->reason,
            "65537 bytes is over the 65536-byte cap; bulk bytes belong in a blob, not in an "
            "attribute that is rewritten into the log on every concept write");

  struct Case {
    std::string extra;
    // Only the start of the reason is compared, since more text may follow it, such as the
    // parser's own detail or advice on querying.
    std::string reason_prefix;
  };
  // The top level must be an object, and nothing but white space may follow it. The last row is
  // exactly 65536 bytes, so it passes the size check and has to be stopped by the nesting limit
  // instead.
  const Case refused[] = {
      {"[]", "expected a JSON object, got an array. `json_extract(extra, '$.key')` cannot match"},
      {"null", "expected a JSON object, got null."},
      {"true", "expected a JSON object, got a boolean."},
      {"1", "expected a JSON object, got a number."},
      {"\"s\"", "expected a JSON object, got a string."},
      {"{} {}", "not JSON: trailing characters"},
      {"{\"a\":NaN}", "not JSON: "},
      {std::string(65536, '['), "not JSON: nesting deeper than"},
  };
  for (const Case& c : refused) {
    auto result = validate_extra("c9", c.extra);
    ASSERT_FALSE(result.has_value()) << c.extra;
    const auto* e = result.error().as<errors::InvalidExtra>();
    ASSERT_NE(e, nullptr);
    // The id is only passed along to label the error; the rules for the document do not depend on
    // it.
    EXPECT_EQ(e->id, "c9");
    EXPECT_TRUE(e->reason.starts_with(c.reason_prefix)) << e->reason;
  }
}

// Instants are rewritten to the full form with six fraction digits, while extra must come back
// untouched. Later in the test, records with several faults show which rule speaks first.
TEST(Validation, ConceptUpsertIsNormalisedAndKeepsExtraVerbatim) {
  ConceptUpsert upsert{.id = "c1",
                       .title = "t",
                       .valid_from = "2024-01-01T00:00:00Z",
                       .valid_to = "2024-02-01T00:00:00Z",
                       .extra = "{ \"b\" : 1,  \"a\":2 }"};
  auto valid = validate_concept_upsert(std::move(upsert));
  ASSERT_TRUE(valid.has_value()) << valid.error().message();
  EXPECT_EQ(valid->valid_from, "2024-01-01T00:00:00.000000Z");
  EXPECT_EQ(valid->valid_to, "2024-02-01T00:00:00.000000Z");
  // The odd spacing and the order of b before a survive, so the text was checked but not parsed
  // and written out again.
  EXPECT_EQ(*valid->extra, "{ \"b\" : 1,  \"a\":2 }");

  // The rules run in order: id before extra before instants.
  auto bad_id = validate_concept_upsert({.id = "", .valid_from = "x", .extra = "[]"});
  // All three fields are bad here, so the kind of the error tells which rule ran first. The next
  // record repairs the id and leaves the other two bad.
  EXPECT_EQ(bad_id.error().kind(), ErrorKind::InvalidId);
  auto bad_extra = validate_concept_upsert({.id = "c", .valid_from = "x", .extra = "[]"});
  EXPECT_EQ(bad_extra.error().kind(), ErrorKind::InvalidExtra);
  // A date without a time is refused rather than filled up with midnight.
  auto bad_from = validate_concept_upsert({.id = "c", .valid_from = "2024-01-01"});
  ASSERT_EQ(bad_from.error().kind(), ErrorKind::InvalidTimestamp);
  EXPECT_EQ(bad_from.error().as<errors::InvalidTimestamp>()->value, "2024-01-01");
  // Instants are checked as dates, not only as shapes.
  auto bad_date = validate_concept_upsert({.id = "c", .valid_from = "2024-13-45T99:99:99.000000Z"});
  ASSERT_EQ(bad_date.error().kind(), ErrorKind::InvalidTimestamp);
  // The day 45 and the hour 99 are wrong as well; the month is the first field to be reported.
  EXPECT_EQ(bad_date.error().as<errors::InvalidTimestamp>()->reason, "month out of range");
  auto bad_end = validate_edge_assertion({.source_id = "a",
                                          .target_id = "b",
                                          .edge_type = "T",
                                          .valid_from = "2024-01-01T00:00:00Z",
                                          .valid_to = "2023-02-29T00:00:00Z"});
  ASSERT_EQ(bad_end.error().kind(), ErrorKind::InvalidTimestamp);
  EXPECT_EQ(bad_end.error().as<errors::InvalidTimestamp>()->value, "2023-02-29T00:00:00Z");
  // 2023 is not a leap year, so 29 February does not exist. This end also lies before the start,
  // yet the reason speaks of the day: an instant has to be a real date before the two ends are
  // compared.
  EXPECT_EQ(bad_end.error().as<errors::InvalidTimestamp>()->reason, "day out of range for month");
}

// Checks the order of the rules for an edge, ids before edge type before instants, and then the
// order of rows within a batch.
TEST(Validation, EdgeAssertionsInOrder) {
  EdgeAssertion edge{.source_id = "a",
                     .target_id = "b",
                     .edge_type = "KNOWS",
                     .valid_from = "2024-01-01T00:00:00Z"};
  // The record is passed as an lvalue and stays usable, because the batch below is built from
  // three copies of it.
  auto valid = validate_edge_assertion(edge);
  ASSERT_TRUE(valid.has_value());
  EXPECT_EQ(valid->valid_from, "2024-01-01T00:00:00.000000Z");
  // The record gave no valid_to, and an edge without an end comes back as open.
  EXPECT_EQ(valid->valid_to, kOpen);

  struct Case {
    EdgeAssertion edge;
    ErrorKind kind;
  };
  // Each row leaves later fields bad or unset on purpose, so the expected kind can only come from
  // the earliest rule that fails. The third row, for example, has good ids, a bad type and no
  // start at all.
  const Case cases[] = {
      {{.source_id = "", .target_id = "|", .edge_type = "x y"}, ErrorKind::InvalidId},
      {{.source_id = "a", .target_id = "|", .edge_type = "x y"}, ErrorKind::InvalidId},
      {{.source_id = "a", .target_id = "b", .edge_type = "x y"}, ErrorKind::InvalidEdgeType},
      {{.source_id = "a", .target_id = "b", .edge_type = "X", .valid_from = "bad"},
       ErrorKind::InvalidTimestamp},
      {{.source_id = "a",
        .target_id = "b",
        .edge_type = "X",
        .valid_from = "2024-01-01T00:00:00Z",
        .valid_to = "never"},
       ErrorKind::InvalidTimestamp},
  };
  for (const Case& c : cases) {
    auto result = validate_edge_assertion(c.edge);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.kind) << result.error().message();
  }

  // Row 0 stays valid, row 1 gets a bad type and row 2 an empty source. If row 2 were judged first
  // the kind would be InvalidId, so InvalidEdgeType proves that rows are taken in order.
  std::vector<EdgeAssertion> rows = {edge, edge, edge};
  rows[1].edge_type = "bad type";
  rows[2].source_id = "";
  auto collected = collect_validated_edges(rows);
  ASSERT_FALSE(collected.has_value());
  EXPECT_EQ(collected.error().kind(), ErrorKind::InvalidEdgeType);  // the first failing row
}

// The payload of an edge is its weight and its properties. Each case goes through the payload
// check alone and through the full edge check, and both must agree on the verdict and on the
// message.
TEST(Validation, EdgePayloads) {
  // Builds 511 objects, one inside the other, around the number 1. That is just below the limit of
  // 512 named in the refusal further down.
  const std::string nested_511 = [] {
    std::string text;
    for (int i = 0; i < 511; ++i)
      text += "{\"k\":";
    return text + "1" + std::string(511, '}');
  }();
  // One object around 999 arrays makes 1000 levels, so arrays count towards the depth just as
  // objects do.
  const std::string nested_1000 = "{\"k\":" + std::string(999, '[') + std::string(999, ']') + "}";
  struct Case {
    const char* name;
    double weight;
    std::string properties;
    const char* rule;  // empty: accepted
  };
  const Case cases[] = {
      {"defaults", 1.0, "{}", ""},
      {"zero weight", 0.0, "{}", ""},
      {"negative zero", -0.0, "{}", ""},
      {"511 deep", 2.5, nested_511, ""},
      {"escaped NUL", 1.0, "{\"s\":\"\\u0000\"}", ""},
      {"NaN", std::nan(""), "{}", "weight must be finite and not negative, got NaN"},
      {"infinity", HUGE_VAL, "{}", "weight must be finite and not negative, got inf"},
      {"negative", -1.0, "{}", "weight must be finite and not negative, got -1"},
      {"string", 1.0, "\"s\"", "properties must be a JSON object, got a string"},
      {"array", 1.0, "[]", "properties must be a JSON object, got an array"},
      {"raw NUL inside", 1.0, std::string("{\"k\":\"a\0b\"}", 11),
       "properties is not JSON: control character in a string"},
      {"raw NUL after", 1.0, std::string("{}\0", 3), "properties is not JSON: "},
      {"1000 deep", 1.0, nested_1000, "properties is not JSON: nesting deeper than 512"},
      {"empty", 1.0, "", "properties is not JSON: "},
  };
  for (const Case& c : cases) {
    EdgeAssertion edge{.source_id = "a",
                       .target_id = "b\"",
                       .edge_type = "KNOWS",
                       .valid_from = "2024-01-01T00:00:00Z",
                       .weight = c.weight,
                       .properties = c.properties};
    // Building a record does not judge its payload; writing it does.
    ASSERT_TRUE(normalize_edge_assertion(edge).has_value()) << c.name;
    // This check looks at the same record directly. The line after it reaches the rule through the
    // full validation, where ids, type and start are all good, so only the payload can fail.
    auto payload = validate_edge_payload(edge);
    auto valid = validate_edge_assertion(edge);
    // An empty rule marks an accepted row, so the two sides are equal for accepted and refused
    // rows alike.
    EXPECT_EQ(payload.has_value(), std::string_view(c.rule).empty()) << c.name;
    EXPECT_EQ(valid.has_value(), payload.has_value()) << c.name;
    if (payload) continue;
    const auto* engine = payload.error().as<errors::Engine>();
    ASSERT_NE(engine, nullptr) << c.name;
    // The message names the edge with its parts quoted. The target id b" holds a quote, which has
    // to appear escaped as "b\"" so that the text stays unambiguous.
    EXPECT_TRUE(engine->error.message.starts_with(std::string("edge \"a\" -> \"b\\\"\" "
                                                              "(\"KNOWS\"): ") +
                                                  c.rule))
        << c.name << ": " << engine->error.message;
    EXPECT_EQ(valid.error().message(), payload.error().message()) << c.name;
  }
}

// An interval needs its end strictly after its start, and neither instant may lie before year 1.
// Edges and concepts run through the same table and must give the same answer.
TEST(Validation, IntervalsAreNeverEmptyNorBeforeYearOne) {
  const std::string jan = "2024-01-01T00:00:00.000000Z";
  const std::string feb = "2024-02-01T00:00:00.000000Z";
  const std::string open(kOpen);
  struct Case {
    const char* name;
    std::string valid_from, valid_to;
    std::string value;   // the refused text as passed; empty: accepted
    std::string reason;  // a prefix
  };
  // The refused value is the end when the two ends are out of order, and the start when the start
  // itself is at fault. In the row "year 0 end" both instants are in year 0, and the start is the
  // one reported.
  const Case cases[] = {
      {"ordered", jan, feb, "", ""},
      {"open end", jan, open, "", ""},
      {"year 1", std::string(kEarliestWritable), jan, "", ""},
      {"inverted", feb, jan, jan, "valid_to must lie after valid_from " + feb},
      {"[T, T)", jan, jan, jan, "valid_to must lie after valid_from " + jan},
      {"[T, T) short form", "2024-01-01T00:00:00Z", "2024-01-01T00:00:00Z", "2024-01-01T00:00:00Z",
       "valid_to must lie after valid_from " + jan},
      // Both ends open: the end may be the default the caller never gave, so the start
      // is named.
      {"[OPEN, OPEN)", open, open, open, "valid_from is the open end"},
      {"[OPEN, T)", open, feb, feb, "valid_to must lie after valid_from " + open},
      {"year 0 start", "0000-12-31T23:59:59.999999Z", jan, "0000-12-31T23:59:59.999999Z",
       "before 0001-01-01T00:00:00.000000Z"},
      {"year 0 end", "0000-01-01T00:00:00Z", "0000-02-01T00:00:00Z", "0000-01-01T00:00:00Z",
       "before 0001-01-01T00:00:00.000000Z"},
  };
  for (const Case& c : cases) {
    EdgeAssertion edge{.source_id = "a",
                       .target_id = "b",
                       .edge_type = "KNOWS",
                       .valid_from = c.valid_from,
                       .valid_to = c.valid_to};
    // Normalising accepts even inverted intervals and year 0; only the validating calls judge the
    // range.
    ASSERT_TRUE(normalize_edge_assertion(edge).has_value()) << c.name;
    auto valid = validate_edge_assertion(edge);
    // A concept's interval obeys the same rules, and is refused alike.
    auto concept_row = validate_concept_upsert(
        ConceptUpsert{.id = "c", .valid_from = c.valid_from, .valid_to = c.valid_to});
    ASSERT_EQ(valid.has_value(), c.value.empty()) << c.name;
    ASSERT_EQ(concept_row.has_value(), c.value.empty()) << c.name;
    if (valid) continue;
    // The whole message is equal for both kinds of record, so it cannot mention whether an edge or
    // a concept was refused.
    EXPECT_EQ(concept_row.error().message(), valid.error().message()) << c.name;
    const auto* e = valid.error().as<errors::InvalidTimestamp>();
    ASSERT_NE(e, nullptr) << c.name;
    // The value is the caller's own text, not the normalised one. In the short form row it stays
    // 2024-01-01T00:00:00Z, while the reason quotes the start with six fraction digits.
    EXPECT_EQ(e->value, c.value) << c.name;
    EXPECT_TRUE(e->reason.starts_with(c.reason)) << c.name << ": " << e->reason;
  }

  // Concepts: the same range on both instants, checked on write only.
  for (const char* end : {"0000-06-01T00:00:00.000000Z", "0000-12-31T23:59:59Z"}) {
    // The start is the open end, which is later than these ends, so the value to report is the end
    // whether order or range is judged first.
    ConceptUpsert upsert{.id = "c", .valid_from = std::string(kOpen), .valid_to = end};
    EXPECT_TRUE(normalize_concept_upsert(upsert).has_value()) << end;
    auto refused = validate_concept_upsert(upsert);
    ASSERT_FALSE(refused.has_value()) << end;
    ASSERT_NE(refused.error().as<errors::InvalidTimestamp>(), nullptr) << end;
    // The second end has no fraction digits and must be reported that way, as it was passed.
    EXPECT_EQ(refused.error().as<errors::InvalidTimestamp>()->value, end);
  }
}

// A path is "$" followed by one or more dotted names made of letters, digits and underscores. A
// name may begin with a digit, as in "$.9", but it may not be empty, and brackets, hyphens and
// spaces are refused.
TEST(Validation, ExtraPathsAndTheirIndexNames) {
  for (std::string_view ok : {"$.a", "$.a.b_2", "$.Owner.Team", "$.9"}) {
    EXPECT_TRUE(validate_extra_path(ok).has_value()) << ok;
  }
  for (std::string_view bad :
       {"$", "$.", "$.a.", "$..a", "$.a-b", "a.b", "$.a[0]", "$.a b", "$.é", ""}) {
    auto result = validate_extra_path(bad);
    ASSERT_FALSE(result.has_value()) << bad;
    EXPECT_EQ(result.error().as<errors::InvalidExtraPath>()->path, bad);
  }
  // The index name is folded to lower case with dots turned into underscores, giving owner_team.
  // The expression has to keep the path as written, since JSON keys are case-sensitive.
  EXPECT_EQ(schema::extra_index_ddl("$.Owner.Team"),
            "CREATE INDEX IF NOT EXISTS idx_concepts_extra_owner_team ON concepts "
            "(json_extract(extra, '$.Owner.Team'))");
  // Distinct paths can share a name; the registration has to notice.
  EXPECT_EQ(schema::extra_index_name("$.a.b"), schema::extra_index_name("$.a_b"));
  // Folding the case is a second way for two different paths to end up with one name.
  EXPECT_EQ(schema::extra_index_name("$.Name"), schema::extra_index_name("$.name"));
}

// The statements are compared as whole texts, so any change to their spacing or layout shows up
// here too.
TEST(Validation, EmbeddingTextsAndBytes) {
  // The dimension becomes part of the column type, and the model name part of the table name.
  EXPECT_EQ(schema::embedding_table_ddl("nomic_v1", 768),
            "CREATE TABLE IF NOT EXISTS embeddings_nomic_v1 (\n"
            "    concept_id  TEXT PRIMARY KEY REFERENCES concepts(id),\n"
            "    embedding   F32_BLOB(768) NOT NULL\n"
            ");");
  EXPECT_EQ(schema::embedding_index_ddl("nomic_v1"),
            "CREATE INDEX IF NOT EXISTS idx_embeddings_nomic_v1_vec ON embeddings_nomic_v1 "
            "(libsql_vector_idx(embedding));");

  const float v[] = {1.0f, -2.0f, 0.5f};
  // The second argument is the dimension the model expects; the vector brings its own length of 3.
  auto bytes = embedding_blob(v, 3, "m");
  ASSERT_TRUE(bytes.has_value());
  // Each float takes four bytes in IEEE 754 form, least significant byte first, so three floats
  // fill 12 bytes.
  const std::vector<uint8_t> expected = {0x00, 0x00, 0x80, 0x3f, 0x00, 0x00,
                                         0x00, 0xc0, 0x00, 0x00, 0x00, 0x3f};
  EXPECT_EQ(*bytes, expected);
  auto mismatch = embedding_blob(v, 4, "m");
  ASSERT_FALSE(mismatch.has_value());
  const auto* e = mismatch.error().as<errors::DimMismatch>();
  // Got is the length of the vector and expected the dimension asked for. Swapping them would
  // still report a mismatch but mislead the caller.
  EXPECT_EQ(e->got, 3u);
  EXPECT_EQ(e->expected, 4u);
  EXPECT_EQ(e->model, "m");
}

// Intervals include their start and exclude their end, so one that ends in February does not
// overlap one that starts at the same instant. An open end reaches past every later start in the
// table.
TEST(Records, IntervalOverlap) {
  const std::string jan = "2024-01-01T00:00:00.000000Z";
  const std::string feb = "2024-02-01T00:00:00.000000Z";
  const std::string mar = "2024-03-01T00:00:00.000000Z";
  const std::string open(kOpen);
  struct Case {
    Interval a, b;
    bool overlaps;
  };
  const Case cases[] = {
      {{jan, feb}, {feb, mar}, false},  // touching
      {{jan, mar}, {feb, open}, true},
      {{jan, open}, {feb, mar}, true},
      {{jan, open}, {"2023-01-01T00:00:00.000000Z", jan}, false},
      {{jan, open}, {feb, open}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Interval::overlaps(c.a, c.b), c.overlaps) << c.a.valid_from << " " << c.b.valid_from;
    // The same pair is asked the other way round, because overlap must not depend on the order of
    // the arguments.
    EXPECT_EQ(Interval::overlaps(c.b, c.a), c.overlaps);
  }
}

// The comparison takes two positions in rows and tells whether the first sorts before the second.
// The starts are bare digits because they are only compared as text here, not validated.
TEST(Records, BatchOrderComparesKeyThenBranchThenStart) {
  std::vector<EdgeAssertion> rows(4);
  rows[0] = {.source_id = "a", .target_id = "b", .edge_type = "T", .valid_from = "2"};
  rows[1] = {
      .source_id = "a", .target_id = "b", .edge_type = "T", .valid_from = "1", .branch = "z"};
  rows[2] = {
      .source_id = "a", .target_id = "b", .edge_type = "T", .valid_from = "1", .branch = "main"};
  // The type "A" and the start "0" would both sort first, but the longer target "bb" is compared
  // before them and puts this row last.
  rows[3] = {.source_id = "a", .target_id = "bb", .edge_type = "A", .valid_from = "0"};
  EXPECT_TRUE(cmp_edge_key(rows, 2, 0));  // same branch (absent = main), earlier start
  EXPECT_FALSE(cmp_edge_key(rows, 0, 2));
  // Row 0 starts later than row 1, "2" against "1", and still comes first because its branch
  // decides.
  EXPECT_TRUE(cmp_edge_key(rows, 0, 1));  // "main" < "z" decides before valid_from
  EXPECT_TRUE(cmp_edge_key(rows, 1, 3));  // shorter target prefix first
  // A row is not less than itself, as the strict ordering needed by the standard sorting functions
  // requires.
  EXPECT_FALSE(cmp_edge_key(rows, 0, 0));
}

}  // namespace
}  // namespace korvane
