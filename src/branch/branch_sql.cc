// The statements of `branches`: the rows lineage resolution reads, the listing, and
// the fork's probe and insert.
#include "branch/branch_sql.h"

#include <utility>

#include "branch/typed_columns.h"
#include "sql/connection.h"
#include "sql/statement.h"
#include "sql/statement_cache.h"
#include "util/enum_index.h"

namespace korvane {
namespace {

using branch_columns::integer;
using branch_columns::optional_text;
using branch_columns::text;

}  // namespace

Result<std::vector<BranchRow>> load_branch_rows(const sql::Connection& conn) {
  auto lease = conn.cached(kSelectBranchesSql);
  if (!lease) return fail(std::move(lease.error()));
  sql::Statement& stmt = **lease;
  std::vector<BranchRow> rows;
  for (;;) {
    auto has_row = stmt.step();
    if (!has_row) return fail(std::move(has_row.error()));
    if (!*has_row) break;
    using enum BranchColumn;
    constexpr std::string_view kName = "branch rows";
    auto id = text(stmt, kName, index_of(branch_id));
    if (!id) return fail(std::move(id.error()));
    auto parent = optional_text(stmt, kName, index_of(parent_id));
    if (!parent) return fail(std::move(parent.error()));
    auto forked = optional_text(stmt, kName, index_of(forked_at));
    if (!forked) return fail(std::move(forked.error()));
    rows.push_back(BranchRow{std::move(*id), std::move(*parent), std::move(*forked)});
  }
  return rows;
}

Result<std::vector<Branch>> list_branches(const sql::Connection& conn) {
  auto lease = conn.cached(kListBranchesSql);
  if (!lease) return fail(std::move(lease.error()));
  sql::Statement& stmt = **lease;
  std::vector<Branch> branches;
  for (;;) {
    auto has_row = stmt.step();
    if (!has_row) return fail(std::move(has_row.error()));
    if (!*has_row) break;
    using enum BranchListColumn;
    constexpr std::string_view kName = "branch listing";
    auto id = text(stmt, kName, index_of(branch_id));
    if (!id) return fail(std::move(id.error()));
    auto parent = optional_text(stmt, kName, index_of(parent_id));
    if (!parent) return fail(std::move(parent.error()));
    auto forked = optional_text(stmt, kName, index_of(forked_at));
    if (!forked) return fail(std::move(forked.error()));
    auto created = text(stmt, kName, index_of(created_at));
    if (!created) return fail(std::move(created.error()));
    branches.push_back(
        Branch{std::move(*id), std::move(*parent), std::move(*forked), std::move(*created)});
  }
  return branches;
}

Result<std::optional<ForkProbe>> probe_fork(const sql::Connection& conn, std::string_view name,
                                            std::string_view parent) {
  auto lease = conn.cached(kForkProbeSql);
  if (!lease) return fail(std::move(lease.error()));
  sql::Statement& stmt = **lease;
  Status bound = stmt.bind_text(index_of(ForkProbeParam::name), name);
  if (bound) bound = stmt.bind_text(index_of(ForkProbeParam::parent), parent);
  if (!bound) return fail(std::move(bound.error()));
  auto has_row = stmt.step();
  if (!has_row) return fail(std::move(has_row.error()));
  if (!*has_row) return std::optional<ForkProbe>();
  using enum ForkProbeColumn;
  constexpr std::string_view kName = "fork probe";
  auto names = integer(stmt, kName, index_of(name_count));
  if (!names) return fail(std::move(names.error()));
  auto parents = integer(stmt, kName, index_of(parent_count));
  if (!parents) return fail(std::move(parents.error()));
  auto forked = optional_text(stmt, kName, index_of(parent_forked_at));
  if (!forked) return fail(std::move(forked.error()));
  return std::optional<ForkProbe>(ForkProbe{*names, *parents, std::move(*forked)});
}

Status insert_branch(const sql::Connection& conn, std::string_view name, std::string_view parent,
                     std::string_view forked_at) {
  auto lease = conn.cached(kInsertBranchSql);
  if (!lease) return fail(std::move(lease.error()));
  sql::Statement& stmt = **lease;
  Status bound = stmt.bind_text(index_of(InsertBranchParam::branch_id), name);
  if (bound) bound = stmt.bind_text(index_of(InsertBranchParam::parent_id), parent);
  if (bound) bound = stmt.bind_text(index_of(InsertBranchParam::forked_at), forked_at);
  if (!bound) return bound;
  return stmt.run();
}

}  // namespace korvane
