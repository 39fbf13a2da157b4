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
//      2 for opposite ones; NaN only when an input holds NaN or an infinity.
//  (4) Finite vectors of any magnitude score as cosine says. The float sums are kept
//      only where they are accurate (sums_are_exact: both squared norms in
//      [kMinExactNorm, FLT_MAX] and a finite dot); elsewhere (a square that overflows,
//      one that underflows, a zero vector) the pair is summed again in double, where the
//      square of any finite float is a normal number. Ordinary vectors never take that
//      path, so their distances are the float sums' to the last bit.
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
// (invariant 3); callers that cannot show sums_are_exact use the overload below.
double cosine_distance(float dot, float norm_a, float norm_b);

// A squared norm below this may hold squares that lost precision below float's normal
// range (n of them lose at most n * 2^-150, negligible beside 2^-100 for any n up to
// 2^16), or be 0 for a vector that is not.
inline constexpr float kMinExactNorm = 0x1p-100f;

// Whether the float sums of a pair describe it to float accuracy (invariant 4).
bool sums_are_exact(float norm_a, const DotAndNorm& sums);

// The distance of `a` and `b` (invariant 4), given sums = dot_and_norm(a, b) and
// norm_a = dot_and_norm(a, a).dot: cosine_distance of the sums when sums_are_exact,
// else from sums taken again in double; a pair holding NaN or an infinity keeps the
// float sums' answer.
double cosine_distance(std::span<const std::byte> a, std::span<const std::byte> b,
                       const DotAndNorm& sums, float norm_a);

}  // namespace korvane::sql
