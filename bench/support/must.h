// must(result): a benchmark's way to unwrap a Result. Benchmarks have no caller to
// report to, so a failure prints the rendered error and ends the process.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <utility>

#include "error.h"

namespace korvane::bench {

template <class T>
T must(Result<T> result) {
  if (!result) {
    std::fprintf(stderr, "benchmark failed: %s\n", result.error().message().c_str());
    std::exit(1);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace korvane::bench
