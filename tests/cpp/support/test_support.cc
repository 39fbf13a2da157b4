// Shared fixtures of the C++ tests.
#include "support/test_support.h"

#include <unistd.h>
#include <atomic>

#include "schema/migrations.h"
#include "sql/connection_setup.h"

namespace korvane::testing {

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  path_ = std::filesystem::temp_directory_path() /
          ("korvane-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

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

}  // namespace korvane::testing
