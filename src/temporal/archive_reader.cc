// The reader of a cold fold or an archive check (archive_reader.h).
#include "temporal/archive_reader.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "sql/connection_setup.h"
#include "sql/engine_error.h"
#include "temporal/log_sql.h"

namespace korvane::temporal {

// Opens a second connection on the store's main file, attaches the archive to it and gathers what
// later folds must know about the archive's limits. Failures to read the columns or the branch
// archives are absorbed into the returned fields, while failures to open, attach, or read the loss
// mark or the store's record end the call. The connection moves into the result last, after the
// queries that use it.
Result<ArchiveReader> open_archive_reader(const sql::Connection& conn,
                                          const std::filesystem::path& archive_path) {
  const std::string main_path = conn.main_file_path();
  if (main_path.empty()) {
    return fail(sql::engine_other("a cold fold needs a database file to reopen"));
  }
  auto own = sql::open_ledger_reader(main_path, std::nullopt);
  if (!own) return fail(std::move(own.error()));
  if (auto attached = attach_archive(*own, archive_path.string()); !attached) {
    return fail(std::move(attached.error()));
  }
  const auto has_branch_id = archive_log_has_branch_id(*own);
  const bool branch_id = has_branch_id && *has_branch_id;
  std::optional<std::vector<BranchArchive>> archives;
  if (!branch_id) {
    archives.emplace();
  } else if (auto read = branch_archives(*own)) {
    archives = std::move(*read);
  }
  auto begun_after_loss = archive_begun_after_loss(*own);
  if (!begun_after_loss) return fail(std::move(begun_after_loss.error()));
  auto record = archive_file_record(conn);
  if (!record) return fail(std::move(record.error()));
  std::optional<ArchiveReader::OlderCopy> older_copy;
  if (*record) {
    const std::optional<int64_t> held = archive_sessions_held(*own);
    // With a record of 5, a file holding 3 sessions gives {3, 5} and an unreadable count gives {0,
    // 5}; a file holding 5 or more leaves older_copy unset.
    if (archive_older_than_record(*record, held)) {
      older_copy = ArchiveReader::OlderCopy{held.value_or(0), **record};
    }
  }
  return ArchiveReader{std::move(*own), branch_id, std::move(archives),
                       std::move(*begun_after_loss), older_copy};
}

bool ArchiveReader::branch_archived_by(std::string_view ts) const {
  if (!branch_archives) return false;
  for (const BranchArchive& archive : *branch_archives) {
    // Instants compare as text, and an archive made exactly at `ts` counts.
    if (std::string_view(archive.archived_at) <= ts) return true;
  }
  return false;
}

}  // namespace korvane::temporal
