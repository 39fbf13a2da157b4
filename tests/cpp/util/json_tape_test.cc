// JsonTape: node layout, acceptance against the engine's own JSON reader, decoding,
// and the canonical writer.
#include "util/json_tape.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/connection.h"
#include "sql/connection_setup.h"
#include "sql/statement.h"
#include "support/test_support.h"

namespace korvane {
namespace {

using testing::expect_ok;

TEST(JsonTape, RecordsNodesWithSkipLinks) {
  JsonTape tape;
  const std::string text = R"( {"a": [1, {"x": null}, "s\n"], "b": true, "c": {}} )";
  ASSERT_TRUE(tape.parse(text).has_value());
  // 0 {  1 "a"  2 [  3 1  4 {  5 "x"  6 null  7 "s\n"  8 "b"  9 true  10 "c"  11 {}
  ASSERT_EQ(tape.size(), 12u);
  EXPECT_EQ(tape[0].kind, JsonKind::kObject);
  EXPECT_EQ(tape[0].count, 3u);
  EXPECT_EQ(tape[0].end, 12u);
  EXPECT_EQ(tape[0].text, R"({"a": [1, {"x": null}, "s\n"], "b": true, "c": {}})");
  EXPECT_EQ(tape[2].kind, JsonKind::kArray);
  EXPECT_EQ(tape[2].count, 3u);
  EXPECT_EQ(tape[2].end, 8u);  // the next member's key follows the whole array
  EXPECT_EQ(tape[4].end, 7u);
  EXPECT_EQ(tape[7].text, "s\\n");
  EXPECT_TRUE(tape[7].has_escapes);
  EXPECT_FALSE(tape[1].has_escapes);
  EXPECT_EQ(tape[11].count, 0u);
  EXPECT_EQ(tape[11].end, 12u);
  EXPECT_EQ(tape.find_member(0, "c"), std::optional<uint32_t>(11));
  EXPECT_EQ(tape.find_member(0, "zz"), std::nullopt);

  // A failed parse leaves the tape empty; the next parse starts afresh.
  EXPECT_FALSE(tape.parse("[1,").has_value());
  EXPECT_EQ(tape.size(), 0u);
  ASSERT_TRUE(tape.parse("7").has_value());
  ASSERT_EQ(tape.size(), 1u);
  EXPECT_EQ(tape[0].text, "7");
}

// The fold must never refuse a payload the engine accepted, and the grammar is the
// strict one: compare every case with the engine's own json_valid.
TEST(JsonTape, AcceptsExactlyWhatTheEngineAccepts) {
  const std::vector<std::string> cases = {
      "{}",
      "[]",
      "1e400",
      "-1234567890123456789012345678901234567890123456789012345678901234567890",
      "{\"a\":\"\xff\xfe raw bytes\"}",  // the engine stores text bytes as given
      "\"\\ud800 lone surrogate\"",
      "\"\x7f\"",
      " \t\r\n[1 , 2]\n",
      "[1,]",
      "{\"a\":1,}",
      "01",
      "1.",
      ".5",
      "-",
      "+1",
      "NaN",
      "'a'",
      "\"a\tb\"",
      "\"\\x\"",
      "[1] [2]",
      "{\"a\" 1}",
      "\"\\u12G4\"",
      "",
      std::string(2000, '[') + std::string(2000, ']'),
  };
  auto conn =
      expect_ok(sql::open_connection(":memory:", sql::Connection::Access::kReadWriteCreate));
  auto stmt = expect_ok(conn.prepare("SELECT json_valid(?1)"));
  JsonTape tape;
  for (const std::string& text : cases) {
    ASSERT_OK(stmt.bind_text(1, text));
    ASSERT_TRUE(expect_ok(stmt.step()));
    const bool engine_accepts = stmt.column_int64(0) == 1;
    stmt.reset();
    EXPECT_EQ(tape.parse(text).has_value(), engine_accepts) << text.substr(0, 60);
  }
}

TEST(JsonTape, DepthLimitIsAboveTheEnginesAndIterative) {
  JsonTape tape;
  const std::string at_limit = std::string(kMaxTapeDepth, '[') + std::string(kMaxTapeDepth, ']');
  ASSERT_TRUE(tape.parse(at_limit).has_value());
  EXPECT_EQ(tape.size(), kMaxTapeDepth);
  std::string written;
  tape.write_canonical(JsonTape::kRoot, written);  // iterative too
  EXPECT_EQ(written, at_limit);
  const auto over = tape.parse(std::string(1 << 20, '['));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "nesting deeper than 2048 levels at line 1 column 2049");
}

TEST(JsonTape, DecodesStringsAndIntegers) {
  JsonTape tape;
  ASSERT_TRUE(
      tape.parse(R"(["plain", "q\"b\\s\/\b\f\n\r\t", "\u00e9\u0000x", "\ud83d\ude00", )"
                 R"("\udc00!", 12, -9223372036854775808, 9223372036854775808, 1.0, 1e2, -0])")
          .has_value());
  std::string out;
  tape.decode_string(1, out);
  EXPECT_EQ(out, "plain");
  tape.decode_string(2, out);
  EXPECT_EQ(out, "q\"b\\s/\b\f\n\r\t");
  tape.decode_string(3, out);
  EXPECT_EQ(out, std::string("\xc3\xa9\0x", 4));
  tape.decode_string(4, out);
  EXPECT_EQ(out, "\xf0\x9f\x98\x80");
  tape.decode_string(5, out);
  EXPECT_EQ(out, "\xef\xbf\xbd!");  // a lone surrogate has no text of its own
  EXPECT_EQ(tape.integer_value(6), std::optional<int64_t>(12));
  EXPECT_EQ(tape.integer_value(7), std::optional<int64_t>(INT64_MIN));
  EXPECT_EQ(tape.integer_value(8), std::nullopt);  // above int64
  EXPECT_EQ(tape.integer_value(9), std::nullopt);  // 1.0 is not an integer token
  EXPECT_EQ(tape.integer_value(10), std::nullopt);
  EXPECT_EQ(tape.integer_value(11), std::optional<int64_t>(0));
  EXPECT_EQ(tape.integer_value(1), std::nullopt);  // a string

