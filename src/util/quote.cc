// Quoted form of texts; see quote.h for the rules.
#include "util/quote.h"

#include <charconv>
#include <cstdint>
#include <optional>

#include "util/unicode_tables.h"

namespace korvane {

namespace {

struct Decoded {
  char32_t cp;
  size_t length;  // bytes consumed, 1..4
};

// The well-formed UTF-8 sequence at the start of `text`, or none when its first byte
// does not begin one (a stray continuation byte, an overlong form, an encoded
// surrogate, a code point past U+10FFFF, or a sequence cut short).
std::optional<Decoded> decode(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(0);
  if (lead < 0x80) return Decoded{lead, 1};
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
  return Decoded{cp, length};
}

void append_code_point_escape(std::string& out, char32_t cp) {
  char hex[8];
  const auto result = std::to_chars(hex, hex + sizeof hex, static_cast<uint32_t>(cp), 16);
  out.append("\\u{");
  out.append(hex, result.ptr);
  out.push_back('}');
}

}  // namespace

void append_quoted(std::string& out, std::string_view utf8) {
  out.reserve(out.size() + utf8.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < utf8.size()) {
    const std::optional<Decoded> decoded = decode(utf8.substr(i));
    if (!decoded) {
      // One replacement per invalid byte: the reader sees how many bytes were bad.
      append_code_point_escape(out, 0xFFFD);
      ++i;
      continue;
    }
    const char32_t cp = decoded->cp;
    switch (cp) {
      case U'"':
        out.append("\\\"");
        break;
      case U'\\':
        out.append("\\\\");
        break;
      case U'\t':
        out.append("\\t");
        break;
      case U'\r':
        out.append("\\r");
        break;
      case U'\n':
        out.append("\\n");
        break;
      case U'\0':
        out.append("\\0");
        break;
      default:
        if (detail::is_non_printable(cp) || detail::is_grapheme_extend(cp)) {
          append_code_point_escape(out, cp);
        } else {
          out.append(utf8.substr(i, decoded->length));
        }
    }
    i += decoded->length;
  }
  out.push_back('"');
}

std::string quote_text(std::string_view utf8) {
  std::string out;
  append_quoted(out, utf8);
  return out;
}

}  // namespace korvane
