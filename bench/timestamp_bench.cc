// Canonical timestamp throughput: parse + format of the same texts by our own code
// and, as the baseline in the same process, by the C library (strptime, timegm,
// gmtime_r, snprintf). Every stamp the clock issues and every instant a record
// carries goes one of these ways, so this is the cost floor of each write.
//
// Prints "ratio korvane/libc = N.Nx" (round trips per second) after the table.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "rate_reporter.h"
#include "util/timestamp.h"

namespace {

using korvane::Instant;
using korvane::kTimestampLength;

constexpr size_t kTextCount = 4096;  // a power of two: the loops wrap with a mask
static_assert((kTextCount & (kTextCount - 1)) == 0);
// Room for snprintf's worst case of int fields, so the compiler sees no truncation.
constexpr size_t kOutSize = 128;

// Random instants over years 1900..2199: wide enough that no cache of recent dates
// helps either side, inside what every libc handles.
const std::vector<std::string>& texts() {
  static const std::vector<std::string> all = [] {
    const Instant lo = *korvane::parse_timestamp("1900-01-01T00:00:00.000000Z");
    const Instant hi = *korvane::parse_timestamp("2199-12-31T23:59:59.999999Z");
    std::mt19937_64 rng(42);
    std::uniform_int_distribution<int64_t> any(lo.micros, hi.micros);
    std::vector<std::string> out;
    out.reserve(kTextCount);
    for (size_t i = 0; i < kTextCount; ++i)
      out.push_back(korvane::format_timestamp({any(rng)}));
    return out;
  }();
  return all;
}

// One text through the C library and back into `out` (kOutSize bytes); false when
// it does not parse.
bool libc_round_trip(const std::string& text, char* out) {
  std::tm tm{};
  const char* rest = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (rest == nullptr || rest[0] != '.') return false;
  char* end = nullptr;
  const long micros = std::strtol(rest + 1, &end, 10);
  if (end != rest + 7 || *end != 'Z') return false;
  const time_t seconds = timegm(&tm);
  std::tm back{};
  if (gmtime_r(&seconds, &back) == nullptr) return false;
  std::snprintf(out, kOutSize, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", back.tm_year + 1900,
                back.tm_mon + 1, back.tm_mday, back.tm_hour, back.tm_min, back.tm_sec, micros);
  return true;
}

bool korvane_round_trip(const std::string& text, char* out) {
  const auto instant = korvane::parse_timestamp(text);
  if (!instant) return false;
  korvane::format_timestamp_to(*instant, out);
  return true;
}

template <bool (*RoundTrip)(const std::string&, char*)>
void run_round_trips(benchmark::State& state) {
  const auto& all = texts();
  char out[kOutSize];
  for (const auto& text : all) {  // both sides must agree byte for byte
    if (!RoundTrip(text, out) || std::memcmp(out, text.data(), kTimestampLength) != 0) {
      state.SkipWithError("round trip changed the text");
      return;
    }
  }
  size_t i = 0;
  for (auto _ : state) {
    const bool ok = RoundTrip(all[i], out);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out);
    i = (i + 1) & (kTextCount - 1);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_KorvaneRoundTrip(benchmark::State& state) {
  run_round_trips<korvane_round_trip>(state);
}
void BM_LibcRoundTrip(benchmark::State& state) {
  run_round_trips<libc_round_trip>(state);
}

void BM_KorvaneParse(benchmark::State& state) {
  const auto& all = texts();
  size_t i = 0;
  for (auto _ : state) {
    auto instant = korvane::parse_timestamp(all[i]);
    benchmark::DoNotOptimize(instant);
    i = (i + 1) & (kTextCount - 1);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_KorvaneFormat(benchmark::State& state) {
  std::vector<Instant> instants;
  for (const auto& text : texts())
    instants.push_back(*korvane::parse_timestamp(text));
  char out[kTimestampLength];
  size_t i = 0;
  for (auto _ : state) {
    korvane::format_timestamp_to(instants[i], out);
    benchmark::DoNotOptimize(out);
    i = (i + 1) & (kTextCount - 1);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_KorvaneRoundTrip);
BENCHMARK(BM_LibcRoundTrip);
BENCHMARK(BM_KorvaneParse);
BENCHMARK(BM_KorvaneFormat);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  korvane::bench::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double ours = reporter.rate("BM_KorvaneRoundTrip");
  const double libc = reporter.rate("BM_LibcRoundTrip");
  if (ours > 0 && libc > 0) std::printf("ratio korvane/libc = %.1fx\n", ours / libc);
  return 0;
}
