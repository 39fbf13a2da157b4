// The one JSON grammar of the store: an iterative RFC 8259 recogniser that reports
// what it reads to a sink. The strict checker (json_check) runs it with a sink that
// records nothing; the log fold's tape (json_tape) runs it with a sink that records
// nodes. Keeping one grammar means the two can never disagree on what JSON is.
//
// Invariants:
//  (1) Strict grammar: no comments, no trailing commas, no NaN or Infinity, no single
//      quotes, no raw control characters in strings, whitespace is space, tab, CR, LF.
//  (2) Iterative: nesting is an explicit bit stack of kMaxDepth bits held inline, so no
//      input can exhaust the call stack and a parse allocates nothing of its own.
//  (3) kValidateUtf8 decides whether bytes >= 0x80 inside strings must form
//      well-formed UTF-8. The write path insists; the fold does not, because the
//      engine stores and logs text bytes as they were given.
//  (4) Errors name the first offending position as "<what> at line L column C".
// Sink interface (all calls inline; positions are byte offsets into the text):
//   on_scalar(JsonKind kind, std::string_view raw, bool has_escapes)
//       a string (raw: between the quotes, escapes undecoded), number or literal;
//   on_key(std::string_view raw, bool has_escapes)   an object key;
//   on_open(JsonKind kind, size_t pos)   '[' or '{' at pos;
//   on_close(size_t pos)                 the matching ']' or '}' at pos.
// Pure; safe on any thread (one grammar object per parse).
#pragma once

#include <cstdint>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>

#include "util/utf8.h"

namespace korvane {

enum class JsonKind : uint8_t { kNull, kBoolean, kNumber, kString, kArray, kObject };

namespace detail {

template <size_t kMaxDepth, bool kValidateUtf8, class Sink>
class JsonGrammar {
 public:
  JsonGrammar(std::string_view text, Sink& sink) : text_(text), sink_(sink) {}

  // The kind of the single top-level value, or the first error (invariant 4).
  std::expected<JsonKind, std::string> run() {
    skip_space();
    if (at_end()) return error("unexpected end of input while expecting a value");
    const JsonKind top = kind_of(text_[pos_]);
    // Each turn reads one value; containers push themselves and are closed below.
    for (;;) {
      if (!read_value()) return std::unexpected(std::move(error_));
      // Close every container that ends here, then expect a separator.
      for (;;) {
        skip_space();
        if (depth_ == 0) {
          if (!at_end()) return error("trailing characters after the JSON value");
          return top;
        }
        const bool in_object = top_is_object();
        if (at_end()) return error("unexpected end of input inside an unclosed container");
        const char c = text_[pos_];
        if (c == ',') {
          ++pos_;
          skip_space();
          if (in_object && !read_key()) return std::unexpected(std::move(error_));
          if (at_end()) return error("unexpected end of input while expecting a value");
          break;  // next value
        }
        if (c == (in_object ? '}' : ']')) {
          sink_.on_close(pos_);
          ++pos_;
          --depth_;
          continue;
        }
        return error(in_object ? "expected ',' or '}' in an object"
                               : "expected ',' or ']' in an array");
      }
    }
  }

 private:
  static JsonKind kind_of(char c) {
    switch (c) {
      case '{':
        return JsonKind::kObject;
      case '[':
        return JsonKind::kArray;
      case '"':
        return JsonKind::kString;
      case 't':
      case 'f':
        return JsonKind::kBoolean;
      case 'n':
        return JsonKind::kNull;
      default:
        return JsonKind::kNumber;  // or an error, which run() reports instead
    }
  }

  bool at_end() const { return pos_ >= text_.size(); }

  void skip_space() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  bool top_is_object() const {
    const size_t bit = depth_ - 1;
    return (open_[bit / 64] >> (bit % 64)) & 1;
  }

  void push(bool object) {
    const size_t bit = depth_++;
    const uint64_t mask = uint64_t{1} << (bit % 64);
    if (object) {
      open_[bit / 64] |= mask;
    } else {
      open_[bit / 64] &= ~mask;
    }
  }

