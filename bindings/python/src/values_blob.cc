// The blob result class (values_blob.h).
#include "values_blob.h"

#include <string>

#include "convert/texts.h"
#include "convert/timestamps.h"
#include "registry.h"

namespace korvane::python {
namespace {

// Exposes one stored blob's facts to Python as a read-only object. create_blob_stat_object moves
// the core value into a PyBlobStat, and the getters that build_blob_stat defines convert a field
// afresh on each read. add_blob_value_classes has to register the class before a value is first
// cast, since pybind11 refuses to cast an unregistered type. The getter and the repr share
// location_name, which gives "hot" for whatever is not Cold.
const char* location_name(BlobLocation location) {
  return location == BlobLocation::Cold ? "cold" : "hot";
}

constexpr const char* kBlobStatDoc =
    "What the store knows about one blob, without its bytes.\n\n"
    "`location` says which file answered: \"hot\" for the main file, \"cold\" for the archive "
    "file beside it. `put_at` is when the bytes were last put, or when an archive session "
    "copied the blob back.";

void build_blob_stat(py::module_ scope) {
  py::class_<PyBlobStat> cls(scope, "BlobStat", kBlobStatDoc, py::is_final());
  cls.def_property_readonly(
      "sha256", [](const PyBlobStat& self) { return py_text(self.value.sha256); },
      "The address: 64 lower-case hex characters.");
  cls.def_property_readonly(
      "size", [](const PyBlobStat& self) { return self.value.size; }, "The length of the bytes.");
  // Rendering happens on read, so an instant that cannot be rendered raises here and not when the
  // object is made. The repr leaves put_at out and still works for such a value.
  cls.def_property_readonly(
      "put_at", [](const PyBlobStat& self) { return render_timestamp(self.value.put_at); },
      "When the blob was last put (an aware UTC datetime).");
  cls.def_property_readonly(
      "location", [](const PyBlobStat& self) { return location_name(self.value.location); },
      "\"hot\" or \"cold\": which file answered.");
  cls.def("__repr__", [](const PyBlobStat& self) {
    return "<korvane.BlobStat sha256=" + self.value.sha256 +
           " size=" + std::to_string(self.value.size) +
           " location=" + location_name(self.value.location) + ">";
  });
}

}  // namespace

py::object create_blob_stat_object(BlobStat value) {
  return py::cast(PyBlobStat{std::move(value)});
}

void add_blob_value_classes(py::module_& module) {
  add_class<PyBlobStat>(module, "BlobStat", build_blob_stat);
}

}  // namespace korvane::python
