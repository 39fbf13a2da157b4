// The fork flag (fork_guard.h).
#include "fork_guard.h"

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>

#include "util/thread_census.h"

namespace korvane::python {
namespace {

// Keeps one process-wide flag that is set and never cleared. install_fork_guard registers a
// handler that fork runs in the child; the handler sets the flag when the copied thread count is
// above zero, and is_forked reads it.
std::atomic<bool>& forked_flag() {
  // Constant-initialised, so a first use inside the at-fork handler runs no guarded
  // initialisation.
  static std::atomic<bool> forked{false};
  return forked;
}

// Invariant (1): runs in the child, where the count is the parent's at the fork.
void mark_child_of_running_store() {
  if (ThreadCensus::alive() > 0) mark_forked();
}

}  // namespace

void mark_forked() {
  forked_flag().store(true);
}

bool is_forked() {
  // Relaxed is enough: the flag publishes no other data.
  return forked_flag().load(std::memory_order_relaxed);
}

void install_fork_guard() {
  static std::once_flag installed;
  // A throw leaves the once_flag unset, so a later call tries the registration again.
  std::call_once(installed, [] {
    if (const int rc = pthread_atfork(nullptr, nullptr, &mark_child_of_running_store); rc != 0) {
      throw std::runtime_error("pthread_atfork failed with " + std::to_string(rc));
    }
  });
}

const char* const kMarkForkedDoc =
    "Mark this process as a fork() child whose parent had the store running. The module "
    "marks such a child itself, at the fork; from then on every call that would need the "
    "parent's threads fails at once instead of hanging. There is no way back.";

py::object mark_forked_function(const py::args& args, const py::kwargs& kwargs) {
  bind<kMarkForked>(args, kwargs);
  mark_forked();
  return py::none();
}

}  // namespace korvane::python
