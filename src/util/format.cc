// Renderings of floats and durations; see format.h.
#include "util/format.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <system_error>

namespace korvane {

namespace {

// "Shortest" scientific form carries at most 17 digits, a sign, a point and "e-308".
constexpr size_t kScientificBufferSize = 32;
constexpr std::string_view kMicroSign = "\xC2\xB5";

template <class Integer>
void append_integer(std::string& out, Integer value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

// Appends "{whole}" and, when `fraction` is not zero, "." and its `width` digits
// (zero-padded on the left) with trailing zeros dropped.
void append_decimal(std::string& out, uint64_t whole, uint32_t fraction, int width) {
  append_integer(out, whole);
  if (fraction == 0) return;
  std::string digits(static_cast<size_t>(width), '0');
  for (int i = width - 1; i >= 0; --i) {
    digits[static_cast<size_t>(i)] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  digits.erase(digits.find_last_not_of('0') + 1);
  out.push_back('.');
  out.append(digits);
}

}  // namespace

std::string format_float_shortest(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

  // The shortest round-trip digits come from to_chars; we only move the point.
  char buffer[kScientificBufferSize];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<size_t>(result.ptr - buffer));

  std::string out;
  size_t pos = 0;
  if (scientific[pos] == '-') {
    out.push_back('-');
    ++pos;
  }
  const size_t e = scientific.find('e');
  std::string digits;
  for (size_t i = pos; i < e; ++i) {
    if (scientific[i] != '.') digits.push_back(scientific[i]);
  }
  int exponent = 0;
  const char* exponent_begin = scientific.data() + e + 1;
  if (*exponent_begin == '+') ++exponent_begin;
  std::from_chars(exponent_begin, scientific.data() + scientific.size(), exponent);

  // The value is 0.d1d2d3... * 10^(exponent + 1): `point` digits precede the point.
  const long point = static_cast<long>(exponent) + 1;
  const long count = static_cast<long>(digits.size());
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-point), '0');
    out.append(digits);
  } else if (point >= count) {
    out.append(digits);
    out.append(static_cast<size_t>(point - count), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(point), std::string::npos);
  }
  return out;
}

std::string format_duration(Duration duration) {
  std::string out;
  // A nanosecond part of a full second or more (outside Duration's invariant) is
  // carried into the seconds rather than printed as ten fractional digits.
  const uint64_t secs = duration.secs + duration.nanos / 1'000'000'000;
  const uint32_t nanos = duration.nanos % 1'000'000'000;
  if (secs != 0) {
    append_decimal(out, secs, nanos, 9);
    out.push_back('s');
  } else if (nanos >= 1'000'000) {
    append_decimal(out, nanos / 1'000'000, nanos % 1'000'000, 6);
    out.append("ms");
  } else if (nanos >= 1'000) {
    append_decimal(out, nanos / 1'000, nanos % 1'000, 3);
    out.append(kMicroSign);
    out.push_back('s');
  } else {
    append_integer(out, nanos);
    out.append("ns");
  }
  return out;
}

}  // namespace korvane
