// The key rule of the key-value store, and the range a prefix scan covers.
//
// A key is 1 to 256 bytes of [A-Za-z0-9_:./-]; a prefix is the same with the empty
// text allowed (every key). Both reach the engine only after these checks, so a
// refused key leaves no trace.
//
// Invariant (1): every admissible byte is ASCII and at most 'z', so the upper bound of
// a valid prefix, its last byte plus one, is ASCII at most '{' and never carries; the
// half-open range [prefix, bound) holds exactly the keys that start with the prefix.
// Threading: pure functions. Failure: InvalidKvKey carrying the offered text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace korvane {

inline constexpr size_t kKvKeyMaxLen = 256;

// Requires 1..kKvKeyMaxLen bytes of the alphabet. Failure: InvalidKvKey(key).
[[nodiscard]] Status validate_kv_key(std::string_view key);

// As validate_kv_key, except that the empty prefix passes. Failure: InvalidKvKey(prefix).
[[nodiscard]] Status validate_kv_prefix(std::string_view prefix);

// None for the empty prefix; else the prefix with its last byte one higher (no carry).
// Requires: `prefix` passed validate_kv_prefix (invariant 1).
std::optional<std::string> kv_prefix_upper_bound(std::string_view prefix);

}  // namespace korvane
