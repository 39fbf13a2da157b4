// BackgroundThread: a named thread whose body can never end the process and which is
// never destroyed joinable. The write actor and the snapshot cadence run on one each.
// Each is counted in the thread census (thread_census.h) while it lives.
//
// Invariants:
//  (1) The body runs inside a catch-all: an exception that escapes it is recorded as
//      text and reported by join(), never passed to std::terminate.
//  (2) Destroying a joinable BackgroundThread detaches it: a store released without
//      close lets its threads finish on their own (they hold shares of what they use).
// Threading: thread-compatible (one owner); the recorded failure is written by the
// body before the thread ends and read only after join, which orders the two.
// Failure: spawn reports a thread that could not start as text.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace korvane {

class BackgroundThread {
 public:
  // Starts `body` on a new thread named `name` (the kernel keeps 15 bytes of it).
  // Failure: the system's text when no thread could be started; `body` is then
  // destroyed on the calling thread.
  [[nodiscard]] static std::expected<BackgroundThread, std::string> spawn(
      std::string_view name, std::move_only_function<void()> body);

  BackgroundThread() = default;  // no thread
  BackgroundThread(BackgroundThread&&) noexcept = default;
  BackgroundThread& operator=(BackgroundThread&&) = delete;
  ~BackgroundThread();  // invariant (2)

  // Waits for the thread (none: returns at once). The description of the exception
  // that ended the body, or none when it returned.
  std::optional<std::string> join();
  void detach();

 private:
  BackgroundThread(std::thread thread, std::shared_ptr<std::optional<std::string>> failure)
      : thread_(std::move(thread)), failure_(std::move(failure)) {}
  std::thread thread_;
  std::shared_ptr<std::optional<std::string>> failure_;  // invariant (1)
};

}  // namespace korvane
