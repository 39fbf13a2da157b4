// The store's own path: the path a caller opens, resolved once at open to the real
// path of the file, from which every connection, the archive file and the snapshot
// directory derive (their names: derive_archive_path and derive_snapshots_dir,
// database.h).
//
// Invariants:
//  (1) Symbolic links are followed as the engine follows them when it names a file's
//      journal and write-ahead log (std::filesystem::weakly_canonical over the part that
//      exists, and a link whose target is yet to be made replaced by that target): a link
//      and its target, or two links to one file, name one store, one archive file and one
//      snapshot directory.
//  (2) A component that does not exist (a file yet to be made) is kept as it is; "." goes,
//      and ".." steps back over the part already resolved.
//  (3) Nothing is created or changed: the resolution only reads the file system.
// Threading: thread-safe (reads the current directory once, for a relative path).
// Failure: Engine (the current directory cannot be read, a component cannot be examined,
//   a link cannot be read, or more links than the engine follows).
#pragma once

#include <filesystem>

#include "error.h"

namespace korvane {

// The real path of `path`: absolute, without "." or "..", and with every symbolic link
// that exists followed (invariants 1 and 2).
[[nodiscard]] Result<std::filesystem::path> real_store_path(const std::filesystem::path& path);

}  // namespace korvane
