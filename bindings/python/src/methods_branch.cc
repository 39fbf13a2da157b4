// The Database methods of lineages: fork, branches, ancestry and diff. Each has the
// shape methods.h describes.
#include <string>
#include <vector>

#include "convert/arguments.h"
#include "convert/branch_names.h"
#include "convert/texts.h"
#include "convert/timestamps.h"
#include "methods.h"
#include "records.h"
#include "registry.h"
#include "values_branch.h"

namespace korvane::python {
namespace {

// ---- fork ----

constexpr auto kFork = method_signature("fork", param("name"), param("frm", "\"main\""));
constexpr std::string_view kForkDoc =
    "Cuts a new lineage `name` from the lineage `frm` and returns it. It writes one row of "
    "`branches` and nothing else: the branch inherits its parent's history by resolution at "
    "read time, not by copying it, so a fork costs the same on a ledger of any size. The fork "
    "point is the write actor's stamp for the call: the branch sees its parent's history up "
    "to that instant and nothing the parent records after it. Raises BranchExistsError when "
    "`name` is taken (\"main\" included), UnknownBranchError when `frm` is not registered, "
    "ForkPrecedesParentError when the clock would place the fork before the parent's own.";

// The write names both lineages, so both pass validate_branch_arg before the handle is entered,
// `name` ahead of `frm`. The results are converted to Python only after with_handle has returned.
py::object fork(PyDatabase& self, const py::args& args, const py::kwargs& kwargs) {
  const auto a = bind<kFork>(args, kwargs);
  std::string name = a.str("name");
  // The "main" text in kFork's signature does not fill the value in; the default is applied here
  // when `frm` is not given. The two must change together, or the signature shown to callers would
  // name another parent than the one used.
  std::string parent = a.given("frm") ? a.str("frm") : std::string(kMainBranch);
  name = validate_branch_arg(std::move(name));
  parent = validate_branch_arg(std::move(parent));
  // Both strings are moved into the engine call, so neither may be read after this statement.
  return create_branch_object(unwrap_call(
      self.with_handle([&](Database& db) { return db.fork(std::move(name), std::move(parent)); })));
}

// ---- branches ----

constexpr auto kBranches = method_signature("branches");
constexpr std::string_view kBranchesDoc =
    "Every registered lineage: the trunk first, then the others by `created_at`, ties broken "
    "by name. A store that has never forked lists the trunk alone.";

// With no arguments to bind, the function takes the handle alone, and def_method accepts this
// shape next to the args and kwargs one.
py::object branches(PyDatabase& self) {
  std::vector<Branch> rows =
      unwrap_call(self.with_handle([](Database& db) { return db.branches(); }));
  // A list made with a length starts with empty slots, so the loop below has to fill each index
  // before the list reaches Python code. No rows gives an empty list.
  py::list out(rows.size());
  for (size_t i = 0; i < rows.size(); ++i)
    out[i] = create_branch_object(std::move(rows[i]));
  return out;
}

// ---- ancestry ----

constexpr auto kAncestry = method_signature("ancestry", param("branch"));
constexpr std::string_view kAncestryDoc =
    "The lineages `branch` reads through, nearest first, as (branch_id, dist, cutoff) tuples: "
    "the branch itself at dist 0 with no cutoff, then each ancestor with `dist` counting steps "
    "and as `cutoff` the earliest fork point on the path down from it, not the nearest one. "
    "Any name that is not registered raises UnknownBranchError.";

// Unlike fork and diff, this passes the name to the engine as given, so a malformed name and an
// unregistered one meet the same lookup and get the same error.
py::object ancestry(PyDatabase& self, const py::args& args, const py::kwargs& kwargs) {
  const auto a = bind<kAncestry>(args, kwargs);
  const std::string branch = a.str("branch");  // unchecked: an unknown name is the answer
  std::vector<AncestryEntry> entries =
      unwrap_call(self.with_handle([&](Database& db) { return db.ancestry(branch); }));
  py::list out(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const AncestryEntry& entry = entries[i];
    // Say b was cut from a at time 20 and a from main at time 10. For b the tuples are (b, 0,
    // None), (a, 1, 20) and (main, 2, 10). The empty cutoff becomes None and means no limit, so it
    // must stay distinct from a timestamp.
    out[i] = py::make_tuple(py_text(entry.branch_id), py::int_(entry.dist),
                            entry.cutoff ? render_timestamp(*entry.cutoff) : py::none());
  }
  return out;
}

// ---- diff ----

constexpr auto kDiff = method_signature("diff", param("a"), param("b"));
constexpr std::string_view kDiffDoc =
    "What lineage `a` believes about edges and lineage `b` does not, as Divergence rows "
    "ordered by edge key: a row visible on `a` at a key (source, target, edge type, "
    "valid_from) that `b` does not hold, or holds with another `valid_to` or weight. There is "
    "no instant: both sides are current belief, so a retirement is a divergence. Properties "
    "are not compared, and a key only `b` holds is not reported (diff(b, a) reports it).";

// The local `a` holds the bound arguments, while "a" and "b" are the Python names of the two
// lineages, hence left and right. Swapping the two would give a different answer, since only rows
// of the left side are reported.
py::object diff(PyDatabase& self, const py::args& args, const py::kwargs& kwargs) {
  const auto a = bind<kDiff>(args, kwargs);
  std::string left = a.str("a");
  std::string right = a.str("b");
  left = validate_branch_arg(std::move(left));
  right = validate_branch_arg(std::move(right));
  std::vector<Divergence> rows =
      unwrap_call(self.with_handle([&](Database& db) { return db.diff(left, right); }));
  py::list out(rows.size());
  for (size_t i = 0; i < rows.size(); ++i)
    out[i] = create_divergence_object(std::move(rows[i]));
  return out;
}

}  // namespace

// Each signature constant is used twice: here, and as the template argument of bind inside the
// function. Both uses must name the same constant, or the registered signature and the one the
// arguments are bound by would differ.
void def_branch_methods(DatabaseClass& cls) {
  def_method(cls, kFork, &fork, kForkDoc);
  def_method(cls, kBranches, &branches, kBranchesDoc);
  def_method(cls, kAncestry, &ancestry, kAncestryDoc);
  def_method(cls, kDiff, &diff, kDiffDoc);
}

}  // namespace korvane::python
