// The strict JSON checker: acceptance, kinds, error positions, and the depth limit.
#include "util/json_check.h"

#include <gtest/gtest.h>

#include <string>

namespace korvane {
namespace {

// Runs literal texts through check_json and looks at both sides of its result: the kind on
// success, the message on failure. Accepted and refused texts sit in tables, while exact messages
// and the nesting limit have tests of their own. The tests carry no state from one text to the
// next, so rows can be added in any order.
TEST(JsonCheck, AcceptsValuesAndReportsTheirKind) {
  struct Case {
    std::string text;
    JsonKind kind;
  };
  const Case cases[] = {
      {"{}", JsonKind::kObject},
      {" \t\r\n{ \"a\" : [1, -2.5e+3, 0, true, false, null, \"x\\u00e9\\n\"] }\n",
       JsonKind::kObject},
      {"{\"nested\":{\"a\":{\"b\":[[],[{}]]}}}", JsonKind::kObject},
      {"[]", JsonKind::kArray},
      {"null", JsonKind::kNull},
      {"true", JsonKind::kBoolean},
      {"-0.0E-7", JsonKind::kNumber},
      {"\"\xe6\x97\xa5\xe6\x9c\xac\"", JsonKind::kString},  // UTF-8 text
      {"{\"dup\":1,\"dup\":2}", JsonKind::kObject},         // the grammar allows duplicates
  };
  for (const Case& c : cases) {
    auto kind = check_json(c.text);
    // Must be an ASSERT: the next line dereferences kind, which is valid only when it holds a
    // value.
    ASSERT_TRUE(kind.has_value()) << c.text << ": " << kind.error();
    EXPECT_EQ(*kind, c.kind) << c.text;
  }
}

TEST(JsonCheck, RefusesEverythingOutsideTheStrictGrammar) {
  // Among the byte cases, C0 AF is an overlong form of '/' and ED A0 80 encodes the surrogate
  // U+D800; neither is valid UTF-8.
  const std::string cases[] = {
      "",
      " ",
      "{",
      "{\"a\":1,}",
      "[1,]",
      "{'a':1}",
      "{a:1}",
      "NaN",
      "Infinity",
      "[1] [2]",
      "{} x",
      "01",
      "1.",
      ".5",
      "+1",
      "1e",
      "-",
      "tru",
      "\"a",
      "\"\\x\"",
      "\"\\u12g4\"",
      "\"a\tb\"",
      "// c\n{}",
      "/* c */{}",
      "{\"a\" 1}",
      "{\"a\":}",
      "[,]",
      "\"\xff\"",
      "\"\xc0\xaf\"",
      "\"\xed\xa0\x80\"",
      "{\"a\":1}}",
      "]",
  };
  for (const std::string& text : cases) {
    EXPECT_FALSE(check_json(text).has_value()) << "accepted: " << text;
  }
}

TEST(JsonCheck, ErrorsNameLineAndColumn) {
  // On the third line two spaces, the three bytes of "b", a colon and a space take columns 1 to 7,
  // so the '?' is at column 8.
  auto result = check_json("{\n  \"a\": 1,\n  \"b\": ?\n}");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "expected a JSON value at line 3 column 8");
  EXPECT_EQ(check_json("{} x").error(),
            "trailing characters after the JSON value at line 1 column 4");
}

TEST(JsonCheck, DepthIsLimitedWithoutRecursion) {
  std::string at_limit = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(check_json(at_limit).has_value());
  std::string over = std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']');
  EXPECT_FALSE(check_json(over).has_value());
  // A 64 KiB run of '[' must be refused quickly, never overflow the stack.
  auto deep = check_json(std::string(65536, '['));
  // The 512 in the message below is literal, so it must change together with kMaxJsonDepth.
  ASSERT_FALSE(deep.has_value());
  EXPECT_NE(deep.error().find("nesting deeper than 512 levels"), std::string::npos);
}

}  // namespace
}  // namespace korvane
