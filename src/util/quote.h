// The quoted form of a text inside a message: what a caller passed, shown so that
// every character of it can be seen and told apart.
//
// Rules: the text goes between double quotes; `"` and `\` get a backslash before
// them; tab, carriage return, line feed and NUL become \t \r \n \0; any other
// non-printable code point (categories Cc Cf Cs Co Cn Zl Zp Zs, except the ASCII
// space) and any grapheme-extending one becomes \u{hex}, lowercase hex without
// leading zeros; everything else, non-ASCII letters included, is copied unchanged.
// Each byte that is not part of well-formed UTF-8 becomes \u{fffd}, so a damaged
// text still renders (and is told apart from a literal U+FFFD, which stays as is).
// Pure functions; safe on any thread; never fail.
#pragma once

#include <string>
#include <string_view>

namespace korvane {

// `utf8` in quoted form.
std::string quote_text(std::string_view utf8);

// Appends the quoted form of `utf8` to `out`.
void append_quoted(std::string& out, std::string_view utf8);

}  // namespace korvane
