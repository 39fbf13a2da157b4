// Canonical timestamps: the accepted shapes, the calendar rules and their order, the
// conversion both ways over the whole range, and the ordering property the SQL of
// the store relies on.
#include "util/timestamp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace korvane {
namespace {

// Checks the conversion between timestamp text and signed microseconds from the 1970 epoch in
// layers: shape alone, then the calendar rules on top of it, then the arithmetic in both
// directions. Tables pin known inputs and exact refusal reasons, while loops and seeded random
// draws compare the code with a plain reading of the layout, a counted calendar or its own
// inverse. The last tests cover the order of formatted texts and the reading of the wall clock.
// This reason is shared by the canonicalize and parse tables, since both calls refuse a bad shape
// with the same words.
constexpr std::string_view kShapeReason = "expected YYYY-MM-DDTHH:MM:SS.ffffffZ";

// Being accepted and being canonical are separate answers: the twenty-character form is accepted
// and widened but is not canonical, while month 13 is canonical because only the shape counts
// here.
struct CanonicalizeCase {
  const char* name;
  std::string input;
  std::optional<std::string> expected;  // none: refused with the shape reason
  bool canonical;                       // is_canonical(input)
};

TEST(Timestamp, CanonicalizeAcceptsOnlyTheTwoForms) {
  // Two rows depend on byte lengths. The NUL row passes 27 explicitly, as a plain literal would
  // end at the NUL and test a 26-byte text instead. The non-ASCII digit takes three bytes in
  // UTF-8, so that text is 22 bytes long and matches neither accepted length.
  const std::vector<CanonicalizeCase> cases = {
      {"canonical unchanged", "2024-01-01T00:00:00.000000Z", "2024-01-01T00:00:00.000000Z", true},
      {"twenty chars widened", "2024-01-01T00:00:00Z", "2024-01-01T00:00:00.000000Z", false},
      {"shape only: month 13", "2024-13-01T00:00:00.000000Z", "2024-13-01T00:00:00.000000Z", true},
      {"shape only: hour 99", "2024-01-01T99:00:00Z", "2024-01-01T99:00:00.000000Z", false},
      {"open end", "9999-12-31T23:59:59.999999Z", "9999-12-31T23:59:59.999999Z", true},
      {"millis", "2024-01-01T00:00:00.000Z", std::nullopt, false},
      {"seven fraction digits", "2024-01-01T00:00:00.0000000Z", std::nullopt, false},
      {"five fraction digits", "2024-01-01T00:00:00.00000Z", std::nullopt, false},
      {"lower-case t", "2024-01-01t00:00:00.000000Z", std::nullopt, false},
      {"lower-case z", "2024-01-01T00:00:00.000000z", std::nullopt, false},
      {"short lower-case z", "2024-01-01T00:00:00z", std::nullopt, false},
      {"offset", "2024-01-01T00:00:00.000000+00:00", std::nullopt, false},
      {"short offset", "2024-01-01T00:00:00+00:00", std::nullopt, false},
      {"space for T", "2024-01-01 00:00:00.000000Z", std::nullopt, false},
      {"date only", "2024-01-01", std::nullopt, false},
      {"empty", "", std::nullopt, false},
      {"letter among digits", "2024-0a-01T00:00:00.000000Z", std::nullopt, false},
      {"short, letter among digits", "2024-0a-01T00:00:00Z", std::nullopt, false},
      {"short, comma for colon", "2024-01-01T00,00:00Z", std::nullopt, false},
      {"sign before year", "+024-01-01T00:00:00.000000Z", std::nullopt, false},
      {"NUL for Z", std::string("2024-01-01T00:00:00.000000\0", 27), std::nullopt, false},
      {"trailing byte", "2024-01-01T00:00:00.000000Z ", std::nullopt, false},
      {"non-ASCII digit", "２024-01-01T00:00:00Z", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_canonical(c.input), c.canonical);
    const auto got = canonicalize_timestamp(c.input);
    if (c.expected) {
      // The streamed message is evaluated only when the assertion fails, so error() is not called
      // on a result that holds a value.
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, *c.expected);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    const auto* e = got.error().as<errors::InvalidTimestamp>();
    // Stops here if the error is of another type, before the fields are read through the pointer.
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->value, c.input);  // the text as passed, never a widened form
    EXPECT_EQ(e->reason, kShapeReason);
  }
}

