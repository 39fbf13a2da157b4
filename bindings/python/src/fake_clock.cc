// The test clock class (fake_clock.h).
#include "fake_clock.h"

#include <array>
#include <string>

#include "convert.h"
#include "errors.h"
#include "registry.h"
#include "util/timestamp.h"

namespace korvane::python {
namespace {

constexpr const char* kFakeClockDoc =
    "_FakeClock(initial)\n--\n\n"
    "A settable clock for tests: each stamp a Database takes from it is its current instant, "
    "after which it steps one microsecond.\n\n"
    "Pass it to Database._open_with_clock; the database and this object then share one "
    "clock, so advance() moves the store's next stamps and the store's writes move peek(). "
    "On a file that already holds rows the open raises the clock past the newest stored "
    "stamp, so stamps are exactly predictable only on a fresh file.";

PyFakeClock make_fake_clock(const py::args& args, const py::kwargs& kwargs) {
  static constexpr std::array<Param, 1> kParams = {{{"initial", true}}};
  const auto [initial] = match_args("_FakeClock", kParams, 1, args, kwargs);
  // coerce_timestamp already refuses a canonical text that is no real date; the parse
  // then only reads the instant.
  const Instant start = unwrap(parse_timestamp(coerce_timestamp(initial)));
  return PyFakeClock{std::make_shared<FakeClock>(start)};
}

void build_fake_clock(py::module_ scope) {
  py::class_<PyFakeClock> cls(scope, "_FakeClock", kFakeClockDoc, py::is_final());
  def_constructor(cls, kFakeClockDoc, make_fake_clock);
  cls.def(
      "peek", [](const PyFakeClock& self) { return render_timestamp(self.clock->peek()); },
      "peek($self)\n--\n\n"
      "The next stamp as an aware UTC datetime (None when the clock stands at OPEN), "
      "without issuing it.");
  cls.def(
      "advance",
      [](const PyFakeClock& self, const py::args& args, const py::kwargs& kwargs) {
        static constexpr std::array<Param, 1> kParams = {{{"by", true}}};
        const auto [by] = match_args("advance", kParams, 1, args, kwargs);
        self.clock->advance(coerce_positive_duration(by));
      },
      "advance($self, by)\n--\n\n"
      "Moves the clock forward by `by`, a positive datetime.timedelta or number of seconds.");
  cls.def("__repr__",
          [](const PyFakeClock& self) { return "_FakeClock(next=" + self.clock->peek() + ")"; });
}

}  // namespace

void add_fake_clock_class(py::module_& module) {
  add_class<PyFakeClock>(module, "_FakeClock", build_fake_clock);
}

}  // namespace korvane::python
