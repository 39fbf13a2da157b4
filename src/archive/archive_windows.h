// The window boundaries of a windowed archive: the span from the oldest instant recorded
// before the cutoff up to the cutoff, cut into sessions of one window each, so that the
// write actor is held for one window at a time.
// Pure; thread-compatible.
// Failure: ArchiveWindow (a zero window, or more than kMaxArchiveSessions sessions);
// InvalidTimestamp (an instant that does not parse).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "util/duration.h"

namespace korvane {

inline constexpr uint64_t kMaxArchiveSessions = 4096;

// The cutoffs of the sessions, oldest first, the last equal to `cutoff` (canonical).
// `oldest` is the oldest recorded instant below the cutoff; none gives the cutoff alone,
// whatever the window.
[[nodiscard]] Result<std::vector<std::string>> archive_window_boundaries(
    std::optional<std::string_view> oldest, std::string_view cutoff, Duration window);

}  // namespace korvane
