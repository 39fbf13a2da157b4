// Snapshot file throughput on a state of realistic size: 100,000 concepts (titles,
// contents and extra of varied sizes, half with an embedding model) and 200,000
// edges.
//
//   save  = encode + compress + write + fsync + rename (save_snapshot)
//   read  = read + checks + decompress + decode (read_snapshot)
// Baselines in the same process, over the same number of raw (plaintext) bytes:
//   raw write = write + fsync + rename of a temporary file
//   raw read  = read of the whole file into memory
// Rates are plaintext bytes per second ("items" are plaintext bytes). After the table
// it prints the compression ratio (plaintext / file size) and save/raw-write and
// read/raw-read, which show what encoding and zstd cost over moving the bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "rate_reporter.h"
#include "temporal/snapshot_dir.h"
#include "temporal/snapshot_format.h"
#include "util/timestamp.h"

namespace {

namespace fs = std::filesystem;
using korvane::EdgeBelief;
using korvane::MaterializedState;
using korvane::NodeAttributes;

constexpr size_t kConcepts = 100'000;
constexpr size_t kEdges = 200'000;
// Indices into the vocabulary run from 0 to 3999; prose() favours the low ones, and the tags in
// bench_state() use only the first 200.
constexpr size_t kVocabulary = 4'000;

// Words of 2..12 letters: text that compresses like prose, not like a constant.
std::vector<std::string> make_vocabulary(std::mt19937_64& rng) {
  std::uniform_int_distribution<int> length(2, 12);
  std::uniform_int_distribution<int> letter('a', 'z');
  std::vector<std::string> words(kVocabulary);
  for (auto& word : words) {
    const int n = length(rng);
    for (int i = 0; i < n; ++i)
      word.push_back(static_cast<char>(letter(rng)));
  }
  return words;
}

// Returns exactly `bytes` characters: whole words are appended until the target is reached, then
// the tail is cut, so the text may end in the middle of a word. Zero bytes gives an empty string
// and draws nothing from `rng`.
std::string prose(std::mt19937_64& rng, const std::vector<std::string>& words, size_t bytes) {
  // Zipf-like: low word indices far more common, as in real text.
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::string out;
  while (out.size() < bytes) {
    const double x = u(rng);
    // Cubing x pulls it towards 0: x = 0.5 gives 0.125 * 3999, index 499, so half of all draws
    // fall in the first 500 of the 4,000 words. Scaling by size - 1 keeps the index in range even
    // if x were to round up to 1.
    out.append(words[static_cast<size_t>(x * x * x * (words.size() - 1))]);
    out.push_back(' ');
  }
  out.resize(bytes);
  return out;
}

std::string stamp(std::mt19937_64& rng) {
  std::uniform_int_distribution<int64_t> micros(1'600'000'000'000'000, 1'780'000'000'000'000);
  return korvane::format_timestamp(korvane::Instant{micros(rng)});
}

// Built once, on the first call, and shared by every benchmark, so all of them work on the same
// data. The seed is fixed, and every field draws from the one generator in turn: adding, removing
// or reordering a draw changes all the values after it, and with them the sizes being measured.
const MaterializedState& bench_state() {
  static const MaterializedState state = [] {
    std::mt19937_64 rng(7);
    const auto words = make_vocabulary(rng);
    std::uniform_int_distribution<int> title_len(8, 90);
    std::uniform_int_distribution<int> band(0, 9);
    std::uniform_int_distribution<int> short_len(0, 60), mid_len(100, 900), long_len(1000, 4000);
    std::uniform_int_distribution<int> tags(0, 12);
    MaterializedState s;
    // The snapshot's file name is derived from this number; see saved_path().
    s.seq_anchor = 123'456'789;
    s.timestamp = "2026-05-01T12:00:00.000000Z";
    std::vector<std::string> ids;
    ids.reserve(kConcepts);
    for (size_t i = 0; i < kConcepts; ++i) {
      char id[32];
      // An odd multiplier modulo 2^32 never maps two values of i below 2^32 to the same result, so
      // the ids are distinct yet scattered rather than ascending: i = 1 gives concept:9e3779b1, i
      // = 2 gives concept:3c6ef362.
      std::snprintf(id, sizeof id, "concept:%08zx", (i * 2654435761u) & 0xffffffffu);
      ids.emplace_back(id);
      NodeAttributes node;
      node.id = id;
      node.title = prose(rng, words, static_cast<size_t>(title_len(rng)));
      const int b = band(rng);
      // Bands 0-1 are short, 2-7 medium and 8-9 long, a 20/60/20 split; the mean is about 0.2 * 30
      // + 0.6 * 500 + 0.2 * 2500 = 806 bytes.
      const int content = b < 2 ? short_len(rng) : b < 8 ? mid_len(rng) : long_len(rng);
      node.content = prose(rng, words, static_cast<size_t>(content));
      if (i % 2 == 0) node.embedding_model = i % 4 == 0 ? "minilm-l6" : "e5-large";
      // The JSON is assembled by hand without escaping, which holds because the words contain only
      // a-z. For i = 978 and no tags it is {"rank":1,"tags":[]}.
      std::string extra = "{\"rank\":" + std::to_string(i % 977) + ",\"tags\":[";
      const int n = tags(rng);
      for (int t = 0; t < n; ++t) {
        if (t > 0) extra.push_back(',');
        extra += "\"" + words[static_cast<size_t>(rng() % 200)] + "\"";
      }
      extra += "]}";
      node.extra = std::move(extra);
      s.concepts.emplace(id, std::move(node));
    }
    constexpr const char* kTypes[] = {"cites",    "part_of",  "related", "derived_from",
                                      "mentions", "authored", "depends", "supersedes"};
    s.edges.reserve(kEdges);
    for (size_t i = 0; i < kEdges; ++i) {
      EdgeBelief e;
      // Both ends come from the ids generated above, so an edge always joins concepts that exist
      // in the state.
      e.source = ids[rng() % ids.size()];
      e.target = ids[rng() % ids.size()];
      e.edge_type = kTypes[rng() % std::size(kTypes)];
      e.valid_from = stamp(rng);
      e.valid_to = rng() % 4 == 0 ? stamp(rng) : std::string(korvane::kOpen);
      e.branch = rng() % 10 == 0 ? "feature/experiment" : "main";
      s.edges.push_back(std::move(e));
    }
    std::sort(s.edges.begin(), s.edges.end());
    return s;
  }();
  return state;
}

size_t plaintext_size() {
  static const size_t size = *korvane::temporal::encoded_materialized_state_size(bench_state());
  return size;
}

const fs::path& bench_dir() {
  static const fs::path dir =
      fs::temp_directory_path() / ("korvane-snapshot-bench-" + std::to_string(::getpid()));
  return dir;
}

// Rebuilds the path from the state's seq_anchor instead of keeping what save_snapshot returned, so
// the read benchmark and main() can find the file on their own.
fs::path saved_path() {
  return bench_dir() / korvane::temporal::snapshot_file_name(bench_state().seq_anchor);
}

// Call after the timing loop, when iterations() is final. Compression and reading also count
// plaintext bytes, not file bytes, so all rates share one unit and can be divided by each other.
// Items repeat the bytes because RateReporter collects items_per_second.
void set_rates(benchmark::State& state) {
  const auto bytes = static_cast<int64_t>(plaintext_size()) * state.iterations();
  state.SetItemsProcessed(bytes);
  state.SetBytesProcessed(bytes);
}

void BM_SaveSnapshot(benchmark::State& state) {
  const auto& s = bench_state();
  for (auto _ : state) {
    auto saved = korvane::temporal::save_snapshot(bench_dir(), s);
    if (!saved) {
      state.SkipWithError(saved.error().message().c_str());
      return;
    }
  }
  set_rates(state);
}

void BM_ReadSnapshot(benchmark::State& state) {
  // Under a filter that leaves out BM_SaveSnapshot no file exists yet; it is then written here,
  // outside the timed loop.
  if (!fs::exists(saved_path())) (void)korvane::temporal::save_snapshot(bench_dir(), bench_state());
  for (auto _ : state) {
    auto read = korvane::temporal::read_snapshot(saved_path());
    if (!read) {
      state.SkipWithError(read.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(read->concepts.size());
  }
  set_rates(state);
}

void BM_EncodeOnly(benchmark::State& state) {
  for (auto _ : state) {
    auto bytes = korvane::temporal::encode_materialized_state(bench_state());
    benchmark::DoNotOptimize(bytes->data());
  }
  set_rates(state);
}

void BM_CompressOnly(benchmark::State& state) {
  // Encoded before the loop, so only compression is timed.
  const auto bytes = *korvane::temporal::encode_materialized_state(bench_state());
  for (auto _ : state) {
    auto compressed = korvane::temporal::compress_snapshot_payload(bytes);
    benchmark::DoNotOptimize(compressed->data());
  }
  set_rates(state);
}

void BM_DecodeOnly(benchmark::State& state) {
  const auto bytes = *korvane::temporal::encode_materialized_state(bench_state());
  for (auto _ : state) {
    auto decoded = korvane::temporal::decode_materialized_state(bytes);
    benchmark::DoNotOptimize(decoded->edges.size());
  }
  set_rates(state);
}

// Writes plaintext_size() raw bytes to `final_path` as the writer does: temporary
// file, write, fsync, close, rename.
void write_raw(const std::vector<uint8_t>& raw, const fs::path& final_path) {
  // The temporary file sits in the same directory as the target, because rename() cannot cross
  // file systems.
  const fs::path temp = bench_dir() / "raw.tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  size_t done = 0;
  // write() may accept fewer bytes than asked, so each pass continues from `done`.
  while (done < raw.size()) {
    const ssize_t n = ::write(fd, raw.data() + done, raw.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  ::rename(temp.c_str(), final_path.c_str());
}

void BM_RawWriteFsync(benchmark::State& state) {
  const std::vector<uint8_t> raw(plaintext_size(), 'x');
  for (auto _ : state)
    write_raw(raw, bench_dir() / "raw.bin");
  set_rates(state);
}

void BM_RawRead(benchmark::State& state) {
  const fs::path path = bench_dir() / "raw.bin";
  if (!fs::exists(path)) write_raw(std::vector<uint8_t>(plaintext_size(), 'x'), path);
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // Allocating and zero-filling the buffer happens inside the timed loop and is part of the
    // baseline. Nothing drops the page cache between iterations, so this mostly measures copying
    // from memory.
    std::vector<uint8_t> bytes(static_cast<size_t>(fs::file_size(path)));
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fd);
    benchmark::DoNotOptimize(bytes.data());
  }
  set_rates(state);
}

// Benchmarks run in the order registered here, so each write leaves its file for the read that
// follows. Real time matters because waiting in fsync uses hardly any CPU time and would otherwise
// inflate the rates.
BENCHMARK(BM_SaveSnapshot)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawWriteFsync)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadSnapshot)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EncodeOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CompressOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  fs::create_directories(bench_dir());
  // Printing the sizes also builds the state and its cached size before any benchmark starts,
  // keeping that work out of the timings.
  std::printf("state: %zu concepts, %zu edges, %.1f MB plaintext\n", bench_state().concepts.size(),
              bench_state().edges.size(), static_cast<double>(plaintext_size()) / 1e6);
  korvane::bench::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::error_code ec;
  // With a filter that skips both saving and reading there is no file; the error code then
  // suppresses the ratio instead of throwing.
  const auto file_size = fs::file_size(saved_path(), ec);
  if (!ec && file_size > 0) {
    std::printf("compression ratio (plaintext / file) = %.2fx (%.1f MB -> %.1f MB)\n",
                static_cast<double>(plaintext_size()) / static_cast<double>(file_size),
                static_cast<double>(plaintext_size()) / 1e6, static_cast<double>(file_size) / 1e6);
  }
  // A benchmark that was filtered out or skipped with an error has rate 0, and its line is
  // omitted, which also avoids dividing by zero. Rates of 500 and 2000 MB/s print as 0.25x.
  const auto ratio = [&](const char* ours, const char* base) {
    const double a = reporter.rate(ours);
    const double b = reporter.rate(base);
    if (a > 0 && b > 0) {
      std::printf("%s %.0f MB/s vs %s %.0f MB/s: ratio %.2fx\n", ours, a / 1e6, base, b / 1e6,
                  a / b);
    }
  };
  // These are bare function names: RateReporter keys on function_name, which lacks the /real_time
  // suffix shown in the console table.
  ratio("BM_SaveSnapshot", "BM_RawWriteFsync");
  ratio("BM_ReadSnapshot", "BM_RawRead");
  // Must stay after the file size has been taken, since it deletes the snapshot along with the raw
  // files.
  fs::remove_all(bench_dir(), ec);
  return 0;
}
