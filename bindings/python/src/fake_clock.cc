// The test clock class (fake_clock.h).
#include "fake_clock.h"

#include <string>

#include "convert/arguments.h"
#include "convert/durations.h"
#include "convert/timestamps.h"
#include "error_mapping.h"
#include "registry.h"
#include "util/timestamp.h"

namespace korvane::python {
namespace {

// Lets a Python test own the clock that a store stamps from. Construction turns the timestamp
// argument into an instant and starts a FakeClock there; peek(), advance() and the repr then all
// work on that one clock through the shared pointer, so a Database holding the same pointer sees
// the same time. Argument errors surface in bind or in the conversions, before a clock is made or
// moved.
constexpr auto kFakeClock = signature("_FakeClock", param("initial"));
constexpr std::string_view kFakeClockDoc =
    "A settable clock for tests: each stamp a Database takes from it is its current instant, "
    "after which it steps one microsecond.\n\n"
    "Pass it to Database._open_with_clock; the database and this object then share one "
    "clock, so advance() moves the store's next stamps and the store's writes move peek(). "
    "On a file that already holds rows the open raises the clock past the newest stored "
    "stamp, and a write raises it past whatever another handle stored since, so stamps are "
    "exactly predictable only on a fresh file written by this handle alone.";

PyFakeClock make_fake_clock(const py::args& args, const py::kwargs& kwargs) {
  const auto a = bind<kFakeClock>(args, kwargs);
  // coerce_timestamp already refuses a canonical text that is no real date; the parse
  // then only reads the instant.
  const Instant start = unwrap(parse_timestamp(coerce_timestamp(a.get("initial"))));
  // Copying a PyFakeClock copies the pointer, not the clock, so the clock lives until its last
  // holder lets go.
  return PyFakeClock{std::make_shared<FakeClock>(start)};
}

constexpr auto kPeek = method_signature("peek");

constexpr auto kAdvance = method_signature("advance", param("by"));

void advance(const PyFakeClock& self, const py::args& args, const py::kwargs& kwargs) {
  const auto a = bind<kAdvance>(args, kwargs);
  // The conversion runs first, so a refused duration leaves the clock where it stood. self can be
  // const because only the clock behind the pointer changes.
  self.clock->advance(coerce_positive_duration(a.get("by")));
}

void build_fake_clock(py::module_ scope) {
  py::class_<PyFakeClock> cls(scope, "_FakeClock", kFakeClock.doc(kFakeClockDoc).c_str(),
                              py::is_final());
  def_constructor(cls, kFakeClock, make_fake_clock);
  def_method(
      cls, kPeek, [](const PyFakeClock& self) { return render_timestamp(self.clock->peek()); },
      "The next stamp as an aware UTC datetime (None when the clock stands at OPEN), "
      "without issuing it.");
  def_method(cls, kAdvance, &advance,
             "Moves the clock forward by `by`, a positive datetime.timedelta or number of "
             "seconds.");
  // Prints the clock's own text rather than the datetime that peek() renders, so a clock standing
  // at OPEN shows that text and not None.
  cls.def("__repr__",
          [](const PyFakeClock& self) { return "_FakeClock(next=" + self.clock->peek() + ")"; });
}

}  // namespace

void add_fake_clock_class(py::module_& module) {
  add_class<PyFakeClock>(module, "_FakeClock", build_fake_clock);
}

}  // namespace korvane::python
