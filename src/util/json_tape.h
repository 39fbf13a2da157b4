// JsonTape: a parsed JSON text as a flat, reusable array of nodes, and the canonical
// compact writer of the log fold.
//
// The fold reads every log payload the engine stored. It must never refuse one the
// engine accepted and must keep number texts exactly (1e400 or a 100-digit integer are
// legal JSON that no double or int64 holds), so the tape keeps raw text: strings keep
// their escaped bytes and are decoded on demand, numbers keep their literal text.
//
// Layout: nodes in document order. An object's children alternate key node, value
// node. Every node records `end`, the index just past its last descendant, so a value
// is skipped in O(1): the node after node i at the same level is nodes[i].end.
//
// Invariants:
//  (1) The grammar is the store's one grammar (json_grammar.h), iterative, with the
//      depth limit kMaxTapeDepth, above the engine's own (about 2000 levels), so any
//      payload the engine produced parses. Bytes >= 0x80 in strings are taken as they
//      are, as the engine takes them.
//  (2) Node views point into the parsed text: the text must outlive every read of the
//      tape, and the next parse() invalidates all earlier nodes and views.
//  (3) A tape keeps its buffers across parses: in steady state parse() and
//      write_canonical() allocate nothing (but for sorting an object of more than 32
//      keys that are out of order).
// Thread-compatible: one owner at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json_grammar.h"

namespace korvane {

inline constexpr size_t kMaxTapeDepth = 2048;

struct TapeNode {
  // Strings: the bytes between the quotes, escapes undecoded. Numbers and literals:
  // their text. Containers: from the opening bracket through the closing one.
  std::string_view text;
  uint32_t end = 0;    // index just past the last descendant (i + 1 for a scalar)
  uint32_t count = 0;  // arrays: elements; objects: members (key + value); else 0
  JsonKind kind = JsonKind::kNull;
  bool has_escapes = false;  // strings: `text` holds at least one backslash escape
};

// Appends `bytes` as one JSON string: the quote, the backslash and control bytes
// escaped (NUL as \u0000), every other byte as it is, as the tape and the engine's JSON
// functions take bytes >= 0x80. For the lists of ids bound to one statement.
void append_json_string(std::string& out, std::string_view bytes);

class JsonTape {
 public:
  static constexpr uint32_t kRoot = 0;

  // Parses `text` (one JSON value, JSON whitespace around it), replacing what the tape
  // held. Failure: the grammar's message, "<what> at line L column C"; the tape is then
  // empty. Keeps invariants (2) and (3).
  [[nodiscard]] std::expected<void, std::string> parse(std::string_view text);

  size_t size() const { return nodes_.size(); }
  const TapeNode& operator[](uint32_t index) const { return nodes_[index]; }

  // The first member of object `object` whose decoded key equals `key` (the engine's
  // json_extract also takes the first of duplicate keys): the value's index, or none.
  // Requires: nodes_[object] is an object.
  std::optional<uint32_t> find_member(uint32_t object, std::string_view key);

  // The decoded text of string node `index`, replacing `out`'s content. Surrogate
  // pairs join; a lone surrogate escape decodes to U+FFFD. Requires: a string node.
  void decode_string(uint32_t index, std::string& out) const;

  // The decoded text: `text` itself when the string has no escapes, else decoded into
  // `scratch` (valid until `scratch` changes). Requires: a string node.
  std::string_view string_text(uint32_t index, std::string& scratch) const;

  // The value of an integer token (no fraction, no exponent) that fits int64, else none.
  std::optional<int64_t> integer_value(uint32_t index) const;

  // Appends the canonical compact form of the value at `index` to `out`: no
  // whitespace; object keys in ascending byte order of their decoded text at every
  // level (stable, so duplicate keys keep their order); strings re-escaped minimally
  // (\" \\ and control characters, the short escapes where they exist, else \u00xx;
  // a lone surrogate escape stays an escape); numbers and literals as written.
  void write_canonical(uint32_t index, std::string& out);

 private:
  struct Sink;

  struct OpenContainer {
    uint32_t index;
    uint32_t children;  // nodes directly inside, keys included
  };

  // One container being written; for objects, `next` walks order_ from order_begin.
  struct WriteFrame {
    uint32_t next;       // arrays: next element's node; objects: next position in order_
    uint32_t remaining;  // elements or members still to write
    uint32_t order_begin;
    bool object;
    bool first;
  };

  void append_string(const TapeNode& node, std::string& out) const;
  void open_object_for_write(uint32_t index, std::string& out);

  std::vector<TapeNode> nodes_;
  std::vector<OpenContainer> open_;                          // parse: containers not yet closed
  std::vector<WriteFrame> frames_;                           // write: containers not yet closed
  std::vector<uint32_t> order_;                              // write: sorted key nodes per object
  std::vector<std::pair<std::string_view, uint32_t>> keys_;  // write: sort scratch
  std::vector<std::string> decoded_keys_;                    // write: decoded escaped keys
  std::string scratch_;                                      // find_member: decoded key
};

}  // namespace korvane
