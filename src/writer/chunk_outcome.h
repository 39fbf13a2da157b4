// ChunkOutcome: what a chunk of a bulk load answers when it committed. Its hold is the
// one the actor's HoldTimer measured for the turn and recorded in the metrics, written
// into the reply just before it is sent (metrics.h), so the caller sizes the next chunk
// from exactly what the metrics saw.
// Plain value; thread-compatible.
#pragma once

#include <cstdint>

#include "util/duration.h"

namespace korvane {

struct ChunkOutcome {
  uint64_t rows = 0;  // rows the chunk wrote
  Duration held;      // filled by HoldTimer::finish; a handler leaves it zero
};

}  // namespace korvane
