// Quoted form of texts; see quote.h for the rules.
#include "util/quote.h"

#include <charconv>
#include <cstdint>
#include <optional>

#include "util/unicode_tables.h"
#include "util/utf8.h"

namespace korvane {

namespace {

// Builds the quoted form in one pass, decoding a code point at the front of the remaining bytes
// and appending either an escape or the original bytes. append_quoted() adds to whatever the
// output already holds, while quote_text() starts from an empty string. Both accept empty input,
// which gives just the two quotes.
void append_code_point_escape(std::string& out, char32_t cp) {
  // Eight hex digits hold any 32-bit value, so to_chars cannot run out of room.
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
    const std::optional<Utf8Char> decoded = decode_utf8(utf8.substr(i));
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