  std::unexpected<std::string> error(std::string_view what) {
    size_t line = 1, column = 1;
    for (size_t i = 0; i < pos_ && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    error_ = std::string(what) + " at line " + std::to_string(line) + " column " +
             std::to_string(column);
    return std::unexpected(error_);
  }

  bool fail(std::string_view what) {
    (void)error(what);
    return false;
  }

  // Reads one value. An opening bracket pushes its container and loops to read the
  // container's first element in place (after the first key and colon for objects), so
  // nesting never recurses; run() closes containers. An empty container is read whole.
  // Requires: not at the end.
  bool read_value() {
    for (;;) {
      const char c = text_[pos_];
      switch (c) {
        case '{':
        case '[': {
          const bool object = c == '{';
          if (depth_ >= kMaxDepth) {
            return fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
          }
          sink_.on_open(object ? JsonKind::kObject : JsonKind::kArray, pos_);
          ++pos_;
          skip_space();
          if (!at_end() && text_[pos_] == (object ? '}' : ']')) {
            sink_.on_close(pos_);
            ++pos_;
            return true;
          }
          push(object);
          if (object && !read_key()) return false;
          if (at_end()) return fail("unexpected end of input while expecting a value");
          continue;
        }
        case '"': {
          std::string_view raw;
          bool escapes = false;
          if (!read_string(raw, escapes)) return false;
          sink_.on_scalar(JsonKind::kString, raw, escapes);
          return true;
        }
        case 't':
          return read_literal("true", JsonKind::kBoolean);
        case 'f':
          return read_literal("false", JsonKind::kBoolean);
        case 'n':
          return read_literal("null", JsonKind::kNull);
        default:
          if (c == '-' || (c >= '0' && c <= '9')) return read_number();
          return fail("expected a JSON value");
      }
    }
  }

  // After '{' or ',' in an object: a string key, then ':'.
  bool read_key() {
    if (at_end() || text_[pos_] != '"') return fail("expected a string key in an object");
    std::string_view raw;
    bool escapes = false;
    if (!read_string(raw, escapes)) return false;
    sink_.on_key(raw, escapes);
    skip_space();
    if (at_end() || text_[pos_] != ':') return fail("expected ':' after an object key");
    ++pos_;
    skip_space();
    return true;
  }

  bool read_literal(std::string_view word, JsonKind kind) {
    if (text_.substr(pos_, word.size()) != word) return fail("expected a JSON value");
    sink_.on_scalar(kind, text_.substr(pos_, word.size()), false);
    pos_ += word.size();
    return true;
  }

  bool read_digits() {
    const size_t start = pos_;
    while (!at_end() && text_[pos_] >= '0' && text_[pos_] <= '9')
      ++pos_;
    return pos_ > start;
  }

  bool read_number() {
    const size_t start = pos_;
    if (text_[pos_] == '-') ++pos_;
    if (at_end()) return fail("expected a digit");
    if (text_[pos_] == '0') {
      ++pos_;
    } else if (!read_digits()) {
      return fail("expected a digit");
    }
    if (!at_end() && text_[pos_] == '.') {
      ++pos_;
      if (!read_digits()) return fail("expected a digit after the decimal point");
    }
    if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (!read_digits()) return fail("expected a digit in the exponent");
    }
    sink_.on_scalar(JsonKind::kNumber, text_.substr(start, pos_ - start), false);
    return true;
  }

  static bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  // True when one of the 8 bytes of `word` needs a closer look: a quote, a backslash,
  // a control character, or (when validating UTF-8) a byte >= 0x80.
  static bool word_needs_attention(uint64_t word) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHighs = 0x8080808080808080ULL;
    const auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHighs; };
    uint64_t hit = has_zero(word ^ (kOnes * '"')) | has_zero(word ^ (kOnes * '\\'));
    // A byte below 0x20, found without false positives from bytes >= 0x80 by looking
    // only at bytes whose high bit is clear.
    hit |= (word - kOnes * 0x20) & ~word & kHighs;
    if constexpr (kValidateUtf8) hit |= word & kHighs;
    return hit != 0;
  }

  // Requires: at the opening quote. On success `raw` is the text between the quotes.
  bool read_string(std::string_view& raw, bool& escapes) {
    ++pos_;  // the opening quote
    const size_t start = pos_;
    const char* const data = text_.data();
    const size_t size = text_.size();
    for (;;) {
      // Plain bytes go eight at a time.
      while (pos_ + 8 <= size) {
        uint64_t word;
        std::memcpy(&word, data + pos_, 8);
        if (word_needs_attention(word)) break;
        pos_ += 8;
      }
      if (pos_ >= size) break;
      const auto c = static_cast<unsigned char>(data[pos_]);
      if (c == '"') {
        raw = text_.substr(start, pos_ - start);
        ++pos_;
        return true;
      }
      if (c == '\\') {
        escapes = true;
        ++pos_;
        if (pos_ >= size) break;
        const char e = data[pos_];
        if (e == 'u') {
          for (size_t i = 1; i <= 4; ++i) {
            if (pos_ + i >= size || !is_hex(data[pos_ + i])) {
              return fail("invalid \\u escape in a string");
            }
          }
          pos_ += 5;
          continue;
        }
        if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' &&
            e != 't') {
          return fail("invalid escape in a string");
        }
        ++pos_;
        continue;
      }
      if (c < 0x20) return fail("control character in a string");
      if (c < 0x80 || !kValidateUtf8) {
        ++pos_;
        continue;
      }
      const auto decoded = decode_utf8(text_.substr(pos_));
      if (!decoded) return fail("invalid UTF-8 in a string");
      pos_ += decoded->length;
    }
    return fail("unexpected end of input inside a string");
  }

  std::string_view text_;
  Sink& sink_;
  size_t pos_ = 0;
  size_t depth_ = 0;                           // open containers
  uint64_t open_[(kMaxDepth + 63) / 64] = {};  // bit set: the container at that depth is an object
  std::string error_;
};

}  // namespace detail
}  // namespace korvane
