// The walk's arguments (traversal_arguments.h).
#include "convert/traversal_arguments.h"

#include <cmath>

namespace korvane::python {

std::vector<std::string> arg_edge_types(const Argument& argument) {
  const py::handle value = argument.value;
  std::vector<std::string> out;
  if (!value || value.is_none()) return out;
  // The sequence check also turns away sets and generators, which cannot be read by position as
  // the loop below does.
  if (PyUnicode_Check(value.ptr()) || !PySequence_Check(value.ptr())) {
    raise_arg_type(argument, "a sequence of str or None");
  }
  const auto items = py::reinterpret_borrow<py::sequence>(value);
  const size_t size = items.size();
  out.reserve(size);
  for (size_t i = 0; i < size; ++i) {
    py::object item = items[i];
    // A bad item is named by its position, counted from 0: the second entry of edge_types is
    // edge_types[1].
    const std::string element = std::string(argument.name) + "[" + std::to_string(i) + "]";
    out.push_back(arg_str(Argument{argument.function, element, item}));
  }
  return out;
}

double arg_weight_floor(const Argument& argument) {
  const double floor = arg_float(argument);
  // NaN compares false with every number, so it needs a test of its own; infinities are not
  // refused here.
  if (std::isnan(floor)) throw py::value_error(argument_label(argument) + " must not be NaN");
  return floor;
}

}  // namespace korvane::python