  // The first of duplicate keys is the one found, as the engine's json_extract finds it.
  ASSERT_TRUE(tape.parse(R"({"k": 1, "\u006b": 2})").has_value());
  EXPECT_EQ(tape.find_member(0, "k"), std::optional<uint32_t>(2));
}

// The strings of the lists bound to one statement come back, every byte, from the
// tape and through the engine's own reader (which ends a string at \u0000 only when it
// hands it back, as json_extract does).
TEST(JsonTape, AppendJsonStringRoundTrips) {
  const std::string texts[] = {
      "",
      "plain",
      std::string("n\0ul", 4),
      "q\"b\\s/",
      "\x01\x1f\b\f\n\r\t",
      "\xc3\xa9\xf0\x9f\x98\x80",
      "\xff\xfe not UTF-8",
  };
  auto conn =
      expect_ok(sql::open_connection(":memory:", sql::Connection::Access::kReadWriteCreate));
  auto stmt = expect_ok(conn.prepare("SELECT korvane_json_member(?1, '0'), json_valid(?1)"));
  JsonTape tape;
  for (const std::string& text : texts) {
    std::string json = "{\"0\":";
    append_json_string(json, text);
    json.push_back('}');
    ASSERT_TRUE(tape.parse(json).has_value()) << json;
    std::string out;
    tape.decode_string(2, out);
    EXPECT_EQ(out, text) << json;
    ASSERT_OK(stmt.bind_text(1, json));
    ASSERT_TRUE(expect_ok(stmt.step())) << json;
    EXPECT_EQ(stmt.column_text(0), text) << json;
    EXPECT_EQ(stmt.column_int64(1), 1) << json;
    stmt.reset();
  }
}

TEST(JsonTape, WritesCanonicalCompactJson) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"nested key order", R"({"b": 1, "a": {"d": [1, {"z": 0, "y": null}], "c": "x"}})",
       R"({"a":{"c":"x","d":[1,{"y":null,"z":0}]},"b":1})"},
      {"whitespace dropped", " [ true , false , null , { } , [ ] ] ", "[true,false,null,{},[]]"},
      {"numbers verbatim",
       R"({"n": 1e400, "m": 1234567890123456789012345678901234567890, "f": -0.10E+5})",
       R"({"f":-0.10E+5,"m":1234567890123456789012345678901234567890,"n":1e400})"},
      {"duplicate keys keep their order", R"({"k": 2, "a": 0, "k": 1})", R"({"a":0,"k":2,"k":1})"},
      {"keys ordered by decoded text", R"({"\u0062": 1, "a": 2, "ab": 3})",
       R"({"a":2,"ab":3,"b":1})"},
      {"byte order, not code point order", "{\"\xc3\xa9\": 1, \"z\": 2, \"Z\": 3}",
       "{\"Z\":3,\"z\":2,\"\xc3\xa9\":1}"},
      {"minimal escapes",
       R"(["\u0041\/\u00e9", "\"\\\u0022\u005c", "\b\f\n\r\t\u0008\u000A", "\u0000\u001f\u007f"])",
       "[\"A/\xc3\xa9\",\"\\\"\\\\\\\"\\\\\",\"\\b\\f\\n\\r\\t\\b\\n\",\"\\u0000\\u001f\x7f\"]"},
      {"surrogates", R"(["\uD83D\uDE00", "\uD800", "\uDC00\uD800"])",
       "[\"\xf0\x9f\x98\x80\",\"\\ud800\",\"\\udc00\\ud800\"]"},
      {"raw bytes kept", "\"\xff\"", "\"\xff\""},
      {"scalar null", "null", "null"},
      {"many keys",
       R"({"r":1,"q":1,"p":1,"o":1,"n":1,"m":1,"l":1,"k":1,"j":1,"i":1,"h":1,"g":1,"f":1,"e":1,)"
       R"("d":1,"c":1,"b":1,"a":1,"R":1,"Q":1,"P":1,"O":1,"N":1,"M":1,"L":1,"K":1,"J":1,"I":1,)"
       R"("H":1,"G":1,"F":1,"E":1,"D":1,"C":1,"B":1,"A":1})",
       R"({"A":1,"B":1,"C":1,"D":1,"E":1,"F":1,"G":1,"H":1,"I":1,"J":1,"K":1,"L":1,"M":1,"N":1,)"
       R"("O":1,"P":1,"Q":1,"R":1,"a":1,"b":1,"c":1,"d":1,"e":1,"f":1,"g":1,"h":1,"i":1,"j":1,)"
       R"("k":1,"l":1,"m":1,"n":1,"o":1,"p":1,"q":1,"r":1})"},
  };
  JsonTape tape;
  for (const Case& c : cases) {
    ASSERT_TRUE(tape.parse(c.input).has_value()) << c.name;
    std::string out = "prefix:";
    tape.write_canonical(JsonTape::kRoot, out);
    EXPECT_EQ(out, "prefix:" + c.expected) << c.name;
    // The canonical form is valid JSON and a fixed point of the writer.
    const std::string first = out.substr(7);
    ASSERT_TRUE(tape.parse(first).has_value()) << c.name;
    std::string again;
    tape.write_canonical(JsonTape::kRoot, again);
    EXPECT_EQ(again, first) << c.name;
  }
}

}  // namespace
}  // namespace korvane
