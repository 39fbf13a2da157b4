// The blob store: addresses, the cap, puts that refresh instead of rewriting, the cold
// read through the archive file's read-only connection (and its slot, emptied after a
// failure), and the slow-put warning of the actor's handler.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "blob/blob_digest.h"
#include "blob/blob_put.h"
#include "database.h"
#include "sql/connection.h"
#include "sql/fault_injection.h"
#include "sql/statement.h"
#include "support/actor_harness.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace korvane {
namespace {

using testing::expect_ok;
using testing::TempDir;

std::unique_ptr<Database> open_quiet(const std::string& path,
                                     std::optional<uint64_t> max_blob_bytes = std::nullopt) {
  Tuning tuning;
  tuning.snapshot_cadence.mode = SnapshotCadence::Mode::kOff;
  tuning.max_blob_bytes = max_blob_bytes;
  return expect_ok(Database::open_tuned(path, tuning));
}

std::span<const std::byte> bytes_of(std::string_view text) {
  return std::as_bytes(std::span(text));
}

std::vector<std::byte> vector_of(std::string_view text) {
  const auto view = bytes_of(text);
  return {view.begin(), view.end()};
}

// SHA-256 test vectors: the empty input and "abc".
constexpr std::string_view kEmptyDigest =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::string_view kAbcDigest =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

struct BlobRow {
  int64_t rows = 0;
  int64_t size = 0;
  std::string put_at;
};

BlobRow blob_row(const Database& db, std::string_view sha256) {
  BlobRow row;
  EXPECT_TRUE(db.TEST_with_reader([&](const sql::Connection& conn) -> Status {
    auto stmt =
        conn.prepare("SELECT COUNT(*), MAX(size), MAX(put_at) FROM blobs WHERE sha256 = ?1");
    if (!stmt) return fail(std::move(stmt.error()));
    if (auto bound = stmt->bind_text(1, sha256); !bound) return bound;
    if (auto step = stmt->step(); !step) return fail(std::move(step.error()));
    row.rows = stmt->column_int64(0);
    row.size = stmt->column_int64(1);
    row.put_at = stmt->column_is_null(2) ? "" : stmt->column_string(2);
    return {};
  }));
  return row;
}

TEST(BlobDigest, AddressesAndTheirRule) {
  EXPECT_EQ(expect_ok(sha256_hex({})), kEmptyDigest);
  EXPECT_EQ(expect_ok(sha256_hex(bytes_of("abc"))), kAbcDigest);
  struct Case {
    const char* name;
    std::string digest;
    bool ok;
  };
  const std::string good(kAbcDigest);
  const std::vector<Case> cases = {
      {"an address", good, true},
      {"63 characters", good.substr(1), false},
      {"65 characters", good + "0", false},
      {"upper case", "BA" + good.substr(2), false},
      {"the letter g", "g" + good.substr(1), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    const Status valid = validate_blob_digest(c.digest);
    EXPECT_EQ(valid.has_value(), c.ok) << c.name;
    if (!valid) {
      const auto* refused = valid.error().as<errors::InvalidDigest>();
      ASSERT_NE(refused, nullptr) << c.name;
      EXPECT_EQ(refused->digest, c.digest) << c.name;
    }
  }
  EXPECT_EQ(validate_blob_digest("a\"b").error().message(),
            "invalid blob digest \"a\\\"b\" (must be 64 lowercase hex characters, as blob_put "
            "returns)");
}

TEST(BlobStore, PutsStoreOnceAndRefreshPutAt) {
  TempDir dir;
  auto db = open_quiet(dir.file("blobs.db"), 16);

  EXPECT_EQ(expect_ok(db->blob_put(bytes_of("abc"))), kAbcDigest);
  const BlobRow first = blob_row(*db, kAbcDigest);
  EXPECT_EQ(expect_ok(db->blob_put(bytes_of("abc"))), kAbcDigest);
  const BlobRow second = blob_row(*db, kAbcDigest);
  EXPECT_EQ(second.rows, 1);
  EXPECT_EQ(second.size, 3);
  EXPECT_GT(second.put_at, first.put_at);
  EXPECT_EQ(expect_ok(db->blob_get(kAbcDigest)), vector_of("abc"));
  const BlobStat stat = *expect_ok(db->blob_stat(kAbcDigest));
  EXPECT_EQ(stat, (BlobStat{std::string(kAbcDigest), 3, second.put_at, BlobLocation::Hot}));

  EXPECT_EQ(expect_ok(db->blob_put({})), kEmptyDigest);
  EXPECT_EQ(expect_ok(db->blob_get(kEmptyDigest)), std::vector<std::byte>());
  EXPECT_EQ(expect_ok(db->blob_stat(kEmptyDigest))->size, 0u);

  // The cap: exactly 16 bytes is accepted, 17 refused before anything is queued.
  EXPECT_TRUE(db->blob_put(bytes_of("0123456789abcdef")).has_value());
  const uint64_t turns = db->metrics().turns;
  const auto refused = db->blob_put(bytes_of("0123456789abcdefX"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "blob of 17 bytes is over the 16-byte cap (Tuning::max_blob_bytes)");
  EXPECT_EQ(db->metrics().turns, turns);

  const std::string upper = "BA" + std::string(kAbcDigest.substr(2));
  EXPECT_EQ(db->blob_get(upper).error().kind(), ErrorKind::InvalidDigest);
  EXPECT_EQ(db->blob_stat(upper).error().kind(), ErrorKind::InvalidDigest);
  ASSERT_OK(Database::close(std::move(db)));
}

// blob_read copies into the caller's buffer: the bytes when they fit, the length alone
// (the buffer untouched) when not; from the WAL and, after a checkpoint, from the main
// file, over blobs inline in their page and ones spanning many overflow pages.
TEST(BlobStore, ReadsIntoTheCallersBuffer) {
  TempDir dir;
  auto db = open_quiet(dir.file("blobs.db"), 1 << 20);
  constexpr std::byte kUntouched{0xa5};
  const std::vector<size_t> sizes = {0, 3, 4000, 4096, 300'001};
  std::vector<std::vector<std::byte>> blobs;
  std::vector<std::string> addresses;
  for (size_t size : sizes) {
    std::vector<std::byte> data(size);
    for (size_t i = 0; i < size; ++i)
      data[i] = static_cast<std::byte>((i * 131 + size) % 251);
    addresses.push_back(expect_ok(db->blob_put(data)));
    blobs.push_back(std::move(data));
  }
  for (const bool checkpointed : {false, true}) {
    if (checkpointed) ASSERT_OK(db->checkpoint());
    for (size_t b = 0; b < blobs.size(); ++b) {
      const std::vector<std::byte>& data = blobs[b];
      const size_t n = data.size();
      const std::string name = std::to_string(n) + (checkpointed ? " bytes, main file" : " bytes");
      for (const size_t room : {n, n + 5, n > 0 ? n - 1 : 0}) {
        std::vector<std::byte> buffer(room, kUntouched);
        EXPECT_EQ(expect_ok(db->blob_read(addresses[b], buffer)), std::optional<uint64_t>(n))
            << name << ", room " << room;
        const bool fits = room >= n;
        const size_t filled = fits ? n : 0;
        EXPECT_TRUE(
            std::equal(data.begin(), data.begin() + static_cast<ptrdiff_t>(filled), buffer.begin()))
            << name << ", room " << room;
        EXPECT_TRUE(std::all_of(buffer.begin() + static_cast<ptrdiff_t>(filled), buffer.end(),
                                [&](std::byte x) { return x == kUntouched; }))
            << name << ", room " << room << ": nothing past what was read";
      }
      EXPECT_EQ(expect_ok(db->blob_get(addresses[b])), data) << name;
    }
  }
  EXPECT_EQ(expect_ok(db->blob_read(std::string(64, 'f'), {})), std::nullopt);
  EXPECT_EQ(db->blob_read("abc", {}).error().kind(), ErrorKind::InvalidDigest);
  ASSERT_OK(Database::close(std::move(db)));
}

// The archive file beside a store, written as an archive session would leave it.
class ArchiveFile {
 public:
  explicit ArchiveFile(std::filesystem::path path) : path_(std::move(path)) {}

  // A new file in place of the old one (a connection still open on the old one keeps
  // reading that).
  void create() {
    std::filesystem::remove(path_);
    conn_ =
        expect_ok(sql::Connection::open(path_.string(), sql::Connection::Access::kReadWriteCreate));
    testing::expect_ok(conn_.execute("CREATE TABLE other (x)"));
  }
  // The five columns, without the main file's checks.
  void add_blobs_table() {
    testing::expect_ok(conn_.execute(
        "CREATE TABLE blobs (blob_id INTEGER PRIMARY KEY, sha256 TEXT NOT NULL UNIQUE, size "
        "INTEGER, bytes, put_at TEXT)"));
  }
  // Inserts a row whose size and bytes are given as SQL expressions.
  void insert(std::string_view sha256, const std::string& size, const std::string& bytes) {
    auto stmt =
        expect_ok(conn_.prepare("INSERT INTO blobs (sha256, size, bytes, put_at) VALUES "
                                "(?1, " +
                                size + ", " + bytes + ", '2024-01-01T00:00:00.000000Z')"));
    testing::expect_ok(stmt.bind_text(1, sha256));
    testing::expect_ok(stmt.run());
  }
  void close() { conn_ = sql::Connection(); }

 private:
  std::filesystem::path path_;
  sql::Connection conn_;
};

TEST(BlobStore, ColdReadsGoThroughTheArchiveFile) {
  TempDir dir;
  const std::string db_path = dir.file("store.db");
  auto db = open_quiet(db_path);
  const std::filesystem::path archive_path = derive_archive_path(db_path);
  const std::string hot(kAbcDigest);
  const std::string cold(kEmptyDigest);
  ASSERT_OK(db->blob_put(bytes_of("abc")));

  // No archive file, an empty one, one without a blobs table: nothing cold.
  EXPECT_EQ(expect_ok(db->blob_get(cold)), std::nullopt) << "no archive file";
  { std::ofstream touch(archive_path); }
  EXPECT_EQ(expect_ok(db->blob_stat(cold)), std::nullopt) << "an empty archive file";
  ArchiveFile archive(archive_path);
  archive.create();
  EXPECT_EQ(expect_ok(db->blob_get(cold)), std::nullopt) << "no blobs table";

  // The connection that found no table stays open and sees the table once it exists.
  archive.add_blobs_table();
  archive.insert(cold, "-5", "x'c0ffee'");
  archive.insert(hot, "3", "x'00'");
  const std::string text_digest(64, 'a');
  archive.insert(text_digest, "2", "'hi'");
  EXPECT_EQ(expect_ok(db->blob_get(cold)),
            (std::vector<std::byte>{std::byte{0xc0}, std::byte{0xff}, std::byte{0xee}}));
  const auto cold_stat = expect_ok(db->blob_stat(cold));
  ASSERT_TRUE(cold_stat.has_value());
  const BlobStat& stat = *cold_stat;
  EXPECT_EQ(stat.location, BlobLocation::Cold);
  EXPECT_EQ(stat.size, 0u) << "a negative stored size reads 0";
  EXPECT_EQ(stat.put_at, "2024-01-01T00:00:00.000000Z");
  EXPECT_EQ(expect_ok(db->blob_get(text_digest)), vector_of("hi"));
  std::vector<std::byte> room(4, std::byte{0});
  EXPECT_EQ(expect_ok(db->blob_read(cold, room)), std::optional<uint64_t>(3)) << "cold, into";
  EXPECT_EQ(room, (std::vector<std::byte>{std::byte{0xc0}, std::byte{0xff}, std::byte{0xee},
                                          std::byte{0}}));
  EXPECT_EQ(expect_ok(db->blob_read(text_digest, room)), std::optional<uint64_t>(2));
  EXPECT_EQ(room[0], std::byte{'h'});
  EXPECT_EQ(expect_ok(db->blob_stat(hot))->location, BlobLocation::Hot) << "the main file first";
  EXPECT_EQ(expect_ok(db->blob_get(hot)), vector_of("abc"));

  // A stored value that is not bytes fails the read as the engine's API misuse.
  struct Case {
    const char* name;
    std::string bytes_sql;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"NULL", "NULL", "Null"},
      {"an integer", "7", "Integer(7)"},
      {"a real", "2.5", "Real(2.5)"},
      {"a whole real", "3.0", "Real(3.0)"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string digest(64, "0123456789"[i]);
    archive.insert(digest, "1", cases[i].bytes_sql);
    const auto failed = db->blob_get(digest);
    ASSERT_FALSE(failed.has_value()) << cases[i].name;
    EXPECT_EQ(failed.error().message(),
              "engine: API misuse: `blob " + digest + " holds a " + cases[i].shown + ", not bytes`")
        << cases[i].name;
  }

  // The failure emptied the slot: a new file in the archive's place is opened anew (a
  // kept connection would still read the unlinked file).
  archive.close();
  archive.create();
  archive.add_blobs_table();
  archive.insert(cold, "1", "x'01'");
  EXPECT_EQ(expect_ok(db->blob_get(cold)), std::vector<std::byte>{std::byte{0x01}});
  // Close's final snapshot reads the archive file as a real one; this one is not.
  archive.close();
  std::filesystem::remove(archive_path);
  ASSERT_OK(Database::close(std::move(db)));
}

// The warning measures what the put held: from its stamp, under the write lock, to its
// end. A put that first waits behind another connection's write lock held nothing while
// it waited and does not warn; one whose statements hold the lock past the limit warns,
// whether it then succeeds or fails.
TEST(BlobPutCommand, WarnsWhenItHoldsTheWriteLockPastTheLimit) {
  constexpr auto kLong = kBlobWarnHold + std::chrono::milliseconds(50);
  struct Case {
    const char* name;
    bool wait_first;   // another connection holds the write lock for kLong first
    const char* slow;  // the statement that holds the lock kLong longer; none: no hold
    int result_code;   // what that statement then reports (0: it runs)
    bool warns;
  };
  const Case cases[] = {
      {"waited, then stored", true, nullptr, 0, false},
      {"held, stored", false, "UPDATE blobs", 0, true},
      {"held, failed", false, "INSERT INTO blobs", 10 /* SQLITE_IOERR */, true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir.file("ledger.db");
    testing::ActorHarness harness(path);
    testing::LogCapture capture;
    if (c.wait_first) ASSERT_OK(harness.ledger().execute("BEGIN IMMEDIATE"));
    if (c.slow != nullptr) {
      sql::TEST_arm_fault(sql::FaultPlan{.site = sql::FaultSite::Step,
                                         .result_code = c.result_code,
                                         .path = path,
                                         .writes_only = true,
                                         .sql_prefix = c.slow,
                                         .hook = [&] { std::this_thread::sleep_for(kLong); }});
    }
    const std::string bytes = "abc";
    auto reply = harness.post(commands::BlobPut{std::string(kAbcDigest), bytes_of(bytes)});
    if (c.wait_first) {
      std::this_thread::sleep_for(kLong);
      ASSERT_OK(harness.ledger().execute("COMMIT"));
    }
    const auto inserted = testing::ActorHarness::await(reply);
    sql::TEST_disarm_faults();
    EXPECT_EQ(inserted.has_value(), c.result_code == 0) << c.name;

    const auto warnings =
        capture.matching(LogLevel::kWarn, "blob_put held the write lock past BLOB_WARN_HOLD");
    ASSERT_EQ(warnings.size(), c.warns ? 1u : 0u) << c.name;
    if (!c.warns) continue;
    const auto& event = warnings[0];
    EXPECT_EQ(event.target, "korvane::connection") << c.name;
    EXPECT_EQ(event.message, "blob_put held the write lock past BLOB_WARN_HOLD (100ms)");
    std::vector<std::string> names;
    for (const auto& [name, value] : event.fields)
      names.push_back(name);
    const std::vector<std::string> expected =
        c.result_code != 0 ? std::vector<std::string>{"sha256", "size", "held_ms"}
                           : std::vector<std::string>{"sha256", "size", "inserted", "held_ms"};
    EXPECT_EQ(names, expected) << c.name;
    EXPECT_GE(std::get<double>(event.fields.back().second), 100.0) << c.name;
  }
}

}  // namespace
}  // namespace korvane
