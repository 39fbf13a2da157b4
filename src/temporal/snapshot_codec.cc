// The snapshot plaintext codec; see snapshot_codec.h for the encoding.
//
// The encoder checks and sizes every text before its one allocation, then copies; the
// decoder checks each declared length against the bytes that are actually there
// before it copies anything (invariant 2).
#include "temporal/snapshot_codec.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

#include "util/little_endian.h"
#include "util/quote.h"
#include "util/utf8.h"

namespace korvane::temporal {
namespace {

// The fewest bytes a concept and an edge take: a length for each text (and the tag of
// the optional one), so the bytes left bound how many can still arrive (invariant 2).
constexpr uint64_t kLeastConceptBytes = 5 * 8 + 1;
constexpr uint64_t kLeastEdgeBytes = 6 * 8;

// The builtin returns true on overflow and leaves the wrapped sum in `total`, so after a false
// result `total` is meaningless and the caller must stop adding.
bool add_size(size_t& total, size_t n) {
  return !__builtin_add_overflow(total, n, &total);
}

// A text costs its 8-byte length plus its bytes: "abc" adds 11, an empty text 8.
bool add_text_size(size_t& total, std::string_view text) {
  return add_size(total, 8) && add_size(total, text.size());
}

// Fills a buffer whose size was computed beforehand; never checks bounds itself.
class PlainWriter {
 public:
  // `out` must point at a buffer as large as encoded_materialized_state_size reported for the same
  // state; the writer holds only a moving pointer and has no end to compare it with.
  explicit PlainWriter(uint8_t* out) : out_(out) {}
  void u64(uint64_t value) {
    store_le(out_, value);
    out_ += 8;
  }
  void byte(uint8_t value) { *out_++ = value; }
  void text(std::string_view text) {
    u64(text.size());
    // An empty string_view may hold a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (!text.empty()) std::memcpy(out_, text.data(), text.size());
    out_ += text.size();
  }
  const uint8_t* position() const { return out_; }

 private:
  uint8_t* out_;
};

// Where a text of `state` is not valid UTF-8, described; none when all are.
std::optional<std::string> invalid_text_in(const MaterializedState& state) {
  // `owner` can itself be the ill-formed text, as when the map key is what failed.
  const auto bad = [](std::string_view owner_kind, std::string_view owner, std::string_view field) {
    std::string out(owner_kind);
    out.push_back(' ');
    append_quoted(out, owner);
    out.append(": ").append(field).append(" is not valid UTF-8");
    return out;
  };
  // The search stops at the first bad text, so a state with several reports just one; among
  // concepts, which one depends on the map's iteration order.
  if (!is_well_formed_utf8(state.timestamp)) return std::string("the timestamp is not valid UTF-8");
  for (const auto& [key, node] : state.concepts) {
    if (!is_well_formed_utf8(key)) return bad("concept", key, "the map key");
    if (!is_well_formed_utf8(node.id)) return bad("concept", key, "id");
    if (!is_well_formed_utf8(node.title)) return bad("concept", key, "title");
    if (!is_well_formed_utf8(node.content)) return bad("concept", key, "content");
    if (node.embedding_model && !is_well_formed_utf8(*node.embedding_model))
      return bad("concept", key, "embedding_model");
    if (!is_well_formed_utf8(node.extra)) return bad("concept", key, "extra");
  }
  for (const EdgeBelief& edge : state.edges) {
    const std::string_view fields[] = {edge.source,     edge.target,   edge.edge_type,
                                       edge.valid_from, edge.valid_to, edge.branch};
    // Parallel to `fields`: both lists must keep the same order, or the message names the wrong
    // field.
    constexpr std::string_view kNames[] = {"source",     "target",   "edge_type",
                                           "valid_from", "valid_to", "branch"};
    for (size_t i = 0; i < std::size(fields); ++i) {
      if (is_well_formed_utf8(fields[i])) continue;
      // The key is built only once a field has failed, so a valid state pays nothing for it.
      // valid_to is left out because it is not part of an edge's identity key.
      std::string key(edge.source);
      for (const std::string_view part :
           {edge.target, edge.edge_type, edge.valid_from, edge.branch})
        key.append("|").append(part);
      return bad("edge", key, kNames[i]);
    }
  }
  return std::nullopt;
}

// ---- decoding -------------------------------------------------------------------

// Reads the plaintext front to back; the first fault is kept in error() and every later
// call fails at once.
class PlainReader {
 public:
  // Holds a view, not a copy: the input bytes must outlive the reader. The texts it hands out are
  // copies.
  explicit PlainReader(std::span<const uint8_t> in) : in_(in) {}

