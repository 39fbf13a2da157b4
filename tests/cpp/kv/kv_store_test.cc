// The key-value store: the key and prefix rules, the prefix bound, scans exact at the
// range's edges, and writes that stay outside the ledger (no log rows) and leave no
// trace when refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "database.h"
#include "kv/kv_key.h"
#include "sql/connection.h"
#include "sql/statement.h"
#include "support/test_support.h"

namespace korvane {
namespace {

using testing::expect_ok;
using testing::TempDir;
using Entries = std::vector<std::pair<std::string, std::string>>;

// Changes one setting from the Tuning defaults, the snapshot cadence, which is turned off.
// expect_ok unwraps the result, so the caller holds the database itself and ends by passing it to
// Database::close.
std::unique_ptr<Database> open_quiet(const std::string& path) {
  Tuning tuning;
  tuning.snapshot_cadence.mode = SnapshotCadence::Mode::kOff;
  return expect_ok(Database::open_tuned(path, tuning));
}

// One integer, or one text, read on a pooled reader.
int64_t count(const Database& db, std::string_view sql) {
  // No COUNT(*) can return -1, so a prepare or step that fails cannot be mistaken for an empty
  // table.
  int64_t n = -1;
  EXPECT_TRUE(db.TEST_with_reader([&](const sql::Connection& conn) -> Status {
    auto stmt = conn.prepare(sql);
    if (!stmt) return fail(std::move(stmt.error()));
    // Just the error is checked here, not whether a row came back: a COUNT(*) without GROUP BY
    // yields exactly one row.
    if (auto row = stmt->step(); !row) return fail(std::move(row.error()));
    n = stmt->column_int64(0);
    return {};
  }));
  return n;
}

// Reads the stored stamp as text. The EXPECT inside reports a failed read, and the caller then
// gets an empty string.
std::string updated_at(const Database& db, const std::string& key) {
  std::string stamp;
  EXPECT_TRUE(db.TEST_with_reader([&](const sql::Connection& conn) -> Status {
    auto stmt = conn.prepare("SELECT updated_at FROM kv_store WHERE key = ?1");
    if (!stmt) return fail(std::move(stmt.error()));
    // Parameters are numbered from 1 and columns from 0, hence bind_text(1) here and
    // column_string(0) below.
    if (auto bound = stmt->bind_text(1, key); !bound) return bound;
    if (auto row = stmt->step(); !row) return fail(std::move(row.error()));
    stamp = stmt->column_string(0);
    return {};
  }));
  return stamp;
}

// Runs each text through both validators. They part ways on the empty string alone: it is no key,
// but as a prefix it is accepted.
TEST(KvKey, RulesForKeysAndPrefixes) {
  struct Case {
    const char* name;
    std::string text;
    bool key_ok;
    bool prefix_ok;
  };
  // The 256 and 257 byte rows pin the length limit from both sides. The NUL row passes an explicit
  // length of 3; without it the string would end at the NUL and become the valid key "a".
  const std::vector<Case> cases = {
      {"256 bytes", std::string(256, 'k'), true, true},
      {"257 bytes", std::string(257, 'k'), false, false},
      {"empty", "", false, true},
      {"the whole alphabet", "AZaz09-./:_", true, true},
      {"a blank", "a b", false, false},
      {"a plus", "a+b", false, false},
      {"a backslash", "a\\b", false, false},
      {"a non-ASCII letter", "caf\xc3\xa9", false, false},
      {"byte 0xFF", "a\xff", false, false},
      {"a NUL", std::string("a\0b", 3), false, false},
  };
  for (const Case& c : cases) {
    const Status key = validate_kv_key(c.text);
    const Status prefix = validate_kv_prefix(c.text);
    EXPECT_EQ(key.has_value(), c.key_ok) << c.name;
    EXPECT_EQ(prefix.has_value(), c.prefix_ok) << c.name;
    // An accepted key has no error to look into. A refused one must hand back its text whole, the
    // NUL and non-ASCII bytes included.
    if (!key) {
      const auto* refused = key.error().as<errors::InvalidKvKey>();
      ASSERT_NE(refused, nullptr) << c.name;
      EXPECT_EQ(refused->key, c.text) << c.name;
    }
  }
  // The backslash in the quoted pattern escapes the hyphen and is not itself allowed, as the a\b
  // row above shows.
  EXPECT_EQ(validate_kv_key("a b").error().message(),
            "invalid kv key a b (must match [A-Za-z0-9_:./\\-]+, be non-empty, and be at most 256 "
            "characters)");
  // The bound is the prefix with its last byte raised by one: '9' (0x39) gives ':' (0x3A), 'z'
  // (0x7A) gives '{' (0x7B). An empty prefix has no last byte, so it has no bound.
  EXPECT_EQ(kv_prefix_upper_bound(""), std::nullopt);
  EXPECT_EQ(kv_prefix_upper_bound("a9"), "a:");
  EXPECT_EQ(kv_prefix_upper_bound("z"), "{");
}

TEST(KvStore, ScansAreExactAtTheBoundsOfThePrefix) {
  TempDir dir;
  auto db = open_quiet(dir.file("kv.db"));
  // The keys go in unsorted, so the order checked below comes from the scan. "a8z" lies just under
  // the prefix a9, and "a:" is exactly its upper bound, which must stay out.
  for (const char* key :
       {"a9", "a9-", "a9z", "a:", "aA", "a8z", "z", "z.", "zz", "Zz", "_x", "ab"}) {
    ASSERT_OK(db->kv_put(key, std::string("v") + key));
  }
  const uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // One more than the largest int64_t, so this limit does not fit a signed 64-bit SQL integer.
  const uint64_t kTwoTo63 = uint64_t{1} << 63;
  struct Case {
    const char* name;
    std::string prefix;
    uint64_t limit;
    std::vector<std::string> keys;
  };
  // Order is by byte value: 'Z' (0x5A), '_' (0x5F), 'a' (0x61), which puts Zz and _x ahead of the
  // a keys.
  const std::vector<Case> cases = {
      {"a9 stops before a:", "a9", 100, {"a9", "a9-", "a9z"}},
      {"a whole key comes first", "a9", 1, {"a9"}},
      {"z up to the brace", "z", 100, {"z", "z.", "zz"}},
      {"empty prefix, bytewise order, limited", "", 4, {"Zz", "_x", "a8z", "a9"}},
      {"limit 0", "", 0, {}},
      {"limit 2^63 is no limit", "a", kTwoTo63, {"a8z", "a9", "a9-", "a9z", "a:", "aA", "ab"}},
      {"limit 2^64-1 is no limit", "z", kMax, {"z", "z.", "zz"}},
      {"no match", "b", 10, {}},
  };
  for (const Case& c : cases) {
    const Entries got = expect_ok(db->kv_scan(c.prefix, c.limit));
    std::vector<std::string> keys;
    for (const auto& [key, value] : got) {
      EXPECT_EQ(value, "v" + key) << c.name;
      keys.push_back(key);
    }
    // Comparing whole vectors checks order and count as well as membership.
    EXPECT_EQ(keys, c.keys) << c.name;
  }
  // A refused prefix reports the same error kind as a refused key.
  const auto refused = db->kv_scan("a\xff", 10);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidKvKey);
  ASSERT_OK(Database::close(std::move(db)));
}

TEST(KvStore, WritesStayOutsideTheLedgerAndRefusalsWriteNothing) {
  TempDir dir;
  auto db = open_quiet(dir.file("kv.db"));
  // Later counts are compared with this one, so the test does not depend on the log being empty
  // after opening.
  const int64_t log_before = count(*db, "SELECT COUNT(*) FROM transaction_log");

  ASSERT_OK(db->kv_put("epoch", "1"));
  const std::string first_stamp = updated_at(*db, "epoch");
  ASSERT_OK(db->kv_put("epoch", "2"));
  EXPECT_EQ(expect_ok(db->kv_get("epoch")), "2");
  // The stamps compare as text, and the second put must have moved the stamp strictly forward.
  EXPECT_GT(updated_at(*db, "epoch"), first_stamp);

  ASSERT_OK(db->kv_put("empty", ""));
  // A stored empty value is present, which sets it apart from the nullopt of an absent key.
  EXPECT_EQ(expect_ok(db->kv_get("empty")), std::optional<std::string>(""));
  EXPECT_EQ(expect_ok(db->kv_get("absent")), std::nullopt);
  // The result tells whether a row was removed: true the first time, false once the key is gone.
  EXPECT_TRUE(expect_ok(db->kv_delete("empty")));
  EXPECT_FALSE(expect_ok(db->kv_delete("empty")));
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM transaction_log"), log_before);

  // Taken after the good writes, so the loop below accounts for any difference.
  const uint64_t turns = db->metrics().turns;
  for (const std::string& bad : {std::string(257, 'k'), std::string(), std::string("a b")}) {
    EXPECT_EQ(db->kv_put(bad, "x").error().kind(), ErrorKind::InvalidKvKey);
    EXPECT_EQ(db->kv_delete(bad).error().kind(), ErrorKind::InvalidKvKey);
    EXPECT_EQ(db->kv_get(bad).error().kind(), ErrorKind::InvalidKvKey);
  }
  EXPECT_EQ(db->metrics().turns, turns) << "a refused key reached the actor";
  // The one row left is "epoch", since "empty" was deleted above.
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM kv_store"), 1);
  ASSERT_OK(Database::close(std::move(db)));
}

}  // namespace
}  // namespace korvane
