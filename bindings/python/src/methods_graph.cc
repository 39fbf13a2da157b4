// The Database methods that walk the graph out of one concept: traverse_ids,
// traverse_ids_explained, traverse and load_subgraph. Each has the shape methods.h
// describes, with the instants converted after every other argument (and, for
// traverse, after its refusal of OMIT), and a missing `now` taken from the store's
// clock in a guarded call of its own before the read.
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "convert/arguments.h"
#include "convert/texts.h"
#include "convert/timestamps.h"
#include "convert/traversal_arguments.h"
#include "graph/traversal.h"
#include "methods.h"
#include "registry.h"
#include "signal_watch.h"
#include "values_graph.h"

namespace korvane::python {
namespace {

// What the three traversals take when the caller states no depth.
constexpr uint64_t kDefaultDepth = 2;

// A null handle (argument left out) and an explicit None both come back as nullopt, with the null
// test first because is_none() needs an object to look at. What an unstated mode means is left to
// the caller: traverse hands the nullopt on to the core, load_subgraph puts Current in its place.
std::optional<AttributeMode> arg_attribute_mode(const Argument& argument) {
  if (!argument.value || argument.value.is_none()) return std::nullopt;
  const PyAttributeMode& mode = arg_instance<PyAttributeMode>(argument, "AttributeMode or None");
  // The cast checks no range: it relies on the number inside the Python object being that of an
  // AttributeMode enumerator, so the two sets of values have to stay in step.
  return static_cast<AttributeMode>(mode.mode);
}

// The arguments every walk shares, converted in the order of the text signatures.
template <const auto& S>
TraversalBuilder walk_request(const BoundArgs<S>& a, std::string start_node, uint64_t max_depth) {
  TraversalBuilder request;
  request.start_node = std::move(start_node);
  request.max_depth = max_depth;
  // The callers have already converted start_node and the depth, so edge_types comes third, as in
  // the signatures. A call with both a bad depth and a bad edge_types therefore reports the depth.
  // The fields not set here (weight floor, branch, limit, mode) are for the caller to fill in
  // before it settles the instants.
  request.edge_types = arg_edge_types(a.arg("edge_types"));
  return request;
}

// The instants, once every other argument is converted: as_of_valid, as_of_recorded,
// then `now`, which a missing one takes from the store's clock (one stamp, also when
// as_of_valid makes the walk ignore it).
template <const auto& S>
std::string settle_instants(PyDatabase& self, const BoundArgs<S>& a, TraversalBuilder& request) {
  // Both as_of fields stay empty when the caller leaves them out; they are not filled with `now`
  // here, so the core can still tell a stated instant from a missing one.
  request.as_of_valid =
      a.optional("as_of_valid", [](const Argument& arg) { return coerce_timestamp(arg.value); });
  request.as_of_recorded =
      a.optional("as_of_recorded", [](const Argument& arg) { return coerce_timestamp(arg.value); });
  // A stated `now` returns from inside the if, so the store's clock is not read at all and the
  // handle is not entered for it.
  if (std::optional<std::string> now =
          a.optional("now", [](const Argument& arg) { return coerce_timestamp(arg.value); })) {
    return std::move(*now);
  }
  // This enters the handle once before the caller enters it again for the read. If the handle
  // cannot be used, unwrap_call raises here and the walk is never started.
  return unwrap_call(self.with_handle([](Database& db) { return db.clock().now(); }));
}

// ---- traverse_ids, traverse_ids_explained ----

constexpr auto kTraverseIds = method_signature(
    "traverse_ids", param("start_node"), keyword_only("max_depth", "2"),
    keyword_only("edge_types", "None"), keyword_only("min_weight", "0.0"),
    keyword_only("as_of_valid", "None"), keyword_only("as_of_recorded", "None"),
    keyword_only("branch", "None"), keyword_only("limit", "None"), keyword_only("now", "None"));
constexpr std::string_view kTraverseIdsDoc =
    "The ids of the live concepts reachable from `start_node` along out-edges within "
    "`max_depth` hops, ascending. Topology only: it never asks for an attribute mode, so it "
    "is the call for what AttributeMode.OMIT would mean.\n\n"
    "An edge counts when its valid interval holds `as_of_valid` (default: `now`), its weight "
    "is at least `min_weight` and, with `edge_types`, its type is listed. `as_of_recorded` "
    "reads the topology as the ledger believed it then; `branch` reads one lineage (default "
    "the trunk; a name that is not registered raises UnknownBranchError). `limit` bounds the "
    "rows of the walk (one per node and depth), not the list: fewer ids than `limit` does not "
    "mean the graph was smaller. Without `now`, one stamp of the store's clock is taken.";

template <const auto& S>
TraversalIds run_traverse_ids(PyDatabase& self, const py::args& args, const py::kwargs& kwargs) {
  const auto a = bind<S>(args, kwargs);
  std::string start = a.str("start_node");
  // The "2" in the signature is only text; the value used comes from kDefaultDepth, so a new
  // default has to be changed in both places. The default applies only when the argument is
  // absent: whatever the caller does pass, 0 included, goes through arg_uint64.
  const uint64_t depth = a.given("max_depth") ? arg_uint64(a.arg("max_depth")) : kDefaultDepth;
  TraversalBuilder request = walk_request(a, std::move(start), depth);
  // An unstated floor is 0.0, not "no floor": an edge of weight 0.0 still counts and one of weight
  // -0.5 is left out. load_subgraph chooses differently for the same argument.
  request.min_weight = a.given("min_weight") ? arg_weight_floor(a.arg("min_weight")) : 0.0;
  request.branch = a.optional_str("branch");
  request.limit = a.optional("limit", arg_uint64);
  // Has to stay behind the conversions above: it may read the store's clock, and a call that fails
  // on a bad argument should fail before touching the store.
  const std::string now = settle_instants(self, a, request);
  // A deep walk under a ceiling counts its rows past the store's depth cut: Ctrl-C
  // stops that count.
  SignalWatch watch;
  // The result is kept wrapped on purpose. The lambda may capture the locals by reference because
  // with_handle hands back the finished result, so request, now and watch outlive its run.
  auto walked = self.with_handle(
      [&](Database& db) { return db.traverse_ids(request, now, watch.keep_going()); });
  // Asked before the result is unwrapped: a walk stopped by Ctrl-C may come back as a failure or
  // as a partial answer, and in both cases the caller should see the interrupt. With the two steps
  // swapped, an error from the stopped walk would be raised in its place.
  watch.raise_if_interrupted();
  return unwrap_call(std::move(walked));
}

// Shares the whole walk with traverse_ids_explained and drops the outcome, so a list cut short by
// `limit` looks here like a complete one. The temporary TraversalIds lives until the end of the
// return expression, long enough for its ids to be copied into Python strings.
py::list traverse_ids(PyDatabase& self, const py::args& args, const py::kwargs& kwargs) {
  return py_text_list(run_traverse_ids<kTraverseIds>(self, args, kwargs).ids);
}

// The same parameters as kTraverseIds under another method name. run_traverse_ids is instantiated
// for both signatures and looks up the same names in each, so a parameter added to one has to be
// added to the other.
constexpr auto kTraverseIdsExplained = method_signature(
    "traverse_ids_explained", param("start_node"), keyword_only("max_depth", "2"),
    keyword_only("edge_types", "None"), keyword_only("min_weight", "0.0"),
    keyword_only("as_of_valid", "None"), keyword_only("as_of_recorded", "None"),
    keyword_only("branch", "None"), keyword_only("limit", "None"), keyword_only("now", "None"));
constexpr std::string_view kTraverseIdsExplainedDoc =
    "traverse_ids() with the answer to whether `limit` stopped the walk: a tuple (ids, "
    "truncated). `truncated` is True exactly when the walk had more rows to add when it "
    "reached `limit`; a walk that ends by itself at `limit` rows is not truncated. Comparing "
    "len(ids) with `limit` asks another question: one node can fill two rows of the walk, "
    "and a retired concept is dropped after the walk counted it. `truncated` is exact however "
    "deep the walk: the rows a cycle adds lap after lap are counted from the graph's periods, "
    "and on the main thread Ctrl-C stops that count (KeyboardInterrupt).";

py::tuple traverse_ids_explained(PyDatabase& self, const py::args& args, const py::kwargs& kwargs) {
  const TraversalIds walked = run_traverse_ids<kTraverseIdsExplained>(self, args, kwargs);
  // The flag is read from the outcome the walk reports and not worked out from the number of ids.
  // Suppose `limit` is 3 and one node fills two of the three rows: the list holds at most 2 ids,
  // yet the walk may well have been cut.
  return py::make_tuple(py_text_list(walked.ids),
                        py::bool_(walked.outcome == WalkOutcome::Truncated));
}

// ---- traverse ----

constexpr auto kTraverse =
    method_signature("traverse", param("start_node"), keyword_only("max_depth", "2"),
                     keyword_only("edge_types", "None"), keyword_only("min_weight", "0.0"),
                     keyword_only("attribute_mode", "None"), keyword_only("as_of_valid", "None"),
                     keyword_only("as_of_recorded", "None"), keyword_only("branch", "None"),
                     keyword_only("limit", "None"), keyword_only("now", "None"));
constexpr std::string_view kTraverseDoc =
    "The walk of traverse_ids() with each reached concept's attributes, as NodeAttributes in "
    "id order. The instants decide the topology and `attribute_mode` the text: CURRENT the "
    "live text, AT_TIME the text valid at `as_of_valid` or, with `as_of_recorded`, the text "
    "the log held then. An instant without a mode raises AttributeModeUnstatedError rather "
    "than dress a past graph in the present's titles; with neither, the live text is "
    "returned. OMIT is refused (use traverse_ids()). `limit` bounds the walk, as in "
    "traverse_ids(), but whether it bit is not reported here.";

constexpr const char* kOmitRefusal =
    "traverse() cannot hydrate under AttributeMode.OMIT: there are no attributes to return, "
    "so the answer would be an empty list that you could not tell apart from a traversal that "
    "reached nothing. Use traverse_ids(), which returns the ids OMIT is for.";

// Runs the same steps as run_traverse_ids with the attribute mode added between the weight floor
// and the branch, the place it has in the signature. It has no SignalWatch, and the core call
// takes no callback to stop it.
py::list traverse(PyDatabase& self, const py::args& args, const py::kwargs& kwargs) {
  const auto a = bind<kTraverse>(args, kwargs);
  std::string start = a.str("start_node");
  const uint64_t depth = a.given("max_depth") ? arg_uint64(a.arg("max_depth")) : kDefaultDepth;
  TraversalBuilder request = walk_request(a, std::move(start), depth);
  request.min_weight = a.given("min_weight") ? arg_weight_floor(a.arg("min_weight")) : 0.0;
  // Left as nullopt when unstated, so that the core can tell "no mode given" from a stated CURRENT
  // and refuse an instant without a mode. An empty optional compares unequal to Omit, so it passes
  // the refusal below.
  request.attribute_mode = arg_attribute_mode(a.arg("attribute_mode"));
  request.branch = a.optional_str("branch");
  request.limit = a.optional("limit", arg_uint64);
  // Before any instant is looked at and before a stamp is taken.
  if (request.attribute_mode == AttributeMode::Omit) throw py::value_error(kOmitRefusal);
  const std::string now = settle_instants(self, a, request);
  // with_handle releases the interpreter lock around the lambda, so the walk yields plain C++
  // values only. The Python objects are built afterwards, when the lock is held again.
  std::vector<NodeAttributes> nodes =
      unwrap_call(self.with_handle([&](Database& db) { return db.traverse(request, now); }));
  // The list is made at its final length with empty slots, so the loop has to fill every index;
  // filling by index also keeps the order the core returned. An empty walk gives an empty list.
  py::list out(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    out[i] = create_node_attributes_object(std::move(nodes[i]));
  }
  return out;
}

// ---- load_subgraph ----

constexpr auto kLoadSubgraph = method_signature(
    "load_subgraph", param("start_node"), param("max_hops"), param("byte_budget"),
    keyword_only("edge_types", "None"), keyword_only("min_weight", "None"),
    keyword_only("as_of_valid", "None"), keyword_only("as_of_recorded", "None"),
    keyword_only("branch", "None"), keyword_only("now", "None"), keyword_only("content", "False"),
    keyword_only("extra", "False"), keyword_only("attribute_mode", "None"));
constexpr std::string_view kLoadSubgraphDoc =
    "The neighbourhood of `start_node` as a Subgraph for the graph algorithms: the walk of "
    "traverse_ids() over `max_hops` hops, every edge leaving a walked node (the last hop's "
    "too) under the same instants, types and weight floor, and the concepts at their ends. "
    "There is no default `byte_budget`: the load raises SubgraphTooLargeError as soon as its "
    "payload estimate passes it, before reading further.\n\n"
    "With `min_weight` omitted every edge reaches the check that refuses a weight below 0 "
    "(NegativeEdgeWeightError), since shortest paths cannot use one; a stated floor leaves "
    "lighter edges out instead. `content` and `extra` are off by default (they are most of "
    "the payload and no algorithm reads them): a node's are None unless asked for. "
    "`attribute_mode` defaults to CURRENT (live text), unlike traverse(): at an "
    "`as_of_recorded` instant the walk and the edges are those recorded then, but a concept "
    "retired since is left out, and its edges with it. For a subgraph true to the instant pass "
    "`attribute_mode=korvane.AttributeMode.AT_TIME`: every node with the text believed then. "
    "OMIT gives topology only. The store's interpreter lock is released for the whole load.";

// Start, hops and byte budget have no default and are converted first. The hops travel as the
// request's max_depth, while the budget is passed beside the request. An unstated weight floor
// becomes minus infinity, so an edge of weight -0.5 gets through to the core's check, where the
// 0.0 of the traversals would have dropped it silently.
py::object load_subgraph(PyDatabase& self, const py::args& args, const py::kwargs& kwargs) {
  const auto a = bind<kLoadSubgraph>(args, kwargs);
  std::string start = a.str("start_node");
  const uint64_t hops = arg_uint64(a.arg("max_hops"));
  const uint64_t budget = arg_uint64(a.arg("byte_budget"));
  TraversalBuilder request = walk_request(a, std::move(start), hops);
  // Unstated, every edge reaches the core's check of negative weights.
  request.min_weight =
      a.optional("min_weight", arg_weight_floor).value_or(-std::numeric_limits<double>::infinity());
  const std::optional<std::string> branch = a.optional_str("branch");
  // given() is asked first, so boolean() runs only on an argument that is there; an absent one is
  // false, matching the "False" in the signature text.
  request.content = a.given("content") && a.boolean("content");
  request.extra = a.given("extra") && a.boolean("extra");
  // None and a missing argument both mean Current here, so the core always receives a stated mode
  // and an instant without one is no error. Omit is let through, unlike in traverse, because a
  // subgraph without text still has its nodes and edges.
  request.attribute_mode =
      arg_attribute_mode(a.arg("attribute_mode")).value_or(AttributeMode::Current);
  request.branch = branch;
  const std::string now = settle_instants(self, a, request);
  // A load that passes the budget comes back as a failed result, and unwrap_call raises before any
  // Subgraph object is created: the caller gets the whole subgraph or an exception.
  Subgraph loaded = unwrap_call(
      self.with_handle([&](Database& db) { return db.load_subgraph(request, now, budget); }));
  return create_subgraph_object(std::move(loaded));
}

}  // namespace

// Each function binds its arguments against a signature constant named in its own body or template
// argument. The constant registered here must be that same one, or the published signature and the
// accepted arguments would drift apart.
void def_graph_methods(DatabaseClass& cls) {
  def_method(cls, kTraverseIds, &traverse_ids, kTraverseIdsDoc);
  def_method(cls, kTraverseIdsExplained, &traverse_ids_explained, kTraverseIdsExplainedDoc);
  def_method(cls, kTraverse, &traverse, kTraverseDoc);
  def_method(cls, kLoadSubgraph, &load_subgraph, kLoadSubgraphDoc);
}

}  // namespace korvane::python
