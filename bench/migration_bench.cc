// Climbing the migration ladder: a version-2 file with 100,000 concepts and 300,000
// links (400,000 log rows, written through that version's triggers) opened by the
// store, which migrates it to 22.
//
// Run (Release build): cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
//   -DKORVANE_BUILD_BENCH=ON && cmake --build build-release --target migration_bench &&
//   build-release/bench/migration_bench
//
// Prints the seconds the open took (nearly all of it the climb), against the seconds
// that laying the same rows into a new file at 22 through its schema takes in the same
// process (the baseline: what rebuilding the store from scratch would cost); the peak
// size of the file plus its WAL during the climb, sampled every millisecond, against
// the size of the file at 22 after close; and, on a second copy of the version-2 file
// climbed one rung at a time with the writer's settings, the seconds of each rung.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "database.h"
#include "rungs/ladder.h"
#include "schema/migrations.h"
#include "sql/connection.h"
#include "sql/connection_setup.h"
#include "support/must.h"
#include "support/older_files.h"
#include "support/scratch_dir.h"

namespace {

namespace sql = korvane::sql;
using korvane::bench::must;
using Clock = std::chrono::steady_clock;

constexpr int64_t kConcepts = 100'000;
constexpr int64_t kLinks = 300'000;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The canonical text of 2024-01-01 plus `micros_expr` microseconds.
std::string stamp_sql(const std::string& micros_expr) {
  const std::string micros = "(1704067200000000 + " + micros_expr + ")";
  return "strftime('%Y-%m-%dT%H:%M:%S', " + micros + " / 1000000, 'unixepoch') || '.' || " +
         "printf('%06d', " + micros + " % 1000000) || 'Z'";
}

std::string series(int64_t n) {
  return "WITH RECURSIVE s(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM s WHERE i < " +
         std::to_string(n - 1) + ") ";
}

// The rows, through whatever schema the file holds: concepts first, then links whose
// stamps follow theirs, each link a pair no other link uses.
void fill(const sql::Connection& conn) {
  const std::string k = std::to_string(kConcepts);
  must(conn.execute("BEGIN"));
  must(conn.execute(series(kConcepts) +
                    "INSERT INTO concepts (id, title, content, valid_from, recorded_at) "
                    "SELECT 'n' || i, 'concept ' || i, 'about concept ' || i, "
                    "'2020-01-01T00:00:00.000000Z', " +
                    stamp_sql("i") + " FROM s"));
  must(conn.execute(series(kLinks) +
                    "INSERT INTO links (source_id, target_id, edge_type, valid_from, "
                    "recorded_at, weight) SELECT 'n' || (i % " +
                    k + "), 'n' || ((i % " + k + " + 1 + i / " + k + ") % " + k +
                    "), 'rel', '2020-01-01T00:00:00.000000Z', " + stamp_sql(k + " + i") +
                    ", (i % 97) / 10.0 FROM s"));
  must(conn.execute("COMMIT"));
}

sql::Connection open_writer(const std::string& path) {
  auto conn = must(sql::open_connection(path, sql::Connection::Access::kReadWriteCreate));
  must(sql::configure_ledger_connection(conn, std::nullopt));
  return conn;
}

uint64_t size_of(const std::filesystem::path& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  return error ? 0 : size;
}

}  // namespace

int main() {
  korvane::bench::ScratchDir scratch("migration");
  const std::string old_path = scratch.fresh("v2");
  const std::string new_path = scratch.fresh("v22");

  {
    sql::Connection conn = open_writer(old_path);
    must(korvane::testing::lay_version_2(conn));
    fill(conn);
  }
  const uint64_t v2_size = size_of(old_path);
  const std::string stepped_path = scratch.path("stepped.db").string();
  std::filesystem::copy_file(old_path, stepped_path);

  // The baseline: the same rows into a new file at 22.
  const auto laid = Clock::now();
  {
    sql::Connection conn = open_writer(new_path);
    must(korvane::schema::migrate(conn));
    fill(conn);
  }
  const double fresh_seconds = seconds_since(laid);

  korvane::Tuning tuning;
  tuning.snapshot_cadence.mode = korvane::SnapshotCadence::Mode::kOff;
  std::atomic<bool> climbing{true};
  std::atomic<uint64_t> peak{0};
  std::thread sampler([&] {
    while (climbing.load()) {
      const uint64_t now = size_of(old_path) + size_of(old_path + "-wal");
      if (now > peak.load()) peak.store(now);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const auto opened = Clock::now();
  auto db = must(korvane::Database::open_tuned(old_path, tuning));
  const double climb_seconds = seconds_since(opened);
  climbing.store(false);
  sampler.join();
  must(korvane::Database::close(std::move(db)));
  const uint64_t final_size = size_of(old_path);

  std::printf("migration v2 -> v22: %lld concepts, %lld links, %lld log rows\n",
              static_cast<long long>(kConcepts), static_cast<long long>(kLinks),
              static_cast<long long>(kConcepts + kLinks));
  std::printf("  open with the climb        %8.2f s\n", climb_seconds);
  std::printf("  baseline: same rows at v22 %8.2f s   ratio climb/baseline %.2f\n", fresh_seconds,
              climb_seconds / fresh_seconds);
  std::printf("  file at v2                 %8.1f MiB\n", v2_size / 1048576.0);
  std::printf("  peak file + WAL            %8.1f MiB\n", peak.load() / 1048576.0);
  std::printf("  file at v22 after close    %8.1f MiB   ratio peak/final %.2f\n",
              final_size / 1048576.0, static_cast<double>(peak.load()) / final_size);

  std::printf("  the rungs one at a time:\n");
  sql::Connection conn = open_writer(stepped_path);
  for (const korvane::schema::MigrationStep& rung : korvane::rungs::ladder()) {
    if (rung.from == 0) continue;
    const auto started = Clock::now();
    must(korvane::schema::climb_ladder(conn, korvane::rungs::ladder(), rung.from, rung.to));
    std::printf("    %2u -> %2u %-38s %6.2f s\n", rung.from, rung.to,
                std::string(rung.name).c_str(), seconds_since(started));
  }
  return 0;
}
