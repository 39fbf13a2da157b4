// The chunk loop of the bulk loads and its sizing rule.
#include "store/bulk_driver.h"

#include <algorithm>
#include <limits>

namespace korvane::detail {
namespace {

using u128 = unsigned __int128;

u128 nanos_of(Duration d) {
  return static_cast<u128>(d.secs) * 1'000'000'000u + d.nanos;
}

}  // namespace

uint64_t next_chunk_rows(uint64_t current, Duration hold, Duration budget, uint64_t floor,
                         uint64_t ceiling) {
  const u128 b = std::max<u128>(nanos_of(budget), 1);
  const u128 h = nanos_of(hold);
  const uint64_t r = std::max<uint64_t>(current, 1);
  uint64_t next = r;
  if (h > b) {
    // r * b * 9 fits in 128 bits for any budget below 2^60 ns (36 years).
    const u128 shrunk = (static_cast<u128>(r) * b * 9) / (std::max<u128>(h, 1) * 10);
    next = static_cast<uint64_t>(
        std::max<u128>(std::min<u128>(shrunk, std::numeric_limits<uint64_t>::max()), 1));
  } else if (2 * std::max<u128>(h, 1) < b) {
    const uint64_t step = std::max<uint64_t>(r / 4, 1);
    next = r > std::numeric_limits<uint64_t>::max() - step ? std::numeric_limits<uint64_t>::max()
                                                           : r + step;
  }
  if (next < std::min(floor, ceiling)) next = floor;
  next = std::min(next, ceiling);
  return std::max<uint64_t>(next, 1);
}

bool cancel_requested(const BulkHooks& hooks) {
  return hooks.cancel && hooks.cancel->is_raised();
}

void report_progress(const BulkHooks& hooks, const ChunkProgress& progress) {
  if (!hooks.progress || !*hooks.progress) return;
  try {
    (*hooks.progress)(progress);
  } catch (...) {
    // No exception crosses the core: a callable that throws stops the load as a
    // cancellation would, at the next chunk boundary.
    if (hooks.cancel) hooks.cancel->raise();
  }
}

BulkResult drive_chunks(uint64_t total, uint64_t ceiling, const BulkHooks& hooks,
                        ChunkSender send) {
  uint64_t size = std::max<uint64_t>(ceiling, 1);
  uint64_t written = 0;
  for (uint64_t offset = 0; offset < total;) {
    if (cancel_requested(hooks)) {  // invariant (2)
      return std::unexpected(BulkFailure{errors::BulkCancelled{}, written});
    }
    const uint64_t count = std::min(size, total - offset);
    Result<ChunkOutcome> reply = send(offset, count);  // invariant (1)
    if (!reply) return std::unexpected(BulkFailure{std::move(reply.error()), written});
    written += reply->rows;  // invariant (3)
    offset += count;
    report_progress(hooks, ChunkProgress{written, total, reply->rows, reply->held});
    size = next_chunk_rows(size, reply->held, kChunkBudgetDuration, kChunkRowsMin, ceiling);
  }
  return written;
}

}  // namespace korvane::detail
