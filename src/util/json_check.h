// A strict JSON checker: does a text hold exactly one RFC 8259 value?
//
// The store keeps the caller's JSON text verbatim (key order and spacing preserved)
// and lets the engine parse it inside the log triggers, so validation only has to
// decide acceptance and the kind of the top-level value. It builds nothing: it runs the
// store's one JSON grammar (json_grammar.h) with a sink that records nothing.
//
// Invariants:
//  (1) Strict: no comments, no trailing commas, no NaN or Infinity, no single quotes,
//      strings must be valid UTF-8 without raw control characters.
//  (2) Nesting is limited to kMaxJsonDepth, far below the engine's own limit, and the
//      checker is iterative, so no input can exhaust the stack.
// Pure; safe on any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "util/json_grammar.h"

namespace korvane {

inline constexpr size_t kMaxJsonDepth = 512;

// The kind of the single value `text` holds (surrounded only by JSON whitespace), or a
// description of the first error with its line and column.
std::expected<JsonKind, std::string> check_json(std::string_view text);

}  // namespace korvane
