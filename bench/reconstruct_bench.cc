// reconstruct(now) from the newest snapshot a few thousand log rows behind the head,
// against the fold from the start of the log over the same generated ledger (at least
// 200,000 log rows). Both run in this process on the same read connection; the figures
// are medians of several runs, and the ratio is what snapshots buy.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "sql/connection.h"
#include "sql/connection_setup.h"
#include "support/ledger_gen.h"
#include "support/median.h"
#include "support/must.h"
#include "support/scratch_dir.h"
#include "temporal/anchor.h"
#include "temporal/log_cut.h"
#include "temporal/reconstruct.h"
#include "temporal/snapshot_dir.h"

namespace {

namespace sql = korvane::sql;
namespace temporal = korvane::temporal;

using korvane::bench::median_seconds;
using korvane::bench::must;

}  // namespace

int main() {
  const korvane::bench::ScratchDir scratch("reconstruct");
  const std::string path = scratch.path("kb.db").string();
  const auto snapshots = scratch.path("kb_snapshots");
  constexpr size_t kRowsBehind = 4'000;

  const auto summary = must(korvane::bench::write_ledger_file(path, korvane::bench::LedgerSpec{}));
  auto reader = must(sql::open_ledger_reader(path, std::nullopt));
  const std::string now = summary.newest();
  const std::string anchor_at = summary.stamp_at(summary.writes - 1 - kRowsBehind);
  must(temporal::anchor_snapshot(reader, anchor_at, std::nullopt, snapshots));

  size_t concepts = 0;
  const double from_snapshot = median_seconds(7, [&] {
    auto state = must(temporal::reconstruct(reader, now, std::nullopt, snapshots));
    concepts = state.concepts.size();
    return state;
  });
  const double from_genesis = median_seconds(
      3, [&] { return must(temporal::reconstruct(reader, now, std::nullopt, std::nullopt)); });
  const double load = median_seconds(7, [&] {
    auto anchor = temporal::load_anchor_snapshot(snapshots, now);
    if (!anchor) std::exit(2);
    return std::move(*anchor);
  });

  // What admitting the anchor costs: the log's answer for its cut, asked of a check
  // made afresh (as each reconstruction makes one), against loading the file.
  const auto anchor_state = temporal::load_anchor_snapshot(snapshots, now);
  if (!anchor_state) std::exit(2);
  const temporal::SnapshotCut cut{anchor_state->seq_anchor, anchor_state->timestamp};
  constexpr int kJudgements = 1'000;
  const double admit =
      median_seconds(7,
                     [&] {
                       int admitted = 0;
                       for (int i = 0; i < kJudgements; ++i) {
                         const temporal::LogCutCheck check(reader, std::nullopt);
                         admitted +=
                             check.judge(cut).admission == temporal::Admission::kAdmitted ? 1 : 0;
                       }
                       if (admitted != kJudgements) std::exit(3);
                       return admitted;
                     }) /
      kJudgements;

  std::printf("ledger: %zu log rows; state at the head: %zu concepts\n", summary.log_rows,
              concepts);
  std::printf("reconstruct(now) from a snapshot %zu rows behind: %8.1f ms\n", kRowsBehind,
              from_snapshot * 1e3);
  std::printf("reconstruct(now) folding from the start of the log: %8.1f ms\n", from_genesis * 1e3);
  std::printf("  of which loading the snapshot file:               %8.1f ms\n", load * 1e3);
  std::printf("  admitting it as a cut of this log:                %8.1f us (%.4f%% of the load)\n",
              admit * 1e6, 100 * admit / load);
  std::printf("ratio genesis/snapshot = %.1fx\n", from_genesis / from_snapshot);
  return 0;
}
