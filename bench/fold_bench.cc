// Throughput of the log fold over a generated ledger of a few hundred thousand log rows
// (concepts upserted several times, links asserted and closed, one fork), written
// through the schema's triggers.
//
// BM_FullFold: apply_log_rows + finish_fold with the full hot query at the newest
// instant, as a reconstruction without a snapshot runs it. The baseline in the same
// process, BM_BaselineStepOnly, prepares the same query, steps it and reads its six
// columns without parsing anything: the engine's own share. Both count the log rows
// the query reads (every row of the log), so the ratio is what our parsing and
// accumulation cost on top of the engine. BM_DeltaFold folds the last tenth of the log
// onto an anchor, as a reconstruction from a snapshot does.
//
// After the table: rows/s of both, their ratio, and EXPLAIN QUERY PLAN of the delta and
// full fold queries (the delta must be a rowid range on seq_id, not a scan of the log).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "rate_reporter.h"
#include "schema/migrations.h"
#include "sql/connection.h"
#include "sql/connection_setup.h"
#include "sql/statement.h"
#include "support/ledger_gen.h"
#include "support/must.h"
#include "temporal/fold_sql.h"
#include "temporal/replay.h"
#include "util/enum_index.h"

namespace {

using korvane::MaterializedState;
using korvane::bench::LedgerSummary;
namespace sql = korvane::sql;
namespace temporal = korvane::temporal;
using korvane::index_of;

using korvane::bench::must;

// The ledger, generated once per process in a scratch directory removed at exit.
struct Ledger {
  std::filesystem::path dir;
  std::string path;
  LedgerSummary summary;
  sql::Connection reader;
  MaterializedState anchor;  // the state at 90% of the writes
  double generate_seconds = 0;

  Ledger() {
    dir = std::filesystem::temp_directory_path() /
          ("korvane-fold-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    path = (dir / "ledger.db").string();
    {
      auto writer = must(sql::open_connection(path, sql::Connection::Access::kReadWriteCreate));
      must(sql::configure_ledger_connection(writer, std::nullopt));
      must(korvane::schema::migrate(writer));
      const auto began = std::chrono::steady_clock::now();
      summary = must(korvane::bench::generate_ledger(writer, korvane::bench::LedgerSpec{}));
      generate_seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
      must(writer.execute("PRAGMA wal_checkpoint(TRUNCATE)"));
    }
    reader = must(sql::open_ledger_reader(path, std::nullopt));
    const std::string at = summary.stamp_at(summary.writes * 9 / 10);
    anchor = temporal::finish_fold(
        must(temporal::apply_log_rows(reader, temporal::FoldLog::Hot, {.instant = at})),
        MaterializedState::empty(at), at);
  }
  ~Ledger() {
    (void)reader.close();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

Ledger& ledger() {
  static Ledger instance;
  return instance;
}

void BM_FullFold(benchmark::State& state) {
  Ledger& l = ledger();
  const std::string at = l.summary.newest();
  size_t concepts = 0, edges = 0;
  for (auto _ : state) {
    auto acc = must(temporal::apply_log_rows(l.reader, temporal::FoldLog::Hot, {.instant = at}));
    MaterializedState folded =
        temporal::finish_fold(std::move(acc), MaterializedState::empty(at), at);
    concepts = folded.concepts.size();
    edges = folded.edges.size();
    benchmark::DoNotOptimize(folded);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * l.summary.log_rows));
  state.counters["concepts"] = static_cast<double>(concepts);
  state.counters["edges"] = static_cast<double>(edges);
}
BENCHMARK(BM_FullFold)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_BaselineStepOnly(benchmark::State& state) {
  Ledger& l = ledger();
  const std::string at = l.summary.newest();
  const std::string text = temporal::fold_sql({});
  size_t rows = 0;
  for (auto _ : state) {
    auto stmt = must(l.reader.prepare(text));
    must(stmt.bind_text(index_of(temporal::FoldParam::instant), at));
    rows = 0;
    size_t bytes = 0;
    while (must(stmt.step())) {
      int64_t seq = stmt.column_int64(index_of(temporal::FoldColumn::seq_id));
      for (int column = index_of(temporal::FoldColumn::table_name);
           column <= index_of(temporal::FoldColumn::branch_id); ++column)
        bytes += stmt.column_text(column).size();
      benchmark::DoNotOptimize(seq);
      ++rows;
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * l.summary.log_rows));
  state.counters["rows_out"] = static_cast<double>(rows);
}
BENCHMARK(BM_BaselineStepOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_DeltaFold(benchmark::State& state) {
  Ledger& l = ledger();
  const std::string at = l.summary.newest();
  const temporal::FoldParams params{.instant = at, .seq_anchor = l.anchor.seq_anchor};
  for (auto _ : state) {
    state.PauseTiming();
    MaterializedState base = l.anchor;
    state.ResumeTiming();
    auto acc = must(temporal::apply_log_rows(l.reader, temporal::FoldLog::Hot, params));
    MaterializedState folded = temporal::finish_fold(std::move(acc), std::move(base), at);
    benchmark::DoNotOptimize(folded);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() *
                                               (l.summary.log_rows - l.summary.log_rows * 9 / 10)));
}
BENCHMARK(BM_DeltaFold)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void print_plan(const sql::Connection& conn, const char* name, std::string_view query) {
  std::printf("\nEXPLAIN QUERY PLAN %s:\n", name);
  auto stmt = must(conn.prepare("EXPLAIN QUERY PLAN " + std::string(query)));
  while (must(stmt.step())) {
    std::printf("  %s\n", std::string(stmt.column_text(3)).c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Ledger& l = ledger();
  std::printf("ledger: %zu log rows from %zu writes, generated in %.1f s\n", l.summary.log_rows,
              l.summary.writes, l.generate_seconds);
  korvane::bench::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double ours = reporter.rate("BM_FullFold");
  const double base = reporter.rate("BM_BaselineStepOnly");
  std::printf("\nfull fold: %.0f log rows/s; baseline (step + read columns): %.0f log rows/s\n",
              ours, base);
  if (base > 0) std::printf("ratio fold/baseline = %.2fx\n", ours / base);
  print_plan(l.reader, "the hot fold after an anchor",
             temporal::fold_sql({.range = temporal::FoldRange::AfterAnchor}));
  print_plan(l.reader, "the hot fold from the start", temporal::fold_sql({}));
  benchmark::Shutdown();
  return 0;
}
