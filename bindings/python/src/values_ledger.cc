// The ledger value classes (values_ledger.h).
#include "values_ledger.h"

#include <optional>

#include "convert/arguments.h"
#include "convert/branch_names.h"
#include "convert/texts.h"
#include "convert/timestamps.h"
#include "error_mapping.h"
#include "registry.h"
#include "store/validation.h"
#include "util/format.h"
#include "util/quote.h"
#include "util/timestamp.h"

namespace korvane::python {
namespace {

// ---- Interval ----

constexpr auto kInterval = signature("Interval", param("valid_from"), param("valid_to", "None"));
constexpr std::string_view kIntervalDoc =
    "A half-open valid-time interval `[valid_from, valid_to)`.\n\n"
    "Either end may be given as a canonical timestamp string, an aware datetime, or None for "
    "the open end. The getters return aware UTC datetimes, None for an open end.";

// Coerces each end on its own and never compares the two, so an interval whose start lies at or
// after its end is built as given; contains() then answers False for every instant, because no
// text is both at or after the start and before the end. The names passed to get() must match the
// parameters of kInterval.
PyInterval make_interval(const py::args& args, const py::kwargs& kwargs) {
  const auto a = bind<kInterval>(args, kwargs);
  PyInterval out;
  out.value.valid_from = coerce_timestamp(a.get("valid_from"));
  out.value.valid_to = coerce_timestamp(a.get("valid_to"));
  return out;
}

constexpr auto kIsOpen = method_signature("is_open");

constexpr auto kContains = method_signature("contains", param("ts"));

// Compares text, not datetimes. This works only because both ends and `ts` have gone through
// coerce_timestamp, so that all three are canonical and sort as text in time order; an instant
// that skipped the coercion could compare wrongly.
bool contains(const PyInterval& self, const py::args& args, const py::kwargs& kwargs) {
  const auto a = bind<kContains>(args, kwargs);
  const std::string instant = coerce_timestamp(a.get("ts"));
  // The end is excluded. For an interval from 2020 to 2021, the first instant of 2020 is inside
  // and the first instant of 2021 is not. By the same strict test contains(None) is False on an
  // interval without an end: the instant and valid_to are then the same open value.
  return self.value.valid_from <= instant && instant < self.value.valid_to;
}

constexpr auto kOverlaps = method_signature("overlaps", param("other"));

// Takes only another Interval; the class name given to instance() is the one a caller knows from
// Python. The test itself is the core's, so this method cannot drift from what the core counts as
// an overlap.
bool overlaps(const PyInterval& self, const py::args& args, const py::kwargs& kwargs) {
  const auto a = bind<kOverlaps>(args, kwargs);
  const PyInterval& other = a.instance<PyInterval>("other", "korvane.Interval");
  return Interval::overlaps(self.value, other.value);
}

void build_interval(py::module_ scope) {
  // The docstring needs to live only through this declaration, as pybind11 copies it into the new
  // type. The class is final, so no Python subclass can add state to a value or override its
  // comparison.
  py::class_<PyInterval> cls(scope, "Interval", kInterval.doc(kIntervalDoc).c_str(),
                             py::is_final());
  def_constructor(cls, kInterval, make_interval);
  cls.def_property_readonly(
      "valid_from", [](const PyInterval& self) { return render_timestamp(self.value.valid_from); });
  cls.def_property_readonly(
      "valid_to", [](const PyInterval& self) { return render_timestamp(self.value.valid_to); });
  // Looks at valid_to alone. Interval(None) therefore has no end and is open, yet it contains
  // nothing, since its start is the open value too.
  def_method(
      cls, kIsOpen, [](const PyInterval& self) { return self.value.valid_to == kOpen; },
      "Whether the interval has no end.");
  def_method(cls, kContains, &contains,
             "Whether `valid_from <= ts < valid_to`; None stands for the open end.");
  def_method(cls, kOverlaps, &overlaps,
             "Whether the two intervals share an instant; intervals that only touch do not.");
  cls.def("__repr__", [](const PyInterval& self) {
    // Prints the stored canonical text rather than the datetimes of the getters, so an open end
    // appears here as its stored text and not as None.
    return "Interval(valid_from=" + quote_text(self.value.valid_from) +
           ", valid_to=" + quote_text(self.value.valid_to) + ")";
  });
  // Equal canonical text means equal instants, so an interval built from strings equals one built
  // from aware datetimes for the same moments.
  def_equality<PyInterval>(cls, [](const PyInterval& a, const PyInterval& b) {
    return a.value.valid_from == b.value.valid_from && a.value.valid_to == b.value.valid_to;
  });
}

// ---- EdgeAssertion ----

constexpr auto kEdgeAssertion = signature(
    "EdgeAssertion", param("source"), param("target"), param("edge_type"),
    keyword_only("valid_from"), keyword_only("valid_to", "None"), keyword_only("weight", "1.0"),
    keyword_only("properties", "..."), keyword_only("branch", "None"));
constexpr std::string_view kEdgeAssertionDoc =
    "An edge assertion: the payload of assert / retire / re-assert.\n\n"
    "`properties` defaults to \"{}\" and `branch` to the trunk. The ids, the edge type and the "
    "instants are checked here; the weight, the properties and the interval (not empty, not "
    "before year 1) are checked when the assertion is written.";

// Works in three stages: the plain arguments are read, then the instants and the branch name are
// converted, then the whole assertion is normalized. When several arguments are wrong, the
// earliest in this order is the one reported; moving a line changes which error a caller sees.
PyEdgeAssertion make_edge_assertion(const py::args& args, const py::kwargs& kwargs) {
  const auto a = bind<kEdgeAssertion>(args, kwargs);
  // Braced initializers run from left to right, so source is read before target and target before
  // edge_type. The remaining fields keep the core's own defaults until they are set below.
  EdgeAssertion edge{
      .source_id = a.str("source"),
      .target_id = a.str("target"),
      .edge_type = a.str("edge_type"),
  };
  // The real defaults of weight and properties live here, as the signature shows only their text;
  // keep the two in step. Both ask given() first, while branch has None as its default and so is
  // read as an optional.
  const double weight = a.given("weight") ? a.real("weight") : 1.0;
  std::string properties = a.given("properties") ? a.str("properties") : std::string("{}");
  std::optional<std::string> branch = a.optional_str("branch");

  edge.valid_from = coerce_timestamp(a.get("valid_from"));
  edge.valid_to = coerce_timestamp(a.get("valid_to"));
  edge.weight = weight;
  edge.properties = std::move(properties);
  // Without a branch the field is left untouched, which stands for the trunk. A given name is
  // validated before on_branch stores it, and the moved assertion is assigned back whole.
  if (branch) edge = std::move(edge).on_branch(validate_branch_arg(std::move(*branch)));
  // unwrap turns a refusal by the core into the mapped Python exception, so no object is made from
  // refused ids or instants. Weight and properties pass through here without being judged;
  // check_edge_payload does that later.
  return PyEdgeAssertion{unwrap(normalize_edge_assertion(std::move(edge)))};
}

constexpr auto kEdgeOnBranch = method_signature("on_branch", param("branch"));

// The name is validated before the copy is made, so a refused name costs no copy. on_branch then
// consumes the copy and `self` stays as it was. The result needs no second normalization, as its
// other fields come from a value that was already checked.
PyEdgeAssertion edge_on_branch(const PyEdgeAssertion& self, const py::args& args,
                               const py::kwargs& kwargs) {
  const auto a = bind<kEdgeOnBranch>(args, kwargs);
  std::string name = validate_branch_arg(a.str("branch"));
  EdgeAssertion copy = self.value;
  return PyEdgeAssertion{std::move(copy).on_branch(std::move(name))};
}

constexpr auto kEdgeInterval = method_signature("interval");

// Every field of the assertion that Python can read takes part; a new field must be added here
// too, or unequal assertions would compare equal. The weight goes first because it is the cheapest
// to compare. It follows floating-point rules: a NaN weight is unequal even to itself. Properties
// are compared as stored text, not as parsed JSON, so a difference in spacing counts.
bool same_edge_assertion(const PyEdgeAssertion& x, const PyEdgeAssertion& y) {
  const EdgeAssertion& a = x.value;
  const EdgeAssertion& b = y.value;
  return a.weight == b.weight && a.source_id == b.source_id && a.target_id == b.target_id &&
         a.edge_type == b.edge_type && a.valid_from == b.valid_from && a.valid_to == b.valid_to &&
         a.properties == b.properties && a.branch == b.branch;
}

void build_edge_assertion(py::module_ scope) {
  py::class_<PyEdgeAssertion> cls(scope, "EdgeAssertion",
                                  kEdgeAssertion.doc(kEdgeAssertionDoc).c_str(), py::is_final());
  def_constructor(cls, kEdgeAssertion, make_edge_assertion);
  // None here means the trunk, matching the default of the constructor.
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
  def_method(cls, kEdgeOnBranch, &edge_on_branch,
             "This assertion on `branch`, as a new object; this one is unchanged.");
  def_method(
      cls, kEdgeInterval,
      [](const PyEdgeAssertion& self) {
        // Reuses the two stored texts directly, with no new coercion, as they are canonical
        // already. The result is a new Interval on each call.
        return PyInterval{Interval{self.value.valid_from, self.value.valid_to}};
      },
      "The assertion's valid-time interval.");
  // Leaves out the branch and the properties, so two assertions that differ only there print alike
  // although they are not equal.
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

constexpr auto kConceptUpsert =
    signature("ConceptUpsert", param("id"), param("title"), keyword_only("valid_from"),
              keyword_only("content", "..."), keyword_only("embedding_model", "None"),
              keyword_only("valid_to", "None"), keyword_only("retired", "False"),
              keyword_only("branch", "None"), keyword_only("extra", "None"));
constexpr std::string_view kConceptUpsertDoc =
    "A concept assertion: the payload of an upsert.\n\n"
    "`content` defaults to the empty string and `branch` to the trunk. `extra`, when given, "
    "must be a JSON object's text (at most 64 KiB); when it is None the upsert leaves the "
    "stored value as it is, and \"{}\" clears it. The live concept row keeps the text "
    "verbatim, and reads of live rows return it so (traverse and load_subgraph at the "
    "present or with AttributeMode.CURRENT); reads that fold the log return it canonical, "
    "compact with its keys sorted (reconstruct, reconstruct_on, and traverse or "
    "load_subgraph at a recorded instant with AttributeMode.AT_TIME).";

// Follows the same stages as make_edge_assertion: plain arguments, then instants, then branch,
// then normalization, with the first failure deciding the error.
PyConceptUpsert make_concept_upsert(const py::args& args, const py::kwargs& kwargs) {
  const auto a = bind<kConceptUpsert>(args, kwargs);
  ConceptUpsert upsert{
      .id = a.str("id"),
      .title = a.str("title"),
  };
  // Omitted content becomes an empty string and not an absent value, so the upsert always carries
  // some content. The embedding model, by contrast, can stay absent.
  std::string content = a.given("content") ? a.str("content") : std::string();
  std::optional<std::string> embedding_model = a.optional_str("embedding_model");
  const bool retired = a.given("retired") ? a.boolean("retired") : false;
  std::optional<std::string> branch = a.optional_str("branch");
  // Kept optional all the way down, because absent and \"{}\" ask for different writes: the first
  // leaves the stored value alone, the second clears it. Giving it a text default here would make
  // every plain upsert wipe the stored extra.
  std::optional<std::string> extra = a.optional_str("extra");

  upsert.valid_from = coerce_timestamp(a.get("valid_from"));
  upsert.valid_to = coerce_timestamp(a.get("valid_to"));
  upsert.embedding_model = std::move(embedding_model);
  upsert.content = std::move(content);
  upsert.retired = retired;
  if (branch) upsert = std::move(upsert).on_branch(validate_branch_arg(std::move(*branch)));
  upsert.extra = std::move(extra);
  // Last step, on the complete value: a refusal is raised before the Python object is made.
  return PyConceptUpsert{unwrap(normalize_concept_upsert(std::move(upsert)))};
}

constexpr auto kConceptOnBranch = method_signature("on_branch", param("branch"));

// Branches a copy in the way edge_on_branch does, and carries every other field over, a missing
// extra included.
PyConceptUpsert concept_on_branch(const PyConceptUpsert& self, const py::args& args,
                                  const py::kwargs& kwargs) {
  const auto a = bind<kConceptOnBranch>(args, kwargs);
  std::string name = validate_branch_arg(a.str("branch"));
  ConceptUpsert copy = self.value;
  return PyConceptUpsert{std::move(copy).on_branch(std::move(name))};
}

// Compares the flag first and the texts after it. An absent optional equals only another absent
// one, so an upsert with no extra differs from one with \"{}\", just as their writes differ. Extra
// is compared as text, and key order therefore matters.
bool same_concept_upsert(const PyConceptUpsert& x, const PyConceptUpsert& y) {
  const ConceptUpsert& a = x.value;
  const ConceptUpsert& b = y.value;
  return a.retired == b.retired && a.id == b.id && a.title == b.title && a.content == b.content &&
         a.embedding_model == b.embedding_model && a.valid_from == b.valid_from &&
         a.valid_to == b.valid_to && a.branch == b.branch && a.extra == b.extra;
}

void build_concept_upsert(py::module_ scope) {
  py::class_<PyConceptUpsert> cls(scope, "ConceptUpsert",
                                  kConceptUpsert.doc(kConceptUpsertDoc).c_str(), py::is_final());
  def_constructor(cls, kConceptUpsert, make_concept_upsert);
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
  def_method(cls, kConceptOnBranch, &concept_on_branch,
             "This upsert on `branch`, as a new object; this one is unchanged.");
  // Shows neither content, embedding model, branch nor extra; equality, which does look at them,
  // can tell apart two upserts that print the same.
  cls.def("__repr__", [](const PyConceptUpsert& self) {
    const ConceptUpsert& c = self.value;
    return "ConceptUpsert(id=" + quote_text(c.id) + ", title=" + quote_text(c.title) +
           ", valid_from=" + quote_text(c.valid_from) + ", valid_to=" + quote_text(c.valid_to) +
           ", retired=" + (c.retired ? "True" : "False") + ")";
  });
  def_equality<PyConceptUpsert>(cls, same_concept_upsert);
}

// ---- Annotation ----

constexpr auto kAnnotation =
    signature("Annotation", param("concept_id"), param("label"), param("value"));
constexpr std::string_view kAnnotationDoc =
    "One derived analytics result for one concept (§5.4, D-041).\n\n"
    "`label` is namespaced by convention (louvain.community, kcore.shell); `value` is a "
    "JSON-encoded payload the ledger does not interpret.";

// The three texts are read in the order of the fields, so the first bad argument is the one
// refused. Nothing parses `value`: text that is not JSON is accepted and kept as it is.
PyAnnotation make_annotation(const py::args& args, const py::kwargs& kwargs) {
  const auto a = bind<kAnnotation>(args, kwargs);
  return PyAnnotation{Annotation{a.str("concept_id"), a.str("label"), a.str("value")}};
}

void build_annotation(py::module_ scope) {
  py::class_<PyAnnotation> cls(scope, "Annotation", kAnnotation.doc(kAnnotationDoc).c_str(),
                               py::is_final());
  def_constructor(cls, kAnnotation, make_annotation);
  cls.def_property_readonly(
      "concept_id", [](const PyAnnotation& self) { return py_text(self.value.concept_id); });
  cls.def_property_readonly("label",
                            [](const PyAnnotation& self) { return py_text(self.value.label); });
  cls.def_property_readonly("value",
                            [](const PyAnnotation& self) { return py_text(self.value.value); });
  cls.def("__repr__", [](const PyAnnotation& self) {
    const Annotation& a = self.value;
    return "Annotation(concept_id=" + quote_text(a.concept_id) + ", label=" + quote_text(a.label) +
           ", value=" + quote_text(a.value) + ")";
  });
  // Uses the core's own comparison of annotations, so it needs no list of fields here.
  def_equality<PyAnnotation>(
      cls, [](const PyAnnotation& a, const PyAnnotation& b) { return a.value == b.value; });
}

}  // namespace

void check_edge_payload(const Argument& argument, std::optional<size_t> index,
                        const EdgeAssertion& edge) {
  // A Status converts to true on success, so this is the way out for a valid edge.
  Status payload = validate_edge_payload(edge);
  if (payload) return;
  // The label is built only for the refusal, so a batch pays nothing per edge for it.
  const std::string name = index ? std::string(argument.name) + "[" + std::to_string(*index) + "]"
                                 : std::string(argument.name);
  // An Engine error is opened up to take its inner message, which keeps the engine's framing out
  // of the text; any other kind of error supplies its own message.
  const auto* malformed = payload.error().as<errors::Engine>();
  // Keeps the function of the original argument but swaps in the name built above, so that for
  // index 3 of `edges` the label names \"edges[3]\". `name` is a local and must outlive the
  // label's construction, which it does, as the message is complete before the throw unwinds.
  throw py::value_error(argument_label(Argument{argument.function, name, {}}) + ": " +
                        (malformed ? malformed->error.message : payload.error().message()));
}

// Interval may come after EdgeAssertion although interval() returns one: pybind11 looks the class
// up when a result is converted, not when the method is defined.
void add_ledger_value_classes(py::module_& module) {
  add_class<PyConceptUpsert>(module, "ConceptUpsert", build_concept_upsert);
  add_class<PyEdgeAssertion>(module, "EdgeAssertion", build_edge_assertion);
  add_class<PyAnnotation>(module, "Annotation", build_annotation);
  add_class<PyInterval>(module, "Interval", build_interval);
}

}  // namespace korvane::python
