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

// `instant` pinned to the canonical range.
Instant clamp_instant(Instant instant);
// `instant` (inside the canonical range) plus `span`, pinned at the range's end. The
// sub-microsecond part of the span is dropped: instants are whole microseconds.
Instant add_saturating(Instant instant, Duration span);

}  // namespace korvane
