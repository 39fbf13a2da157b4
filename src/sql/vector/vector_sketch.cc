// VectorSketch: quantising rows and queries, and the bound. The integer sums are the
// scan's inner loop: on machines with AVX2 they run 32 codes per step with the
// sign-and-multiply-add idiom (|d| times c carrying d's sign, so every product fits the
// 16-bit pair sums: 2 · 127 · 127 < 2^15), elsewhere as a plain loop. Both give the same
// exact integers, so the choice never changes a bound.
#include "sql/vector/vector_sketch.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "sql/vector/cosine_kernel.h"
#include "sql/vector/vector_cache.h"
#include "util/worker_pool.h"

namespace korvane::sql {
namespace {

constexpr size_t kStrideAlign = 32;  // one AVX2 load of codes
constexpr int kCodeMax = 127;        // -128 is never used: its magnitude has no int8
// Squared norms outside this range may underflow or overflow the kernel's float sums
// (invariants 2 and 3).
constexpr double kMinSquaredNorm = 1e-30;
constexpr double kMaxSquaredNorm = 1e30;
// The float arithmetic of the estimate: the centre's three roundings and the radius's
// own, for centres and radii that stay below 8 (every residual is at most 1).
constexpr double kEstimateSlack = 1e-5;
// Keeps a row ruled out strictly farther than the rows ruling it out (invariant 1).
constexpr double kStrictSlack = 1e-9;
constexpr size_t kRowsPerBuildSlice = 8192;
constexpr size_t kMaxBuildSlices = 4;

float round_up(double value) {
  const auto rounded = static_cast<float>(value);
  return static_cast<double>(rounded) >= value
             ? rounded
             : std::nextafter(rounded, std::numeric_limits<float>::infinity());
}

// The kernel's float sums over n products or squares are off by at most γ_n times the
// sum of magnitudes; its similarity by at most 2·γ_n / (1 - γ_n), taken as 3·γ_n.
double kernel_allowance(size_t n) {
  const double nu = static_cast<double>(n) * std::ldexp(1.0, -24);
  if (nu >= 0.25) return std::numeric_limits<double>::infinity();
  return 3 * nu / (1 - nu);
}

// Whether the kernel's sums stay within float range for this vector: every value finite
// and the squared norm, as the kernel sums it, in range.
bool describable(std::span<const std::byte> vector) {
  const float squared = dot_and_norm(vector, vector).dot;
  return std::isfinite(squared) && squared >= kMinSquaredNorm && squared <= kMaxSquaredNorm;
}

struct Quantised {
  double scale = 0;          // t: value ≈ t · code
  double norm = 0;           // |v|
  double code_norm = 0;      // |t · codes|
  double residual_norm = 0;  // |v - t · codes|
};

// Codes of `vector` into `codes` (dimension long), and the norms the bound needs.
Quantised quantise(std::span<const std::byte> vector, int8_t* codes) {
  const size_t n = vector.size() / sizeof(float);
  double largest = 0;
  for (size_t i = 0; i < n; ++i) {
    float x;
    std::memcpy(&x, vector.data() + i * sizeof x, sizeof x);
    largest = std::max(largest, std::fabs(static_cast<double>(x)));
  }
  Quantised out;
  out.scale = largest / kCodeMax;
  double norm = 0;
  double code_norm = 0;
  double residual = 0;
  for (size_t i = 0; i < n; ++i) {
    float x;
    std::memcpy(&x, vector.data() + i * sizeof x, sizeof x);
    const double value = x;
    const double code =
        std::clamp(std::nearbyint(value / out.scale), double{-kCodeMax}, double{kCodeMax});
    codes[i] = static_cast<int8_t>(code);
    const double approximation = out.scale * code;
    norm += value * value;
    code_norm += approximation * approximation;
    residual += (value - approximation) * (value - approximation);
  }
  out.norm = std::sqrt(norm);
  out.code_norm = std::sqrt(code_norm);
  out.residual_norm = std::sqrt(residual);
  return out;
}

// The sums d·c for `count` rows of codes from `rows`, `stride` bytes apart.
void code_sums_plain(const int8_t* query, const std::byte* rows, size_t stride, size_t count,
                     int32_t* out) {
  for (size_t r = 0; r < count; ++r) {
    const auto* row = reinterpret_cast<const int8_t*>(rows + r * stride);
    int32_t sum = 0;
    for (size_t i = 0; i < stride; ++i)
      sum += int32_t{query[i]} * int32_t{row[i]};
    out[r] = sum;
  }
}

// As code_sums_plain; `stride` is a multiple of 32 and `rows` 32-byte aligned.
__attribute__((target("avx2"))) void code_sums_avx2(const int8_t* query, const std::byte* rows,
                                                    size_t stride, size_t count, int32_t* out) {
  const __m256i ones = _mm256_set1_epi16(1);
  for (size_t r = 0; r < count; ++r) {
    const std::byte* row = rows + r * stride;
    __m256i sum0 = _mm256_setzero_si256();
    __m256i sum1 = _mm256_setzero_si256();
    size_t i = 0;
    for (; i + 2 * kStrideAlign <= stride; i += 2 * kStrideAlign) {
      const __m256i q0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(query + i));
      const __m256i q1 =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(query + i + kStrideAlign));
      const __m256i c0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(row + i));
      const __m256i c1 =
          _mm256_load_si256(reinterpret_cast<const __m256i*>(row + i + kStrideAlign));
      const __m256i p0 = _mm256_maddubs_epi16(_mm256_abs_epi8(q0), _mm256_sign_epi8(c0, q0));
      const __m256i p1 = _mm256_maddubs_epi16(_mm256_abs_epi8(q1), _mm256_sign_epi8(c1, q1));
      sum0 = _mm256_add_epi32(sum0, _mm256_madd_epi16(p0, ones));
      sum1 = _mm256_add_epi32(sum1, _mm256_madd_epi16(p1, ones));
    }
    if (i < stride) {
      const __m256i q0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(query + i));
      const __m256i c0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(row + i));
      const __m256i p0 = _mm256_maddubs_epi16(_mm256_abs_epi8(q0), _mm256_sign_epi8(c0, q0));
      sum0 = _mm256_add_epi32(sum0, _mm256_madd_epi16(p0, ones));
    }
    const __m256i sum = _mm256_add_epi32(sum0, sum1);
    const __m128i half =
        _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
    const __m128i quarter = _mm_add_epi32(half, _mm_shuffle_epi32(half, 0x4e));
    const __m128i eighth = _mm_add_epi32(quarter, _mm_shuffle_epi32(quarter, 0xb1));
    out[r] = _mm_cvtsi128_si32(eighth);
  }
}

