// The branch operations of the handle: the listing, ancestry and diff on a pooled
// reader inside one read transaction (invariant 2 of database.h), so the branch rows a
// diff classifies against and the rows it compares come from one snapshot; and the
// fork's sender (invariant 1).
#include <utility>

#include "branch/branch_sql.h"
#include "branch/lineage_reads.h"
#include "database.h"
#include "store/database_impl.h"
#include "store/validation.h"
#include "writer/fork.h"

namespace korvane {

Result<std::vector<Branch>> Database::branches() const {
  return impl_->readers->read([](const sql::Connection& conn) { return list_branches(conn); });
}

Result<std::vector<AncestryEntry>> Database::ancestry(std::string_view branch) const {
  return impl_->readers->read(
      [branch](const sql::Connection& conn) { return read_ancestry(conn, branch); });
}

Result<std::vector<Divergence>> Database::diff(std::string_view a, std::string_view b) const {
  // A malformed name can never be registered: refused as malformed, before any read.
  if (auto valid = BranchId::parse(a); !valid) return fail(std::move(valid.error()));
  if (auto valid = BranchId::parse(b); !valid) return fail(std::move(valid.error()));
  return impl_->readers->read(
      [a, b](const sql::Connection& conn) { return read_lineage_diff(conn, a, b); });
}

Result<Branch> Database::fork(std::string name, std::string parent) {
  if (auto valid = BranchId::parse(name); !valid) return fail(std::move(valid.error()));
  if (auto valid = BranchId::parse(parent); !valid) return fail(std::move(valid.error()));
  return impl_->request(commands::Fork{std::move(name), std::move(parent)});
}

}  // namespace korvane
