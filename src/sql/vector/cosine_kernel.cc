// The cosine kernel. A scan over an embedding table is bound by memory, so the loop is
// written for the load units: 32 floats per step into eight independent accumulators
// (four for the dot product, four for the norm), in the compiler's portable vector
// type, so the baseline build issues SSE pairs and machines with AVX2 get a clone that
// issues 256-bit loads, chosen once at load time. The lane arithmetic is the same in
// both (invariant 1 of the header). A ThreadSanitizer build (KORVANE_SINGLE_KERNEL)
// has the baseline alone: the clone's resolver would run before that runtime exists.
#include "sql/vector/cosine_kernel.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace korvane::sql {
namespace {

static_assert(std::endian::native == std::endian::little,
              "the stored vectors are little-endian float32; a big-endian host needs a swap");

using Lanes = float __attribute__((vector_size(32)));
constexpr size_t kLaneFloats = sizeof(Lanes) / sizeof(float);
constexpr size_t kStepFloats = 4 * kLaneFloats;

// By reference, so no vector value crosses a call boundary of the baseline ABI.
inline void load(Lanes& lanes, const std::byte* bytes) {
  std::memcpy(&lanes, bytes, sizeof lanes);
}

inline float lane_sum(const Lanes& lanes) {
  float sum = 0;
  for (size_t i = 0; i < kLaneFloats; ++i)
    sum += lanes[i];
  return sum;
}

}  // namespace

#if defined(KORVANE_SINGLE_KERNEL)
#define KORVANE_KERNEL_CLONES
#else
#define KORVANE_KERNEL_CLONES __attribute__((target_clones("avx2", "default")))
#endif

KORVANE_KERNEL_CLONES DotAndNorm dot_and_norm(std::span<const std::byte> a,
                                              std::span<const std::byte> b) {
  const size_t count = b.size() / sizeof(float);
  const std::byte* pa = a.data();
  const std::byte* pb = b.data();
  Lanes dot0{}, dot1{}, dot2{}, dot3{};
  Lanes norm0{}, norm1{}, norm2{}, norm3{};
  size_t i = 0;
  for (; i + kStepFloats <= count; i += kStepFloats) {
    const size_t at = i * sizeof(float);
    Lanes a0, a1, a2, a3, b0, b1, b2, b3;
    load(a0, pa + at);
    load(a1, pa + at + sizeof(Lanes));
    load(a2, pa + at + 2 * sizeof(Lanes));
    load(a3, pa + at + 3 * sizeof(Lanes));
    load(b0, pb + at);
    load(b1, pb + at + sizeof(Lanes));
    load(b2, pb + at + 2 * sizeof(Lanes));
    load(b3, pb + at + 3 * sizeof(Lanes));
    dot0 += a0 * b0;
    dot1 += a1 * b1;
    dot2 += a2 * b2;
    dot3 += a3 * b3;
    norm0 += b0 * b0;
    norm1 += b1 * b1;
    norm2 += b2 * b2;
    norm3 += b3 * b3;
  }
  for (; i + kLaneFloats <= count; i += kLaneFloats) {
    const size_t at = i * sizeof(float);
    Lanes a0, b0;
    load(a0, pa + at);
    load(b0, pb + at);
    dot0 += a0 * b0;
    norm0 += b0 * b0;
  }
  DotAndNorm sums{.dot = lane_sum((dot0 + dot1) + (dot2 + dot3)),
                  .norm_b = lane_sum((norm0 + norm1) + (norm2 + norm3))};
  for (; i < count; ++i) {
    float x;
    float y;
    std::memcpy(&x, pa + i * sizeof(float), sizeof x);
    std::memcpy(&y, pb + i * sizeof(float), sizeof y);
    sums.dot += x * y;
    sums.norm_b += y * y;
  }
  return sums;
}

bool sums_are_exact(float norm_a, const DotAndNorm& sums) {
  constexpr float kMax = std::numeric_limits<float>::max();
  return norm_a >= kMinExactNorm && norm_a <= kMax && sums.norm_b >= kMinExactNorm &&
         sums.norm_b <= kMax && std::isfinite(sums.dot);
}

double cosine_distance(std::span<const std::byte> a, std::span<const std::byte> b,
                       const DotAndNorm& sums, float norm_a) {
  if (sums_are_exact(norm_a, sums)) return cosine_distance(sums.dot, norm_a, sums.norm_b);
  // A float squared is at most 2^256 and at least 2^-298 in double: no sum of up to
  // 2^16 of them leaves double's normal range.
  const size_t count = b.size() / sizeof(float);
  double dot = 0;
  double squares_a = 0;
  double squares_b = 0;
  for (size_t i = 0; i < count; ++i) {
    float x;
    float y;
    std::memcpy(&x, a.data() + i * sizeof(float), sizeof x);
    std::memcpy(&y, b.data() + i * sizeof(float), sizeof y);
    if (!std::isfinite(x) || !std::isfinite(y)) {
      return cosine_distance(sums.dot, norm_a, sums.norm_b);
    }
    dot += static_cast<double>(x) * y;
    squares_a += static_cast<double>(x) * x;
    squares_b += static_cast<double>(y) * y;
  }
  if (squares_a == 0 || squares_b == 0) return 1.0;
  const double distance = 1.0 - dot / (std::sqrt(squares_a) * std::sqrt(squares_b));
  return distance < 0 ? 0.0 : (distance > 2 ? 2.0 : distance);
}

double cosine_distance(float dot, float norm_a, float norm_b) {
  // Products and the root in double: a float's square is exact there, so identical
  // vectors give a similarity of exactly 1 (invariant 3).
  const double scale = static_cast<double>(norm_a) * static_cast<double>(norm_b);
  if (scale == 0) return 1.0;
  const double distance = 1.0 - static_cast<double>(dot) / std::sqrt(scale);
  if (std::isnan(distance)) return distance;
  return distance < 0 ? 0.0 : (distance > 2 ? 2.0 : distance);
}

}  // namespace korvane::sql
