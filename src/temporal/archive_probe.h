// The reader of the archive file alone that the whole edge read asks whether a link an
// archive moved whole could show (archive_reach_sql.h, closed_link_archived), and the
// handle's slot that keeps one between reads.
//
// Invariants:
//  (1) A probe is a read-only connection to an empty in-memory database with the archive
//      file attached as `cold` (log_sql.h, invariant 3): it reads no table of the store's
//      file, so opening it parses the archive's small schema and nothing else.
//  (2) A kept probe reads the file the archive path names now: the slot keeps a probe
//      only when the path named the same file (device and inode) before and after the
//      open, and uses it again only while the path still names that file. A file replaced
//      under the path (deleted and made again by a later session) gets a new probe; the
//      engine itself notices every commit to the file it reads.
//  (3) A probe answers "none could show" only from a file that holds every row the hot
//      log lost (ArchiveProbe::holds_every_moved_row), read once at the open: the record
//      is written with the file's tables, so a file the path names is read with it. Its
//      caller also asks, per read, whether the file holds as many sessions as the store
//      recorded (archive_reach_sql.h, archive_older_than_record), which grows as the
//      file does.
//  (4) A probe holds no lock of the archive file between two reads: each read is one
//      statement in its own read transaction.
// Threading: ArchiveProbeSlot is thread-safe; its mutex admits one read at a time, held
// from before the open (or the reuse) until after the read. A probe is used by one thread
// at a time.
// Failure: Engine when the open, the attach or the read fails; the slot then drops its
// probe, so the next read opens the file anew.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <optional>

#include "error.h"
#include "sql/connection.h"
#include "util/function_ref.h"

namespace korvane::temporal {

struct ArchiveProbe {
  sql::Connection conn;
  // False for an archive written before branches (its rows are the trunk's), and also
  // when the archive's columns cannot be read.
  bool has_branch_id = false;
  // False for a file begun after the hot store had lost rows to an archive file now
  // gone (archive_reach_sql.h, archive_lacks): the links that file moved whole are
  // unknown here, so the probe cannot vouch that none could show. Also false when this
  // cannot be read.
  bool holds_every_moved_row = false;
};

// Invariant (1). Failure: Engine.
[[nodiscard]] Result<ArchiveProbe> open_archive_probe(const std::filesystem::path& archive_path);

class ArchiveProbeSlot {
 public:
  // Runs `ask` on the kept probe of `archive_path` (invariant 2) or a new one, and
  // returns its answer. Failure: the open's, or `ask`'s (which drops the probe).
  [[nodiscard]] Result<bool> read(const std::filesystem::path& archive_path,
                                  FunctionRef<Result<bool>(const ArchiveProbe&)> ask);

 private:
  struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const FileId&, const FileId&) = default;
  };
  static std::optional<FileId> file_id(const std::filesystem::path& path);

  std::mutex mutex_;
  std::optional<ArchiveProbe> probe_;  // GUARDED_BY(mutex_)
  FileId probed_;                      // GUARDED_BY(mutex_): the file probe_ reads
};

}  // namespace korvane::temporal
