// Strict UTF-8 decoding, one code point at a time, and the Unicode white space the
// naming rules and declared types are judged by.
//
// "Well-formed" follows RFC 3629: no overlong forms, no encoded surrogates, nothing
// past U+10FFFF, no sequence cut short. Pure; safe on any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace korvane {

struct Utf8Char {
  char32_t cp;
  size_t length;  // bytes consumed, 1..4
};

// The well-formed sequence at the start of `text`, or none when its first byte does
// not begin one. Requires: `text` is not empty.
std::optional<Utf8Char> decode_utf8(std::string_view text);

// The code point at `pos`, advancing past it. A byte that does not begin a well-formed
// sequence stands for itself, so a rule still sees a character to judge.
// Requires: pos < text.size().
char32_t next_code_point(std::string_view text, size_t& pos);

// The Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// `text` without the Unicode white space at either end; a view into `text`.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace korvane
