// The fork command's body (fork.h).
#include "writer/fork.h"

#include <utility>

#include "branch/branch_sql.h"
#include "writer/write_caches.h"

namespace korvane {
namespace {

// One probe supplies both name counts and the parent's fork instant, so every refusal below is
// decided from the same read, before the insert.
Result<Branch> probe_and_insert(const sql::Connection& conn, std::string_view name,
                                std::string_view parent, std::string_view stamp) {
  auto probe = probe_fork(conn, name, parent);
  if (!probe) return fail(std::move(probe.error()));
  // A probe that yields no value is refused as an unknown parent; this must come before the
  // dereferences below.
  if (!*probe) return fail(errors::UnknownBranch{std::string(parent)});
  // Invariant (2), in its order.
  if ((*probe)->name_count > 0) return fail(errors::BranchExists{std::string(name)});
  if ((*probe)->parent_count == 0) return fail(errors::UnknownBranch{std::string(parent)});
  // Canonical instants have one width, so byte order is time order.
  const std::optional<std::string>& parent_cut = (*probe)->parent_forked_at;
  // A parent with no fork instant skips the comparison.
  if (parent_cut && stamp < std::string_view(*parent_cut)) {
    return fail(errors::ForkPrecedesParent{std::string(name), std::string(parent),
                                           std::string(stamp), *parent_cut});
  }
  if (auto inserted = insert_branch(conn, name, parent, stamp); !inserted) {
    return fail(std::move(inserted.error()));
  }
  // Built from the arguments rather than read back; the one stamp fills both of the last two
  // fields, so they start out equal.
  return Branch{std::string(name), std::string(parent), std::string(stamp), std::string(stamp)};
}

}  // namespace

Result<Branch> handle_fork(WriteCaches& caches, const sql::Connection& conn, std::string_view name,
                           std::string_view parent, std::string_view stamp) {
  // The helper's early returns all end here, so the recheck below also runs after a refusal or an
  // engine error.
  Result<Branch> outcome = probe_and_insert(conn, name, parent, stamp);
  caches.recheck_branch_rows();  // invariant (3), whatever the outcome
  return outcome;
}

}  // namespace korvane
