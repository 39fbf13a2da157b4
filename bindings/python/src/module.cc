// The _korvane extension module: its definition and registrations only.
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(_korvane, m) {
  m.doc() = "";
  m.attr("__version__") = "0.19.1";
}
