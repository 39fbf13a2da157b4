// The sketch's bound: for vectors of many shapes (scales from 1e-12 to 1e12, one large
// value among small ones, integers, near-copies, opposite and identical vectors, odd
// dimensions) the similarity the cosine kernel computes lies within every row's radius
// of its centre; rows and queries the bound cannot describe are marked as such.
#include "sql/vector/vector_sketch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "sql/vector/cosine_kernel.h"
#include "util/worker_pool.h"

namespace korvane::sql {
namespace {

using Vector = std::vector<float>;

std::span<const std::byte> bytes_of(const Vector& v) {
  return std::as_bytes(std::span<const float>(v));
}

// The similarity as the scan computes it: the kernel's float sums, then double.
double kernel_similarity(const Vector& query, const Vector& row) {
  const float query_norm = dot_and_norm(bytes_of(query), bytes_of(query)).dot;
  const DotAndNorm sums = dot_and_norm(bytes_of(query), bytes_of(row));
  return static_cast<double>(sums.dot) /
         std::sqrt(static_cast<double>(query_norm) * static_cast<double>(sums.norm_b));
}

struct Shape {
  std::string name;
  size_t dimension;
  std::function<float(std::mt19937&, size_t)> value;  // (rng, index in the vector)
};

TEST(VectorSketchTest, EveryKernelSimilarityLiesWithinItsRowsRadius) {
  const std::vector<Shape> shapes = {
      {"gaussian", 384,
       [](std::mt19937& r, size_t) { return std::normal_distribution<float>()(r); }},
      {"tiny", 37,
       [](std::mt19937& r, size_t) { return 1e-12f * std::normal_distribution<float>()(r); }},
      {"huge", 64,
       [](std::mt19937& r, size_t) { return 1e12f * std::normal_distribution<float>()(r); }},
      {"one large value", 100,
       [](std::mt19937& r, size_t i) {
         return (i == 7 ? 1e4f : 1.0f) * std::normal_distribution<float>()(r);
       }},
      {"small integers", 33,
       [](std::mt19937& r, size_t) {
         return static_cast<float>(std::uniform_int_distribution<int>(-3, 3)(r));
       }},
      {"positive", 1000,
       [](std::mt19937& r, size_t) { return std::uniform_real_distribution<float>(0, 1)(r); }},
      {"sparse", 96,
       [](std::mt19937& r, size_t) {
         return std::bernoulli_distribution(0.05)(r) ? std::normal_distribution<float>()(r) : 0.0f;
       }},
      {"one value", 1,
       [](std::mt19937& r, size_t) { return std::normal_distribution<float>()(r); }},
      {"three values", 3,
       [](std::mt19937& r, size_t) { return std::normal_distribution<float>()(r); }},
  };
  std::mt19937 rng(5);
  for (const Shape& shape : shapes) {
    const size_t n = shape.dimension;
    auto draw = [&] {
      Vector v(n);
      for (size_t i = 0; i < n; ++i)
        v[i] = shape.value(rng, i);
      if (std::all_of(v.begin(), v.end(), [](float x) { return x == 0; })) v[0] = 1;
      return v;
    };
    std::vector<Vector> rows;
    for (int i = 0; i < 200; ++i)
      rows.push_back(draw());
    // Near-copies and opposites of the queries' source, so similarities near 1 and -1.
    const Vector base = draw();
    for (float noise : {0.0f, 1e-7f, 1e-4f}) {
      Vector near = base;
      Vector opposite(n);
      for (size_t i = 0; i < n; ++i) {
        near[i] += noise * near[i];
        opposite[i] = -near[i];
      }
      rows.push_back(near);
      rows.push_back(opposite);
    }
    Vector matrix;
    for (const Vector& row : rows)
      matrix.insert(matrix.end(), row.begin(), row.end());
    WorkerPool workers(2);
    const VectorSketch sketch(reinterpret_cast<const std::byte*>(matrix.data()), rows.size(), n,
                              workers);
    for (const Vector& query : {base, draw(), rows[3]}) {
      const auto sketched = sketch.sketch_query(bytes_of(query));
      ASSERT_TRUE(sketched) << shape.name;
      std::vector<float> center(rows.size());
      std::vector<float> radius(rows.size());
      sketch.bound(*sketched, 0, rows.size(), center, radius);
      for (size_t r = 0; r < rows.size(); ++r) {
        const double similarity = kernel_similarity(query, rows[r]);
        ASSERT_LE(std::fabs(similarity - center[r]), radius[r])
            << shape.name << ", row " << r << ": " << similarity << " against " << center[r]
            << " ± " << radius[r];
      }
      if (shape.name == "gaussian") {
        // Loose enough to hold, tight enough to rule out nearly every row of a scan.
        EXPECT_LT(*std::max_element(radius.begin(), radius.end()), 0.03f);
      }
    }
    // A window of rows gives the same bounds as the whole.
    const auto sketched = sketch.sketch_query(bytes_of(base));
    std::vector<float> all_center(rows.size()), all_radius(rows.size());
    sketch.bound(*sketched, 0, rows.size(), all_center, all_radius);
    std::vector<float> center(50), radius(50);
    sketch.bound(*sketched, 100, 150, center, radius);
    for (size_t i = 0; i < 50; ++i) {
      EXPECT_EQ(center[i], all_center[100 + i]) << shape.name;
      EXPECT_EQ(radius[i], all_radius[100 + i]) << shape.name;
    }
  }
}

TEST(VectorSketchTest, RowsAndQueriesOutsideTheBoundAreLeftToTheExactScore) {
  constexpr size_t kDim = 8;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<Vector> outside = {
      Vector(kDim, 0.0f),           // no direction
      {1, 2, nan, 4, 5, 6, 7, 8},   // a NaN
      {1, 2, 3, -inf, 5, 6, 7, 8},  // an infinity
      Vector(kDim, 1e-16f),         // squared norm 8e-32: float sums underflow
      Vector(kDim, 1e16f),          // squared norm 8e32: near overflow
  };
  std::vector<Vector> rows = outside;
  rows.push_back({1, 0, 0, 0, 0, 0, 0, 0});
  Vector matrix;
  for (const Vector& row : rows)
    matrix.insert(matrix.end(), row.begin(), row.end());
  WorkerPool workers(2);
  const VectorSketch sketch(reinterpret_cast<const std::byte*>(matrix.data()), rows.size(), kDim,
                            workers);
  const Vector query = {1, 1, 1, 1, 1, 1, 1, 1};
  const auto sketched = sketch.sketch_query(bytes_of(query));
  ASSERT_TRUE(sketched);
  std::vector<float> center(rows.size()), radius(rows.size());
  sketch.bound(*sketched, 0, rows.size(), center, radius);
  for (size_t r = 0; r < outside.size(); ++r)
    EXPECT_EQ(radius[r], std::numeric_limits<float>::infinity()) << "row " << r;
  EXPECT_TRUE(std::isfinite(radius.back()));
  for (const Vector& bad : outside)
    EXPECT_FALSE(sketch.sketch_query(bytes_of(bad)));
}

}  // namespace
}  // namespace korvane::sql
