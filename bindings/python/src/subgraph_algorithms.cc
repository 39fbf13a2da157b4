// The Subgraph's algorithm methods (subgraph_algorithms.h). Each wrapper converts its
// arguments, runs the core function of graph/ without the interpreter lock (astar with
// a heuristic excepted) and converts the result.
#include "subgraph_algorithms.h"

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "convert/arguments.h"
#include "convert/texts.h"
#include "graph/astar.h"
#include "graph/communities.h"
#include "graph/components.h"
#include "graph/shortest_paths.h"
#include "registry.h"
#include "runtime.h"
#include "util/quote.h"

namespace korvane::python {
namespace {

using SubgraphRef = std::shared_ptr<const Subgraph>;

// Runs `algorithm(subgraph)` without the interpreter lock, on a reference of its own
// (invariant (2)).
template <class Algorithm>
auto released(const PySubgraph& self, Algorithm algorithm) {
  // Copied while the lock is still held: other threads may drop the Python object during the run,
  // and this reference keeps the graph alive until the core returns.
  SubgraphRef subgraph = self.value;
  return without_gil([&] { return algorithm(*subgraph); });
}

// dict[key] = value without the item protocol's detour (these dicts hold every node).
void set_item(py::dict& dict, const py::handle key, const py::handle value) {
  // PyDict_SetItem takes references of its own to key and value, so callers may pass borrowed
  // tuple items and temporaries.
  if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

// An empty dict with room for `size` entries: filling it never resizes.
py::dict presized_dict(size_t size) {
  // An underscore function of CPython, outside its public API. The size is only a hint for the
  // allocation; the dict returned is empty.
  PyObject* dict = _PyDict_NewPresized(static_cast<Py_ssize_t>(size));
  if (dict == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::dict>(dict);
}

// A new reference to the id string at `position` of node_id_strings' tuple.
py::object id_string(const py::handle ids, uint32_t position) {
  // The macro checks no bounds and returns a borrowed reference: `position` must be below the
  // tuple's length, and the borrow adds the reference the caller will own.
  return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(ids.ptr(), position));
}

// ---- dijkstra ----

constexpr auto kDijkstra = method_signature("dijkstra", param("start"));
constexpr std::string_view kDijkstraDoc =
    "Shortest distances from `start` along outgoing edges, adding weights: a dict of node id "
    "to float in id order, holding exactly the nodes reached (an edge of weight inf carries "
    "no path), `start` at 0.0; empty when `start` is not in the subgraph. Runs without the "
    "interpreter lock.";

py::object dijkstra_method(const PySubgraph& self, const py::args& args, const py::kwargs& kwargs) {
  // The text is held in a C++ string because the search reads it while the lock is released, when
  // no Python object may be touched.
  const std::string start = bind<kDijkstra>(args, kwargs).str("start");
  const PositionDistances distances =
      released(self, [&](const Subgraph& g) { return dijkstra_positions(g, start); });
  // Asked for only after `released` has returned, since the strings are Python objects and need
  // the lock. The core answers in node positions, which index this tuple.
  const py::handle ids = node_id_strings(self);
  // Sized once for every entry; the keys are the shared id strings, whose hashes each
  // str caches, so the whole conversion is one float and one insertion per node.
  py::dict out = presized_dict(distances.size());
  // Entries go in as the core lists them, and a dict keeps insertion order. A pair (2, 1.5)
  // becomes the entry of the id at tuple index 2 with value 1.5; nodes without a pair get no
  // entry.
  for (const auto& [position, distance] : distances) {
    auto value = py::reinterpret_steal<py::object>(PyFloat_FromDouble(distance));
    if (!value) throw py::error_already_set();
    set_item(out, PyTuple_GET_ITEM(ids.ptr(), position), value);
  }
  return out;
}

// ---- astar ----

constexpr auto kAstar =
    method_signature("astar", param("start"), param("goal"), param("heuristic", "None"));
constexpr std::string_view kAstarDoc =
    "A cheapest path from `start` to `goal` along outgoing edges: (cost, [start, ..., goal]), "
    "or None when either end is not in the subgraph or `goal` cannot be reached.\n\n"
    "`heuristic(node, goal)`, when given, estimates the remaining cost from `node` and must "
    "never overestimate it for the cost to be the least (an overestimate is not detected). "
    "It is called with the interpreter lock held for the whole search; without it the search "
    "releases the lock. When the heuristic raises, returns something that is not a number, "
    "or returns NaN or an infinity, the search finishes on zero estimates and then raises "
    "that first failure (a ValueError for a non-finite number); the heuristic is not called "
    "again once it has failed.";

// The heuristic adapter with its error slot (invariant (3)). Requires: the interpreter
// lock, for the whole search.
class PythonHeuristic final : public AstarHeuristic {
 public:
  // Borrows the callable without adding a reference: the call's arguments keep it alive, so an
  // adapter must not outlive the method call that made it.
  explicit PythonHeuristic(py::handle heuristic) : heuristic_(heuristic) {}

  double estimate(std::string_view node, std::string_view goal) override {
    // The slot is filled at most once: after a failure this return comes before any call into
    // Python, so a later error cannot replace the first one.
    if (failure_) return 0.0;
    // Nothing may unwind through the core's search: every failure goes into the slot.
    try {
      const py::object result = heuristic_(py_text(node), py_text(goal));
      const double value = PyFloat_AsDouble(result.ptr());
      // -1.0 is both the error mark of PyFloat_AsDouble and a possible answer; only a set error
      // indicator tells them apart. A heuristic that really returns -1.0 passes on to the finite
      // check.
      if (value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
      if (std::isfinite(value)) return value;
      const std::string message = "heuristic(" + quote_text(node) + ", " + quote_text(goal) +
                                  ") returned " + spelled(value) +
                                  "; it must be a finite number. A NaN makes the priority "
                                  "queue's ordering incoherent, and an infinite estimate is "
                                  "never admissible.";
      // The error is set first because error_already_set takes its content from the indicator when
      // constructed. The throw then reaches the handler below, the same one that takes exceptions
      // raised by the heuristic itself.
      PyErr_SetString(PyExc_ValueError, message.c_str());
      throw py::error_already_set();
    } catch (py::error_already_set& error) {
      // The stored object now holds the exception and the indicator is clear, so the rest of the
      // search runs with no Python error pending.
      failure_.emplace(std::move(error));
    } catch (const std::exception& error) {
      // A conversion of ours failed (memory): report it as Python would.
      PyErr_SetString(PyExc_MemoryError, error.what());
      // The default constructor fetches the MemoryError just set; it needs a set indicator, so the
      // two statements must stay in this order.
      failure_.emplace();
    }
    return 0.0;
  }

  // Raises the stored failure, if any.
  void raise_failure() {
    // Throws a copy; the slot itself stays filled.
    if (failure_) throw *failure_;
  }

 private:
  static std::string spelled(double value) {
    if (std::isnan(value)) return "NaN";
    // Reached only for values that failed the finite check and are not NaN, so the sign alone
    // decides.
    return value > 0 ? "inf" : "-inf";
  }

  py::handle heuristic_;
  std::optional<py::error_already_set> failure_;
};

py::object astar_method(const PySubgraph& self, const py::args& args, const py::kwargs& kwargs) {
  const auto a = bind<kAstar>(args, kwargs);
  const std::string start = a.str("start");
  const std::string goal = a.str("goal");
  const py::handle heuristic = a.get("heuristic");
  // A null handle and None both select the search without estimates.
  const bool guided = heuristic && !heuristic.is_none();
  if (guided && !PyCallable_Check(heuristic.ptr())) {
    raise_arg_type(a.arg("heuristic"), "a callable or None");
  }
  std::optional<AstarPath> found;
  if (guided) {
    PythonHeuristic adapter(heuristic);
    // Does not go through `released`: each estimate calls Python, so the lock has to stay held
    // until the search ends.
    found = astar(*self.value, start, goal, &adapter);
    // Must come before `found` is looked at. After a failure the search still ends with a path or
    // with nothing, and either would otherwise be returned as if the heuristic had worked.
    adapter.raise_failure();
  } else {
    found = released(self, [&](const Subgraph& g) { return astar(g, start, goal); });
  }
  if (!found) return py::none();
  return py::make_tuple(py::float_(found->cost), py_text_list(found->path));
}

// ---- scc and k_core ----

constexpr auto kScc = method_signature("scc");
constexpr std::string_view kSccDoc =
    "The strongly connected components: a list of lists of node ids, each sorted, the lists "
    "ordered by their smallest id; a node on no cycle is a component of its own. Runs "
    "without the interpreter lock.";

py::object scc_method(const PySubgraph& self) {
  const std::vector<std::vector<uint32_t>> components =
      released(self, [](const Subgraph& g) { return scc_positions(g); });
  const py::handle ids = node_id_strings(self);
  // Made at full length with empty slots. Each slot must be filled exactly once before the list
  // reaches Python code, which the two loops over the same sizes do.
  py::list out(components.size());
  for (size_t i = 0; i < components.size(); ++i) {
    const std::vector<uint32_t>& component = components[i];
    py::list members(component.size());
    for (size_t j = 0; j < component.size(); ++j)
      PyList_SET_ITEM(members.ptr(), j, id_string(ids, component[j]).release().ptr());
    // PyList_SET_ITEM steals the reference it is given, hence the release(); without it the inner
    // list would be freed while the outer one still points to it.
    PyList_SET_ITEM(out.ptr(), i, members.release().ptr());
  }
  return out;
}

constexpr auto kKCore = method_signature("k_core", param("k"));
constexpr std::string_view kKCoreDoc =
    "The k-core: the set of node ids left after repeatedly removing nodes of degree below "
    "`k` (an int, at least 0), a degree counting outgoing plus incoming edges (parallel "
    "edges each, a self-loop twice). k_core(0) holds every node. Runs without the "
    "interpreter lock.";

py::object k_core_method(const PySubgraph& self, const py::args& args, const py::kwargs& kwargs) {
  // Converted before the lock is released, so a refused `k` raises before any work is done.
  const uint64_t k = arg_uint64(bind<kKCore>(args, kwargs).arg("k"));
  const std::vector<uint32_t> core =
      released(self, [&](const Subgraph& g) { return k_core_positions(g, k); });
  const py::handle ids = node_id_strings(self);
  py::set out;
  for (const uint32_t position : core) {
    // Unlike the list macro in scc_method, PySet_Add takes its own reference, so the borrowed
    // tuple item is passed as it is.
    if (PySet_Add(out.ptr(), PyTuple_GET_ITEM(ids.ptr(), position)) != 0) {
      throw py::error_already_set();
    }
  }
  return out;
}

// ---- modularity and louvain ----

constexpr auto kModularity = method_signature("modularity", param("communities"));
constexpr std::string_view kModularityDoc =
    "The Newman-Girvan modularity of a partition, the graph taken as undirected and weighted: "
    "`communities` is a dict of node id (str) to community label (an int, at least 0). Nodes "
    "it leaves out count only in the total weight; ids that are not nodes are ignored. 0.0 "
    "when the total weight is zero. Runs without the interpreter lock.";

py::object modularity_method(const PySubgraph& self, const py::args& args,
                             const py::kwargs& kwargs) {
  const auto a = bind<kModularity>(args, kwargs);
  const Argument argument = a.arg("communities");
  if (!PyDict_Check(argument.value.ptr())) {
    raise_arg_type(argument, "a dict of str to non-negative int");
  }
  // The items are held first: converting a label may run Python code (__index__) that
  // could change the dict under an iteration.
  std::vector<std::pair<py::object, py::object>> items;
  items.reserve(static_cast<size_t>(PyDict_Size(argument.value.ptr())));
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  // PyDict_Next lends its references and needs the dict unchanged. The loop only copies pairs and
  // runs no Python code; the references taken keep each pair alive even if a later label
  // conversion removes it from the dict.
  for (Py_ssize_t position = 0; PyDict_Next(argument.value.ptr(), &position, &key, &value);) {
    items.emplace_back(py::reinterpret_borrow<py::object>(key),
                       py::reinterpret_borrow<py::object>(value));
  }
  CommunityLabels communities;
  communities.reserve(items.size());
  for (const auto& [id, label] : items) {
    if (!PyUnicode_Check(id.ptr())) {
      throw py::type_error(argument_label(argument) +
                           " must be a dict of str to non-negative int, not a dict with a "
                           "key of type " +
                           type_name_of(id));
    }
    std::string text = utf8_of(id);
    // An int in range needs no more; anything else takes the argument rules, which name
    // the entry when they refuse it.
    uint64_t number = 0;
    // CheckExact leaves bool and other int subclasses to the slower path below. For a negative int
    // or one of 2^64 and above the call returns the mark 2^64 - 1 and sets an error.
    if (PyLong_CheckExact(label.ptr())) number = PyLong_AsUnsignedLongLong(label.ptr());
    if (!PyLong_CheckExact(label.ptr()) ||
        (number == static_cast<uint64_t>(-1) && PyErr_Occurred())) {
      // The label 2^64 - 1 itself is valid and equals the mark, so the test above also asks for a
      // pending error. For -1 one is pending; it is cleared here so that arg_uint64 starts without
      // it and reports the refusal in its own words.
      PyErr_Clear();
      const std::string element = std::string(argument.name) + "[" + quote_text(text) + "]";
      number = arg_uint64(Argument{argument.function, element, label});
    }
    // The text is moved only now, because the refusal path above still quotes it.
    communities.emplace_back(std::move(text), number);
  }
  // By now the labels are plain C++ data, so the core can read them without the lock; the float is
  // built once the lock is back.
  return py::float_(released(self, [&](const Subgraph& g) { return modularity(g, communities); }));
}

constexpr auto kLouvain = method_signature("louvain");
constexpr std::string_view kLouvainDoc =
    "Communities by local moving (the first phase of the Louvain method, without "
    "aggregation), the graph taken as undirected and weighted: a dict of every node id to "
    "its community label, labels numbered 0, 1, 2, ... by first appearance in id order. "
    "Deterministic. Runs without the interpreter lock.";

py::object louvain_method(const PySubgraph& self) {
  const std::vector<uint64_t> labels =
      released(self, [](const Subgraph& g) { return louvain_positions(g); });
  const py::handle ids = node_id_strings(self);
  py::dict out = presized_dict(labels.size());
  // The index is the node position: labels holds one entry per node, not pairs as in
  // dijkstra_method. Labels 0, 0, 1 give the first two ids community 0 and the third community 1.
  for (size_t i = 0; i < labels.size(); ++i)
    set_item(out, PyTuple_GET_ITEM(ids.ptr(), i), py::int_(labels[i]));
  return out;
}

}  // namespace

// Each method is registered with the same signature constant its wrapper binds with, so a changed
// parameter name reaches both. The wrappers of scc and louvain, which have no parameters, take
// self alone.
void def_subgraph_algorithms(SubgraphClass& cls) {
  def_method(cls, kDijkstra, &dijkstra_method, kDijkstraDoc);
  def_method(cls, kAstar, &astar_method, kAstarDoc);
  def_method(cls, kScc, &scc_method, kSccDoc);
  def_method(cls, kKCore, &k_core_method, kKCoreDoc);
  def_method(cls, kModularity, &modularity_method, kModularityDoc);
  def_method(cls, kLouvain, &louvain_method, kLouvainDoc);
}

}  // namespace korvane::python
