// LogCapture: collects every log event for the length of a test, from any thread (the
// write actor and the snapshot cadence log from their own), and restores the default
// sink when it goes away.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/log.h"

namespace korvane::testing {

struct CapturedEvent {
  LogLevel level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, decltype(LogField::value)>> fields;
};

class LogCapture {
 public:
  // The sink holds its own share of the state: a thread that picked the sink up just
  // before the capture ended may still call it.
  LogCapture() : state_(std::make_shared<State>()) {
    set_log_sink([state = state_](const LogEvent& event) {
      std::lock_guard lock(state->mutex);
      CapturedEvent captured{event.level, std::string(event.target), std::string(event.message)};
      for (const LogField& field : event.fields) {
        captured.fields.emplace_back(std::string(field.name), field.value);
      }
      state->events.push_back(std::move(captured));
    });
  }
  ~LogCapture() { set_log_sink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedEvent> events() const {
    std::lock_guard lock(state_->mutex);
    return state_->events;
  }
  // The events so far, leaving none behind.
  std::vector<CapturedEvent> take() {
    std::lock_guard lock(state_->mutex);
    return std::exchange(state_->events, {});
  }
  // The events of `level` whose message starts with `prefix`.
  std::vector<CapturedEvent> matching(LogLevel level, std::string_view prefix) const {
    std::vector<CapturedEvent> found;
    for (auto& event : events()) {
      if (event.level == level && std::string_view(event.message).starts_with(prefix)) {
        found.push_back(std::move(event));
      }
    }
    return found;
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<CapturedEvent> events;  // GUARDED_BY(mutex)
  };
  std::shared_ptr<State> state_;
};

}  // namespace korvane::testing
