// Shared fixtures of the C++ tests: a scratch directory and a ledger connection with
// the schema laid.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <limits>
#include <source_location>
#include <string>
#include <string_view>

#include "error.h"
#include "options.h"
#include "records.h"
#include "sql/connection.h"
#include "util/timestamp.h"

namespace korvane::testing {

// A fresh directory under the system temp dir, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string file(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Opens `path` as the writer would (ledger settings), migrated to the current schema.
sql::Connection open_ledger(const std::string& path);

// Opens `path` with the ledger settings only: no schema is laid or migrated.
sql::Connection open_raw(const std::string& path);

// Whether `conn`, a connection on the WAL file `path`, waits for a lock another
// connection holds for a moment: another connection takes the file's write lock and
// gives it up after about 50 ms, while `conn` runs a full checkpoint, which must wait for
// that writer through the busy handler and then reports busy 0 (without a busy handler
// it reports busy 1 at once).
bool waits_out_a_brief_writer(const sql::Connection& conn, const std::string& path);

// Every row of `query`, columns joined by '|' (NULL as "NULL"), each row ended by '\n'.
std::string rows_text(const sql::Connection& conn, std::string_view query);

// The first instant of month `m` of 2024, as canonical text.
std::string month(int m);

// What expect_ok throws once it has recorded a failure. GoogleTest catches it where the
// test body, or its fixture's construction or set-up, called the helper: that test
// alone ends, failed, and the next one runs (in a process that runs a whole folder's
// tests too). Thrown on another thread, or through a frame that must not throw, it ends
// the process as an abort would.
class ExpectOkFailed : public std::exception {
 public:
  const char* what() const noexcept override;
};

// Unwraps a Result in a test. An error is recorded as a failure at the caller's line,
// with its message, and ends the test (ExpectOkFailed): no value is made up for the
// caller to go on with.
template <class T>
T expect_ok(Result<T> result, std::source_location where = std::source_location::current()) {
  if (!result) {
    ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
        << "unexpected error: " << result.error().message();
    throw ExpectOkFailed();
  }
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Instants the tests share, as canonical texts: the first of January, March, May and
// July 2024. kOpen, the open end, is the store's own (util/timestamp.h).
inline constexpr std::string_view kJan = "2024-01-01T00:00:00.000000Z";
inline constexpr std::string_view kMar = "2024-03-01T00:00:00.000000Z";
inline constexpr std::string_view kMay = "2024-05-01T00:00:00.000000Z";
inline constexpr std::string_view kJul = "2024-07-01T00:00:00.000000Z";
// The open end as an owned text, for the fields and arguments that take one.
inline const std::string kOpenEnd(kOpen);

inline constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
inline constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

// A concept titled "t", valid from kJan, on main.
inline ConceptUpsert concept_named(std::string id) {
  return ConceptUpsert{.id = std::move(id), .title = "t", .valid_from = std::string(kJan)};
}

// A handle's tuning with the snapshot cadence off: no background snapshot writes or
// reads the file while a test looks at it.
inline Tuning no_cadence() {
  Tuning tuning;
  tuning.snapshot_cadence.mode = SnapshotCadence::Mode::kOff;
  return tuning;
}

// The instant of a canonical text, and one shifted by `micros`.
inline Instant at(std::string_view text) {
  return expect_ok(parse_timestamp(text));
}
inline Instant plus(Instant i, int64_t micros) {
  return Instant{i.micros + micros};
}

}  // namespace korvane::testing

// ASSERT_OK(expr): expr is a Status or Result; fails with the rendered message.
#define ASSERT_OK(expr)                                        \
  do {                                                         \
    const auto& korvane_status_ = (expr);                      \
    ASSERT_TRUE(korvane_status_.has_value())                   \
        << #expr << ": " << korvane_status_.error().message(); \
  } while (0)