  bool u64(uint64_t& out, std::string_view what) {
    if (!need(8, what)) return false;
    out = load_le<uint64_t>(in_.data() + pos_);
    pos_ += 8;
    return true;
  }
  bool i64(int64_t& out, std::string_view what) {
    uint64_t raw = 0;
    if (!u64(raw, what)) return false;
    // Undoes the encoder's cast to unsigned: -1 is written as eight 0xFF bytes and comes back as
    // -1.
    out = static_cast<int64_t>(raw);
    return true;
  }
  bool text(std::string& out, std::string_view what) {
    uint64_t length = 0;
    if (!u64(length, what)) return false;
    // Must come before the view below is formed. It also makes the casts to size_t lossless, since
    // a length that passes is no larger than the bytes remaining.
    if (!need(length, what)) return false;
    const std::string_view bytes(reinterpret_cast<const char*>(in_.data() + pos_),
                                 static_cast<size_t>(length));
    if (!is_well_formed_utf8(bytes)) {
      // `pos_` is already past the length here, so the offset reported is where the text starts,
      // not where the bad byte lies.
      return fault(std::string(what) + " at byte " + std::to_string(pos_) + " is not valid UTF-8");
    }
    out.assign(bytes);
    pos_ += static_cast<size_t>(length);
    return true;
  }
  bool optional_text(std::optional<std::string>& out, std::string_view what) {
    uint8_t tag = 0;
    if (!zero_or_one(tag, what, "tag")) return false;
    if (tag == 0) {
      out.reset();
      return true;
    }
    // Tag 1 followed by length 0 gives a present but empty string, which stays distinct from the
    // absent value of tag 0.
    return text(out.emplace(), what);
  }
  bool flag(bool& out, std::string_view what) {
    uint8_t value = 0;
    if (!zero_or_one(value, what, "flag")) return false;
    out = value == 1;
    return true;
  }

  const std::string& error() const { return error_; }
  size_t remaining() const { return in_.size() - pos_; }

 private:
  // Compares `n` with what is left instead of testing `pos_ + n`, which could wrap: at position 8
  // a declared length of UINT64_MAX would sum to 7 and seem to fit. The subtraction cannot
  // underflow because `pos_` stays within the input.
  bool need(uint64_t n, std::string_view what) {
    const size_t remaining = in_.size() - pos_;
    if (n <= remaining) return true;
    return fault("input ended early at byte " + std::to_string(pos_) + ": " + std::string(what) +
                 " needs " + std::to_string(n) + " bytes, " + std::to_string(remaining) +
                 " remain");
  }
  bool zero_or_one(uint8_t& out, std::string_view what, std::string_view kind) {
    if (!need(1, what)) return false;
    out = in_[pos_];
    if (out > 1) {
      return fault(std::string(what) + " " + std::string(kind) + " at byte " +
                   std::to_string(pos_) + " is " + std::to_string(out) + ", not 0 or 1");
    }
    ++pos_;
    return true;
  }
  // Jumping to the end leaves no bytes, so a further read fails too. That read would store its own
  // message, which is why the decoder takes error() right after the first false.
  bool fault(std::string description) {
    error_ = std::move(description);
    pos_ = in_.size();
    return false;
  }

