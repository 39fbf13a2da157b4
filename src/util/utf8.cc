// Strict UTF-8 decoding.
#include "util/utf8.h"

#include <cstdint>

namespace korvane {

// The well-formed UTF-8 sequence at the start of `text`, or none when its first byte
// does not begin one (a stray continuation byte, an overlong form, an encoded
// surrogate, a code point past U+10FFFF, or a sequence cut short).
std::optional<Utf8Char> decode_utf8(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(0);
  if (lead < 0x80) return Utf8Char{lead, 1};
  size_t length = 0;
  char32_t cp = 0;
  // The allowed range of the second byte narrows for E0, ED, F0 and F4, which is
  // how overlongs, surrogates and values past U+10FFFF are refused.
  uint8_t second_lo = 0x80;
  uint8_t second_hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    cp = lead & 0x0F;
    if (lead == 0xE0) second_lo = 0xA0;
    if (lead == 0xED) second_hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    cp = lead & 0x07;
    if (lead == 0xF0) second_lo = 0x90;
    if (lead == 0xF4) second_hi = 0x8F;
  } else {
    return std::nullopt;
  }
  if (text.size() < length) return std::nullopt;
  for (size_t i = 1; i < length; ++i) {
    const uint8_t b = byte(i);
    const uint8_t lo = i == 1 ? second_lo : 0x80;
    const uint8_t hi = i == 1 ? second_hi : 0xBF;
    if (b < lo || b > hi) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  return Utf8Char{cp, length};
}

char32_t next_code_point(std::string_view text, size_t& pos) {
  auto decoded = decode_utf8(text.substr(pos));
  if (!decoded) return static_cast<unsigned char>(text[pos++]);
  pos += decoded->length;
  return decoded->cp;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  // One pass forward: white space is judged by whole code points, and a trailing run
  // can only be recognised from its start.
  size_t first = text.size();
  size_t end = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    if (!is_unicode_white_space(next_code_point(text, pos))) {
      if (first == text.size()) first = start;
      end = pos;
    }
  }
  return first < end ? text.substr(first, end - first) : std::string_view();
}

}  // namespace korvane
