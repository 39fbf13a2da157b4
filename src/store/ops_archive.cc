// The senders of the archive jobs: each canonicalises or checks what it can on the
// calling thread, then sends one low-priority job per session and waits for its reply.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "sql/connection_setup.h"
#include "sql/engine_error.h"
#include "util/log.h"

#include "archive/archive_jobs.h"
#include "archive/archive_session.h"
#include "archive/archive_sql.h"
#include "archive/archive_windows.h"
#include "archive/rehydrate.h"
#include "database.h"
#include "store/database_impl.h"
#include "temporal/reconstruct.h"
#include "util/timestamp.h"

namespace korvane {

std::optional<std::filesystem::path> Database::Impl::present_archive() const {
  if (temporal::archive_file_present(archive_path)) return archive_path;
  return std::nullopt;
}

void detail::settle_archive_journal(const std::filesystem::path& archive_path) {
  std::error_code ec;
  std::filesystem::path journal = archive_path;
  journal += "-journal";
  if (!std::filesystem::exists(journal, ec) || std::filesystem::file_size(journal, ec) == 0) {
    return;
  }
  auto conn =
      sql::open_connection(archive_path.string(), sql::Connection::Access::kReadWriteCreate);
  Status settled = conn ? conn->execute("SELECT COUNT(*) FROM sqlite_master")
                        : Status(fail(std::move(conn.error())));
  if (settled) return;
  // A connection that holds a lock on the archive file is alive, and the journal is that
  // live session's (or one that live connection is rolling back): nothing to settle. The
  // locks of a process that died are gone with it, so a dead session's journal is rolled
  // back by the read above.
  if (sql::held_by_another_connection(settled.error())) {
    log(LogLevel::kDebug, kArchiveLogTarget,
        "archive: the archive file's journal belongs to a live session; left to it (" +
            settled.error().message() + ")");
    return;
  }
  log_warn(kArchiveLogTarget,
           "archive: could not roll back the archive file's interrupted commit: " +
               settled.error().message());
}

namespace {

// One session at `cutoff` (canonical): its start, then its steps until the last; the
// actor serves other messages between two of them.
Result<ArchiveReport> run_archive_session(const Database::Impl& impl, const std::string& cutoff) {
  const std::string path = impl.archive_path.string();
  auto started = impl.request(commands::ArchiveStart{cutoff, path});
  if (!started) return fail(std::move(started.error()));
  ArchiveProgress progress = std::move(started->progress);
  while (progress.stage != ArchiveProgress::Stage::kDone) {
    const auto sent = std::chrono::steady_clock::now();
    auto stepped =
        impl.request(commands::ArchiveStep{started->session, cutoff, path, std::move(progress)});
    if (!stepped) return fail(std::move(stepped.error()));
    progress = std::move(*stepped);
    if (progress.stage != ArchiveProgress::Stage::kDone) {
      std::this_thread::sleep_for(archive_step_pause(std::chrono::steady_clock::now() - sent));
    }
  }
  return std::move(progress.report);
}

}  // namespace

Result<ArchiveReport> Database::archive(std::string_view cutoff) {
  auto canonical = canonicalize_timestamp(cutoff);
  if (!canonical) return fail(std::move(canonical.error()));
  std::lock_guard<std::mutex> one_at_a_time(impl_->archive_sessions);
  return run_archive_session(*impl_, *canonical);
}

Result<std::vector<ArchiveReport>> Database::archive_windowed(std::string_view cutoff,
                                                              Duration window) {
  auto canonical = canonicalize_timestamp(cutoff);
  if (!canonical) return fail(std::move(canonical.error()));
  auto oldest = impl_->readers->read(
      [&](const sql::Connection& conn) { return oldest_recorded_before(conn, *canonical); });
  if (!oldest) return fail(std::move(oldest.error()));
  std::optional<std::string_view> from;
  if (*oldest) from = **oldest;
  auto boundaries = archive_window_boundaries(from, *canonical, window);
  if (!boundaries) return fail(std::move(boundaries.error()));
  std::vector<ArchiveReport> reports;
  reports.reserve(boundaries->size());
  // One session at a time: the actor serves other writers between windows.
  for (const std::string& boundary : *boundaries) {
    std::lock_guard<std::mutex> one_at_a_time(impl_->archive_sessions);
    auto report = run_archive_session(*impl_, boundary);
    if (!report) return fail(std::move(report.error()));
    reports.push_back(std::move(*report));
  }
  return reports;
}

Result<ArchiveReport> Database::archive_branch(std::string_view branch) {
  std::lock_guard<std::mutex> one_at_a_time(impl_->archive_sessions);
  return impl_->request(commands::ArchiveBranch{std::string(branch), impl_->archive_path.string()});
}

Result<RehydrateReport> Database::rehydrate(std::vector<std::string> ids) {
  if (auto once = check_rehydrate_ids(ids); !once) return fail(std::move(once.error()));
  std::lock_guard<std::mutex> one_at_a_time(impl_->archive_sessions);
  return impl_->request(commands::Rehydrate{std::move(ids), impl_->archive_path.string()});
}

}  // namespace korvane
