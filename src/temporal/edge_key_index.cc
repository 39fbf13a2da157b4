// Joined-key arithmetic and the open-addressing index behind the fold's edge map.
#include "temporal/edge_key_index.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace korvane {
namespace {

constexpr std::string_view kSeparator = "|";

// Walks the joined text of `parts` as a sequence of contiguous chunks: the fields with
// a one-byte separator chunk between them.
class JoinedCursor {
 public:
  explicit JoinedCursor(std::span<const std::string_view> parts) : parts_(parts) { load(); }

  bool done() const { return chunk_.empty(); }
  std::string_view chunk() const { return chunk_; }
  void advance(size_t n) {
    chunk_.remove_prefix(n);
    if (chunk_.empty()) next();
  }

 private:
  // Moves to the next non-empty chunk.
  void next() {
    for (;;) {
      ++step_;
      // Even steps are fields and odd steps separators, 2n - 1 in all: {"a", "", "b"} yields a at
      // step 0, separators at 1 and 3, and b at 4, while the empty field at 2 is passed over.
      if (step_ >= 2 * parts_.size() - 1) {
        chunk_ = {};
        return;
      }
      if (load()) return;
    }
  }
  // Loads the chunk of the current step; false when it is empty.
  bool load() {
    if (parts_.empty()) return false;
    chunk_ = step_ % 2 == 0 ? parts_[step_ / 2] : kSeparator;
    if (!chunk_.empty()) return true;
    // An empty chunk is how done() tells the end, so an empty field must be skipped here; false
    // then means that no text is left.
    next();
    return !chunk_.empty();
  }

  std::span<const std::string_view> parts_;
  size_t step_ = 0;
  std::string_view chunk_;
};

size_t joined_size(std::span<const std::string_view> parts) {
  size_t size = parts.empty() ? 0 : parts.size() - 1;
  for (std::string_view part : parts)
    size += part.size();
  return size;
}

// A streaming hash over 8-byte words of the joined text: the word boundaries fall at
// the same offsets of the joined bytes whatever the fields, which keeps invariant (1).
class JoinedHasher {
 public:
  void bytes(std::string_view text) {
    const char* p = text.data();
    size_t n = text.size();
    // Completes the word left open by the previous call, so that whole words are read only at
    // multiples of 8 in the joined text.
    while (n > 0 && fill_ != 0) {
      put_byte(static_cast<uint8_t>(*p++));
      --n;
    }
    while (n >= 8) {
      uint64_t word;
      std::memcpy(&word, p, 8);
      mix(word);
      p += 8;
      n -= 8;
    }
    while (n > 0) {
      put_byte(static_cast<uint8_t>(*p++));
      --n;
    }
  }
  uint64_t finish() {
    // The last word is padded with zero bits and counts as 8 in length_, so "a" with and without a
    // trailing zero byte look alike here; hash_joined separates them by mixing in the exact size.
    if (fill_ != 0) mix(partial_);
    uint64_t h = state_ ^ length_;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
  }

 private:
  void put_byte(uint8_t b) {
    // The first byte takes the lowest bits, as memcpy places it on a little-endian machine, so a
    // word hashes alike on either path.
    partial_ |= uint64_t{b} << (8 * fill_);
    if (++fill_ == 8) {
      mix(partial_);
      partial_ = 0;
      fill_ = 0;
    }
  }
  void mix(uint64_t word) {
    length_ += 8;
    state_ = std::rotl((state_ ^ word) * 0x9E3779B97F4A7C15ULL, 29) * 0xBF58476D1CE4E5B9ULL;
  }

  uint64_t state_ = 0x2545F4914F6CDD1DULL;
  uint64_t partial_ = 0;
  uint64_t length_ = 0;
  unsigned fill_ = 0;
};

}  // namespace

EdgeKeyParts edge_key_parts(const EdgeBelief& edge) {
  return {edge.source, edge.target, edge.edge_type, edge.valid_from, edge.branch};
}

EdgeComparisonParts edge_comparison_parts(const EdgeBelief& edge) {
  return {edge.source, edge.target, edge.edge_type, edge.valid_from, edge.branch, edge.valid_to};
}

uint64_t hash_joined(std::span<const std::string_view> parts) {
  JoinedHasher hasher;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) hasher.bytes(kSeparator);
    hasher.bytes(parts[i]);
  }
  return hasher.finish() ^ joined_size(parts);
}

