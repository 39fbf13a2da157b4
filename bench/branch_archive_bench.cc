// reconstruct below the hot log after a branch archive: the fold that passes over the
// archived branch's rows from its archive on, against the same fold with the text that
// reads every row of the archive file (what the fold ran before it knew of branch
// archives), on the generated ledger with half the later links on its branch (the branch
// archived, then an archive at the ledger's last stamp moving the trunk's superseded
// rows too). Same process, same files; medians of several runs.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "database.h"
#include "options.h"
#include "records.h"
#include "sql/connection.h"
#include "sql/connection_setup.h"
#include "sql/statement.h"
#include "support/ledger_gen.h"
#include "support/median.h"
#include "support/must.h"
#include "support/scratch_dir.h"
#include "temporal/archive_reader.h"
#include "temporal/reconstruct.h"
#include "temporal/reconstruct_on.h"
#include "temporal/replay.h"

namespace {

namespace sql = korvane::sql;
namespace temporal = korvane::temporal;

using korvane::bench::median_seconds;
using korvane::bench::must;

std::string text_of(const sql::Connection& conn, const char* query) {
  auto stmt = must(conn.prepare(query));
  must(stmt.step());
  return stmt.column_string(0);
}

int64_t count_of(const sql::Connection& conn, const char* query) {
  auto stmt = must(conn.prepare(query));
  must(stmt.step());
  return stmt.column_int64(0);
}

}  // namespace

int main() {
  const korvane::bench::ScratchDir scratch("branch-archive");
  const std::string path = scratch.path("kb.db").string();

  korvane::bench::LedgerSpec spec;
  spec.branch_link_every = 2;
  const auto summary = must(korvane::bench::write_ledger_file(path, spec));
  std::filesystem::path archive;
  {
    korvane::Tuning tuning;
    tuning.snapshot_cadence.mode = korvane::SnapshotCadence::Mode::kOff;
    auto db = must(korvane::Database::open_tuned(path, tuning));
    archive = db->archive_path();
    must(db->archive_branch("experiment"));
    must(db->archive(summary.newest()));
    must(db->upsert_concept(
        korvane::ConceptUpsert{.id = "head", .title = "t", .valid_from = summary.stamp_at(0)}));
    must(korvane::Database::close(std::move(db)));
  }
  std::filesystem::remove_all(scratch.path("kb_snapshots"));

  auto reader = must(sql::open_ledger_reader(path, std::nullopt));
  // While the branch lived, and at the archive's own instant (the hot log's head lies
  // later, so both fold the archive file too).
  const std::string lived = summary.newest();
  const std::string archived =
      text_of(reader, "SELECT MAX(recorded_at) FROM transaction_log WHERE table_name = 'branches'");
  auto cold = must(temporal::open_archive_reader(reader, archive));
  const int64_t cold_rows = count_of(cold.conn, "SELECT COUNT(*) FROM cold.transaction_log");
  const int64_t cold_branch_rows =
      count_of(cold.conn, "SELECT COUNT(*) FROM cold.transaction_log WHERE branch_id <> 'main'");
  constexpr int kRuns = 5;

  size_t lived_edges = 0, archived_edges = 0, read_all_edges = 0;
  const double at_lived = median_seconds(kRuns, [&] {
    auto state = must(temporal::reconstruct(reader, lived, archive, std::nullopt));
    lived_edges = state.edges.size();
    return state;
  });
  const double at_archive = median_seconds(kRuns, [&] {
    auto state = must(temporal::reconstruct(reader, archived, archive, std::nullopt));
    archived_edges = state.edges.size();
    return state;
  });
  const auto fold_text = [&](bool branch_archives) {
    const temporal::FoldParams params{.instant = archived, .branch_archives = branch_archives};
    auto acc = must(temporal::apply_log_rows(cold.conn, temporal::FoldLog::HotAndArchive, params));
    return temporal::finish_fold(std::move(acc), korvane::MaterializedState::empty(archived),
                                 archived);
  };
  const double passing_over = median_seconds(kRuns, [&] { return fold_text(true); });
  const double reading_all = median_seconds(kRuns, [&] {
    auto state = fold_text(false);
    read_all_edges = state.edges.size();
    return state;
  });
  const double main_lived = median_seconds(kRuns, [&] {
    return must(temporal::reconstruct_on(reader, lived, "main", archive, std::nullopt));
  });

  std::printf(
      "ledger: %zu log rows; the archive file's log: %lld rows, %lld of the archived branch\n",
      summary.log_rows, static_cast<long long>(cold_rows),
      static_cast<long long>(cold_branch_rows));
  std::printf("reconstruct while the branch lived (%zu edges):        %8.3f s\n", lived_edges,
              at_lived);
  std::printf("reconstruct at the archive (%zu edges):                %8.3f s\n", archived_edges,
              at_archive);
  std::printf("  its fold text alone, passing over the branch's rows: %8.3f s\n", passing_over);
  std::printf("  the text reading every row (%zu edges):              %8.3f s\n", read_all_edges,
              reading_all);
  std::printf("reconstruct_on(main) while the branch lived:           %8.3f s\n", main_lived);
  std::printf("ratio passing over / reading every row = %.2fx\n", passing_over / reading_all);
  return 0;
}
