// Shared fixtures of the C++ tests: a scratch directory and a ledger connection with
// the schema laid.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "error.h"
#include "options.h"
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

// Unwraps a Result in a test, failing with the error's message.
template <class T>
T expect_ok(Result<T> result) {
  if (!result) {
    ADD_FAILURE() << "unexpected error: " << result.error().message();
    std::abort();
  }
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// The instant of a canonical text, and one shifted by `micros`.
// A handle's tuning with the snapshot cadence off: no background snapshot writes or
// reads the file while a test looks at it.
inline Tuning no_cadence() {
  Tuning tuning;
  tuning.snapshot_cadence.mode = SnapshotCadence::Mode::kOff;
  return tuning;
}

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