bool joined_equal(std::span<const std::string_view> a, std::span<const std::string_view> b) {
  // Equal fields are only a shortcut: ("a|b", "c") and ("a", "b|c") fail it, agree on size 5, and
  // are found equal by joined_compare.
  if (a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin())) return true;
  if (joined_size(a) != joined_size(b)) return false;
  return joined_compare(a, b) == 0;
}

int joined_compare(std::span<const std::string_view> a, std::span<const std::string_view> b) {
  JoinedCursor x(a);
  JoinedCursor y(b);
  while (!x.done() && !y.done()) {
    const size_t n = std::min(x.chunk().size(), y.chunk().size());
    if (const int c = std::memcmp(x.chunk().data(), y.chunk().data(), n); c != 0) return c;
    x.advance(n);
    y.advance(n);
  }
  if (x.done() && y.done()) return 0;
  return x.done() ? -1 : 1;
}

std::string join_parts(std::span<const std::string_view> parts) {
  std::string out;
  out.reserve(joined_size(parts));
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(kSeparator);
    out.append(parts[i]);
  }
  return out;
}

void EdgeKeyIndex::clear() {
  slots_.clear();
  used_ = 0;
}

void EdgeKeyIndex::reserve(size_t keys) {
  size_t wanted = 16;
  // The size is a power of two for the mask and at least twice the keys: 8 keys take 16 slots, 9
  // take 32.
  while (wanted < keys * 2)
    wanted *= 2;
  if (wanted <= slots_.size()) return;
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(wanted, Slot{});
  const size_t mask = slots_.size() - 1;
  // Placing by the stored hash needs no access to the beliefs. Entries change slots, so last_slot_
  // means nothing after a rebuild until the next find_or_insert.
  for (const Slot& slot : old) {
    if (slot.position == kNone) continue;
    size_t i = slot.hash & mask;
    while (slots_[i].position != kNone)
      i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

void EdgeKeyIndex::grow() {
  // Asking for as many keys as there are slots doubles the table: 16 slots become 32. An empty
  // index starts with 16.
  reserve(std::max<size_t>(used_ + 1, slots_.size()));
}

uint32_t EdgeKeyIndex::find(std::span<const EdgeBelief> beliefs, const EdgeKeyParts& key,
                            uint64_t hash) const {
  if (slots_.empty()) return kNone;
  const size_t mask = slots_.size() - 1;
  // The probe ends at the first empty slot, which exists because at most half are used; single
  // entries are never removed, so no chain has gaps.
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.position == kNone) return kNone;
    if (slot.hash == hash && joined_equal(edge_key_parts(beliefs[slot.position]), key)) {
      return slot.position;
    }
  }
}

uint32_t EdgeKeyIndex::find_or_insert(std::span<const EdgeBelief> beliefs, const EdgeKeyParts& key,
                                      uint64_t hash, uint32_t position) {
  // Growing moves slots, so it must come before the mask and the probe. With 8 of 16 used it
  // happens even if the key turns out to be present.
  if ((used_ + 1) * 2 > slots_.size()) grow();
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    Slot& slot = slots_[i];
    if (slot.position == kNone) {
      slot = Slot{hash, position};
      ++used_;
      last_slot_ = i;
      return kNone;
    }
    if (slot.hash == hash && joined_equal(edge_key_parts(beliefs[slot.position]), key)) {
      last_slot_ = i;
      return slot.position;
    }
  }
}

EdgeBelief& EdgeBeliefMap::slot(const EdgeKeyParts& key) {
  // The index records this position before the belief exists; emplace_back then creates it there.
  // The caller must fill in the key fields before the next search, which compares against them.
  const auto position = static_cast<uint32_t>(beliefs_.size());
  const uint32_t found = index_.find_or_insert(beliefs_, key, hash_joined(key), position);
  if (found != EdgeKeyIndex::kNone) return beliefs_[found];
  return beliefs_.emplace_back();
}

void EdgeBeliefMap::insert_or_replace(EdgeBelief belief) {
  // The key's views into belief are used only inside slot(), before the move. A replaced belief
  // keeps its place in the order.
  EdgeBelief& target = slot(edge_key_parts(belief));
  target = std::move(belief);
}

std::vector<EdgeBelief> EdgeBeliefMap::take() {
  // Stored positions would refer to beliefs that are gone, so the index is emptied together with
  // the list.
  index_.clear();
  std::vector<EdgeBelief> out = std::move(beliefs_);
  beliefs_.clear();
  return out;
}

}  // namespace korvane
