// Shared fixtures of the C++ tests.
#include "support/test_support.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "schema/migrations.h"
#include "sql/connection_setup.h"
#include "sql/statement.h"

namespace korvane::testing {

// The process id separates parallel test processes and the atomic counter separates directories
// within one. The removal clears what an earlier process with the same id may have left.
TempDir::TempDir() {
  static std::atomic<int> counter{0};
  path_ = std::filesystem::temp_directory_path() /
          ("korvane-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

// The error_code overload reports failure without throwing, which a destructor must not do.
TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

sql::Connection open_ledger(const std::string& path) {
  auto conn = expect_ok(sql::open_connection(path, sql::Connection::Access::kReadWriteCreate));
  expect_ok(sql::configure_ledger_connection(conn, std::nullopt));
  expect_ok(schema::migrate(conn));
  return conn;
}

// Skips the migration, so a new file has no ledger tables.
sql::Connection open_raw(const std::string& path) {
  auto conn = expect_ok(sql::open_connection(path, sql::Connection::Access::kReadWriteCreate));
  expect_ok(sql::configure_ledger_connection(conn, std::nullopt));
  return conn;
}

// A second connection holds the write lock for 50 ms while conn asks for a full checkpoint, which
// has to wait for writers.
bool waits_out_a_brief_writer(const sql::Connection& conn, const std::string& path) {
  sql::Connection other = open_raw(path);
  std::promise<void> locked;
  std::thread holder([&] {
    expect_ok(other.execute("BEGIN IMMEDIATE"));
    locked.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    expect_ok(other.execute("COMMIT"));
  });
  // Without this wait the checkpoint could run before the lock is taken and prove nothing.
  locked.get_future().wait();
  auto checkpoint = expect_ok(conn.prepare("PRAGMA wal_checkpoint(FULL)"));
  const bool stepped = expect_ok(checkpoint.step());
  const bool waited = stepped && checkpoint.column_int64(0) == 0;
  holder.join();
  return waited;
}

// Rows (1, NULL) and (2, x) give "1|NULL\n2|x\n"; no rows give an empty string.
std::string rows_text(const sql::Connection& conn, std::string_view query) {
  auto stmt = expect_ok(conn.prepare(query));
  std::string out;
  while (expect_ok(stmt.step())) {
    for (int c = 0; c < stmt.column_count(); ++c) {
      out += (c ? "|" : "") + (stmt.column_is_null(c) ? "NULL" : stmt.column_string(c));
    }
    out += '\n';
  }
  return out;
}

const char* ExpectOkFailed::what() const noexcept {
  return "expect_ok met an error (recorded above); the test stops here";
}

// Expects 1 to 12. The zero padding keeps text order equal to time order: month(3) starts
// "2024-03-01".
std::string month(int m) {
  return "2024-" + std::string(m < 10 ? "0" : "") + std::to_string(m) + "-01T00:00:00.000000Z";
}

}  // namespace korvane::testing
