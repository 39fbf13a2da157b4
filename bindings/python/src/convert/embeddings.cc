// Embeddings between Python and the core (embeddings.h).
#include "convert/embeddings.h"

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "convert/texts.h"

namespace korvane::python {
namespace {

constexpr std::string_view kExpected =
    "expected a sequence of floats or packed little-endian float32 bytes, got ";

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
  throw py::type_error(std::string(kExpected) + type_name_of(value));
}

std::vector<float> unpack_float32(std::string_view bytes) {
  if (bytes.size() % 4 != 0) {
    const std::string blanks(14, ' ');
    throw py::value_error("packed float32 buffer has " + std::to_string(bytes.size()) +
                          " bytes, which is not a multiple of 4 \u2014" + blanks +
                          "check the dtype (expected little-endian float32, e.g." + blanks +
                          "arr.astype(\"<f4\").tobytes())");
  }
  std::vector<float> out(bytes.size() / 4);
  for (size_t i = 0; i < out.size(); ++i) {
    uint32_t bits = 0;
    std::memcpy(&bits, bytes.data() + i * 4, 4);
    if constexpr (std::endian::native == std::endian::big) bits = std::byteswap(bits);
    out[i] = std::bit_cast<float>(bits);
  }
  return out;
}

// ---- buffers (invariants 3 and 4) ----

// A buffer held for the length of one conversion.
class HeldBuffer {
 public:
  HeldBuffer() = default;
  HeldBuffer(const HeldBuffer&) = delete;
  HeldBuffer& operator=(const HeldBuffer&) = delete;
  ~HeldBuffer() {
    if (held_) PyBuffer_Release(&view_);
  }
  // Shape, strides and format, read-only; false (the indicator cleared) when the object
  // cannot export that, for example a buffer that needs suboffsets.
  bool acquire(py::handle value) {
    if (!PyObject_CheckBuffer(value.ptr())) return false;
    if (PyObject_GetBuffer(value.ptr(), &view_, PyBUF_RECORDS_RO) != 0) {
      PyErr_Clear();
      return false;
    }
    held_ = true;
    return true;
  }
  const Py_buffer& view() const { return view_; }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

enum class FloatItem : uint8_t { kFloat32, kFloat64 };

struct FloatLayout {
  FloatItem item;
  bool swapped;  // stored in the byte order opposite to this machine's
};

// The layout of a buffer of float32 or float64 items in either byte order (struct
// module syntax: an optional byte-order mark, then 'f' or 'd'); none for anything else.
std::optional<FloatLayout> float_layout(const Py_buffer& view) {
  std::string_view format = view.format != nullptr ? view.format : "B";
  bool big = std::endian::native == std::endian::big;
  if (!format.empty()) {
    switch (format.front()) {
      case '<':
        big = false;
        format.remove_prefix(1);
        break;
      case '>':
      case '!':
        big = true;
        format.remove_prefix(1);
        break;
      case '@':
      case '=':
        format.remove_prefix(1);
        break;
      default:
        break;
    }
  }
  const bool swapped = big != (std::endian::native == std::endian::big);
  if (format == "f" && view.itemsize == 4) return FloatLayout{FloatItem::kFloat32, swapped};
  if (format == "d" && view.itemsize == 8) return FloatLayout{FloatItem::kFloat64, swapped};
  return std::nullopt;
}

[[noreturn]] void raise_not_one_dimensional(py::handle value, const Py_buffer& view) {
  std::string shape;
  for (int i = 0; i < view.ndim; ++i) {
    if (i > 0) shape += ", ";
    shape += std::to_string(view.shape[i]);
  }
  throw py::type_error(
      "expected a one-dimensional sequence of floats or packed little-endian "
      "float32 bytes, got a " +
      std::to_string(view.ndim) + "-dimensional " + type_name_of(value) + " of shape (" + shape +
      ")");
}

template <class Bits>
Bits load(const char* at, bool swapped) {
  Bits bits = 0;
  std::memcpy(&bits, at, sizeof bits);
  return swapped ? std::byteswap(bits) : bits;
}

// The items of a float buffer, read in place by its stride (invariant 3); none when
// `value` offers no buffer of float items. Raises for two or more dimensions.
std::optional<std::vector<float>> floats_from_buffer(py::handle value) {
  HeldBuffer buffer;
  if (!buffer.acquire(value)) return std::nullopt;
  const Py_buffer& view = buffer.view();
  if (view.ndim >= 2) raise_not_one_dimensional(value, view);
  const std::optional<FloatLayout> layout = float_layout(view);
  // A 0-dimensional buffer holds one number, not a vector: iterating it refuses it.
  if (view.ndim != 1 || !layout) return std::nullopt;
  const auto count = static_cast<size_t>(view.shape[0]);
  const Py_ssize_t stride = view.strides[0];
  const char* base = static_cast<const char*>(view.buf);
  std::vector<float> out(count);
  if (layout->item == FloatItem::kFloat32) {
    if (!layout->swapped && stride == 4) {
      if (count > 0) std::memcpy(out.data(), base, count * 4);
    } else {
      for (size_t i = 0; i < count; ++i) {
        out[i] = std::bit_cast<float>(
            load<uint32_t>(base + static_cast<Py_ssize_t>(i) * stride, layout->swapped));
      }
    }
  } else {
    for (size_t i = 0; i < count; ++i) {
      out[i] = narrow_to_float(std::bit_cast<double>(
          load<uint64_t>(base + static_cast<Py_ssize_t>(i) * stride, layout->swapped)));
    }
  }
  return out;
}

// ---- sequences ----

// One item through the float protocol; nullopt (the indicator cleared) when it fails.
std::optional<float> item_to_float(PyObject* item) {
  if (PyFloat_CheckExact(item)) return narrow_to_float(PyFloat_AS_DOUBLE(item));
  const double number = PyFloat_AsDouble(item);
  if (number == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return narrow_to_float(number);
}

// The items of an exact list or tuple, read from its item array. The size is read
// again at every step and each item is held while it converts: an item's __float__
// may change the list.
std::optional<std::vector<float>> floats_from_list_or_tuple(PyObject* sequence) {
  std::vector<float> out;
  out.reserve(static_cast<size_t>(PySequence_Fast_GET_SIZE(sequence)));
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(sequence); ++i) {
    py::object item = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(sequence, i));
    const std::optional<float> number = item_to_float(item.ptr());
    if (!number) return std::nullopt;
    out.push_back(*number);
  }
  return out;
}

// Items of any other sequence, in iteration order; nullopt (the indicator cleared)
// when anything fails on the way.
std::optional<std::vector<float>> floats_from_iteration(py::handle value) {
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
  while (PyObject* raw = PyIter_Next(iterator)) {
    py::object item = py::reinterpret_steal<py::object>(raw);
    const std::optional<float> number = item_to_float(item.ptr());
    if (!number) return std::nullopt;
    out.push_back(*number);
  }
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::vector<float> coerce_embedding(py::handle value) {
  PyObject* object = value.ptr();
  if (PyUnicode_Check(object)) raise_not_embedding(value);
  if (PyBytes_Check(object)) {
    return unpack_float32(
        std::string_view(PyBytes_AS_STRING(object), static_cast<size_t>(PyBytes_GET_SIZE(object))));
  }
  std::optional<std::vector<float>> floats;
  if (PyList_CheckExact(object) || PyTuple_CheckExact(object)) {
    floats = floats_from_list_or_tuple(object);
  } else {
    floats = floats_from_buffer(value);
    if (!floats) floats = floats_from_iteration(value);
  }
  if (!floats) raise_not_embedding(value);
  return std::move(*floats);
}

void require_finite_embedding(std::span<const float> values, std::string_view label) {
  for (size_t i = 0; i < values.size(); ++i) {
    if (std::isfinite(values[i])) continue;
    const std::string_view shown = std::isnan(values[i]) ? "nan" : values[i] > 0 ? "inf" : "-inf";
    throw py::value_error(std::string(label) + "[" + std::to_string(i) + "] is " +
                          std::string(shown) + "; an embedding must hold finite numbers");
  }
}

}  // namespace korvane::python
