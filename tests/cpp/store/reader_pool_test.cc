// The reader pool: connections opened on demand up to the cap, a checkout that waits
// for a return at the cap, one snapshot of the file per read, and no connection handed
// back inside a transaction.
#include "store/reader_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "sql/statement.h"
#include "support/ledger_rows.h"
#include "support/test_support.h"

namespace korvane::detail {
namespace {

using namespace std::chrono_literals;
using korvane::testing::expect_ok;
using korvane::testing::stamp;
using korvane::testing::TempDir;

Result<int64_t> count_concepts(const sql::Connection& conn) {
  auto stmt = conn.prepare("SELECT COUNT(*) FROM concepts");
  if (!stmt) return fail(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  return stmt->column_int64(0);
}

class ReaderPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("kb.db");
    writer_ = korvane::testing::open_ledger(path_);
  }
  void write(int id) {
    ASSERT_OK(korvane::testing::upsert_concept(
        writer_, {.id = "c" + std::to_string(id), .title = "t", .recorded_at = stamp(id)}));
  }

  TempDir dir_;
  std::string path_;
  sql::Connection writer_;
};

TEST_F(ReaderPoolTest, OpensOnDemandUpToTheCapThenWaits) {
  ReaderPool pool(path_, std::nullopt, 2);
  EXPECT_EQ(pool.size(), 0u);
  auto first = expect_ok(pool.checkout());
  auto second = expect_ok(pool.checkout());
  EXPECT_EQ(pool.size(), 2u);

  std::atomic<bool> got_third{false};
  auto third = std::async(std::launch::async, [&] {
    auto lease = expect_ok(pool.checkout());
    got_third = true;
    return expect_ok(count_concepts(lease.conn()));
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(got_third.load()) << "a checkout at the cap did not wait";
  { auto returned = std::move(first); }
  EXPECT_EQ(third.get(), 0);
  EXPECT_EQ(pool.size(), 2u) << "the returned connection is reused, not a new one opened";
}

TEST_F(ReaderPoolTest, OneReadSeesOneSnapshot) {
  ReaderPool pool(path_, std::nullopt, 2);
  write(1);
  auto counts = pool.read([&](const sql::Connection& conn) -> Result<std::pair<int64_t, int64_t>> {
    auto before = count_concepts(conn);
    if (!before) return fail(std::move(before.error()));
    write(2);  // committed by the writer in the middle of the read
    auto after = count_concepts(conn);
    if (!after) return fail(std::move(after.error()));
    return std::pair{*before, *after};
  });
  ASSERT_OK(counts);
  EXPECT_EQ(counts->first, 1);
  EXPECT_EQ(counts->second, 1);
  // The next read sees the write.
  EXPECT_EQ(expect_ok(pool.read(count_concepts)), 2);
}

TEST_F(ReaderPoolTest, FailedReadLeavesNoTransactionBehind) {
  ReaderPool pool(path_, std::nullopt, 1);
  write(1);
  auto failed = pool.read([&](const sql::Connection& conn) -> Result<int64_t> {
    auto seen = count_concepts(conn);
    if (!seen) return fail(std::move(seen.error()));
    return fail(errors::NotFound{"on purpose"});
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), ErrorKind::NotFound);
  write(2);
  // With one connection, the next read reuses it: it must not see the old snapshot.
  EXPECT_EQ(expect_ok(pool.read(count_concepts)), 2);
  // Query-only: a write through the pool is refused.
  auto refused = pool.read(
      [](const sql::Connection& conn) -> Status { return conn.execute("DELETE FROM kv_store"); });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Engine);
}

}  // namespace
}  // namespace korvane::detail
