// Canonical timestamps: shape check, widening, parsing and formatting.
//
// Both directions are written by hand (no locale, no iostreams, no tm struct): every
// stamp the clock issues and every instant a record carries passes through here, so
// parse allocates nothing on success and format writes straight into the caller's
// buffer. Calendar arithmetic works on 400-year eras of 146097 days over a day count
// shifted to be non-negative, so instants before 1970 need no special case.
#include "util/timestamp.h"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstring>
#include <optional>

namespace korvane {
namespace {

constexpr std::string_view kShapeReason = "expected YYYY-MM-DDTHH:MM:SS.ffffffZ";
constexpr std::string_view kMonthReason = "month out of range";
constexpr std::string_view kDayReason = "day out of range for month";
constexpr std::string_view kTimeReason = "time component out of range";

constexpr int64_t kMicrosPerSecond = 1'000'000;
constexpr int64_t kSecondsPerDay = 86'400;
constexpr int64_t kMicrosPerDay = kMicrosPerSecond * kSecondsPerDay;
constexpr uint32_t kDaysPerEra = 146'097;

// '0' marks a digit position; every other character must appear as itself.
constexpr std::string_view kShape = "0000-00-00T00:00:00.000000Z";
static_assert(kShape.size() == kTimestampLength);

// The 20-character form "YYYY-MM-DDTHH:MM:SSZ" that canonicalisation widens.
constexpr size_t kShortLength = 20;
constexpr std::string_view kZeroFraction = ".000000Z";

// Calendar arithmetic runs on a day count whose day 0 is -0400-03-01, one 400-year
// era before the first canonical March. Every date of years 0000..9999 then has a
// non-negative count that fits 32 bits, so the era, year and month splits are plain
// unsigned divisions (floor division without sign fix-ups, for instants before 1970
// too). Years start in March inside an era, which puts the leap day last.
constexpr uint32_t kShiftedDayOf0000 = kDaysPerEra - 60;              // 0000-01-01
constexpr uint32_t kShiftedDayOfEpoch = kShiftedDayOf0000 + 719'528;  // 1970-01-01

constexpr uint32_t shifted_days_from_civil(uint32_t year, uint32_t month, uint32_t day) {
  const uint32_t march_year = year + 400 - (month <= 2 ? 1 : 0);
  const uint32_t era = march_year / 400;
  const uint32_t year_of_era = march_year % 400;
  const uint32_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const uint32_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * kDaysPerEra + day_of_era;
}

struct CivilDate {
  uint32_t year;   // 0..9999
  uint32_t month;  // 1..12
  uint32_t day;    // 1..31
};

constexpr CivilDate civil_from_shifted_days(uint32_t days) {
  const uint32_t era = days / kDaysPerEra;
  const uint32_t day_of_era = days % kDaysPerEra;  // 0..146096
  const uint32_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const uint32_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const uint32_t march_month = (5 * day_of_year + 2) / 153;  // 0 = March
  const uint32_t day = day_of_year - (153 * march_month + 2) / 5 + 1;
  const uint32_t month = march_month < 10 ? march_month + 3 : march_month - 9;
  return {year_of_era + era * 400 + (month <= 2 ? 1 : 0) - 400, month, day};
}

// The canonical range is exactly the span of years 0000..9999, and the int64
// microsecond count holds it with room to spare, so every canonical text converts:
// the "not representable" failure cannot arise for an Instant (it exists for
// platforms whose native time type starts later, which we do not use).
static_assert(shifted_days_from_civil(0, 1, 1) == kShiftedDayOf0000);
static_assert(shifted_days_from_civil(1970, 1, 1) == kShiftedDayOfEpoch);
static_assert((int64_t{kShiftedDayOf0000} - kShiftedDayOfEpoch) * kMicrosPerDay ==
              Instant::kMinMicros);
static_assert((int64_t{shifted_days_from_civil(9999, 12, 31)} + 1 - kShiftedDayOfEpoch) *
                      kMicrosPerDay -
                  1 ==
              Instant::kMaxMicros);
static_assert(civil_from_shifted_days(kShiftedDayOf0000 + 59).month == 2 &&
              civil_from_shifted_days(kShiftedDayOf0000 + 59).day == 29);

constexpr bool is_leap_year(uint32_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

constexpr uint32_t days_in_month(uint32_t year, uint32_t month) {
  constexpr std::array<uint32_t, 12> kLengths = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kLengths[month - 1];
}

// The shape check reads the text as four overlapping 8-byte windows and tests all
// bytes of a window at once: the separators against their expected bytes, the digit
// positions for '0'..'9'. A digit byte b is valid exactly when x = b ^ '0' is below
// 10; x + 0x76 then stays below 0x80, and any other x sets bit 7 of its lane (a
// carry out of a lane that already failed can only add failures).
constexpr std::array<size_t, 4> kWindowOffsets = {0, 8, 16, kTimestampLength - 8};
constexpr uint64_t kEveryLane = 0x0101010101010101;

struct ShapeWindow {
  uint64_t digit_lanes;  // 0xFF in each lane that must hold a digit
  uint64_t separators;   // the expected bytes of the other lanes, 0 in digit lanes
};

constexpr std::array<ShapeWindow, 4> kShapeWindows = [] {
  std::array<ShapeWindow, 4> windows{};
  for (size_t w = 0; w < windows.size(); ++w) {
    for (size_t lane = 0; lane < 8; ++lane) {
      const char c = kShape[kWindowOffsets[w] + lane];
      if (c == '0') {
        windows[w].digit_lanes |= uint64_t{0xFF} << (8 * lane);
      } else {
        windows[w].separators |= uint64_t{static_cast<unsigned char>(c)} << (8 * lane);
      }
    }
  }
  return windows;
}();

// Byte `lane` of the window sits in bits 8*lane.. whatever the machine's byte order.
inline uint64_t load_window(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

// Requires `text` to hold kTimestampLength bytes.
bool has_canonical_shape(const char* text) {
  uint64_t failures = 0;
  for (size_t w = 0; w < kShapeWindows.size(); ++w) {
    const uint64_t v = load_window(text + kWindowOffsets[w]);
    const ShapeWindow& window = kShapeWindows[w];
    const uint64_t digits = (v ^ (kEveryLane * '0')) & window.digit_lanes;
    failures |= (v & ~window.digit_lanes) ^ window.separators;
    failures |= ((digits + kEveryLane * 0x76) | digits) & (kEveryLane * 0x80);
  }
  return failures == 0;
}

inline uint32_t digit(const char* p) {
  return static_cast<uint32_t>(*p - '0');
}
inline uint32_t two_digits(const char* p) {
  return digit(p) * 10 + digit(p + 1);
}

// The canonical bytes of `text`: the text itself, or its widened 20-character form
// written into `scratch`. None when the text has neither form.
std::optional<std::string_view> canonical_view(std::string_view text,
                                               std::array<char, kTimestampLength>& scratch) {
  if (text.size() == kTimestampLength && has_canonical_shape(text.data())) return text;
  if (text.size() == kShortLength && text[kShortLength - 1] == 'Z') {
    std::memcpy(scratch.data(), text.data(), kShortLength - 1);
    std::memcpy(scratch.data() + kShortLength - 1, kZeroFraction.data(), kZeroFraction.size());
    if (has_canonical_shape(scratch.data())) {
      return std::string_view(scratch.data(), scratch.size());
    }
  }
  return std::nullopt;
}

DbError invalid(std::string_view text, std::string_view reason) {
  return errors::InvalidTimestamp{std::string(text), std::string(reason)};
}

// Two-digit strings "00".."99", so formatting writes pairs instead of single digits.
constexpr std::array<char, 200> kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (int i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

inline void put_two(char* out, uint32_t value) {
  std::memcpy(out, &kDigitPairs[2 * value], 2);
}

}  // namespace

bool is_canonical(std::string_view text) {
  return text.size() == kTimestampLength && has_canonical_shape(text.data());
}

Result<std::string> canonicalize_timestamp(std::string_view text) {
  std::array<char, kTimestampLength> scratch;
  const auto canonical = canonical_view(text, scratch);
  if (!canonical) return fail(invalid(text, kShapeReason));
  return std::string(*canonical);
}

Result<Instant> parse_timestamp(std::string_view text) {
  std::array<char, kTimestampLength> scratch;
  const auto canonical = canonical_view(text, scratch);
  if (!canonical) return fail(invalid(text, kShapeReason));
  const char* p = canonical->data();

  const uint32_t year = two_digits(p) * 100 + two_digits(p + 2);
  const uint32_t month = two_digits(p + 5);
  const uint32_t day = two_digits(p + 8);
  const uint32_t hour = two_digits(p + 11);
  const uint32_t minute = two_digits(p + 14);
  const uint32_t second = two_digits(p + 17);
  const uint32_t micros =
      two_digits(p + 20) * 10'000 + two_digits(p + 22) * 100 + two_digits(p + 24);

  // The first rule broken decides the reason: month, then day, then time.
  if (month < 1 || month > 12) return fail(invalid(text, kMonthReason));
  if (day < 1 || day > days_in_month(year, month)) return fail(invalid(text, kDayReason));
  if (hour >= 24 || minute >= 60 || second >= 60) return fail(invalid(text, kTimeReason));

  const int64_t days =
      int64_t{shifted_days_from_civil(year, month, day)} - int64_t{kShiftedDayOfEpoch};
  const int64_t second_of_day = hour * 3600 + minute * 60 + second;
  return Instant{(days * kSecondsPerDay + second_of_day) * kMicrosPerSecond + micros};
}

void format_timestamp_to(Instant instant, char* out) {
  const int64_t micros = std::clamp(instant.micros, Instant::kMinMicros, Instant::kMaxMicros);
  // Counted from the range's start the value is never negative, so the splits below
  // are floor divisions for instants before 1970 as well.
  const auto since_start = static_cast<uint64_t>(micros - Instant::kMinMicros);
  const uint64_t seconds = since_start / kMicrosPerSecond;
  const auto fraction = static_cast<uint32_t>(since_start - seconds * kMicrosPerSecond);
  const auto days = static_cast<uint32_t>(seconds / kSecondsPerDay);
  const auto second_of_day = static_cast<uint32_t>(seconds - uint64_t{days} * kSecondsPerDay);
  const CivilDate date = civil_from_shifted_days(days + kShiftedDayOf0000);
  const uint32_t year = date.year;

  put_two(out, year / 100);
  put_two(out + 2, year % 100);
  out[4] = '-';
  put_two(out + 5, date.month);
  out[7] = '-';
  put_two(out + 8, date.day);
  out[10] = 'T';
  put_two(out + 11, second_of_day / 3600);
  out[13] = ':';
  put_two(out + 14, second_of_day / 60 % 60);
  out[16] = ':';
  put_two(out + 17, second_of_day % 60);
  out[19] = '.';
  put_two(out + 20, fraction / 10'000);
  put_two(out + 22, fraction / 100 % 100);
  put_two(out + 24, fraction % 100);
  out[26] = 'Z';
}

std::string format_timestamp(Instant instant) {
  std::string text(kTimestampLength, '\0');
  format_timestamp_to(instant, text.data());
  return text;
}

Instant wall_clock_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return Instant{std::chrono::floor<std::chrono::microseconds>(since_epoch).count()};
}

}  // namespace korvane
