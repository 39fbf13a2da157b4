// The full-text query a caller's untrusted text becomes: its words, each a quoted
// phrase, so that no character of the text reaches the full-text engine as syntax.
//
// A word is a word character (util/unicode_tables.h: the Alphabetic property or a
// numeric category) followed by every word character and combining mark (Mn, Mc, Me)
// up to the next other character; every other character separates words, the
// underscore, quotes, operators and column separators included. The engine reads the
// result as the conjunction of the words.
//
// Invariants:
//  (1) The result is empty or a valid query: every word is wrapped in double quotes and
//      holds none, so neither a bareword operator (AND, OR, NOT, NEAR), a column filter
//      nor an unbalanced quote can come out of any input. A byte that does not begin a
//      well-formed UTF-8 sequence is a separator.
//  (2) Decomposed text finds what its precomposed form finds: the full-text tokenizer
//      keeps a combining mark inside the token it follows, so the query keeps it inside
//      the word ("nai\u0308ve" is one word, not "nai" and "ve"). A mark with no word
//      before it separates, so no word is made of marks alone.
// Pure; safe on any thread.
#pragma once

#include <string>
#include <string_view>

namespace korvane::search {

// The words of `text` in order, each as "word", joined by single spaces; the empty text
// when it holds none.
std::string fts_query_from_text(std::string_view text);

}  // namespace korvane::search
