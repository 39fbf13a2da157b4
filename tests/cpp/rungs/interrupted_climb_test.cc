// A process killed while it climbs the ladder: whatever rung the kill lands in, the
// file it leaves is one the next open brings to 22 with nothing lost, since every rung
// commits with its version stamp or not at all.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "database.h"
#include "sql/connection_setup.h"
#include "sql/statement.h"
#include "support/older_files.h"
#include "support/test_support.h"

namespace korvane {
namespace {

using testing::expect_ok;
using testing::no_cadence;
using testing::open_raw;
using testing::rows_text;
using testing::Stamps;
using testing::TempDir;

std::string ledger_rows(const sql::Connection& conn) {
  return rows_text(conn,
                   "SELECT rowid, id, title, content, valid_from, valid_to, recorded_at, retired "
                   "FROM concepts ORDER BY rowid") +
         rows_text(conn,
                   "SELECT source_id, target_id, edge_type, valid_from, recorded_at, valid_to, "
                   "weight FROM links ORDER BY source_id, target_id, recorded_at") +
         rows_text(conn,
                   "SELECT seq_id, table_name, entity_id, operation, payload, recorded_at "
                   "FROM transaction_log ORDER BY seq_id");
}

// "" when `a` and `b` are equal, else their first differing line: the dumps run to
// thousands of lines.
std::string first_difference(const std::string& a, const std::string& b) {
  size_t line = 1, at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) {
    if (a[at++] == '\n') ++line;
  }
  if (at == a.size() && at == b.size()) return "";
  auto rest = [&](const std::string& s) {
    const size_t begin = s.rfind('\n', at == 0 ? 0 : at - 1);
    const size_t from = begin == std::string::npos ? 0 : begin + 1;
    return s.substr(from, s.find('\n', from) - from);
  };
  return "line " + std::to_string(line) + ": '" + rest(a) + "' against '" + rest(b) + "'";
}

// Opens `path` in a child process, which leaves without closing; killed after `delay`
// unless it is negative. How long the child lived.
std::chrono::microseconds open_in_child(const std::string& path, std::chrono::microseconds delay) {
  const auto started = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    auto db = Database::open_tuned(path, no_cadence());
    ::_exit(db ? 0 : 1);
  }
  EXPECT_GT(child, 0);
  if (delay.count() >= 0) {
    std::this_thread::sleep_for(delay);
    ::kill(child, SIGKILL);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (delay.count() < 0) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                               started);
}

TEST(InterruptedClimb, AKillAnywhereInTheClimbLosesNothing) {
  TempDir dir;
  const std::string seed = dir.file("seed.db");
  Stamps stamps;
  ASSERT_OK(testing::build_older_file(seed, 2, stamps));
  std::string before;
  {
    // Enough rows that the rebuilds of `links` and `concepts` take a while.
    sql::Connection conn = open_raw(seed);
    ASSERT_OK(conn.execute("BEGIN"));
    for (int i = 0; i < 1500; ++i) {
      const std::string id = "n" + std::to_string(i);
      ASSERT_OK(conn.execute("INSERT INTO concepts (id, title, valid_from, recorded_at) VALUES ('" +
                             id + "', 'title', '2020-01-01T00:00:00.000000Z', '" + stamps.take() +
                             "')"));
      ASSERT_OK(conn.execute(
          "INSERT INTO links (source_id, target_id, edge_type, valid_from, recorded_at, weight) "
          "VALUES ('a', '" +
          id + "', 'rel', '2020-01-01T00:00:00.000000Z', '" + stamps.take() + "', 0.5)"));
    }
    ASSERT_OK(conn.execute("COMMIT"));
    before = ledger_rows(conn);
  }

  const std::string timed = dir.file("timed.db");
  std::filesystem::copy_file(seed, timed);
  const auto climb = open_in_child(timed, std::chrono::microseconds(-1));

  const unsigned seed_value = std::random_device{}();
  SCOPED_TRACE("random seed " + std::to_string(seed_value));
  std::mt19937 random(seed_value);
  std::uniform_int_distribution<int64_t> delay(0, climb.count());
  int interrupted_mid_climb = 0;
#if defined(__SANITIZE_ADDRESS__)
  // Every kill costs a whole climb in the reopen, and the sanitizers make a climb
  // several times slower; ten kills still land between rungs with near certainty.
  constexpr int kKills = 10;
#else
  constexpr int kKills = 30;
#endif
  for (int kill = 0; kill < kKills; ++kill) {
    const std::string path = dir.file("kill" + std::to_string(kill) + ".db");
    std::filesystem::copy_file(seed, path);
    const auto after = std::chrono::microseconds(delay(random));
    SCOPED_TRACE("killed after " + std::to_string(after.count()) + " us");
    (void)open_in_child(path, after);
    {
      sql::Connection conn = open_raw(path);
      const std::string version = rows_text(conn, "PRAGMA user_version");
      if (version != "2\n" && version != "22\n") ++interrupted_mid_climb;
    }
    auto db = expect_ok(Database::open_tuned(path, no_cadence()));
    EXPECT_EQ(db->schema_version(), 22u);
    EXPECT_EQ(expect_ok(db->audit_current()), 0u);
    ASSERT_OK(Database::close(std::move(db)));
    sql::Connection conn = open_raw(path);
    ASSERT_EQ(first_difference(ledger_rows(conn), before), "");
  }
  RecordProperty("interrupted_mid_climb", interrupted_mid_climb);
  EXPECT_GT(interrupted_mid_climb, 0)
      << "no kill landed between two rungs; the climb took " << climb.count() << " us";
}

}  // namespace
}  // namespace korvane
