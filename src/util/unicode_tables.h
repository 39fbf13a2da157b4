// Unicode character classes that the quoted form of texts and the full-text query
// sanitiser need.
//
// The tables behind these lookups live in unicode_tables.cc, which
// tools/gen_unicode_tables.py generates from the Unicode Character Database; they are
// immutable, so the lookups are safe on any thread. They never fail: a value past
// U+10FFFF counts as non-printable.
#pragma once

namespace korvane::detail {

// True for general categories Cc, Cf, Cs, Co, Cn (unassigned), Zl, Zp and Zs, except
// U+0020 SPACE: the code points a reader of a message could not see or tell apart.
bool is_non_printable(char32_t cp);

// True for the Grapheme_Extend property (combining marks, variation selectors, ZWNJ):
// code points that would fuse with the character before them.
bool is_grapheme_extend(char32_t cp);

// True for the Alphabetic property and the numeric general categories (Nd, Nl, No): the
// characters a word of a full-text query is made of. Everything else (white space,
// punctuation, symbols, controls, the underscore) separates words.
bool is_word_character(char32_t cp);

// True for general categories Mn, Mc and Me (combining marks): inside a word of a
// full-text query they belong to it, as the full-text tokenizer keeps them inside its
// tokens (decomposed text such as "nai\u0308ve" is one word).
bool is_combining_mark(char32_t cp);

}  // namespace korvane::detail
