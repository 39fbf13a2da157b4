// The ledger value classes (rows.h).
#include "rows.h"

#include <array>
#include <optional>

#include "convert.h"
#include "database.h"
#include "errors.h"
#include "registry.h"
#include "util/format.h"
#include "util/quote.h"
#include "util/timestamp.h"
#include "validation.h"

namespace korvane::python {
namespace {

// Returned, not raised: Python then tries the other operand's comparison and finally falls back to
// identity. The singleton is borrowed, so the wrapper adds its own reference.
py::object not_implemented() {
  return py::reinterpret_borrow<py::object>(Py_NotImplemented);
}

// ---- Interval ----

constexpr const char* kIntervalDoc =
    "Interval(valid_from, valid_to=None)\n--\n\n"
    "A half-open valid-time interval `[valid_from, valid_to)`.\n\n"
    "Either end may be given as a canonical timestamp string, an aware datetime, or None for "
    "the open end. The getters return aware UTC datetimes, None for an open end.";

// The flag in kParams marks a required parameter, and the count passed to match_args is how many
// may be given by position. valid_from must be given, but it may be None. The two ends are not
// compared here, so an interval whose end precedes its start can be built; contains then answers
// False for every instant.
PyInterval make_interval(const py::args& args, const py::kwargs& kwargs) {
  static constexpr std::array<Param, 2> kParams = {{{"valid_from", true}, {"valid_to"}}};
  const auto [valid_from, valid_to] = match_args("Interval", kParams, 2, args, kwargs);
  PyInterval out;
  // Both ends are stored as the text coerce_timestamp returns, whether a string or a datetime came
  // in. The comparisons in contains and in the equality below work on that text.
  out.value.valid_from = coerce_timestamp(valid_from);
  out.value.valid_to = coerce_timestamp(valid_to);
  return out;
}

void build_interval(py::module_ scope) {
  py::class_<PyInterval> cls(scope, "Interval", kIntervalDoc, py::is_final());
  def_constructor(cls, kIntervalDoc, make_interval);
  // Rendered anew on each access from the stored text; the value keeps no datetime object.
  cls.def_property_readonly(
      "valid_from", [](const PyInterval& self) { return render_timestamp(self.value.valid_from); });
  cls.def_property_readonly(
      "valid_to", [](const PyInterval& self) { return render_timestamp(self.value.valid_to); });
  // An open end is stored as the kOpen text, not as an empty value, so this is a plain string
  // comparison. The same text is exported to Python as OPEN.
  cls.def(
      "is_open", [](const PyInterval& self) { return self.value.valid_to == kOpen; },
      "is_open($self)\n--\n\nWhether the interval has no end.");
  cls.def(
      "contains",
      [](const PyInterval& self, const py::args& args, const py::kwargs& kwargs) {
        static constexpr std::array<Param, 1> kParams = {{{"ts", true}}};
        const auto [ts] = match_args("contains", kParams, 1, args, kwargs);
        // The argument must pass through the same coercion as the stored ends, because the test
        // below is a string comparison and matches the order in time only between canonical texts.
        const std::string instant = coerce_timestamp(ts);
        // The start is included and the end is not: a ts equal to valid_from is contained, one
        // equal to valid_to is not. By the same rule, None against an open interval compares the
        // open end with itself and gives False.
        return self.value.valid_from <= instant && instant < self.value.valid_to;
      },
      "contains($self, ts)\n--\n\nWhether `valid_from <= ts < valid_to`; None stands for the "
      "open end.");
  cls.def(
      "overlaps",
      [](const PyInterval& self, const py::args& args, const py::kwargs& kwargs) {
        static constexpr std::array<Param, 1> kParams = {{{"other", true}}};
        const auto [other] = match_args("overlaps", kParams, 1, args, kwargs);
        // Refers to the value inside the caller's object without copying it; args or kwargs keep
        // that object alive for the length of the call.
        const PyInterval& that =
            arg_instance<PyInterval>("overlaps", "other", "korvane.Interval", other);
        return Interval::overlaps(self.value, that.value);
      },
      "overlaps($self, other)\n--\n\nWhether the two intervals share an instant; intervals "
      "that only touch do not.");
  // Shows the stored text, unlike the getters, so an open end appears as the quoted kOpen text and
  // not as None.
  cls.def("__repr__", [](const PyInterval& self) {
    return "Interval(valid_from=" + quote_text(self.value.valid_from) +
           ", valid_to=" + quote_text(self.value.valid_to) + ")";
  });
  // Compares stored text, so an interval built from strings equals one built from datetimes
  // whenever both coerce to the same canonical form.
  def_equality<PyInterval>(cls, [](const PyInterval& a, const PyInterval& b) {
    return a.value.valid_from == b.value.valid_from && a.value.valid_to == b.value.valid_to;
  });
}

// ---- EdgeAssertion ----

constexpr const char* kEdgeAssertionDoc =
    "EdgeAssertion(source, target, edge_type, *, valid_from, valid_to=None, weight=1.0, "
    "properties=..., branch=None)\n--\n\n"
    "An edge assertion: the payload of assert / retire / re-assert.\n\n"
    "`properties` defaults to \"{}\" and `branch` to the trunk. The ids, the edge type and the "
    "instants are checked here; the weight, the properties and the interval (not empty, not "
    "before year 1) are checked when the assertion is written.";

// Errors surface in a fixed order: first the types of source, target, edge_type, weight,
// properties and branch, then the two instants, then the branch name, and last whatever
// normalize_edge_assertion refuses. A weight of the wrong type is therefore reported before a
// malformed valid_from, although valid_from is declared earlier.
PyEdgeAssertion make_edge_assertion(const py::args& args, const py::kwargs& kwargs) {
  static constexpr std::string_view kName = "EdgeAssertion";
  static constexpr std::array<Param, 8> kParams = {{{"source", true},
                                                    {"target", true},
                                                    {"edge_type", true},
                                                    {"valid_from", true},
                                                    {"valid_to"},
                                                    {"weight"},
                                                    {"properties"},
                                                    {"branch"}}};
  // Only the first three may be passed by position, matching the star in the docstring. The
  // indexes into a below follow the order of kParams, so inserting a parameter shifts every later
  // one.
  const auto a = match_args(kName, kParams, 3, args, kwargs);
  // A braced initialiser is evaluated left to right, so with several bad texts the source is
  // reported first.
  EdgeAssertion edge{
      .source_id = arg_str(kName, "source", a[0]),
      .target_id = arg_str(kName, "target", a[1]),
      .edge_type = arg_str(kName, "edge_type", a[2]),
  };
  // A null handle selects the default. An explicit None is not null: for weight and properties it
  // goes to the converter instead of giving 1.0 or "{}".
  const double weight = a[5] ? arg_float(kName, "weight", a[5]) : 1.0;
  std::string properties = a[6] ? arg_str(kName, "properties", a[6]) : std::string("{}");
  // Unlike the two above, branch treats None as a regular value: it leaves the optional empty and
  // the assertion on the trunk.
  std::optional<std::string> branch = arg_optional_str(kName, "branch", a[7]);

  // Nothing is written into these fields until all plain conversions have succeeded, which keeps
  // the instants' errors behind the type errors.
  edge.valid_from = coerce_timestamp(a[3]);
  edge.valid_to = coerce_timestamp(a[4]);
  edge.weight = weight;
  edge.properties = std::move(properties);
  // on_branch is called on an rvalue and its result assigned back. The cast itself moves nothing,
  // so the branch name is validated before the edge is consumed.
  if (branch) edge = std::move(edge).on_branch(validate_branch_arg(std::move(*branch)));
  // Runs last so that it sees every field in its final state. What the Python object keeps is the
  // value returned here, not the arguments as they were passed.
  return PyEdgeAssertion{unwrap(normalize_edge_assertion(std::move(edge)))};
}

bool same_edge_assertion(const PyEdgeAssertion& x, const PyEdgeAssertion& y) {
  const EdgeAssertion& a = x.value;
  const EdgeAssertion& b = y.value;
  return a.weight == b.weight && a.source_id == b.source_id && a.target_id == b.target_id &&
         a.edge_type == b.edge_type && a.valid_from == b.valid_from && a.valid_to == b.valid_to &&
         a.properties == b.properties && a.branch == b.branch;
}

void build_edge_assertion(py::module_ scope) {
  py::class_<PyEdgeAssertion> cls(scope, "EdgeAssertion", kEdgeAssertionDoc, py::is_final());
  def_constructor(cls, kEdgeAssertionDoc, make_edge_assertion);
  // Gives None when no branch is set, which is how the trunk reads from Python.
  cls.def_property_readonly(
      "branch", [](const PyEdgeAssertion& self) { return py_optional_text(self.value.branch); });
  cls.def_property_readonly(
      "source", [](const PyEdgeAssertion& self) { return py_text(self.value.source_id); });
  cls.def_property_readonly(
      "target", [](const PyEdgeAssertion& self) { return py_text(self.value.target_id); });
  cls.def_property_readonly(
      "edge_type", [](const PyEdgeAssertion& self) { return py_text(self.value.edge_type); });
  cls.def_property_readonly("weight",
                            [](const PyEdgeAssertion& self) { return self.value.weight; });
  cls.def_property_readonly(
      "properties", [](const PyEdgeAssertion& self) { return py_text(self.value.properties); });
  cls.def_property_readonly("valid_from", [](const PyEdgeAssertion& self) {
    return render_timestamp(self.value.valid_from);
  });
  cls.def_property_readonly("valid_to", [](const PyEdgeAssertion& self) {
    return render_timestamp(self.value.valid_to);
  });
  cls.def(
      "on_branch",
      [](const PyEdgeAssertion& self, const py::args& args, const py::kwargs& kwargs) {
        static constexpr std::array<Param, 1> kParams = {{{"branch", true}}};
        const auto [branch] = match_args("on_branch", kParams, 1, args, kwargs);
        // Uses the same type check and name check as the constructor, so a copy cannot carry a
        // branch name the constructor would refuse.
        std::string name = validate_branch_arg(arg_str("on_branch", "branch", branch));
        // on_branch consumes the object it is called on, while self is shared with Python and must
        // not change; hence the full copy. The other fields were normalised at construction and
        // are carried over without a second pass.
        EdgeAssertion copy = self.value;
        return PyEdgeAssertion{std::move(copy).on_branch(std::move(name))};
      },
      "on_branch($self, branch)\n--\n\nThis assertion on `branch`, as a new object; this one "
      "is unchanged.");
  cls.def(
      "interval",
      [](const PyEdgeAssertion& self) {
        // The stored ends are already canonical, so the interval is built directly from them with
        // no new coercion. It is an independent object that does not keep the assertion alive.
        return PyInterval{Interval{self.value.valid_from, self.value.valid_to}};
      },
      "interval($self)\n--\n\nThe assertion's valid-time interval.");
  // Leaves out properties and branch, so two assertions that compare unequal can print the same.
  cls.def("__repr__", [](const PyEdgeAssertion& self) {
    const EdgeAssertion& e = self.value;
    return "EdgeAssertion(" + quote_text(e.source_id) + " -> " + quote_text(e.target_id) + ", " +
           quote_text(e.edge_type) + ", valid_from=" + quote_text(e.valid_from) +
           ", valid_to=" + quote_text(e.valid_to) + ", weight=" + format_float_shortest(e.weight) +
           ")";
  });
  def_equality<PyEdgeAssertion>(cls, same_edge_assertion);
}

// ---- ConceptUpsert ----

constexpr const char* kConceptUpsertDoc =
    "ConceptUpsert(id, title, *, valid_from, content=..., embedding_model=None, valid_to=None, "
    "retired=False, branch=None, extra=None)\n--\n\n"
    "A concept assertion: the payload of an upsert.\n\n"
    "`content` defaults to the empty string and `branch` to the trunk. `extra`, when given, "
    "must be a JSON object's text (at most 64 KiB) and is kept verbatim; when it is None the "
    "upsert leaves the stored value as it is, and \"{}\" clears it.";

// Follows the same scheme as make_edge_assertion: plain conversions first, then the instants, the
// branch name and the normalisation. A retired of the wrong type is thus reported before a
// malformed valid_from.
PyConceptUpsert make_concept_upsert(const py::args& args, const py::kwargs& kwargs) {
  static constexpr std::string_view kName = "ConceptUpsert";
  static constexpr std::array<Param, 9> kParams = {{{"id", true},
                                                    {"title", true},
                                                    {"valid_from", true},
                                                    {"content"},
                                                    {"embedding_model"},
                                                    {"valid_to"},
                                                    {"retired"},
                                                    {"branch"},
                                                    {"extra"}}};
  // Only id and title may be positional. valid_from is required as well, but by keyword.
  const auto a = match_args(kName, kParams, 2, args, kwargs);
  ConceptUpsert upsert{
      .id = arg_str(kName, "id", a[0]),
      .title = arg_str(kName, "title", a[1]),
  };
  // Omitting content gives the empty string, while an explicit None is handed to arg_str like any
  // other value.
  std::string content = a[3] ? arg_str(kName, "content", a[3]) : std::string();
  std::optional<std::string> embedding_model = arg_optional_str(kName, "embedding_model", a[4]);
  const bool retired = a[6] ? arg_bool(kName, "retired", a[6]) : false;
  std::optional<std::string> branch = arg_optional_str(kName, "branch", a[7]);
  // Stays an optional all the way through, because an absent extra and the text "{}" ask for
  // different things when the upsert is written.
  std::optional<std::string> extra = arg_optional_str(kName, "extra", a[8]);

  upsert.valid_from = coerce_timestamp(a[2]);
  // Left out or None, this becomes the open end, just as for an interval.
  upsert.valid_to = coerce_timestamp(a[5]);
  upsert.embedding_model = std::move(embedding_model);
  upsert.content = std::move(content);
  upsert.retired = retired;
  if (branch) upsert = std::move(upsert).on_branch(validate_branch_arg(std::move(*branch)));
  upsert.extra = std::move(extra);
  // The one place in this function where extra could be examined: until here it has only been
  // converted to text and moved along.
  return PyConceptUpsert{unwrap(normalize_concept_upsert(std::move(upsert)))};
}

// Optionals compare equal when both are empty or both hold the same text. An upsert with extra
// None therefore differs from one with "{}", and an absent embedding_model differs from an empty
// one.
bool same_concept_upsert(const PyConceptUpsert& x, const PyConceptUpsert& y) {
  const ConceptUpsert& a = x.value;
  const ConceptUpsert& b = y.value;
  return a.retired == b.retired && a.id == b.id && a.title == b.title && a.content == b.content &&
         a.embedding_model == b.embedding_model && a.valid_from == b.valid_from &&
         a.valid_to == b.valid_to && a.branch == b.branch && a.extra == b.extra;
}

void build_concept_upsert(py::module_ scope) {
  py::class_<PyConceptUpsert> cls(scope, "ConceptUpsert", kConceptUpsertDoc, py::is_final());
  def_constructor(cls, kConceptUpsertDoc, make_concept_upsert);
  cls.def_property_readonly(
      "branch", [](const PyConceptUpsert& self) { return py_optional_text(self.value.branch); });
  cls.def_property_readonly("id",
                            [](const PyConceptUpsert& self) { return py_text(self.value.id); });
  cls.def_property_readonly("title",
                            [](const PyConceptUpsert& self) { return py_text(self.value.title); });
  cls.def_property_readonly(
      "content", [](const PyConceptUpsert& self) { return py_text(self.value.content); });
  cls.def_property_readonly("embedding_model", [](const PyConceptUpsert& self) {
    return py_optional_text(self.value.embedding_model);
  });
  // Keeps the distinction the write depends on: None means the stored value is left alone, while
  // the text "{}" clears it.
  cls.def_property_readonly(
      "extra", [](const PyConceptUpsert& self) { return py_optional_text(self.value.extra); });
  cls.def_property_readonly("retired",
                            [](const PyConceptUpsert& self) { return self.value.retired; });
  cls.def_property_readonly("valid_from", [](const PyConceptUpsert& self) {
    return render_timestamp(self.value.valid_from);
  });
  cls.def_property_readonly("valid_to", [](const PyConceptUpsert& self) {
    return render_timestamp(self.value.valid_to);
  });
  cls.def(
      "on_branch",
      [](const PyConceptUpsert& self, const py::args& args, const py::kwargs& kwargs) {
        static constexpr std::array<Param, 1> kParams = {{{"branch", true}}};
        const auto [branch] = match_args("on_branch", kParams, 1, args, kwargs);
        std::string name = validate_branch_arg(arg_str("on_branch", "branch", branch));
        // Copied for the same reason as in EdgeAssertion: the rvalue call uses up its object, and
        // the original must stay as it was.
        ConceptUpsert copy = self.value;
        return PyConceptUpsert{std::move(copy).on_branch(std::move(name))};
      },
      "on_branch($self, branch)\n--\n\nThis upsert on `branch`, as a new object; this one is "
      "unchanged.");
  // Content, embedding_model, branch and extra are not shown, so equal output does not imply equal
  // upserts.
  cls.def("__repr__", [](const PyConceptUpsert& self) {
    const ConceptUpsert& c = self.value;
    return "ConceptUpsert(id=" + quote_text(c.id) + ", title=" + quote_text(c.title) +
           ", valid_from=" + quote_text(c.valid_from) + ", valid_to=" + quote_text(c.valid_to) +
           ", retired=" + (c.retired ? "True" : "False") + ")";
  });
  def_equality<PyConceptUpsert>(cls, same_concept_upsert);
}

// ---- Annotation ----

constexpr const char* kAnnotationDoc =
    "Annotation(concept_id, label, value)\n--\n\n"
    "One derived analytics result for one concept (§5.4, D-041).\n\n"
    "`label` is namespaced by convention (louvain.community, kcore.shell); `value` is a "
    "JSON-encoded payload the ledger does not interpret.";

// All three parameters are required and may be positional. They are only converted to text: a
// value that is not valid JSON is accepted here as it stands. The braced initialiser makes
// concept_id the first to be reported when several are wrong.
PyAnnotation make_annotation(const py::args& args, const py::kwargs& kwargs) {
  static constexpr std::string_view kName = "Annotation";
  static constexpr std::array<Param, 3> kParams = {
      {{"concept_id", true}, {"label", true}, {"value", true}}};
  const auto [concept_id, label, value] = match_args(kName, kParams, 3, args, kwargs);
  return PyAnnotation{arg_str(kName, "concept_id", concept_id), arg_str(kName, "label", label),
                      arg_str(kName, "value", value)};
}

void build_annotation(py::module_ scope) {
  py::class_<PyAnnotation> cls(scope, "Annotation", kAnnotationDoc, py::is_final());
  def_constructor(cls, kAnnotationDoc, make_annotation);
  cls.def_property_readonly("concept_id",
                            [](const PyAnnotation& self) { return py_text(self.concept_id); });
  cls.def_property_readonly("label", [](const PyAnnotation& self) { return py_text(self.label); });
  // Hands back the text as given; decoding the JSON is left to the caller.
  cls.def_property_readonly("value", [](const PyAnnotation& self) { return py_text(self.value); });
  cls.def("__repr__", [](const PyAnnotation& self) {
    return "Annotation(concept_id=" + quote_text(self.concept_id) +
           ", label=" + quote_text(self.label) + ", value=" + quote_text(self.value) + ")";
  });
  // Textual comparison: {"a":1} and {"a": 1} are different values here.
  def_equality<PyAnnotation>(cls, [](const PyAnnotation& a, const PyAnnotation& b) {
    return a.concept_id == b.concept_id && a.label == b.label && a.value == b.value;
  });
}

// ---- AttributeMode ----

constexpr const char* kAttributeModeDoc =
    "Which text a temporal traversal should return (T3.2, D-085).\n\n"
    "CURRENT (0) is the live text of each concept, AT_TIME (1) the text believed at the "
    "traversal's instant, OMIT (2) no text. A traversal that names an instant and leaves the "
    "mode unset is refused: unset is not CURRENT.";

// Indexed by the number of the mode, so the order must match CURRENT 0, AT_TIME 1 and OMIT 2. A
// further mode needs an entry here and a larger members array in attribute_mode_object.
constexpr std::array<const char*, 3> kAttributeModeNames = {"CURRENT", "AT_TIME", "OMIT"};

// Defines no constructor, so seal_class leaves the class without a usable __new__ and Python can
// reach only the members behind the static properties. Because __eq__ is defined without a hash,
// pybind11 makes the members unhashable, so they cannot serve as dictionary keys.
void build_attribute_mode(py::module_ scope) {
  using Mode = PyAttributeMode::Mode;
  py::class_<PyAttributeMode> cls(scope, "AttributeMode", kAttributeModeDoc, py::is_final());
  // The unused parameter is the class itself, which pybind11 passes to a static getter. Each
  // access returns the same object, so members may also be compared with is.
  cls.def_property_readonly_static(
      "CURRENT", [](py::handle) { return attribute_mode_object(Mode::kCurrent); });
  cls.def_property_readonly_static("AT_TIME",
                                   [](py::handle) { return attribute_mode_object(Mode::kAtTime); });
  cls.def_property_readonly_static("OMIT",
                                   [](py::handle) { return attribute_mode_object(Mode::kOmit); });
  cls.def("__int__", [](const PyAttributeMode& self) { return static_cast<int>(self.mode); });
  cls.def("__repr__", [](const PyAttributeMode& self) {
    return std::string("AttributeMode.") + kAttributeModeNames[static_cast<size_t>(self.mode)];
  });
  // Equal to the same member and to an int of the member's number.
  const auto equals = [](const PyAttributeMode& self, py::handle other) -> std::optional<bool> {
    if (PyObject_TypeCheck(other.ptr(),
                           reinterpret_cast<PyTypeObject*>(class_of<PyAttributeMode>().ptr()))) {
      return other.cast<const PyAttributeMode&>().mode == self.mode;
    }
    // A bool is an int in Python, so AT_TIME == True holds. A float is not, so AT_TIME == 1.0 does
    // not match here and ends up False.
    if (PyLong_Check(other.ptr())) {
      int overflow = 0;
      // For an integer outside the long long range, such as 2**70, this sets overflow and raises
      // nothing; the answer is then simply unequal.
      const long long number = PyLong_AsLongLongAndOverflow(other.ptr(), &overflow);
      return overflow == 0 && number == static_cast<long long>(self.mode);
    }
    // Neither a member nor an int: the empty result becomes NotImplemented in both operators
    // below.
    return std::nullopt;
  };
  cls.def("__eq__", [equals](const PyAttributeMode& self, py::handle other) -> py::object {
    const std::optional<bool> equal = equals(self, other);
    return equal ? py::bool_(*equal) : not_implemented();
  });
  cls.def("__ne__", [equals](const PyAttributeMode& self, py::handle other) -> py::object {
    // Only a definite answer is negated. NotImplemented must be passed on as it is, or a
    // comparison with a foreign type would lose its fallback.
    const std::optional<bool> equal = equals(self, other);
    return equal ? py::bool_(!*equal) : not_implemented();
  });
}

}  // namespace

const char* const kEstimateBulkHoldDoc =
    "estimate_bulk_hold(edges)\n--\n\n"
    "How long `write_bulk_atomic` will hold the write actor for this batch.\n\n"
    "`edges` is a sequence of EdgeAssertion; only their number counts. Above "
    "BULK_ATOMIC_WARN_HOLD, write_bulk_atomic logs a warning before it queues the batch: "
    "every other writer waits that long. Touches no database.";

py::object estimate_bulk_hold_function(const py::args& args, const py::kwargs& kwargs) {
  static constexpr std::array<Param, 1> kParams = {{{"edges", true}}};
  const auto [edges] = match_args("estimate_bulk_hold", kParams, 1, args, kwargs);
  uint64_t count = 0;
  // The callback ignores the edge and just counts, but each element must still be an
  // EdgeAssertion. Three edges give a count of 3 whatever their weights or properties, and an
  // empty sequence asks for the estimate of 0.
  for_each_instance<PyEdgeAssertion>("estimate_bulk_hold", "edges", "korvane.EdgeAssertion", edges,
                                     [&count](const PyEdgeAssertion&) { ++count; });
  return duration_to_timedelta(bulk_hold_estimate(count));
}

py::object attribute_mode_object(PyAttributeMode::Mode mode) {
  // Process-wide, made on first access and never released (rows.h (3)).
  static std::array<PyObject*, 3> members{};
  // A reference to the slot, so the assignment below fills the array. The mode's number is used as
  // the index unchecked and must be below 3.
  PyObject*& member = members[static_cast<size_t>(mode)];
  // release gives the new reference to the array, which keeps the member alive. If the cast
  // throws, for instance because the class is not registered yet, the slot stays null and the next
  // access tries again. The interpreter lock guards this test and assignment.
  if (member == nullptr) member = py::cast(PyAttributeMode{mode}).release().ptr();
  // The caller gets a reference of its own, and dropping it leaves the array's intact.
  return py::reinterpret_borrow<py::object>(member);
}

// The order of these calls is the order of the names in the module's __all__. For a second module
// object in the same process the builders are skipped and the existing classes are added again.
void add_row_classes(py::module_& module) {
  add_class<PyAttributeMode>(module, "AttributeMode", build_attribute_mode);
  add_class<PyConceptUpsert>(module, "ConceptUpsert", build_concept_upsert);
  add_class<PyEdgeAssertion>(module, "EdgeAssertion", build_edge_assertion);
  add_class<PyAnnotation>(module, "Annotation", build_annotation);
  // Interval may come after EdgeAssertion, whose interval method returns one, because pybind11
  // looks the type up when the method is called, not when it is defined.
  add_class<PyInterval>(module, "Interval", build_interval);
  // A plain string, not a class: the very text that is_open compares valid_to with, and so the
  // spelling of the open end for callers who work with canonical strings.
  add_name(module, "OPEN", py_text(kOpen));
  add_function(module, "_coerce_embedding", coerce_embedding_function, kCoerceEmbeddingDoc);
}

}  // namespace korvane::python
