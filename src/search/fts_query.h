// The full-text query a caller's untrusted text becomes: its words, each a quoted
// phrase, so that no character of the text reaches the full-text engine as syntax.
//
// A word is a maximal run of word characters (util/unicode_tables.h: the Alphabetic
// property or a numeric category); every other character separates words, the
// underscore, quotes, operators and column separators included. The engine reads the
// result as the conjunction of the words.
//
// Invariant: the result is empty or a valid query: every word is wrapped in double
// quotes and holds none, so neither a bareword operator (AND, OR, NOT, NEAR), a column
// filter nor an unbalanced quote can come out of any input. A byte that does not begin
// a well-formed UTF-8 sequence is a separator.
// Pure; safe on any thread.
#pragma once

#include <string>
#include <string_view>

namespace korvane::search {

// The words of `text` in order, each as "word", joined by single spaces; the empty text
// when it holds none.
std::string fts_query_from_text(std::string_view text);

}  // namespace korvane::search
