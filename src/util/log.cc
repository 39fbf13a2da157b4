// The process-wide log sink (the one piece of global mutable state logging needs).
#include "util/log.h"

#include "util/no_destructor.h"

#include <cstdio>
#include <mutex>
#include <new>
#include <utility>

namespace korvane {
namespace {

// Keeps one shared sink behind a mutex and hands each event either to it or to stderr. log()
// copies the shared pointer under the lock and calls the sink after releasing it, so a sink may
// itself log without deadlocking. That copy also keeps a sink alive until its call returns, even
// when set_log_sink() replaces it meanwhile.
struct SinkSlot {
  std::mutex mutex;
  std::shared_ptr<const LogSink> sink;  // GUARDED_BY(mutex); null means stderr
};

SinkSlot& slot() {
  static NoDestructor<SinkSlot> instance;  // threads may still log while statics die
  return *instance.get();
}

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::kTrace:
      return "TRACE";
    case LogLevel::kDebug:
      return "DEBUG";
    case LogLevel::kInfo:
      return "INFO";
    case LogLevel::kWarn:
      return "WARN";
    case LogLevel::kError:
      return "ERROR";
  }
  return "?";
}

}  // namespace

void set_log_sink(LogSink sink) {
  std::shared_ptr<const LogSink> next;
  if (sink) next = std::make_shared<const LogSink>(std::move(sink));
  std::lock_guard lock(slot().mutex);
  slot().sink = std::move(next);
}

// Builds the new mutex over the old one without destroying it, as destroying a locked mutex is
// undefined.
void renew_log_lock_in_child() {
  ::new (static_cast<void*>(&slot().mutex)) std::mutex();
}

std::unique_lock<std::mutex> hold_log_lock_for_testing() {
  return std::unique_lock(slot().mutex);
}

void log(LogLevel level, std::string_view target, std::string_view message,
         std::span<const LogField> fields) {
  std::shared_ptr<const LogSink> sink;
  {
    std::lock_guard lock(slot().mutex);
    sink = slot().sink;
  }
  if (sink) {
    (*sink)(LogEvent{level, target, message, fields});
    return;
  }
  // A string_view need not end in NUL, so each length goes in as the precision. The fields are not
  // printed.
  std::fprintf(stderr, "%.*s %.*s: %.*s\n", static_cast<int>(level_name(level).size()),
               level_name(level).data(), static_cast<int>(target.size()), target.data(),
               static_cast<int>(message.size()), message.data());
}

}  // namespace korvane
