// Structured log events and the one pluggable sink they go to.
//
// The core never prints: it hands each event (level, target, message) to the
// installed sink. Without one, events go to stderr. The Python module installs a sink
// that forwards to the `logging` module; that sink must never block the calling
// thread on the interpreter lock (the writer thread logs too).
//
// Threading: log() and set_log_sink() are thread-safe. A sink may be called from any
// thread, concurrently with itself. A fork child's handler renews the slot's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace korvane {

enum class LogLevel : uint8_t { kTrace, kDebug, kInfo, kWarn, kError };

// One named value of a structured event (the message carries the same facts as text).
struct LogField {
  std::string_view name;
  std::variant<int64_t, uint64_t, double, bool, std::string> value;
};

struct LogEvent {
  LogLevel level;
  std::string_view target;   // "korvane::connection", "korvane::temporal::archive", ...
  std::string_view message;  // the rendered text
  std::span<const LogField> fields = {};
};

using LogSink = std::function<void(const LogEvent&)>;

// Installs `sink` for every later event; an empty sink restores the stderr default.
void set_log_sink(LogSink sink);

void log(LogLevel level, std::string_view target, std::string_view message,
         std::span<const LogField> fields = {});

// For an at-fork child handler: the sink slot gets a fresh mutex, as a thread of the
// parent that was logging may have held it at the fork and exists no more. The sink
// stays. Requires: a fork child, before any other thread of it starts.
void renew_log_lock_in_child();

// Test hook: the sink slot's mutex, held until the lock is dropped.
[[nodiscard]] std::unique_lock<std::mutex> hold_log_lock_for_testing();

inline void log_warn(std::string_view target, std::string_view message,
                     std::span<const LogField> fields = {}) {
  log(LogLevel::kWarn, target, message, fields);
}
inline void log_info(std::string_view target, std::string_view message) {
  log(LogLevel::kInfo, target, message);
}

}  // namespace korvane