// The shape check tests whole words at once; compare it with a plain reading of the
// layout on every single-byte change of a canonical text (all 256 values at each
// position, so bytes above 0x7F and carries between lanes are covered) and on
// random multi-byte changes.
TEST(Timestamp, ShapeCheckMatchesAPlainReading) {
  // A '0' in the layout stands for any digit; every other character must match itself.
  constexpr std::string_view kLayout = "0000-00-00T00:00:00.000000Z";
  const auto plain = [&](const std::string& text) {
    // The lengths must agree first, because the loop indexes the layout with positions of the
    // text.
    if (text.size() != kLayout.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
      // A byte above 0x7F fails the digit test whether char is signed (it is below '0') or
      // unsigned (it is above '9').
      const bool ok =
          kLayout[i] == '0' ? (text[i] >= '0' && text[i] <= '9') : text[i] == kLayout[i];
      if (!ok) return false;
    }
    return true;
  };
  const std::string base = "2024-06-15T12:34:56.789012Z";
  for (size_t pos = 0; pos < base.size(); ++pos) {
    // The 256 values include the original byte, so acceptance is tested too: ten values pass at a
    // digit position and one at a separator.
    for (int byte = 0; byte < 256; ++byte) {
      std::string text = base;
      text[pos] = static_cast<char>(byte);
      ASSERT_EQ(is_canonical(text), plain(text)) << "position " << pos << " byte " << byte;
    }
  }
  std::mt19937 rng(99);
  std::uniform_int_distribution<int> position(0, static_cast<int>(base.size()) - 1);
  // Drawn as int and cast later, because the standard distribution is not defined for character
  // types.
  std::uniform_int_distribution<int> byte(0, 255);
  for (int i = 0; i < 200'000; ++i) {
    std::string text = base;
    // The three positions are drawn independently and may coincide, so between one and three
    // positions are written.
    for (int k = 0; k < 3; ++k)
      text[position(rng)] = static_cast<char>(byte(rng));
    ASSERT_EQ(is_canonical(text), plain(text)) << text;
  }
}

// A row expects either success or one exact reason. The parsed value is not compared here; the
// known instants below do that.
struct ParseCase {
  const char* name;
  std::string input;
  std::string_view reason;  // empty: parses
};

TEST(Timestamp, ParseChecksMonthThenDayThenTime) {
  // Rows with several bad fields fix the order of the checks: 2024-13-45T99:99:99 reports the
  // month, and 2024-02-30T24:00:00 reports the day although the hour is bad too. The century rows
  // separate the leap rules: 1900 divides by 100 but not by 400, so February has 28 days, while
  // 2000 divides by 400 and has 29.
  const std::vector<ParseCase> cases = {
      {"plain", "2024-06-15T12:34:56.789012Z", ""},
      {"short form", "2024-06-15T12:34:56Z", ""},
      {"month 00", "2024-00-10T00:00:00.000000Z", "month out of range"},
      {"month 13", "2024-13-01T00:00:00.000000Z", "month out of range"},
      {"month first of all three", "2024-13-45T99:99:99.000000Z", "month out of range"},
      {"day 00", "2024-01-00T00:00:00.000000Z", "day out of range for month"},
      {"day 32", "2024-01-32T00:00:00.000000Z", "day out of range for month"},
      {"April 31", "2024-04-31T00:00:00.000000Z", "day out of range for month"},
      {"December 31", "2024-12-31T00:00:00.000000Z", ""},
      {"day before time", "2024-02-30T24:00:00.000000Z", "day out of range for month"},
      {"2023 not leap", "2023-02-29T00:00:00.000000Z", "day out of range for month"},
      {"2024 leap", "2024-02-29T00:00:00.000000Z", ""},
      {"2000 leap (400)", "2000-02-29T00:00:00.000000Z", ""},
      {"0000 leap (400)", "0000-02-29T00:00:00.000000Z", ""},
      {"1900 not leap (100)", "1900-02-29T00:00:00.000000Z", "day out of range for month"},
      {"2100 not leap (100)", "2100-02-29T00:00:00.000000Z", "day out of range for month"},
      {"hour 24", "2024-01-01T24:00:00.000000Z", "time component out of range"},
      {"minute 60", "2024-01-01T00:60:00.000000Z", "time component out of range"},
      {"leap second", "2024-06-30T23:59:60.000000Z", "time component out of range"},
      {"last of each", "2024-06-30T23:59:59.999999Z", ""},
      {"short form, bad day keeps short value", "2023-02-29T00:00:00Z",
       "day out of range for month"},
      {"bad shape", "2024-01-01T00:00:00.000Z", kShapeReason},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = parse_timestamp(c.input);
    if (c.reason.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().message();
      continue;
    }
    ASSERT_FALSE(got.has_value());
    const auto* e = got.error().as<errors::InvalidTimestamp>();
    ASSERT_NE(e, nullptr);
    // The error carries the text as passed, so a refused short form is reported without the added
    // fraction.
    EXPECT_EQ(e->value, c.input);
    EXPECT_EQ(e->reason, c.reason);
  }
}

