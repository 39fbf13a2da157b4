// The archive file's probe and the slot that keeps it (archive_probe.h).
#include "temporal/archive_probe.h"

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <utility>

#include "sql/connection_setup.h"
#include "temporal/archive_reach_sql.h"
#include "temporal/log_sql.h"

namespace korvane::temporal {
namespace {

constexpr std::string_view kInMemory = ":memory:";

}  // namespace

Result<ArchiveProbe> open_archive_probe(const std::filesystem::path& archive_path) {
  // An attached file is opened with the main database's flags, so read-only too.
  auto own = sql::open_connection(std::string(kInMemory), sql::Connection::Access::kReadOnly);
  if (!own) return fail(std::move(own.error()));
  if (auto configured = sql::configure_connection(*own, std::nullopt); !configured) {
    return fail(std::move(configured.error()));
  }
  if (auto attached = attach_archive(*own, archive_path.string()); !attached) {
    return fail(std::move(attached.error()));
  }
  const auto has_branch_id = archive_log_has_branch_id(*own);
  const auto lacks = archive_lacks(*own);
  return ArchiveProbe{std::move(*own), has_branch_id && *has_branch_id, lacks && *lacks == 0};
}

std::optional<ArchiveProbeSlot::FileId> ArchiveProbeSlot::file_id(
    const std::filesystem::path& path) {
  struct stat named {};
  if (::stat(path.c_str(), &named) != 0) return std::nullopt;
  return FileId{named.st_dev, named.st_ino};
}

Result<bool> ArchiveProbeSlot::read(const std::filesystem::path& archive_path,
                                    FunctionRef<Result<bool>(const ArchiveProbe&)> ask) {
  std::lock_guard lock(mutex_);
  const std::optional<FileId> named = file_id(archive_path);
  if (!probe_ || !named || *named != probed_) {
    probe_.reset();
    auto opened = open_archive_probe(archive_path);
    if (!opened) return fail(std::move(opened.error()));
    // Invariant (2): kept only when the open read the file named before and after it.
    if (named && file_id(archive_path) == named) {
      probe_.emplace(std::move(*opened));
      probed_ = *named;
    } else {
      return ask(*opened);
    }
  }
  auto answer = ask(*probe_);
  if (!answer) probe_.reset();
  return answer;
}

}  // namespace korvane::temporal
