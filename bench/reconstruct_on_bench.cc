// reconstruct_on for the branch of the generated ledger (a fork half way, ~250,000 log
// rows) and for its trunk, against reconstruct at the same instant folded from the start
// of the log: all three fold the whole log, so the ratios are what the lineage join and
// the edge resolution cost. Same process, same read connection; medians of several runs.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "sql/connection.h"
#include "sql/connection_setup.h"
#include "support/ledger_gen.h"
#include "support/median.h"
#include "support/must.h"
#include "support/scratch_dir.h"
#include "temporal/reconstruct.h"
#include "temporal/reconstruct_on.h"

namespace {

namespace sql = korvane::sql;
namespace temporal = korvane::temporal;

using korvane::bench::median_seconds;
using korvane::bench::must;

}  // namespace

int main() {
  const korvane::bench::ScratchDir scratch("reconstruct-on");
  const std::string path = scratch.path("kb.db").string();

  const auto summary = must(korvane::bench::write_ledger_file(path, korvane::bench::LedgerSpec{}));
  auto reader = must(sql::open_ledger_reader(path, std::nullopt));
  const std::string now = summary.newest();
  constexpr int kRuns = 5;

  size_t all_edges = 0, branch_edges = 0, branch_concepts = 0;
  const double everything = median_seconds(kRuns, [&] {
    auto state = must(temporal::reconstruct(reader, now, std::nullopt, std::nullopt));
    all_edges = state.edges.size();
    return state;
  });
  const double on_branch = median_seconds(kRuns, [&] {
    auto state =
        must(temporal::reconstruct_on(reader, now, "experiment", std::nullopt, std::nullopt));
    branch_edges = state.edges.size();
    branch_concepts = state.concepts.size();
    return state;
  });
  const double on_trunk = median_seconds(kRuns, [&] {
    return must(temporal::reconstruct_on(reader, now, "main", std::nullopt, std::nullopt));
  });

  std::printf(
      "ledger: %zu log rows; reconstruct: %zu edge beliefs; on the branch: %zu edges, "
      "%zu concepts\n",
      summary.log_rows, all_edges, branch_edges, branch_concepts);
  std::printf("reconstruct(now), from the start of the log:  %8.3f s\n", everything);
  std::printf("reconstruct_on(now, branch):                  %8.3f s\n", on_branch);
  std::printf("reconstruct_on(now, main):                    %8.3f s\n", on_trunk);
  std::printf("ratio branch/reconstruct = %.2fx, main/reconstruct = %.2fx\n",
              on_branch / everything, on_trunk / everything);
  return 0;
}
