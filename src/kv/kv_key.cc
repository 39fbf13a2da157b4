// The key rule and the prefix bound.
#include "kv/kv_key.h"

#include <algorithm>

namespace korvane {
namespace {

// Explicit ranges keep the rule independent of locale, and bytes above 127 fail whether char is
// signed or not.
constexpr bool admissible(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
         c == '.' || c == '/' || c == ':' || c == '_';
}

Status check(std::string_view text) {
  // Empty text passes here, so validate_kv_key must refuse it first; 256 bytes pass, 257 do not.
  if (text.size() > kKvKeyMaxLen || !std::ranges::all_of(text, admissible)) {
    return fail(errors::InvalidKvKey{std::string(text)});
  }
  return {};
}

}  // namespace

Status validate_kv_key(std::string_view key) {
  if (key.empty()) return fail(errors::InvalidKvKey{std::string(key)});
  return check(key);
}

Status validate_kv_prefix(std::string_view prefix) {
  return check(prefix);
}

std::optional<std::string> kv_prefix_upper_bound(std::string_view prefix) {
  if (prefix.empty()) return std::nullopt;
  std::string bound(prefix);
  // For example, "a/" gives "a0", since '0' follows '/' in ASCII.
  ++bound.back();  // invariant (1): at most 'z' + 1
  return bound;
}

}  // namespace korvane
