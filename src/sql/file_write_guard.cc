// FileWriteGuard: the authorizer's rules; see file_write_guard.h.
#include "sql/file_write_guard.h"

#include <sqlite3.h>

#include <string>
#include <string_view>
#include <utility>

#include "util/quote.h"

namespace korvane::sql {
namespace {

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<FileWriteGuard> FileWriteGuard::install(sqlite3* db) {
  std::unique_ptr<FileWriteGuard> guard(new FileWriteGuard(db));
  // The engine keeps this raw pointer. The guard lives on the heap, so its address holds while the
  // owner moves the unique_ptr around.
  sqlite3_set_authorizer(db, &FileWriteGuard::authorize, guard.get());
  return guard;
}

void FileWriteGuard::uninstall() {
  // Clearing `db_` makes a second call do nothing.
  if (db_) sqlite3_set_authorizer(std::exchange(db_, nullptr), nullptr, nullptr);
}

std::optional<std::string> FileWriteGuard::take_refusal() {
  // authorize() sets a reason but never clears one, so an untaken refusal stays until a later one
  // replaces it. Take it right after the statement fails.
  return std::exchange(refusal_, std::nullopt);
}

bool FileWriteGuard::statement_running() const {
  // Walks every prepared statement of the connection; one is busy once it has been stepped and has
  // neither finished nor been reset.
  for (sqlite3_stmt* stmt = sqlite3_next_stmt(db_, nullptr); stmt != nullptr;
       stmt = sqlite3_next_stmt(db_, stmt)) {
    if (sqlite3_stmt_busy(stmt)) return true;
  }
  return false;
}

int FileWriteGuard::authorize(void* self, int action, const char* first, const char* second,
                              const char* /*schema*/, const char* /*trigger*/) {
  auto& guard = *static_cast<FileWriteGuard*>(self);
  const std::string_view name = first ? first : "";
  switch (action) {
    case SQLITE_ATTACH:
      // Invariant (1): an attach inside a running statement is VACUUM INTO's target.
      if (!guard.statement_running()) return SQLITE_OK;
      guard.refusal_ = "VACUUM INTO would write a copy of the store to " + quote_text(name) +
                       "; the diagnostic connection writes no file";
      // SQLITE_DENY fails the whole statement; SQLITE_IGNORE would not be a refusal the caller
      // could see as such.
      return SQLITE_DENY;
    case SQLITE_PRAGMA:
      if (same_name(name, "journal_mode") && second != nullptr) {
        guard.refusal_ =
            "the diagnostic connection is read-only and cannot change the journal mode "
            "(PRAGMA journal_mode without a value reads it)";
        return SQLITE_DENY;
      }
      // Process-wide settings of the engine: every connection of the process would put
      // its temporary files (or, for data_store_directory, resolve relative file names)
      // in a directory the caller chose. Reading either is harmless.
      if ((same_name(name, "temp_store_directory") || same_name(name, "data_store_directory")) &&
          second != nullptr) {
        guard.refusal_ = "PRAGMA " + std::string(name) +
                         " would move where every connection of the process writes its files; "
                         "the diagnostic connection writes no file (without a value it reads "
                         "the setting)";
        return SQLITE_DENY;
      }
      if (same_name(name, "wal_checkpoint")) {
        guard.refusal_ =
            "the diagnostic connection is read-only and cannot checkpoint the write-ahead log "
            "(the store's own checkpoint does)";
        return SQLITE_DENY;
      }
      return SQLITE_OK;
    default:
      return SQLITE_OK;
  }
}

}  // namespace korvane::sql
