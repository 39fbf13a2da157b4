// BlobRefScanner: which of a set of candidate blob addresses occur in a stream of log
// payloads, and how many bytes it was shown. A payload names a blob when the address
// occurs anywhere in its bytes, in any field: reference is decided by text, not by
// schema. The scanner does no I/O; the archive session feeds it one payload at a time.
//
// Invariants:
//  (1) A hex run is a maximal sequence of lower-case hex bytes (0-9a-f) inside one
//      chunk; upper-case A-F end a run like any other byte. Runs never continue across
//      chunks, so an address split between two feeds is not found.
//  (2) Every 64-byte window of a run of at least 64 is examined, so an address glued to
//      other hex digits, or written back to back with another, is still found.
//  (3) `found` is a subset of the candidates and only grows; once it holds every
//      candidate, the rest of the run in progress is skipped. `bytes_scanned` counts
//      every byte fed, whatever was found.
// Threading: thread-compatible. The candidate set is borrowed and must outlive the
// scanner unchanged.
// Failure: none.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace korvane {

// A set of addresses that can be probed with a string_view, without a copy.
struct BlobDigestHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using BlobDigestSet = std::unordered_set<std::string, BlobDigestHash, std::equal_to<>>;

class BlobRefScanner {
 public:
  explicit BlobRefScanner(const BlobDigestSet& candidates) : candidates_(candidates) {}

  // Scans one payload (invariants 1 and 2), counting its bytes first.
  void feed(std::string_view chunk);

  const BlobDigestSet& found() const { return found_; }
  uint64_t bytes_scanned() const { return bytes_scanned_; }
  // Every candidate has been found; feeding more finds nothing new.
  bool complete() const { return found_.size() == candidates_.size(); }

 private:
  const BlobDigestSet& candidates_;
  BlobDigestSet found_;         // invariant (3)
  uint64_t bytes_scanned_ = 0;  // every chunk's length, summed
};

}  // namespace korvane
