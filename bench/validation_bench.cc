// Throughput of `extra` validation (the strict JSON check plus the object rule), against
// a baseline in the same process: nlohmann::json's strict accept() over the same texts.
// Prints documents per second and MB per second for both, and the ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "rate_reporter.h"
#include "store/validation.h"

namespace {

// Measures two JSON checkers on one shared set of 256 generated documents. The set is built on
// first use and kept, so both benchmarks read identical bytes, and one iteration is a pass over
// the whole set. main runs them through a reporter that it then asks for each rate by benchmark
// name.
std::vector<std::string> make_documents() {
  std::vector<std::string> docs;
  for (int i = 0; i < 256; ++i) {
    // The object stays open here and is closed after the text field. The tag with \xc3\xa9 is a
    // two-byte UTF-8 character, so the checkers also meet non-ASCII input.
    std::string doc =
        "{\"layer\": \"L" + std::to_string(i % 7) +
        "\", \"owner\": {\"team\": \"search\", \"id\": " + std::to_string(i) +
        "}, \"tags\": [\"a\", \"b\", \"caf\xc3\xa9\"], \"score\": " + std::to_string(i * 0.37) +
        ", \"active\": true, \"note\": null";
    // Padding runs from 40 to 239 characters, so document lengths vary; i = 200 starts again at
    // 40.
    doc += ", \"text\": \"" + std::string(static_cast<size_t>(40 + i % 200), 'x') + "\"}";
    docs.push_back(std::move(doc));
  }
  return docs;
}

const std::vector<std::string>& documents() {
  static const std::vector<std::string> docs = make_documents();
  return docs;
}

size_t total_bytes() {
  size_t n = 0;
  for (const auto& d : documents())
    n += d.size();
  return n;
}

void BM_ValidateExtra(benchmark::State& state) {
  for (auto _ : state) {
    for (const std::string& doc : documents()) {
      benchmark::DoNotOptimize(korvane::validate_extra("c1", doc).has_value());
    }
  }
  // An iteration covers the whole set, so multiplying by its size makes an item one document.
  state.SetItemsProcessed(state.iterations() * documents().size());
  state.SetBytesProcessed(state.iterations() * total_bytes());
}
BENCHMARK(BM_ValidateExtra);

// accept() reports validity as a bool and builds no JSON value, which keeps the comparison to
// checking alone.
void BM_BaselineNlohmannAccept(benchmark::State& state) {
  for (auto _ : state) {
    for (const std::string& doc : documents()) {
      benchmark::DoNotOptimize(nlohmann::json::accept(doc));
    }
  }
  state.SetItemsProcessed(state.iterations() * documents().size());
  state.SetBytesProcessed(state.iterations() * total_bytes());
}
BENCHMARK(BM_BaselineNlohmannAccept);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  korvane::bench::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // These strings must match the registered function names.
  double ours = reporter.rate("BM_ValidateExtra");
  double base = reporter.rate("BM_BaselineNlohmannAccept");
  // MB/s is the document rate times the mean document size: 1,000,000 docs/s at 200 bytes would
  // print 200.0. Starting from the double `ours` keeps the division from truncating.
  std::printf(
      "\nextra validation: %.0f docs/s (%.1f MB/s); baseline nlohmann accept: %.0f docs/s\n", ours,
      ours * total_bytes() / documents().size() / 1e6, base);
  if (base > 0) std::printf("ratio korvane/baseline = %.2fx\n", ours / base);
  benchmark::Shutdown();
  return 0;
}
