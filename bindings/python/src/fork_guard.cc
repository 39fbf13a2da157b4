// The fork flag (fork_guard.h).
#include "fork_guard.h"

#include <atomic>

namespace korvane::python {
namespace {

std::atomic<bool>& forked_flag() {
  static std::atomic<bool> forked{false};
  return forked;
}

}  // namespace

void mark_forked() {
  forked_flag().store(true, std::memory_order_relaxed);
}

bool is_forked() {
  return forked_flag().load(std::memory_order_relaxed);
}

const char* const kMarkForkedDoc =
    "Mark this process as a fork() child. The package runs it in the child after every fork; "
    "from then on every call that would need the parent's worker threads fails at once "
    "instead of hanging. There is no way back.";

py::object mark_forked_function(const py::args& args, const py::kwargs& kwargs) {
  bind<kMarkForked>(args, kwargs);
  mark_forked();
  return py::none();
}

}  // namespace korvane::python
