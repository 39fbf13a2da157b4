// Branch costs on ledgers of several sizes, each built in a scratch directory:
//
//  (a) diff of two sibling branches A and B cut from main, after A changed 1,000 edges
//      (500 restated with another weight, 500 new) and main restated 1,000 more after
//      the cut, so both sides read main through the log at their cutoff. Ledgers of
//      50,000 and 200,000 current edges with one row each, and one of 50,000 current
//      edges each restated four times (the log of the large one, the current edges of
//      the small one): the diff should follow the current edges, not the log.
//  (b) fork on ledgers of about 10,000 and 1,000,000 log rows: the same cost.
//
// The ledgers are filled through the schema (its triggers write the log and the
// current links) with one INSERT ... SELECT per pass, before the store is opened; the
// branch work goes through the handle as a caller's would. Prints the seconds per
// diff (median of several runs), the diff's query plan, and the fork times with their
// ratio.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "branch/branch_sql.h"
#include "branch/lineage.h"
#include "branch/lineage_sql.h"
#include "database.h"
#include "schema/migrations.h"
#include "sql/connection.h"
#include "sql/connection_setup.h"
#include "sql/statement.h"
#include "sql/transaction.h"
#include "support/must.h"

namespace {

namespace sql = korvane::sql;
using korvane::bench::must;
using Clock = std::chrono::steady_clock;

constexpr int64_t kConcepts = 2'000;
constexpr int64_t kBaseMicros = 1704067200000000;  // 2024-01-01T00:00:00Z
constexpr size_t kChangedOnBranch = 1'000;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The canonical text of the instant `micros_expr` (an SQL integer of microseconds).
std::string canonical_sql(const std::string& micros_expr) {
  return "strftime('%Y-%m-%dT%H:%M:%S', (" + micros_expr + ") / 1000000, 'unixepoch') || '.' || " +
         "printf('%06d', (" + micros_expr + ") % 1000000) || 'Z'";
}

// Edge i of the ledger: a pair of concepts no other edge uses, type "rel".
std::string endpoint_sql(bool target) {
  const std::string k = std::to_string(kConcepts);
  return target ? "'n' || ((i % " + k + " + 1 + i / " + k + ") % " + k + ")"
                : "'n' || (i % " + k + ")";
}

struct Ledger {
  std::string path;
  int64_t edges = 0;
  int64_t history = 0;  // rows per edge
  int64_t log_rows = 0;
  double fill_seconds = 0;
};

// Concepts n0..n{kConcepts-1}, then `history` passes over `edges` open edges, each pass
// restating every edge with another weight and a later stamp.
Ledger fill(const std::filesystem::path& dir, const std::string& name, int64_t edges,
            int64_t history) {
  Ledger ledger{(dir / (name + ".db")).string(), edges, history};
  const auto began = Clock::now();
  auto conn = must(sql::open_connection(ledger.path, sql::Connection::Access::kReadWriteCreate));
  must(sql::configure_ledger_connection(conn, -262144));
  must(korvane::schema::migrate(conn));
  must(conn.execute("PRAGMA temp_store = MEMORY"));
  must(
      conn.execute("INSERT INTO concepts (id, title, valid_from, recorded_at) "
                   "WITH RECURSIVE seq(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM seq WHERE i < " +
                   std::to_string(kConcepts - 1) +
                   ") SELECT 'n' || i, 'concept ' || i, '2024-01-01T00:00:00.000000Z', " +
                   canonical_sql(std::to_string(kBaseMicros) + " + i") + " FROM seq"));
  for (int64_t pass = 0; pass < history; ++pass) {
    auto txn = must(sql::Transaction::begin(conn, sql::Transaction::Behavior::kImmediate));
    const int64_t first = kBaseMicros + kConcepts + pass * edges;
    must(conn.execute(
        "INSERT INTO links (source_id, target_id, edge_type, valid_from, valid_to, recorded_at, "
        "weight, properties, branch_id) "
        "WITH RECURSIVE seq(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM seq WHERE i < " +
        std::to_string(edges - 1) + ") SELECT " + endpoint_sql(false) + ", " + endpoint_sql(true) +
        ", 'rel', '2024-01-01T00:00:00.000000Z', '9999-12-31T23:59:59.999999Z', " +
        canonical_sql(std::to_string(first) + " + i") + ", " + std::to_string(1 + pass) +
        ".0, '{}', 'main' FROM seq"));
    must(txn.commit());
  }
  must(conn.execute("PRAGMA wal_checkpoint(TRUNCATE)"));
  {
    auto count = must(conn.prepare("SELECT COUNT(*) FROM transaction_log"));
    (void)must(count.step());
    ledger.log_rows = count.column_int64(0);
  }
  must(conn.close());
  ledger.fill_seconds = seconds_since(began);
  return ledger;
}

korvane::Tuning quiet() {
  korvane::Tuning tuning;
  tuning.snapshot_cadence.mode = korvane::SnapshotCadence::Mode::kOff;
  return tuning;
}

korvane::EdgeAssertion edge_of(int64_t i, std::string type, double weight, std::string branch) {
  korvane::EdgeAssertion e;
  e.source_id = "n" + std::to_string(i % kConcepts);
  e.target_id = "n" + std::to_string((i % kConcepts + 1 + i / kConcepts) % kConcepts);
  e.edge_type = std::move(type);
  e.valid_from = "2024-01-01T00:00:00.000000Z";
  e.weight = weight;
  e.branch = std::move(branch);
  return e;
}

// Seconds per call of `body`: the median of `runs`, after one warm-up call.
template <class Body>
double median_seconds(int runs, Body body) {
  body();
  std::vector<double> times;
  for (int r = 0; r < runs; ++r) {
    const auto began = Clock::now();
    body();
    times.push_back(seconds_since(began));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

struct DiffFigures {
  double seconds = 0;
  size_t rows = 0;
  std::vector<std::string> plan;
};

// Forks A and B from main, changes 1,000 edges on A and 1,000 on main after the cut,
// and times diff(A, B).
DiffFigures diff_on(const Ledger& ledger, bool with_plan) {
  auto db = must(korvane::Database::open_tuned(ledger.path, quiet()));
  (void)must(db->fork("A"));
  (void)must(db->fork("B"));
  std::vector<korvane::EdgeAssertion> on_a;
  for (size_t i = 0; i < kChangedOnBranch / 2; ++i)
    on_a.push_back(edge_of(static_cast<int64_t>(i), "rel", 9.0, "A"));  // restated
  for (size_t i = 0; i < kChangedOnBranch / 2; ++i)
    on_a.push_back(edge_of(static_cast<int64_t>(i), "alt", 1.0, "A"));  // new on A
  (void)must(db->write_bulk_atomic(std::move(on_a)));
  std::vector<korvane::EdgeAssertion> on_main;
  for (size_t i = 0; i < kChangedOnBranch; ++i)
    on_main.push_back(edge_of(static_cast<int64_t>(kChangedOnBranch + i), "rel", 7.0, "main"));
  for (auto& e : on_main)
    e.branch.reset();
  (void)must(db->write_bulk_atomic(std::move(on_main)));

  DiffFigures figures;
  figures.seconds = median_seconds(5, [&] { figures.rows = must(db->diff("A", "B")).size(); });
  if (with_plan) {
    must(db->TEST_with_reader([&](const sql::Connection& conn) -> korvane::Status {
      auto rows = korvane::load_branch_rows(conn);
      if (!rows) return korvane::fail(std::move(rows.error()));
      const auto a = korvane::compute_ancestry(*rows, "A");
      const auto b = korvane::compute_ancestry(*rows, "B");
      auto stmt = conn.prepare("EXPLAIN QUERY PLAN " + korvane::diff_sql(a, b));
      if (!stmt) return korvane::fail(std::move(stmt.error()));
      for (;;) {
        auto row = stmt->step();
        if (!row) return korvane::fail(std::move(row.error()));
        if (!*row) break;
        figures.plan.push_back(std::to_string(stmt->column_int64(0)) + "/" +
                               std::to_string(stmt->column_int64(1)) + " " +
                               stmt->column_string(3));
      }
      return {};
    }));
  }
  must(korvane::Database::close(std::move(db)));
  return figures;
}

// Seconds per fork: the median over `forks` forks of fresh names from main.
double fork_on(const Ledger& ledger, int forks) {
  auto db = must(korvane::Database::open_tuned(ledger.path, quiet()));
  int next = 0;
  const double seconds =
      median_seconds(forks, [&] { (void)must(db->fork("f" + std::to_string(next++))); });
  must(korvane::Database::close(std::move(db)));
  return seconds;
}

}  // namespace

int main() {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("korvane-branch-bench-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);

  std::printf("(a) diff(A, B): %zu edges changed on A and %zu on main since the fork\n",
              kChangedOnBranch, kChangedOnBranch);
  struct DiffLedger {
    const char* name;
    int64_t edges, history;
  };
  const std::vector<DiffLedger> diff_ledgers = {
      {"edges50k", 50'000, 1}, {"edges200k", 200'000, 1}, {"edges50k_x4", 50'000, 4}};
  std::vector<double> diff_seconds;
  for (const DiffLedger& spec : diff_ledgers) {
    const Ledger ledger = fill(dir, spec.name, spec.edges, spec.history);
    const DiffFigures figures = diff_on(ledger, spec.edges == 50'000 && spec.history == 1);
    diff_seconds.push_back(figures.seconds);
    std::printf(
        "  %-12s current edges %7lld, rows per edge %lld, log rows %8lld (filled in %.1fs): "
        "diff %.4fs, %zu rows\n",
        spec.name, static_cast<long long>(spec.edges), static_cast<long long>(spec.history),
        static_cast<long long>(ledger.log_rows), ledger.fill_seconds, figures.seconds,
        figures.rows);
    for (const std::string& line : figures.plan)
      std::printf("      plan %s\n", line.c_str());
  }
  std::printf("  ratio 200k/50k current edges: %.2f (edges x4)\n",
              diff_seconds[1] / diff_seconds[0]);
  std::printf("  ratio 50k x4 history / 50k: %.2f (log x%.1f, current edges x1)\n",
              diff_seconds[2] / diff_seconds[0], 4.0);

  std::printf("(b) fork: median of 200 forks\n");
  const Ledger small = fill(dir, "log10k", 8'000, 1);
  const Ledger large = fill(dir, "log1m", 249'500, 4);
  const double small_fork = fork_on(small, 200);
  const double large_fork = fork_on(large, 200);
  std::printf("  log rows %8lld: fork %.1f us\n", static_cast<long long>(small.log_rows),
              small_fork * 1e6);
  std::printf("  log rows %8lld: fork %.1f us (filled in %.1fs)\n",
              static_cast<long long>(large.log_rows), large_fork * 1e6, large.fill_seconds);
  std::printf("  ratio 1M/10k log rows: %.2f\n", large_fork / small_fork);

  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
