// Starting, naming and joining the store's background threads.
#include "util/background_thread.h"

#include <pthread.h>

#include <exception>
#include <system_error>
#include <utility>

#include "util/thread_census.h"

namespace korvane {

std::expected<BackgroundThread, std::string> BackgroundThread::spawn(
    std::string_view name, std::move_only_function<void()> body) {
  // Held by both the handle and the thread's closure, so a detached thread that outlives its
  // handle still has somewhere to write.
  auto failure = std::make_shared<std::optional<std::string>>();
  // The kernel refuses names longer than 15 bytes outright; cut rather than lose it.
  std::string thread_name(name.substr(0, 15));
  try {
    // The census entry is built on the calling thread, so the count covers the thread before it
    // first runs, and it goes away with the closure.
    std::thread thread([thread_name = std::move(thread_name), body = std::move(body), failure,
                        counted = ThreadCensus::Entry()]() mutable {
      pthread_setname_np(pthread_self(), thread_name.c_str());
      try {  // keeps invariant (1)
        body();
      } catch (const std::exception& e) {
        *failure = e.what();
      } catch (...) {
        *failure = "an exception of unknown type";
      }
    });
    return BackgroundThread(std::move(thread), std::move(failure));
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
}

BackgroundThread::~BackgroundThread() {
  // A std::thread destroyed while joinable calls std::terminate; a joined or moved-from handle
  // skips this.
  if (thread_.joinable()) thread_.detach();
}

std::optional<std::string> BackgroundThread::join() {
  if (thread_.joinable()) thread_.join();
  // The pointer is null for a default-constructed or moved-from handle. The text is copied, so a
  // repeated join reports it again.
  return failure_ ? *failure_ : std::nullopt;
}

void BackgroundThread::detach() {
  if (thread_.joinable()) thread_.detach();
}

}  // namespace korvane
