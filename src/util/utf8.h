// Strict UTF-8 decoding, one code point at a time.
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

}  // namespace korvane
