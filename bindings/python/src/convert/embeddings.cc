// Embeddings between Python and the core (embeddings.h).
#include "convert/embeddings.h"

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "convert/texts.h"

namespace korvane::python {
namespace {

// A double narrowed to float32 as IEEE round-to-nearest does, without the undefined
// behaviour of converting an out-of-range double: beyond the largest float, an infinity.
float narrow_to_float(double value) {
  if (std::isfinite(value) && std::fabs(value) > static_cast<double>(FLT_MAX)) {
    // Half a unit in the last place above FLT_MAX is where rounding tips to infinity.
    const double tipping_point = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);
    const float sign = value > 0 ? 1.0f : -1.0f;
    return std::fabs(value) >= tipping_point ? sign * std::numeric_limits<float>::infinity()
                                             : sign * FLT_MAX;
  }
  return static_cast<float>(value);
}

[[noreturn]] void raise_not_embedding(py::handle value) {
  throw py::type_error("expected a sequence of floats or packed little-endian float32 bytes, got " +
                       type_name_of(value));
}

std::vector<float> unpack_float32(std::string_view bytes) {
  if (bytes.size() % 4 != 0) {
    const std::string blanks(14, ' ');
    throw py::value_error("packed float32 buffer has " + std::to_string(bytes.size()) +
                          " bytes, which is not a multiple of 4 \u2014" + blanks +
                          "check the dtype (expected little-endian float32, e.g." + blanks +
                          "arr.astype(\"<f4\").tobytes())");
  }
  std::vector<float> out;
  out.reserve(bytes.size() / 4);
  for (size_t i = 0; i < bytes.size(); i += 4) {
    const auto byte = [&](size_t k) {
      return static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + k]));
    };
    const uint32_t bits = byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
    out.push_back(std::bit_cast<float>(bits));
  }
  return out;
}

// Items of a sequence through the float protocol; nullopt (the indicator cleared) when
// anything fails on the way.
std::optional<std::vector<float>> sequence_to_floats(py::handle value) {
  if (!PySequence_Check(value.ptr())) return std::nullopt;
  PyObject* iterator = PyObject_GetIter(value.ptr());
  if (iterator == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  py::object owned_iterator = py::reinterpret_steal<py::object>(iterator);
  std::vector<float> out;
  const Py_ssize_t hint = PyObject_LengthHint(value.ptr(), 0);
  if (hint > 0) out.reserve(static_cast<size_t>(hint));
  if (hint < 0) PyErr_Clear();
  while (PyObject* item = PyIter_Next(iterator)) {
    const double number = PyFloat_AsDouble(item);
    Py_DECREF(item);
    if (number == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return std::nullopt;
    }
    out.push_back(narrow_to_float(number));
  }
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::vector<float> coerce_embedding(py::handle value) {
  if (PyUnicode_Check(value.ptr())) {
    throw py::type_error(
        "expected a sequence of floats or packed little-endian float32 bytes, got str");
  }
  if (PyBytes_Check(value.ptr())) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(value.ptr(), &data, &size) != 0) throw py::error_already_set();
    return unpack_float32(std::string_view(data, static_cast<size_t>(size)));
  }
  std::optional<std::vector<float>> floats = sequence_to_floats(value);
  if (!floats) raise_not_embedding(value);
  return std::move(*floats);
}

}  // namespace korvane::python
