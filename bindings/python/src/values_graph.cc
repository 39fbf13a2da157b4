// The graph value classes (values_graph.h).
#include "values_graph.h"

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "convert/arguments.h"
#include "convert/texts.h"
#include "convert/timestamps.h"
#include "registry.h"
#include "subgraph_algorithms.h"
#include "util/format.h"
#include "util/quote.h"

namespace korvane::python {
namespace {

// Builds the Python classes for a loaded graph and for what a traversal returns. A Subgraph object
// shares one immutable core graph; its accessors look an id up there and wrap what they find in
// new NodeData or EdgeRef objects, so two calls return distinct but comparable objects. Two things
// are kept between calls: the AttributeMode members, held for the whole process, and each
// Subgraph's tuple of id strings, made on first use. The add functions must have registered a
// class before a value of it is cast, and the algorithm methods are attached while Subgraph is
// being built.
py::object not_implemented() {
  return py::reinterpret_borrow<py::object>(Py_NotImplemented);
}

// ---- AttributeMode ----

constexpr const char* kAttributeModeDoc =
    "Which text a temporal traversal should return (T3.2, D-085).\n\n"
    "CURRENT (0) is the live text of each concept, AT_TIME (1) the text believed at the "
    "traversal's instant, OMIT (2) no text. A traversal that names an instant and leaves the "
    "mode unset is refused: unset is not CURRENT.";

// Indexed by the mode's number, so the order must stay CURRENT 0, AT_TIME 1, OMIT 2. A further
// mode needs a name here and a slot in the members array of attribute_mode_object; without them
// both would be indexed past the end.
constexpr std::array<const char*, 3> kAttributeModeNames = {"CURRENT", "AT_TIME", "OMIT"};

void build_attribute_mode(py::module_ scope) {
  using Mode = PyAttributeMode::Mode;
  py::class_<PyAttributeMode> cls(scope, "AttributeMode", kAttributeModeDoc, py::is_final());
  // A static property and not a plain class attribute: the getter, whose ignored argument is the
  // class, runs on each read. The member object is therefore made only when first asked for, and
  // later reads return the stored one.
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
    // The type is checked first because casting another type to a reference throws, whereas a
    // foreign operand should lead to NotImplemented.
    if (PyObject_TypeCheck(other.ptr(),
                           reinterpret_cast<PyTypeObject*>(class_of<PyAttributeMode>().ptr()))) {
      return other.cast<const PyAttributeMode&>().mode == self.mode;
    }
    // This check also accepts subclasses of int, and bool is one: AttributeMode.AT_TIME == True
    // holds, since True converts to 1.
    if (PyLong_Check(other.ptr())) {
      int overflow = 0;
      // An int too large for long long is reported through the flag and not as a Python error. For
      // 2**70 the flag becomes 1 and the returned number is -1, so the flag must be tested as
      // well; the answer is then a plain False.
      const long long number = PyLong_AsLongLongAndOverflow(other.ptr(), &overflow);
      return overflow == 0 && number == static_cast<long long>(self.mode);
    }
    // No value means "not comparable", which is different from unequal; __eq__ and __ne__ turn it
    // into NotImplemented.
    return std::nullopt;
  };
  cls.def("__eq__", [equals](const PyAttributeMode& self, py::handle other) -> py::object {
    const std::optional<bool> equal = equals(self, other);
    // NotImplemented makes Python try the other operand's comparison and then fall back to
    // identity. A mode compared with the str "OMIT" thus normally ends as False, without an
    // exception.
    return equal ? py::bool_(*equal) : not_implemented();
  });
  cls.def("__ne__", [equals](const PyAttributeMode& self, py::handle other) -> py::object {
    const std::optional<bool> equal = equals(self, other);
    // Only a real answer is negated. NotImplemented has to pass through unchanged, or Python would
    // not consult the other operand.
    return equal ? py::bool_(!*equal) : not_implemented();
  });
}

// ---- NodeAttributes ----

constexpr const char* kNodeAttributesDoc =
    "A node's attributes as a traversal hydrated them.\n\n"
    "`extra` is the concept's JSON object text, \"{}\" when it has none. There is no interval: "
    "the instant belongs to the traversal or reconstruction that produced the row.";

void build_node_attributes(py::module_ scope) {
  py::class_<PyNodeAttributes> cls(scope, "NodeAttributes", kNodeAttributesDoc, py::is_final());
  cls.def_property_readonly("id",
                            [](const PyNodeAttributes& self) { return py_text(self.value.id); });
  cls.def_property_readonly("title",
                            [](const PyNodeAttributes& self) { return py_text(self.value.title); });
  cls.def_property_readonly(
      "content", [](const PyNodeAttributes& self) { return py_text(self.value.content); });
  cls.def_property_readonly("embedding_model", [](const PyNodeAttributes& self) {
    return py_optional_text(self.value.embedding_model);
  });
  cls.def_property_readonly("extra",
                            [](const PyNodeAttributes& self) { return py_text(self.value.extra); });
  cls.def("__repr__", [](const PyNodeAttributes& self) {
    return "<korvane.NodeAttributes id=" + quote_text(self.value.id) +
           " title=" + quote_text(self.value.title) + ">";
  });
  // Delegates to the core type's own operator==, so a field added there takes part in the
  // comparison only if that operator covers it.
  def_equality<PyNodeAttributes>(
      cls, [](const PyNodeAttributes& a, const PyNodeAttributes& b) { return a.value == b.value; });
}

// ---- NodeData ----

// Invariant (4).
py::object node_instant(const std::string& text) {
  // Empty text means the node has no instant at all; it becomes None here, before render_timestamp
  // would have to parse it.
  return text.empty() ? py::none() : render_timestamp(text);
}

constexpr const char* kNodeDataDoc =
    "One concept of a loaded Subgraph; its id is the key the subgraph holds it under.\n\n"
    "`content` and `extra` are None unless the load asked for them (None is not the empty "
    "text); `valid_to` is None for an open interval. A node loaded without attributes "
    "(AttributeMode.OMIT at a recorded instant) has an empty title and no instants.";

void build_node_data(py::module_ scope) {
  py::class_<PyNodeData> cls(scope, "NodeData", kNodeDataDoc, py::is_final());
  cls.def_property_readonly("title",
                            [](const PyNodeData& self) { return py_text(self.value.title); });
  cls.def_property_readonly(
      "content", [](const PyNodeData& self) { return py_optional_text(self.value.content); });
  cls.def_property_readonly("embedding_model", [](const PyNodeData& self) {
    return py_optional_text(self.value.embedding_model);
  });
  cls.def_property_readonly(
      "extra", [](const PyNodeData& self) { return py_optional_text(self.value.extra); });
  cls.def_property_readonly(
      "valid_from", [](const PyNodeData& self) { return node_instant(self.value.valid_from); });
  // None has two causes here, an open interval or a node loaded without instants, so a caller
  // cannot tell them apart from valid_to alone.
  cls.def_property_readonly(
      "valid_to", [](const PyNodeData& self) { return node_instant(self.value.valid_to); });
  cls.def("__repr__", [](const PyNodeData& self) {
    return "<korvane.NodeData title=" + quote_text(self.value.title) + ">";
  });
  def_equality<PyNodeData>(
      cls, [](const PyNodeData& a, const PyNodeData& b) { return a.value == b.value; });
}

// ---- EdgeRef ----

constexpr const char* kEdgeRefDoc =
    "One end of an edge in an adjacency list.\n\n"
    "One entry of a Subgraph's adjacency: `node` is the other end (the target in an "
    "outgoing list, the source in an incoming one); `valid_to` is None for an open interval. "
    "Equal when the weights are equal as floats (a NaN weight never is) and every text is.";

void build_edge_ref(py::module_ scope) {
  py::class_<PyEdgeRef> cls(scope, "EdgeRef", kEdgeRefDoc, py::is_final());
  cls.def_property_readonly("node", [](const PyEdgeRef& self) { return py_text(self.value.node); });
  cls.def_property_readonly("edge_type",
                            [](const PyEdgeRef& self) { return py_text(self.value.edge_type); });
  cls.def_property_readonly("weight", [](const PyEdgeRef& self) { return self.value.weight; });
  cls.def_property_readonly(
      "valid_from", [](const PyEdgeRef& self) { return render_timestamp(self.value.valid_from); });
  cls.def_property_readonly(
      "valid_to", [](const PyEdgeRef& self) { return render_timestamp(self.value.valid_to); });
  cls.def("__repr__", [](const PyEdgeRef& self) {
    return "<korvane.EdgeRef node=" + quote_text(self.value.node) +
           " type=" + quote_text(self.value.edge_type) +
           " weight=" + format_float_shortest(self.value.weight) + ">";
  });
  def_equality<PyEdgeRef>(cls, [](const PyEdgeRef& a, const PyEdgeRef& b) {
    const EdgeRef& x = a.value;
    const EdgeRef& y = b.value;
    // The cheap float comparison comes first and settles most unequal weights before the texts are
    // read. The two instants are compared as stored text, not after rendering.
    return x.weight == y.weight && x.node == y.node && x.edge_type == y.edge_type &&
           x.valid_from == y.valid_from && x.valid_to == y.valid_to;
  });
}

// ---- Subgraph ----

constexpr const char* kSubgraphDoc =
    "A loaded neighbourhood: nodes, and adjacency in both directions.\n\n"
    "A loaded neighbourhood: the hydrated concepts and their edges in both directions, "
    "made by Database.load_subgraph and never changed. It holds the loaded graph as the "
    "store built it and makes Python objects only for what a method returns (to_dict() is "
    "the one full copy); it stays usable after the handle is closed. `node in subgraph` "
    "tests a hydrated node id (a str), iteration yields the ids in ascending order, and "
    "every endpoint of every edge is a hydrated node.";

// The node id argument of the accessors: a str, else the argument error naming it.
template <const auto& S>
std::string node_argument(const py::args& args, const py::kwargs& kwargs) {
  // The signature is a template argument, so one helper serves the five accessors that take a
  // node, and each binds against its own signature. The returned string is owned by the caller and
  // does not depend on the argument objects.
  return bind<S>(args, kwargs).str("node");
}

// Entries are stored interned, so each is resolved through the subgraph it came from; passing
// another subgraph would resolve it against the wrong tables. The list is created at its final
// length and filled by index, and an empty span gives an empty list.
py::list edge_refs(const Subgraph& subgraph, std::span<const InternedEdge> entries) {
  py::list out(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    out[i] = py::cast(PyEdgeRef{subgraph.resolve_edge(entries[i])});
  }
  return out;
}

py::dict adjacency_dict(const Subgraph& subgraph, bool out) {
  py::dict adjacency;
  // The dict keeps insertion order, so the ascending order that to_dict promises rests on the
  // order in which these ids arrive. Both conditionals must pick the same direction, or ids of one
  // side would be paired with edges of the other.
  for (std::string_view id : out ? subgraph.out_adjacency_ids() : subgraph.in_adjacency_ids()) {
    adjacency[py_text(id)] =
        edge_refs(subgraph, out ? subgraph.out_edges(id) : subgraph.in_edges(id));
  }
  return adjacency;
}

// These signatures live at namespace scope because node_argument takes them by reference as
// template arguments, which requires objects with static storage.
constexpr auto kNode = method_signature("node", param("node"));
constexpr auto kOutEdges = method_signature("out_edges", param("node"));
constexpr auto kInEdges = method_signature("in_edges", param("node"));
constexpr auto kDegree = method_signature("degree", param("node"));
constexpr auto kWeightedDegree = method_signature("weighted_degree", param("node"));
constexpr auto kTotalWeight = method_signature("total_weight");
constexpr auto kEdgeCount = method_signature("edge_count");
constexpr auto kEstimatedBytes = method_signature("estimated_bytes");
constexpr auto kIsClosed = method_signature("is_closed");
constexpr auto kToDict = method_signature("to_dict");

// Accessors that take a node receive the raw args and kwargs and bind them themselves, so a wrong
// call gets the argument error of the signature. Methods without arguments take only self.
void build_subgraph(py::module_ scope) {
  SubgraphClass cls(scope, "Subgraph", kSubgraphDoc, py::is_final());
  cls.def("__len__", [](const PySubgraph& self) { return self.value->node_count(); });
  cls.def("__contains__", [](const PySubgraph& self, py::handle node) {
    // A wrong type raises instead of answering False, as `1 in "abc"` does for a Python str; a
    // mistaken int id is then noticed rather than read as absent.
    if (!PyUnicode_Check(node.ptr())) {
      throw py::type_error("'in <Subgraph>' requires a str node id as left operand, not " +
                           type_name_of(node));
    }
    return self.value->contains(utf8_of(node));
  });
  // Each call gives a fresh iterator over the cached tuple. The iterator holds its own reference
  // to that tuple, so it can outlive this Subgraph object.
  cls.def("__iter__", [](const PySubgraph& self) { return py::iter(node_id_strings(self)); });
  def_method(
      cls, kNode,
      [](const PySubgraph& self, const py::args& args, const py::kwargs& kwargs) -> py::object {
        // The lookup yields a pointer that is null for an unknown id, hence the test before it is
        // dereferenced. Each call wraps anew, so `g.node("a") is g.node("a")` is False.
        const NodeData* node = self.value->node(node_argument<kNode>(args, kwargs));
        return node ? py::cast(PyNodeData{*node}) : py::none();
      },
      "A new NodeData for `node`, or None when it is not in the subgraph.");
  def_method(
      cls, kOutEdges,
      [](const PySubgraph& self, const py::args& args, const py::kwargs& kwargs) {
        // The temporary id string lives until the end of the full expression, so it outlasts both
        // the lookup and the building of the list.
        return edge_refs(*self.value,
                         self.value->out_edges(node_argument<kOutEdges>(args, kwargs)));
      },
      "The edges leaving `node` as new EdgeRefs, by (target, edge type); empty when it has "
      "none or is not in the subgraph.");
  def_method(
      cls, kInEdges,
      [](const PySubgraph& self, const py::args& args, const py::kwargs& kwargs) {
        return edge_refs(*self.value, self.value->in_edges(node_argument<kInEdges>(args, kwargs)));
      },
      "The edges entering `node` as new EdgeRefs, by (source, edge type); empty when it has "
      "none or is not in the subgraph.");
  def_method(
      cls, kDegree,
      [](const PySubgraph& self, const py::args& args, const py::kwargs& kwargs) {
        // For a node with two parallel edges out and one self-loop, outgoing gives 3 and incoming
        // gives 1, so the degree is 4.
        return self.value->degree(node_argument<kDegree>(args, kwargs));
      },
      "Outgoing plus incoming edges of `node`: parallel edges count one each, a self-loop "
      "twice; 0 when it is not in the subgraph.");
  def_method(
      cls, kWeightedDegree,
      [](const PySubgraph& self, const py::args& args, const py::kwargs& kwargs) {
        // The -0.0 for a node without edges compares equal to 0.0 in Python; only sign-sensitive
        // uses such as repr or math.copysign show it.
        return self.value->weighted_degree(node_argument<kWeightedDegree>(args, kwargs));
      },
      "The outgoing weights of `node` summed, plus the incoming weights summed; -0.0 when it "
      "has no edge.");
  // Float addition depends on the order of its terms, so the fixed id order is what makes the sum
  // repeatable for the same graph.
  def_method(
      cls, kTotalWeight, [](const PySubgraph& self) { return self.value->total_weight(); },
      "Every edge's weight once, summed in id order (-0.0 without edges).");
  def_method(
      cls, kEdgeCount, [](const PySubgraph& self) { return self.value->edge_count(); },
      "The number of edges, each once.");
  def_method(
      cls, kEstimatedBytes, [](const PySubgraph& self) { return self.value->estimated_bytes(); },
      "The payload estimate the load measured against its byte budget, recomputed (time in "
      "proportion to nodes plus edges).");
  def_method(
      cls, kIsClosed, [](const PySubgraph& self) { return self.value->is_closed(); },
      "Whether every endpoint of every edge is a node of the subgraph (true for every "
      "subgraph a load returns).");
  def_method(
      cls, kToDict,
      [](const PySubgraph& self) {
        const Subgraph& subgraph = *self.value;
        py::dict nodes;
        // Walks the same map as node_id_strings, so these keys come in iteration order. The key
        // strings are made anew here and not taken from the cached tuple.
        for (const auto& [id, node] : subgraph.nodes())
          nodes[py_text(id)] = py::cast(PyNodeData{node});
        py::dict out;
        out["nodes"] = std::move(nodes);
        // An edge appears once under its source here and once under its target in "in_adj", as two
        // separate EdgeRef objects. A graph with 3 edges thus yields 6, which matters for the
        // memory a full copy needs.
        out["out_adj"] = adjacency_dict(subgraph, true);
        out["in_adj"] = adjacency_dict(subgraph, false);
        return out;
      },
      "A new dict copy: \"nodes\" (id -> NodeData), \"out_adj\" and \"in_adj\" (id -> list "
      "of EdgeRef), each in ascending id order.");
  cls.def("__repr__", [](const PySubgraph& self) {
    return "<korvane.Subgraph nodes=" + std::to_string(self.value->node_count()) +
           " edges=" + std::to_string(self.value->edge_count()) + ">";
  });

  // ---- the graph algorithms ----
  def_subgraph_algorithms(cls);
}

}  // namespace

