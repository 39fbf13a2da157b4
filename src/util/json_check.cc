// The strict JSON checker: one pass, an explicit stack of open containers.
#include "util/json_check.h"

#include <cstdint>
#include <vector>

#include "util/utf8.h"

namespace korvane {
namespace {

class Checker {
 public:
  explicit Checker(std::string_view text) : text_(text) {}

  std::expected<JsonKind, std::string> run() {
    skip_space();
    JsonKind top = JsonKind::kNull;
    bool first = true;
    // Each turn reads one value; containers push themselves and are closed below.
    for (;;) {
      if (at_end()) return error("unexpected end of input while expecting a value");
      JsonKind kind = JsonKind::kNull;
      if (!read_value(kind)) return error_;
      if (first) top = kind, first = false;
      // Close every container that ends here, then expect a separator.
      for (;;) {
        skip_space();
        if (stack_.empty()) {
          if (!at_end()) return error("trailing characters after the JSON value");
          return top;
        }
        char open = stack_.back();
        if (at_end()) return error("unexpected end of input inside an unclosed container");
        char c = text_[pos_];
        if (c == ',') {
          ++pos_;
          skip_space();
          if (open == '{' && !read_key()) return error_;
          break;  // next value
        }
        if ((open == '[' && c == ']') || (open == '{' && c == '}')) {
          ++pos_;
          stack_.pop_back();
          continue;
        }
        return error(open == '[' ? "expected ',' or ']' in an array"
                                 : "expected ',' or '}' in an object");
      }
    }
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }

  void skip_space() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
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
    error_ = std::unexpected(std::string(what) + " at line " + std::to_string(line) + " column " +
                             std::to_string(column));
    return error_;
  }

  bool fail(const std::string& what) {
    (void)error(what);
    return false;
  }

  // Reads one value and reports the kind of its outermost part. An opening bracket
  // pushes its container and loops to read the container's first element in place
  // (after the first key and colon for objects), so nesting never recurses; the
  // caller's loop closes containers. An empty container is read whole.
  bool read_value(JsonKind& kind) {
    bool outermost = true;
    auto report = [&](JsonKind k) {
      if (outermost) kind = k, outermost = false;
    };
    for (;;) {
      char c = text_[pos_];
      switch (c) {
        case '{':
        case '[': {
          report(c == '{' ? JsonKind::kObject : JsonKind::kArray);
          if (stack_.size() >= kMaxJsonDepth) {
            return fail("nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
          }
          ++pos_;
          skip_space();
          if (!at_end() && text_[pos_] == (c == '{' ? '}' : ']')) {
            ++pos_;
            return true;
          }
          stack_.push_back(c);
          if (c == '{' && !read_key()) return false;
          if (at_end()) return fail("unexpected end of input while expecting a value");
          continue;
        }
        case '"':
          report(JsonKind::kString);
          return read_string();
        case 't':
          report(JsonKind::kBoolean);
          return read_literal("true");
        case 'f':
          report(JsonKind::kBoolean);
          return read_literal("false");
        case 'n':
          report(JsonKind::kNull);
          return read_literal("null");
        default:
          if (c == '-' || (c >= '0' && c <= '9')) {
            report(JsonKind::kNumber);
            return read_number();
          }
          return fail("expected a JSON value");
      }
    }
  }

  // After '{' or ',' in an object: a string key, then ':'.
  bool read_key() {
    if (at_end() || text_[pos_] != '"') return fail("expected a string key in an object");
    if (!read_string()) return false;
    skip_space();
    if (at_end() || text_[pos_] != ':') return fail("expected ':' after an object key");
    ++pos_;
    skip_space();
    return true;
  }

  bool read_literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return fail("expected a JSON value");
    pos_ += word.size();
    return true;
  }

  bool read_digits() {
    size_t start = pos_;
    while (!at_end() && text_[pos_] >= '0' && text_[pos_] <= '9')
      ++pos_;
    return pos_ > start;
  }

  bool read_number() {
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
    return true;
  }

  static bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  bool read_string() {
    ++pos_;  // the opening quote
    while (!at_end()) {
      auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        ++pos_;
        if (at_end()) break;
        char e = text_[pos_];
        if (e == 'u') {
          for (int i = 1; i <= 4; ++i) {
            if (pos_ + i >= text_.size() || !is_hex(text_[pos_ + i])) {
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
      if (c < 0x80) {
        ++pos_;
        continue;
      }
      auto decoded = decode_utf8(text_.substr(pos_));
      if (!decoded) return fail("invalid UTF-8 in a string");
      pos_ += decoded->length;
    }
    return fail("unexpected end of input inside a string");
  }

  std::string_view text_;
  size_t pos_ = 0;
  std::vector<char> stack_;  // open containers, '[' or '{'
  std::unexpected<std::string> error_{std::string()};
};

}  // namespace

std::expected<JsonKind, std::string> check_json(std::string_view text) {
  return Checker(text).run();
}

}  // namespace korvane
