// The query sanitiser (fts_query.h).
#include "search/fts_query.h"

#include <optional>

#include "util/unicode_tables.h"
#include "util/utf8.h"

namespace korvane::search {

// Walks the text once, one decoded character at a time, and opens or closes a quoted phrase
// whenever `in_word` flips, so a_b becomes "a" "b".
std::string fts_query_from_text(std::string_view text) {
  std::string out;
  bool in_word = false;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    const std::optional<Utf8Char> decoded = decode_utf8(text.substr(pos));
    // Undecodable input advances by one byte, so the loop always ends and decoding resumes at the
    // very next byte.
    pos += decoded ? decoded->length : 1;
    // A combining mark continues a word (invariant 2) but never starts one.
    const bool word = decoded && (detail::is_word_character(decoded->cp) ||
                                  (in_word && detail::is_combining_mark(decoded->cp)));
    if (word && !in_word) {
      if (!out.empty()) out += ' ';
      out += '"';
    } else if (!word && in_word) {
      out += '"';
    }
    if (word) out.append(text.substr(start, pos - start));
    in_word = word;
  }
  if (in_word) out += '"';
  return out;
}

}  // namespace korvane::search