// Raw pointers are used instead of py::object so that no static destructor drops a Python
// reference at process exit, when the interpreter may already be gone. The array is indexed by the
// mode's number, like the table of names.
py::object attribute_mode_object(PyAttributeMode::Mode mode) {
  // Process-wide, made on first access and never released (values_graph.h (2)).
  static std::array<PyObject*, 3> members{};
  PyObject*& member = members[static_cast<size_t>(mode)];
  // release() hands the new reference over to the slot; without it the temporary would drop the
  // object at the end of the statement and leave a dangling pointer. If the cast throws, the slot
  // stays null and the next call tries again.
  if (member == nullptr) member = py::cast(PyAttributeMode{mode}).release().ptr();
  // Borrowing adds a reference for the caller, so the one held by the slot is never given away.
  return py::reinterpret_borrow<py::object>(member);
}

py::object create_node_attributes_object(NodeAttributes value) {
  return py::cast(PyNodeAttributes{std::move(value)});
}

void add_attribute_mode_class(py::module_& module) {
  add_class<PyAttributeMode>(module, "AttributeMode", build_attribute_mode);
}

void add_node_attributes_class(py::module_& module) {
  add_class<PyNodeAttributes>(module, "NodeAttributes", build_node_attributes);
}

// Returns the subgraph's id strings as one tuple, in the order of nodes(), building it on the
// first call. The handle is borrowed: the tuple belongs to the PySubgraph, so a caller that needs
// it for longer must take its own reference.
py::handle node_id_strings(const PySubgraph& subgraph) {
  if (subgraph.id_strings) return subgraph.id_strings;
  const auto& nodes = subgraph.value->nodes();
  PyObject* made = PyTuple_New(static_cast<Py_ssize_t>(nodes.size()));
  // A null result means Python has already set the error, which this exception carries on to the
  // caller.
  if (made == nullptr) throw py::error_already_set();
  // Ownership is taken before the tuple is filled, so if py_text throws halfway the tuple is
  // freed; tuple deallocation accepts slots that are still empty. The raw pointer stays usable
  // because this object keeps the tuple alive.
  auto ids = py::reinterpret_steal<py::tuple>(made);
  Py_ssize_t i = 0;
  // PyTuple_SET_ITEM takes over the reference it is given and checks no bounds, hence the
  // release() and a tuple sized from this same map. The core graph is const, so the two counts
  // agree.
  for (const auto& [id, node] : nodes)
    PyTuple_SET_ITEM(made, i++, py_text(id).release().ptr());
  // Making the strings may run other Python threads (a collection can release the
  // lock): keep whichever tuple was stored first, so every result shares one set.
  if (!subgraph.id_strings) subgraph.id_strings = std::move(ids);
  // Returns the stored tuple, which need not be the one built above; in that case the local one is
  // dropped on return.
  return subgraph.id_strings;
}

// The graph is held through a shared pointer to const, so an algorithm can keep its own reference
// and read the graph while other threads do the same. The empty py::object is null and marks the
// id strings as not yet made.
py::object create_subgraph_object(Subgraph value) {
  return py::cast(PySubgraph{std::make_shared<const Subgraph>(std::move(value)), py::object()});
}

// Methods of Subgraph cast NodeData and EdgeRef values, so both classes must be registered by the
// time such a method is called.
void add_subgraph_classes(py::module_& module) {
  add_class<PyNodeData>(module, "NodeData", build_node_data);
  add_class<PyEdgeRef>(module, "EdgeRef", build_edge_ref);
  add_class<PySubgraph>(module, "Subgraph", build_subgraph);
}

}  // namespace korvane::python
