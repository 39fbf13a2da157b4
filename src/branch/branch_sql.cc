// Reading the rows of `branches`.
#include "branch/branch_sql.h"

#include <utility>

#include "sql/connection.h"
#include "sql/statement.h"
#include "sql/statement_cache.h"
#include "util/enum_index.h"

namespace korvane {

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
    rows.push_back(BranchRow{stmt.column_string(index_of(branch_id)),
                             stmt.column_optional_string(index_of(parent_id)),
                             stmt.column_optional_string(index_of(forked_at))});
  }
  return rows;
}

}  // namespace korvane