// One row serves both directions, so its text must be in the full canonical form: a short form
// would parse but not be what the formatter returns.
struct KnownInstant {
  const char* name;
  std::string_view text;
  int64_t micros;
};

TEST(Timestamp, KnownInstantsBothWays) {
  // Rows before the epoch need division that rounds down: -1 is day -1 plus 86,399,999,999
  // microseconds, where rounding toward zero would give day 0. For leap day 2024, 19,782 days of
  // 86,400 seconds plus 43,200 for noon make 1,709,208,000 seconds, then half a second is added.
  const std::vector<KnownInstant> cases = {
      {"epoch", "1970-01-01T00:00:00.000000Z", 0},
      {"one micro after epoch", "1970-01-01T00:00:00.000001Z", 1},
      {"one micro before epoch", "1969-12-31T23:59:59.999999Z", -1},
      {"one second before epoch", "1969-12-31T23:59:59.000000Z", -1'000'000},
      {"day before epoch", "1969-12-31T00:00:00.000000Z", -86'400'000'000},
      {"y2k", "2000-01-01T00:00:00.000000Z", 946'684'800'000'000},
      {"leap day 2024", "2024-02-29T12:00:00.500000Z", 1'709'208'000'500'000},
      {"leap day 0000", "0000-02-29T00:00:00.000000Z", -62'162'121'600'000'000},
      {"earliest", "0000-01-01T00:00:00.000000Z", Instant::kMinMicros},
      {"open end", kOpen, Instant::kMaxMicros},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_timestamp(c.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(parsed->micros, c.micros);
    EXPECT_EQ(format_timestamp(Instant{c.micros}), c.text);
  }
}

TEST(Timestamp, FormatClampsToTheCanonicalRange) {
  // Values outside the range come out as the nearest end instead of an error. Both int64 extremes
  // are included because arithmetic on them before clamping could overflow.
  const struct {
    const char* name;
    int64_t micros;
    std::string_view expected;
  } cases[] = {
      {"just before earliest", Instant::kMinMicros - 1, "0000-01-01T00:00:00.000000Z"},
      {"int64 min", std::numeric_limits<int64_t>::min(), "0000-01-01T00:00:00.000000Z"},
      {"just after open", Instant::kMaxMicros + 1, kOpen},
      {"int64 max", std::numeric_limits<int64_t>::max(), kOpen},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_timestamp(Instant{c.micros}), c.expected);
    // One byte longer than the text, with a marker in the last place to catch a write past the
    // end, such as a terminating NUL. The result is therefore read with an explicit length.
    char buffer[kTimestampLength + 1];
    buffer[kTimestampLength] = '#';
    format_timestamp_to(Instant{c.micros}, buffer);
    EXPECT_EQ(std::string_view(buffer, kTimestampLength), c.expected);
    EXPECT_EQ(buffer[kTimestampLength], '#');  // writes exactly the 27 bytes
  }
}

// Every midnight of years 0000..9999 against a calendar counted up day by day, so
// the era arithmetic is checked by something that does not share its formulas.
TEST(Timestamp, EveryDayOfTheRangeMatchesACountedCalendar) {
  constexpr int64_t kMicrosPerDay = 86'400'000'000;
  // Advances by one day for each pass of the innermost loop, so it stays in step with year, month
  // and day without any conversion formula.
  int64_t micros = Instant::kMinMicros;
  char expected[64];  // roomy: the compiler cannot see the fields stay two digits
  for (int year = 0; year <= 9999; ++year) {
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    const int lengths[] = {31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    for (int month = 1; month <= 12; ++month) {
      for (int day = 1; day <= lengths[month - 1]; ++day) {
        std::snprintf(expected, sizeof expected, "%04d-%02d-%02dT00:00:00.000000Z", year, month,
                      day);
        const std::string text = format_timestamp(Instant{micros});
        ASSERT_EQ(text, expected) << "micros " << micros;
        const auto parsed = parse_timestamp(text);
        ASSERT_TRUE(parsed.has_value()) << text;
        ASSERT_EQ(parsed->micros, micros) << text;
        micros += kMicrosPerDay;
      }
    }
  }
  // The last pass leaves the counter at the midnight after 9999-12-31, one microsecond past the
  // open end. This also confirms the total of 3,652,425 days, 25 cycles of 146,097.
  EXPECT_EQ(micros, Instant::kMaxMicros + 1);
}

TEST(Timestamp, RoundTripAcrossTheWholeRange) {
  std::vector<int64_t> instants = {Instant::kMinMicros,     Instant::kMinMicros + 1, -1, 0, 1,
                                   Instant::kMaxMicros - 1, Instant::kMaxMicros};
  // A stride that is not a multiple of any calendar unit walks through every kind of
  // time of day, pre-1970 included.
  constexpr int64_t kStride = 9'876'543'210'987;
  // The bound stops one stride short of the end, so m never passes kMaxMicros. With a stride of
  // about 114.3 days this adds roughly 32,000 instants; the end itself is in the starting list.
  for (int64_t m = Instant::kMinMicros; m <= Instant::kMaxMicros - kStride; m += kStride) {
    instants.push_back(m);
  }
  std::mt19937_64 rng(20240229);
  // Both bounds are inclusive, so the ends of the range can be drawn as well.
  std::uniform_int_distribution<int64_t> any(Instant::kMinMicros, Instant::kMaxMicros);
  for (int i = 0; i < 100'000; ++i)
    instants.push_back(any(rng));

  for (const int64_t m : instants) {
    const std::string text = format_timestamp(Instant{m});
    ASSERT_TRUE(is_canonical(text)) << text;
    const auto parsed = parse_timestamp(text);
    ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error().message();
    // Comparing the number, not just the text, catches two instants that would format to the same
    // text.
    ASSERT_EQ(parsed->micros, m) << text;
    ASSERT_EQ(format_timestamp(*parsed), text);
  }
}

// Text order can match time order because the fields have fixed width, are padded with zeros and
// run from year down to microsecond.
TEST(Timestamp, LexicalOrderIsTimeOrder) {
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<int64_t> any(Instant::kMinMicros, Instant::kMaxMicros);
  // Up to two seconds either way. The sum is clamped below because the formatter clamps too:
  // kMaxMicros and kMaxMicros + 1 would give equal texts for unequal instants, and the comparison
  // would fail.
  std::uniform_int_distribution<int64_t> near(-2'000'000, 2'000'000);
  for (int i = 0; i < 100'000; ++i) {
    const Instant a{any(rng)};
    // Half the pairs lie close together, where only the low fields differ.
    const Instant b{
        i % 2 == 0 ? any(rng)
                   : std::clamp(a.micros + near(rng), Instant::kMinMicros, Instant::kMaxMicros)};
    // The three-way result also covers equality, which a near offset of zero produces.
    const auto by_text = format_timestamp(a) <=> format_timestamp(b);
    ASSERT_EQ(by_text, a <=> b) << format_timestamp(a) << " vs " << format_timestamp(b);
  }
}

TEST(Timestamp, WallClockIsCutToWholeMicroseconds) {
  using namespace std::chrono;
  // Both outer readings are floored like the one under test, since flooring keeps order. If the
  // tested reading were rounded up, 10.9 microseconds would become 11 and could exceed a later
  // reading floored to 10.
  const auto before = floor<microseconds>(system_clock::now().time_since_epoch()).count();
  const Instant now = wall_clock_now();
  const auto after = floor<microseconds>(system_clock::now().time_since_epoch()).count();
  // Equality is allowed on both sides, as all three readings can fall within the same microsecond.
  EXPECT_LE(before, now.micros);
  EXPECT_LE(now.micros, after);
}

}  // namespace
}  // namespace korvane