void code_sums(const int8_t* query, const std::byte* rows, size_t stride, size_t count,
               int32_t* out) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) {
    code_sums_avx2(query, rows, stride, count, out);
  } else {
    code_sums_plain(query, rows, stride, count, out);
  }
}

}  // namespace

VectorSketch::VectorSketch(const std::byte* matrix, size_t rows, size_t dimension,
                           WorkerPool& workers)
    : dimension_(dimension),
      stride_((dimension + kStrideAlign - 1) / kStrideAlign * kStrideAlign),
      codes_(allocate_vector_block(rows * stride_)),
      center_scale_(rows),
      residual_(rows) {
  const size_t row_bytes = dimension * sizeof(float);
  auto sketch_row = [&](size_t r) {
    const std::span<const std::byte> vector(matrix + r * row_bytes, row_bytes);
    auto* codes = reinterpret_cast<int8_t*>(codes_.get() + r * stride_);
    std::memset(codes, 0, stride_);
    if (!describable(vector)) {  // invariant (2)
      center_scale_[r] = 0;
      residual_[r] = std::numeric_limits<float>::infinity();
      return;
    }
    const Quantised q = quantise(vector, codes);
    center_scale_[r] = static_cast<float>(q.scale / q.norm);
    residual_[r] = round_up(q.residual_norm / q.norm);
  };
  // Rows are independent and each slice writes only its own: a large table is
  // sketched on several cores, as it is scanned.
  const size_t slices = slices_for(rows, kRowsPerBuildSlice, kMaxBuildSlices);
  workers.run(slices, [&](size_t i) {
    for (size_t r = rows * i / slices; r < rows * (i + 1) / slices; ++r)
      sketch_row(r);
  });
}

VectorSketch::VectorSketch(size_t dimension, std::span<const Source> sources)
    : dimension_(dimension),
      stride_((dimension + kStrideAlign - 1) / kStrideAlign * kStrideAlign),
      codes_(allocate_vector_block(sources.size() * stride_)),
      center_scale_(sources.size()),
      residual_(sources.size()) {
  for (size_t r = 0; r < sources.size(); ++r) {
    const VectorSketch& from = *sources[r].sketch;
    const size_t row = sources[r].row;
    std::memcpy(codes_.get() + r * stride_, from.codes_.get() + row * stride_, stride_);
    center_scale_[r] = from.center_scale_[row];
    residual_[r] = from.residual_[row];
  }
}

std::optional<SketchedQuery> VectorSketch::sketch_query(std::span<const std::byte> query) const {
  const double allowance = kernel_allowance(dimension_);
  if (!describable(query) || !std::isfinite(allowance)) return std::nullopt;  // invariant (3)
  SketchedQuery out;
  out.codes.assign(stride_, 0);
  const Quantised q = quantise(query, out.codes.data());
  out.center_scale = static_cast<float>(q.scale / q.norm);
  out.code_norm = round_up(q.code_norm / q.norm);
  out.residual = round_up(q.residual_norm / q.norm + allowance + kEstimateSlack + kStrictSlack);
  return out;
}

void VectorSketch::bound(const SketchedQuery& query, size_t first, size_t last,
                         std::span<float> center, std::span<float> radius) const {
  constexpr size_t kBatch = 256;  // rows per batch of integer sums, kept on the stack
  int32_t sums[kBatch];
  for (size_t at = first; at < last; at += kBatch) {
    const size_t count = std::min(kBatch, last - at);
    code_sums(query.codes.data(), codes_.get() + at * stride_, stride_, count, sums);
    for (size_t i = 0; i < count; ++i) {
      const size_t row = at + i;
      center[row - first] = query.center_scale * center_scale_[row] * static_cast<float>(sums[i]);
      radius[row - first] = query.code_norm * residual_[row] + query.residual;
    }
  }
}

}  // namespace korvane::sql
