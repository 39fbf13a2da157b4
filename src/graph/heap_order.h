// The order the graph algorithms' priority queues use: a 64-bit float under the IEEE
// total order, ties broken by a second key. Internal to graph/.
//
// The total order is a plain integer comparison of a re-signed bit pattern, which keeps
// the heap coherent whatever value reaches it (a NaN included) and costs two bit
// operations per comparison.
// Threading: pure functions.
#pragma once

#include <bit>
#include <cstdint>

namespace korvane::detail {

// An integer whose signed order is the IEEE total order of `value`.
inline int64_t total_order_key(double value) {
  const auto bits = std::bit_cast<int64_t>(value);
  // Negative values order backwards: flip every bit but the sign.
  return bits ^ static_cast<int64_t>(static_cast<uint64_t>(bits >> 63) >> 1);
}

// The inverse of total_order_key (the mapping is its own inverse).
inline double from_total_order_key(int64_t key) {
  return std::bit_cast<double>(key ^ static_cast<int64_t>(static_cast<uint64_t>(key >> 63) >> 1));
}

}  // namespace korvane::detail
