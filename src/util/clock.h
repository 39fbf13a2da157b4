// Clock: the one source of transaction-time stamps of an open store.
//
// Invariants:
//  (1) Stamps are whole microseconds and strictly increase from call to call, so two
//      stamps of one clock are never the same text (an update never collides with
//      itself, a restated link never collides on its key).
//  (2) After raise_floor(f), every later stamp is strictly after f.
// Threading: thread-safe. Each operation holds the clock's mutex for one
// read-compare-store, so concurrent callers (the writer, readers taking a default
// instant) are serialised.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "error.h"
#include "util/duration.h"
#include "util/timestamp.h"

namespace korvane {

namespace sql {
class Connection;
}

class Clock {
 public:
  virtual ~Clock() = default;
  // Issues the next stamp as canonical text. Never fails.
  virtual std::string now() = 0;
  // Makes every later stamp strictly later than `floor`.
  virtual void raise_floor(Instant floor) = 0;
};

// The wall clock cut to whole microseconds, made strictly increasing:
// now() = max(wall, last + 1us). At the end of the canonical range (OPEN) it stays
// there rather than overflow.
class SystemClock final : public Clock {
 public:
  // `last_issued` is the seed: the newest stored stamp, or the wall clock at open.
  // Seeds outside the canonical range are clamped to it.
  explicit SystemClock(Instant last_issued);
  std::string now() override;
  void raise_floor(Instant floor) override;

 private:
  std::mutex mutex_;
  Instant last_;  // GUARDED_BY(mutex_): the last stamp issued (or the seed)
};

// A settable clock for tests: issues its instant, then steps one microsecond. All
// arithmetic saturates at the ends of the canonical range.
class FakeClock final : public Clock {
 public:
  // The first stamp issued is `initial` (clamped to the canonical range).
  explicit FakeClock(Instant initial);
  std::string now() override;
  // When the next instant is not after `floor`, it becomes floor + 1us.
  void raise_floor(Instant floor) override;
  // The stamp now() would issue next, without issuing it.
  std::string peek() const;
  // Moves the next instant forward by `by`, cut to whole microseconds (stamps are
  // whole microseconds, so a finer remainder could only make two stamps equal text).
  void advance(Duration by);

 private:
  mutable std::mutex mutex_;
  Instant next_;  // GUARDED_BY(mutex_): the next stamp to issue
};

// How open treats a newest stored stamp that lies ahead of the wall clock.
struct FutureStamps {
  enum class Mode : uint8_t { kDefault, kTolerance, kAllow };
  Mode mode = Mode::kDefault;  // kDefault tolerates one day; kAllow skips the check
  Duration tolerance;          // used by kTolerance; zero refuses anything ahead
};

// The newest stamp stored in the ledger, which the clock must stay after: the newest
// recorded_at of concepts and links, and the newest created_at of a forked branch (so
// a wall clock that stepped back cannot stamp a write on a parent before a fork
// instant). The trunk's own row is not a fork and does not count: it is stamped by
// the wall clock when the file is made, and would drag an injected clock along.
// None for an empty store, or for a stored value that does not parse (logged as a
// warning; the open goes on without a floor).
// Failure: Engine when the query fails; FutureRecordedAt when the stamp lies past
// wall clock + tolerance (a stamp exactly at that limit passes).
[[nodiscard]] Result<std::optional<Instant>> newest_recorded_at(const sql::Connection& conn,
                                                                const FutureStamps& policy);

}  // namespace korvane
