// FileWriteGuard: the authorizer a read-only connection carries so that no statement
// on it writes a file. A read-only open stops writes to the store's file, but the
// engine still lets VACUUM INTO create and fill a new file anywhere the process may
// write, lets PRAGMA temp_store_directory and data_store_directory move the files of
// every connection in the process, and turns a change of journal mode or a checkpoint
// into a misleading "disk I/O error". The guard refuses those before they touch
// anything and keeps the reason, so the caller can report it instead of the engine's
// "not authorized".
//
// Invariants:
//  (1) A statement that would write a file is refused before it writes a byte:
//      VACUUM INTO is recognised by the ATTACH of its target, which the engine
//      prepares only once the statement runs; an ATTACH prepared while no statement
//      of the connection runs is the caller's own and stays allowed (a read-only
//      connection can only open an existing file read-only).
//  (2) Everything else is left to the engine, temporary tables included.
// Threading: confined to the thread that uses the connection (the engine calls the
//   authorizer from prepare and step on that thread).
// Failure: none of its own; a refusal surfaces as the engine's SQLITE_AUTH failure of
//   the statement, and take_refusal() names what was refused.
#pragma once

#include <memory>
#include <optional>
#include <string>

struct sqlite3;

namespace korvane::sql {

class FileWriteGuard {
 public:
  // Installs the guard as `db`'s authorizer. Requires: the owner calls uninstall()
  // before the handle closes and before the guard goes.
  static std::unique_ptr<FileWriteGuard> install(sqlite3* db);

  FileWriteGuard(const FileWriteGuard&) = delete;
  FileWriteGuard& operator=(const FileWriteGuard&) = delete;

  // Removes the authorizer from the handle; the guard may go afterwards.
  void uninstall();

  // Why the most recent statement was refused, if it was; clears it.
  std::optional<std::string> take_refusal();

 private:
  explicit FileWriteGuard(sqlite3* db) : db_(db) {}
  static int authorize(void* self, int action, const char* first, const char* second,
                       const char* schema, const char* trigger);
  bool statement_running() const;

  sqlite3* db_;                         // the guarded handle; not owned
  std::optional<std::string> refusal_;  // set by authorize(), read by take_refusal()
};

}  // namespace korvane::sql
