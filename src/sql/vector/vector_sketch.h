// VectorSketch: a coarse copy of a snapshot's vectors, one signed byte per value, that
// bounds every row's cosine similarity to a query while reading a quarter of the bytes.
// The scan (vector_scan.cc) reads the sketch first and scores exactly, with the cosine
// kernel, only the rows whose bound does not rule them out; so the sketch decides how
// much is read, never what is returned.
//
// A row v is stored as codes c (each in [-127, 127]) and a scale s with v ≈ s·c; the
// query q likewise (t, d). With the residuals r_v = v - s·c and r_q = q - t·d,
//   q·v = t·s·(d·c) + (t·d)·r_v + r_q·v,
// and by Cauchy-Schwarz the last two terms together lie within |t·d|·|r_v| + |r_q|·|v|.
// d·c is an exact integer sum. Divided by |q|·|v| this gives, per row, an estimate
// (center) of the similarity and a radius around it.
//
// Invariants:
//  (1) Bound: for every row the similarity the kernel computes in float,
//      dot / sqrt(norm_q · norm_v) (cosine_kernel.h), lies within radius of center.
//      The radius covers the quantisation (above, with every norm rounded up), the
//      kernel's own float rounding (2·γ_n for n values, γ_n = n·u / (1 - n·u),
//      u = 2^-24, widened to 3·γ_n), the float arithmetic of the estimate (1e-6) and a
//      further 1e-9 so that a row ruled out is strictly farther than the rows that
//      rule it out, even after the distance's double rounding.
//  (2) A row the bound cannot describe (a zero or non-finite value, a squared norm
//      outside [1e-30, 1e30] where the kernel's float sums may underflow or overflow)
//      gets center 0 and an infinite radius: it is always scored exactly.
//  (3) A query the bound cannot describe (same conditions) is not sketched
//      (sketch_query returns none): the caller scores every row exactly.
// Memory: rows × the dimension rounded up to 32 bytes, plus 8 bytes per row.
// Threading: immutable once built; any number of threads may read it.
// Failures: building throws std::bad_alloc when short of memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace korvane {
class WorkerPool;
}

namespace korvane::sql {

// A query prepared for one scan of a sketch.
struct SketchedQuery {
  std::vector<int8_t> codes;  // padded with zeros to the sketch's stride
  float center_scale = 0;     // t / |q|
  float code_norm = 0;        // |t·d| / |q|, rounded up
  float residual = 0;         // |r_q| / |q| plus the float allowances, rounded up
};

class VectorSketch {
 public:
  // The largest dimension sketched: beyond it the integer sums could overflow 32 bits.
  static constexpr size_t kMaxDimension = 65536;

  // Sketches `rows` vectors of `dimension` float32 values, packed row after row at
  // `matrix` (any alignment), a large table in slices on `workers`.
  // Requires 0 < dimension <= kMaxDimension. Throws std::bad_alloc.
  VectorSketch(const std::byte* matrix, size_t rows, size_t dimension, WorkerPool& workers);

  // Rows copied from other sketches of the same dimension, in the order given: each
  // bounds as it did there. Requires a non-empty `sources`. Throws std::bad_alloc.
  struct Source {
    const VectorSketch* sketch;
    size_t row;
  };
  VectorSketch(size_t dimension, std::span<const Source> sources);

  size_t rows() const { return center_scale_.size(); }
  size_t dimension() const { return dimension_; }
  size_t memory_bytes() const { return rows() * (stride_ + sizeof(float) + sizeof(float)); }

  // The query as this sketch's scans need it; none when the bound cannot describe it
  // (invariant 3). Requires query.size() == dimension() * 4.
  std::optional<SketchedQuery> sketch_query(std::span<const std::byte> query) const;

  // For rows [first, last): center[i - first] and radius[i - first] (invariant 1).
  // Requires first <= last <= rows(), both spans at least last - first long.
  void bound(const SketchedQuery& query, size_t first, size_t last, std::span<float> center,
             std::span<float> radius) const;

 private:
  size_t dimension_;
  size_t stride_;  // bytes per row of codes: the dimension rounded up to 32
  std::unique_ptr<std::byte[], void (*)(std::byte*)> codes_;
  std::vector<float> center_scale_;  // per row: s / |v|; 0 for rows of invariant (2)
  std::vector<float> residual_;      // per row: |r_v| / |v| rounded up; infinite for (2)
};

}  // namespace korvane::sql
