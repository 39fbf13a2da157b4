// The plaintext of a snapshot: MaterializedState in a fixed-width little-endian
// encoding with no tags, names or alignment.
//
// Encoding, fields in declaration order: integer and count = 8 bytes; text = its byte
// count, then its UTF-8 bytes; optional text = byte 0, or byte 1 and the text; flag =
// byte 0 or 1. State = seq_anchor, timestamp, concepts (count, then key and
// NodeAttributes {id, title, content, embedding_model?, extra} per entry), edges
// (count, then six texts per EdgeBelief), predates_recorded_history.
// Invariants:
//  (1) Every text the encoder writes is well-formed UTF-8, so every plaintext it
//      writes decodes.
//  (2) The decoder never allocates from a declared figure alone: each text is checked
//      against the bytes present before it is copied, and no more entries are reserved
//      before they arrive than the bytes present could hold (each takes a length per
//      text at least), so a false count costs at most what a true one would.
// Pure functions; safe on any thread; failures are descriptions, never exceptions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "temporal/materialized_state.h"

namespace korvane::temporal {

using SnapshotBytes = std::vector<uint8_t>;

// Well-formed UTF-8 per RFC 3629 (no overlongs, surrogates, or values past U+10FFFF).
bool is_well_formed_utf8(std::string_view text);

// Exact encoded size of `state`, or none on overflow of size_t.
std::optional<size_t> encoded_materialized_state_size(const MaterializedState& state);

// The plaintext of `state`: exact size computed first, one allocation. Fails (with a
// description) only when a text is not valid UTF-8 (invariant 1) or the size does not
// fit in memory.
[[nodiscard]] std::expected<SnapshotBytes, std::string> encode_materialized_state(
    const MaterializedState& state);

// Decodes a plaintext. Strict: every field must be present, texts valid UTF-8, tag and
// flag bytes 0 or 1; the description says what was wrong and at which byte. Bytes after
// the encoded state are ignored. A repeated concept key: the later entry wins.
[[nodiscard]] std::expected<MaterializedState, std::string> decode_materialized_state(
    std::span<const uint8_t> plaintext);

}  // namespace korvane::temporal
