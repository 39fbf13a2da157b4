// Module constants whose core definitions have not landed yet. Each is the value the
// core uses for the named purpose; when the core defines one, the module exposes the
// core's constant instead and the line here goes.
#pragma once

#include <cstdint>

namespace korvane::python {

inline constexpr uint64_t kMaxArchiveSessions = 4096;  // per archive_windowed call

}  // namespace korvane::python