  std::span<const uint8_t> in_;
  size_t pos_ = 0;
  std::string error_;
};

}  // namespace

// Well-formed UTF-8 (RFC 3629). ASCII runs 32 or 8 bytes at a time: most snapshot text is
// ASCII, and every byte of every text passes through here on both write and read.
bool is_well_formed_utf8(std::string_view text) {
  // The top bit of each byte, which is clear in ASCII. The test gives the same answer in either
  // byte order.
  constexpr uint64_t kHighBits = 0x8080808080808080ULL;
  size_t i = 0;
  while (i < text.size()) {
    if (text.size() - i >= 32) {
      uint64_t words[4];
      // Copying with memcpy lets the words be read from an address of any alignment.
      std::memcpy(words, text.data() + i, sizeof words);
      if (((words[0] | words[1] | words[2] | words[3]) & kHighBits) == 0) {
        i += 32;
        continue;
      }
    }
    if (text.size() - i >= 8) {
      uint64_t word;
      std::memcpy(&word, text.data() + i, sizeof word);
      if ((word & kHighBits) == 0) {
        i += 8;
        continue;
      }
    }
    // Reached in a tail shorter than 8 bytes, or when the next 8 bytes hold a non-ASCII one. After
    // this single step the loop tries the wide steps again.
    if (static_cast<uint8_t>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    // Gets the whole rest of the text, so a sequence cut off by the end is seen as such. A
    // two-byte character moves `i` by 2.
    const std::optional<Utf8Char> decoded = decode_utf8(text.substr(i));
    if (!decoded) return false;
    i += decoded->length;
  }
  return true;
}

// Must add up exactly what encode_materialized_state writes, field for field; a field added to one
// belongs in the other. A state with no concepts, no edges and an empty timestamp takes 8 + 8 + 8
// + 8 + 1 = 33 bytes. Returns nullopt when the sum overflows size_t.
std::optional<size_t> encoded_materialized_state_size(const MaterializedState& state) {
  size_t total = 8;  // seq_anchor
  bool ok = add_text_size(total, state.timestamp) && add_size(total, 8);
  for (const auto& [key, node] : state.concepts) {
    // Without this stop, the next concept would overwrite `ok` and could hide an overflow behind a
    // wrapped total.
    if (!ok) break;
    ok = add_text_size(total, key) && add_text_size(total, node.id) &&
         add_text_size(total, node.title) && add_text_size(total, node.content) &&
         add_size(total, 1) &&
         (!node.embedding_model || add_text_size(total, *node.embedding_model)) &&
         add_text_size(total, node.extra);
  }
  ok = ok && add_size(total, 8);
  for (const EdgeBelief& edge : state.edges) {
    if (!ok) break;
    ok = add_text_size(total, edge.source) && add_text_size(total, edge.target) &&
         add_text_size(total, edge.edge_type) && add_text_size(total, edge.valid_from) &&
         add_text_size(total, edge.valid_to) && add_text_size(total, edge.branch);
  }
  ok = ok && add_size(total, 1);  // predates_recorded_history
  if (!ok) return std::nullopt;
  return total;
}

std::expected<SnapshotBytes, std::string> encode_materialized_state(
    const MaterializedState& state) {
  // Invariant (1): a text the decoder would refuse is refused here instead, so no file
  // is written that every later read would skip.
  if (std::optional<std::string> bad = invalid_text_in(state)) return std::unexpected(*bad);
  const std::optional<size_t> size = encoded_materialized_state_size(state);
  // Checked before the buffer is constructed, so a size beyond the container's limit comes back as
  // an error value.
  if (!size || *size > SnapshotBytes().max_size()) {
    return std::unexpected(std::string("the encoded state is larger than this platform can hold"));
  }
  SnapshotBytes out(*size);
  PlainWriter writer(out.data());
  writer.u64(static_cast<uint64_t>(state.seq_anchor));
  writer.text(state.timestamp);
  writer.u64(state.concepts.size());
  for (const auto& [key, node] : state.concepts) {
    // The map key and the node's own id are stored separately, so a state in which they differ
    // survives the round trip.
    writer.text(key);
    writer.text(node.id);
    writer.text(node.title);
    writer.text(node.content);
    if (node.embedding_model) {
      writer.byte(1);
      writer.text(*node.embedding_model);
    } else {
      writer.byte(0);
    }
    writer.text(node.extra);
  }
  writer.u64(state.edges.size());
  for (const EdgeBelief& edge : state.edges) {
    writer.text(edge.source);
    writer.text(edge.target);
    writer.text(edge.edge_type);
    writer.text(edge.valid_from);
    writer.text(edge.valid_to);
    writer.text(edge.branch);
  }
  writer.byte(state.predates_recorded_history ? 1 : 0);
  // Catches a size computation and a write sequence that have drifted apart, but only in builds
  // where assert is enabled.
  assert(writer.position() == out.data() + out.size());
  return out;
}

std::expected<MaterializedState, std::string> decode_materialized_state(
    std::span<const uint8_t> plaintext) {
  PlainReader reader(plaintext);
  MaterializedState state;
  uint64_t concept_count = 0;
  if (!reader.i64(state.seq_anchor, "seq_anchor") || !reader.text(state.timestamp, "timestamp") ||
      !reader.u64(concept_count, "concept count")) {
    return std::unexpected(reader.error());
  }
  // The declared count is only a claim, so the reservation is capped by what the remaining bytes
  // could hold: with 410 bytes left, a count of a billion reserves room for 410 / 41 = 10
  // concepts.
  state.concepts.reserve(
      static_cast<size_t>(std::min(concept_count, reader.remaining() / kLeastConceptBytes)));
  // A false count cannot keep this loop running: each pass uses up at least 41 bytes or fails and
  // returns.
  for (uint64_t i = 0; i < concept_count; ++i) {
    std::string key;
    NodeAttributes node;
    if (!reader.text(key, "concept key") || !reader.text(node.id, "concept id") ||
        !reader.text(node.title, "concept title") ||
        !reader.text(node.content, "concept content") ||
        !reader.optional_text(node.embedding_model, "concept embedding_model") ||
        !reader.text(node.extra, "concept extra")) {
      return std::unexpected(reader.error());
    }
    // If a key occurs twice in the input, the later concept replaces the earlier, and the map ends
    // up smaller than the declared count.
    state.concepts.insert_or_assign(std::move(key), std::move(node));
  }
  uint64_t edge_count = 0;
  if (!reader.u64(edge_count, "edge count")) return std::unexpected(reader.error());
  state.edges.reserve(
      static_cast<size_t>(std::min(edge_count, reader.remaining() / kLeastEdgeBytes)));
  for (uint64_t i = 0; i < edge_count; ++i) {
    // The edge is filled in place inside the vector. A failed read leaves it half filled, which
    // does no harm because the whole state is dropped on return.
    EdgeBelief& edge = state.edges.emplace_back();
    if (!reader.text(edge.source, "edge source") || !reader.text(edge.target, "edge target") ||
        !reader.text(edge.edge_type, "edge edge_type") ||
        !reader.text(edge.valid_from, "edge valid_from") ||
        !reader.text(edge.valid_to, "edge valid_to") || !reader.text(edge.branch, "edge branch")) {
      return std::unexpected(reader.error());
    }
  }
  if (!reader.flag(state.predates_recorded_history, "predates_recorded_history")) {
    return std::unexpected(reader.error());
  }
  return state;
}

}  // namespace korvane::temporal
