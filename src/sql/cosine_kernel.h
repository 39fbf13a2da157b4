// The cosine kernel: dot products and squared norms of float32 vectors as the
// embedding tables store them (little-endian, packed, at any byte alignment), and the
// cosine distance built from them. The vector SQL (vector_sql.h) scores with it.
//
// Invariants:
//  (1) The arithmetic is fixed: every lane multiplies and adds in the same order
//      whichever instruction set the running machine selects (no fused multiply-add,
//      no reassociation), so a distance is the same number on every x86-64 and
//      vector_distance_cos may be declared deterministic.
//  (2) dot_and_norm(a, b).dot == dot_and_norm(b, a).dot and
//      dot_and_norm(a, b).norm_b == dot_and_norm(b, b).dot, bit for bit: a distance
//      scored by the top-k scan (query norm once, row norm in the pass) equals the one
//      vector_distance_cos computes for the same two blobs, so a search that orders
//      the scan's hits by the scalar function sees the scan's order.
//  (3) cosine_distance is in [0, 2] or NaN: 0 for identical vectors, 1 for orthogonal
//      ones and for a zero vector on either side (no direction: neither near nor far),
//      2 for opposite ones; NaN only when an input holds NaN or an infinity or a sum
//      overflows float.
// Threading: pure functions.
#pragma once

#include <cstddef>
#include <span>

namespace korvane::sql {

struct DotAndNorm {
  float dot = 0;     // sum of a[i] * b[i]
  float norm_b = 0;  // sum of b[i] * b[i]
};

// Requires: a.size() == b.size(), a multiple of 4 (bytes of float32 values).
DotAndNorm dot_and_norm(std::span<const std::byte> a, std::span<const std::byte> b);

// 1 - dot / sqrt(norm_a * norm_b), clamped to [0, 2], from the kernel's sums
// (invariant 3).
double cosine_distance(float dot, float norm_a, float norm_b);

}  // namespace korvane::sql
